// RealtimeProtection: files checked as they arrive on the watched shares, and,
// in the folders chosen for it, opens that wait for the verdict. It wires the
// kernel's reports (ShareWatcher) to the queue of files waiting to settle
// (ArrivalQueue), scans what falls due with the engine the scans use (the
// daemon pool included) on a thread of its own, so arrivals never wait behind
// a running scan, and records the findings and errors in a log of their own
// per day (mode "realtime"); a file found infected is quarantined as a scan
// would, and one found clean gains its clean-record entry, so the next
// changed-only scan skips it. When reports are lost (the kernel's queue
// overflowed, or ours is full) it queues a changed-only scan of the watched
// folders, so nothing is missed. The blocking folders have a RealtimeGuard.
//
// DESIGN (threads): apply and stop run on connection threads or the main
// thread, one at a time (applyLock). The watcher's reader ("av-watch") fills
// the queue; the guard's responder ("av-guard") hands opens it must hold to
// the urgent list; the arrivals thread ("av-arrivals") takes the urgent files
// first, then those due, up to kBatch at once, runs one ClamavTask per watched
// folder over them, tells the guard each verdict, keeps the day's log, and
// queues the changed-only scan after an overflow. status() from any thread.
//
// Owned by the manager; borrows the records' connection.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ov2threadsafety.h"
#include "realtime/arrivalqueue.h"
#include "realtime/realtimeguard.h"
#include "realtime/sharewatcher.h"
#include "scan/clamavtask.h"
#include "scan/scanprogress.h"

class OV2DBSqlite;
class ScanEngine;

class RealtimeProtection {
public:
    // Files scanned together at most, so urgent opens never wait long behind
    // a storm of arrivals.
    static constexpr int kBatch = 256;
    // How often at most the day's log is written while files keep arriving.
    static constexpr int kLogWriteMs = 1000;
    // More reports than this in a window of kStormWindowMs is a storm (an
    // unpack, a copy of a tree): the scanning waits for it to calm down, or
    // for the queue's longest delay, so that it does not slow the writers.
    static constexpr int kStormWindowMs = 250;
    static constexpr qint64 kStormEvents = 500;

    struct Context {
        OV2DBSqlite* database = nullptr;  // borrowed: the records' connection
        std::function<QString()> quarantineRoot;
        // The engine the scans use now, and its scanner count.
        std::function<std::shared_ptr<ScanEngine>()> makeEngine;
        std::function<int()> scanThreads;
        // Queues a changed-only scan of the folders; returns the runs' ids.
        std::function<QList<int>(const QStringList& folders)> queueChangedScan;
        // Whether any of these runs still waits to start.
        std::function<bool(const QList<int>& ids)> stillQueued;
        // Told once for each overflow that queues a changed-only scan (the
        // folders it scans); on the arrivals' thread; may be empty.
        std::function<void(const QStringList& folders)> overflowed;
        // Told of each infected arrival (the day log's findings); may be empty.
        LogFileRecorder::FindingSink findingSink;
        // What a scan of the folder leaves out, arrivals too.
        std::function<ClamavTask::Exclusions(const QString& folder)> exclusionsFor;
        // The steady clock the queue counts in (ms); tests give their own.
        std::function<qint64()> nowMs;
    };

    struct Settings {
        bool enabled = false;
        QStringList folders;   // the folder missions
        QStringList blocking;  // realtimeblock: folder missions whose opens wait
        qint64 deadlineMs = 5000;
        QStringList neverWatched;  // the quarantine, the service's own files
        ArrivalQueue::Limits limits;
        bool operator==(const Settings& o) const {
            return enabled == o.enabled && folders == o.folders && blocking == o.blocking &&
                   deadlineMs == o.deadlineMs && neverWatched == o.neverWatched &&
                   limits == o.limits;
        }
    };

    explicit RealtimeProtection(Context context);
    ~RealtimeProtection();
    RealtimeProtection(const RealtimeProtection&) = delete;
    RealtimeProtection& operator=(const RealtimeProtection&) = delete;

    // Puts the settings in force: starts, restarts or stops watching and
    // blocking. The settings in force again change nothing.
    void apply(const Settings& settings) OV2_EXCLUDES(applyLock, stateLock);
    void stop() OV2_EXCLUDES(applyLock, stateLock);

    // Runs `work` while no arrival is being scanned (none is on its way into
    // the quarantine), holding the next batch off meanwhile.
    void whileNoBatch(const std::function<void()>& work) OV2_EXCLUDES(batchLock);

    // The keys of clamav_realtime_status.
    QJsonObject status() const OV2_EXCLUDES(stateLock);

    // Arrivals are being scanned now: the scans let them go first.
    bool scanningArrivals() const { return batchActive; }

    // The log of today's arrivals (0 before any).
    int dayLogNumber() const { return dayLogNo; }

private:
    struct DayLog;
    void startLocked(const Settings& settings) OV2_REQUIRES(applyLock);
    // `keepQueue`: the files waiting, the urgent ones and the day's log stay
    // for the watching that follows at once.
    void stopLocked(bool keepQueue) OV2_REQUIRES(applyLock);
    void arrivalsRun();
    void scanBatch(std::vector<QByteArray> entries);
    DayLog* dayLogForToday();
    void closeDayLog();
    // Writes what waits of the log's entries and clean files, and its counts.
    void writeDayLog(DayLog& log);
    void fallBackToChangedScan();
    void urgent(const QByteArray& path);
    static bool processIgnored(int pid);

    const Context context;

    OV2Mutex applyLock OV2_ACQUIRED_BEFORE(stateLock);
    Settings inForce OV2_GUARDED_BY(applyLock);
    bool started OV2_GUARDED_BY(applyLock) = false;

    // Made by start, destroyed by stop, both under applyLock while no thread
    // of theirs runs (the queue outlives a change of settings, see apply);
    // read by the arrivals thread while it runs.
    std::unique_ptr<ArrivalQueue> queue;
    std::unique_ptr<ShareWatcher> watcher;
    std::shared_ptr<RealtimeGuard> guard;  // shared with the watcher's callbacks
    std::shared_ptr<ScanEngine> engine;
    std::vector<QByteArray> folders;  // canonical watched folders, longest first
    QByteArray quarantineRoot;
    std::thread arrivals;
    std::atomic<bool> stopping{false};
    std::atomic<bool> overflowSeen{false};
    std::atomic<bool> batchActive{false};

    // Touched only by the arrivals thread (and by stop once it has ended).
    std::unique_ptr<DayLog> dayLog;
    QList<int> fallbackIds;  // the changed-only scans queued after the last overflow
    ScanProgress progress;   // what the arrival runs report through; not sampled

    // Held by the arrivals thread while it scans a batch (whileNoBatch).
    OV2Mutex batchLock OV2_ACQUIRED_BEFORE(stateLock);

    mutable OV2Mutex stateLock;
    std::vector<QByteArray> urgentFiles OV2_GUARDED_BY(stateLock);
    QString reason OV2_GUARDED_BY(stateLock);       // why watching is not possible
    QString blockReason OV2_GUARDED_BY(stateLock);  // why blocking is not in force
    QStringList watchedShown OV2_GUARDED_BY(stateLock);
    QStringList blockingShown OV2_GUARDED_BY(stateLock);
    bool enabledShown OV2_GUARDED_BY(stateLock) = false;
    bool watchingShown OV2_GUARDED_BY(stateLock) = false;
    qint64 deadlineShownMs OV2_GUARDED_BY(stateLock) = 0;
    // The watcher's and the queue's counts as they were when they stopped, so
    // the status keeps counting across a restart of watching.
    qint64 eventsBefore OV2_GUARDED_BY(stateLock) = 0;
    qint64 overflowsBefore OV2_GUARDED_BY(stateLock) = 0;
    RealtimeGuard::Counts guardBefore OV2_GUARDED_BY(stateLock);

    std::atomic<qint64> scanned{0};
    std::atomic<qint64> infected{0};
    std::atomic<qint64> errors{0};
    std::atomic<qint64> notScanned{0};
    std::atomic<qint64> fallbackScans{0};
    std::atomic<int> dayLogNo{0};
};
