// ShareWatcher: turns the kernel's reports of files written and entries moved
// into the watched folders into waiting entries of an ArrivalQueue. Events
// outside the folders, under the roots that are never watched (the quarantine,
// the service's own files) and those caused by processes the caller names
// (the service itself: its quarantine moves and restores) are dropped at once.
// A folder moved in is queued as one entry: the scanning side walks it; a
// folder made (empty) is only told to folderAppeared; a file closed after
// writing is told to fileWritten too. When
// the kernel's queue overflows, or ours is full, `overflowed` is called: the
// caller then queues a changed-only scan of the watched folders, so nothing is
// lost.
//
// Links made into the folders count as arrivals too.
//
// Threads: start and stop on any one thread (not both at once); the reader
// thread ("av-watch") it owns does the rest; counts() from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "ov2fanotify.h"
#include "realtime/arrivalqueue.h"

class ShareWatcher {
public:
    struct Setup {
        QList<QByteArray> folders;       // watched, with what lies below them
        QList<QByteArray> neverWatched;  // dropped even below a watched folder
        std::function<bool(int pid)> ignoredProcess;
        std::function<qint64()> nowMs;  // the steady clock the queue counts in
        std::function<void()> overflowed;
        // When given, also told of every folder made or moved in below the
        // watched folders (on the reader thread; must not block for long).
        std::function<void(const QByteArray& folder)> folderAppeared;
        // When given, also told of every file closed after writing below the
        // watched folders (on the reader thread; must not block for long).
        std::function<void(const QByteArray& path)> fileWritten;
    };
    struct Counts {
        qint64 events = 0;   // reports of files in the watched folders
        qint64 dropped = 0;  // reports dropped at once (elsewhere, never watched, ignored)
    };

    explicit ShareWatcher(ArrivalQueue& queue) : queue(queue) {}
    ~ShareWatcher() { stop(); }

    // Marks the file systems of the folders and starts the reader. False with
    // *why set when watching is not possible here (no fanotify, no
    // capability); nothing runs then.
    bool start(Setup setup, QString* why);
    void stop();
    Counts counts() const { return {events.load(), dropped.load()}; }

    // Whether `path` lies at or below `folder` (whole path components).
    static bool isBelow(const QByteArray& path, const QByteArray& folder);

    // After a read of fewer reports than this, the reader waits kGatherMs
    // before the next.
    static constexpr size_t kFewEvents = 64;
    static constexpr int kGatherMs = 5;

private:
    // A regular file with more than one name: a link just made to content
    // that is not being written.
    static bool isLinkToContent(const QByteArray& path);
    void run();
    bool wanted(const ov2fanotify::Event& event) const;

    ArrivalQueue& queue;  // borrowed; outlives the watcher
    // Set by start before the reader runs; read-only while it runs.
    Setup setup;
    std::unique_ptr<ov2fanotify::WatchGroup> group;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> events{0};
    std::atomic<qint64> dropped{0};
};
