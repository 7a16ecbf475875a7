// ArrivalQueue: the files seen arriving on watched shares that wait to be
// scanned. A file written again and again is scanned once it settles (no change
// for `settleMs`), and at most once per `longestDelayMs` while it keeps
// changing; a file seen again while waiting keeps one place. Bounded: at `cap`
// files a new one is refused and counted as an overflow, and the caller falls
// back to a changed-only scan of the watched folders, so nothing is lost.
//
// Threads: the watcher's reader thread adds; the scanning threads take. Every
// function is safe from any thread. Times are milliseconds of a steady clock
// the caller gives in, so tests control them.
#pragma once

#include <QByteArray>
#include <QHash>
#include <condition_variable>
#include <list>
#include <vector>

#include "ov2threadsafety.h"

class ArrivalQueue {
public:
    struct Limits {
        qint64 settleMs = 200;
        qint64 longestDelayMs = 3000;
        int cap = 100000;
        bool operator==(const Limits& o) const {
            return settleMs == o.settleMs && longestDelayMs == o.longestDelayMs && cap == o.cap;
        }
    };
    struct Counts {
        int queued = 0;
        qint64 oldestAgeMs = 0;  // how long the oldest waiting file has waited
        qint64 overflows = 0;    // files refused at the cap, and kernel overflows told
    };

    explicit ArrivalQueue(Limits limits) : limits(limits) {}

    // A file seen written or moved in at `nowMs`. False when it was refused at
    // the cap (counted).
    bool add(const QByteArray& path, qint64 nowMs) OV2_EXCLUDES(lock);
    // Events were lost elsewhere (the kernel's queue overflowed): counted here.
    void countOverflow() OV2_EXCLUDES(lock);
    // Up to `most` files due at `nowMs`, the longest waiting first; they leave
    // the queue. While `storming` (files keep pouring in), a file is due only
    // once it has waited the longest delay: the writers keep the machine, and
    // the files are scanned as soon as the storm calms down, or that late.
    std::vector<QByteArray> takeDue(qint64 nowMs, int most, bool storming = false)
        OV2_EXCLUDES(lock);
    // When the next file falls due (ms of the caller's clock), or -1 when none
    // waits.
    qint64 nextDueMs() const OV2_EXCLUDES(lock);
    Counts counts(qint64 nowMs) const OV2_EXCLUDES(lock);
    // Waits until `add` or `wake` is called, at most `timeoutMs`.
    void waitForChange(qint64 timeoutMs) OV2_EXCLUDES(lock);
    void wake() OV2_EXCLUDES(lock);

private:
    struct Waiting {
        QByteArray path;
        qint64 firstMs = 0;  // when it was first seen since it last left
        qint64 lastMs = 0;   // when it was last seen changing
    };
    qint64 dueOf(const Waiting& waiting, bool storming = false) const {
        const qint64 longest = waiting.firstMs + limits.longestDelayMs;
        return storming ? longest : std::min(waiting.lastMs + limits.settleMs, longest);
    }

    const Limits limits;
    mutable OV2Mutex lock;
    std::condition_variable changed;
    // In the order first seen; `where` finds a path's place.
    std::list<Waiting> order OV2_GUARDED_BY(lock);
    QHash<QByteArray, std::list<Waiting>::iterator> where OV2_GUARDED_BY(lock);
    qint64 overflows OV2_GUARDED_BY(lock) = 0;
    quint64 generation OV2_GUARDED_BY(lock) = 0;  // moves on at each add and wake
};
