// DaemonMonitor: a watch over the ClamAV daemons the scans use. Its thread
// ("av-daemons") asks each daemon zPING once an interval (ClamdClient::ping:
// a fresh connection, PONG within pingMs, so a daemon that takes the
// connection and never answers counts as down after pingMs, not never) and,
// when it answers, VERSION; it keeps per daemon whether it answers, how fast,
// since when and what it last said. The metrics read snapshot(); the events
// register a listener that is told when a daemon seen up is found down, or
// seen down answers again (never at the first look). A daemon that a
// signature update has taken out of the pools to reload it is not lost while
// it is silent (see Daemon::reloading).
//
// DESIGN (threads): start, stop, lookNow, addListener and snapshot may be
// called from any thread. The watch thread asks the endpoints function for the
// daemons at each round (so a daemon added to the configuration is watched
// from the next one, and one removed is forgotten), asks them one after the
// other without holding the lock, then stores what it saw under `lock` and
// calls the listeners after letting go of it, on its own thread: a listener
// must return quickly (the next round waits for it) and must not call stop.
// Between rounds the thread waits on a condition, so stop wakes it at once and
// joins it; during a look stop waits for that look, at most pingMs for each of
// its two questions.
//
// Owned by the manager; borrows nothing (the endpoints function is the
// owner's and must stay callable until stop returns).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "clamdendpoint.h"
#include "ov2threadsafety.h"

class DaemonMonitor {
public:
    struct Options {
        int intervalMs = 15000;  // from the start of one round to the next
        int pingMs = 2000;       // PING (and VERSION) must be answered within this
    };

    // What the last round saw of one daemon.
    struct Daemon {
        QString name;          // ClamdEndpoint::name(): "unix:PATH", "tcp:HOST:PORT" or the
                               // daemon configuration's path
        bool up = false;       // answered PONG in time
        double answerMs = -1;  // up: the round trip of that PING, connection included
        qint64 sinceMs = 0;    // since when it is up (or down): wall clock, ms since the epoch
        QString why;           // down: why, one line naming the daemon
        // Out of the pools for a signature reload (DaemonDrain) and silent: a
        // daemon that reloads blocking answers nothing until it is done, so it
        // keeps the state it had (not lost), and `why` says so.
        bool reloading = false;
        QByteArray version;    // up: its answer to VERSION (empty when it told none)
    };

    // Told on the watch thread when a daemon changes from up to down or back;
    // `why` says what the look found (down: the failure; up: the answer time).
    using Listener = std::function<void(const QString& name, bool up, const QString& why)>;

    // `endpoints`: the daemons to watch, asked at each round.
    explicit DaemonMonitor(std::function<QList<ClamdEndpoint>()> endpoints);
    DaemonMonitor(std::function<QList<ClamdEndpoint>()> endpoints, const Options& options);
    // stop().
    ~DaemonMonitor();
    DaemonMonitor(const DaemonMonitor&) = delete;
    DaemonMonitor& operator=(const DaemonMonitor&) = delete;

    // Starts the watch thread, whose first round begins at once. Does nothing
    // when it runs. After stop it may start again.
    void start() OV2_EXCLUDES(controlLock, lock);
    // Ends the watch thread and joins it (see DESIGN). Idempotent.
    void stop() OV2_EXCLUDES(controlLock, lock);
    bool running() const OV2_EXCLUDES(lock);
    // Begins the next round now instead of at the end of the interval.
    void lookNow() OV2_EXCLUDES(lock);

    // Adds a listener; every listener added is told of every change from then
    // on, in the order they were added. Listeners stay until the monitor goes.
    void addListener(Listener listener) OV2_EXCLUDES(lock);

    // The daemons of the last round, in the endpoints' order; empty before
    // the first round ended. A copy: any thread.
    QList<Daemon> snapshot() const OV2_EXCLUDES(lock);
    // Rounds ended since the monitor was made (tests wait for one more).
    int rounds() const OV2_EXCLUDES(lock);

private:
    struct Change {
        QString name;
        bool up;
        QString why;
    };
    void watch() OV2_EXCLUDES(lock);
    // One round: every daemon looked at, the results stored; the changes it found.
    std::vector<Change> lookAtAll() OV2_EXCLUDES(lock);

    // Constant after construction.
    const std::function<QList<ClamdEndpoint>()> endpoints;
    const Options options;

    // Held by start and stop for their whole length (a stop's join included),
    // so neither sees the other half done; taken before `lock`.
    OV2Mutex controlLock OV2_ACQUIRED_BEFORE(lock);
    std::thread watcher OV2_GUARDED_BY(controlLock);

    mutable OV2Mutex lock;
    std::condition_variable wake;  // stop, or lookNow
    bool stopping OV2_GUARDED_BY(lock) = false;
    bool lookWanted OV2_GUARDED_BY(lock) = false;
    bool watching OV2_GUARDED_BY(lock) = false;
    QList<Daemon> daemons OV2_GUARDED_BY(lock);
    int roundsEnded OV2_GUARDED_BY(lock) = 0;
    std::vector<Listener> listeners OV2_GUARDED_BY(lock);
};
