// ScanQueue: the queue of scan requests and the worker thread that runs them.
// A request is a pending row of t_summary (its row number is the request's
// id, `smy_mode` its mode); the worker ("scan-worker") takes the oldest
// pending row, marks it started, runs one ClamavTask for it, completes the row
// and takes the next, until none is left; then it waits for the next request.
// Rows appended while a pass runs are run by it. The running task reports
// through `progress`, which clamav_scan_running samples. A pause (pause,
// resume) and the scan window (setWindowClosed, for scheduled runs) hold the
// running run at the queue's gate (scangate.h) without ending it.
//
// DESIGN (threads): requests, stops and samples come from connection threads
// (and the timer's scheduled scans), several at once. The worker thread is
// started by the first request (or start()) and ended by stop(), which
// cancels the running task and joins the worker; it waits on a condition,
// never polls. `lock` makes a request's "is a pass running / clear / append"
// and the worker's "next row or end of the pass" one step each, so no request
// is lost and an idle request that empties t_summary never deletes the rows of
// another. It is never held while a task runs, and is taken before the
// running task's own locks (cancel).
//
// Owned by the manager. Borrows the database (serialized connection).
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "ov2threadsafety.h"
#include "records/cleanrecord.h"
#include "scangate.h"
#include "scanprogress.h"

class ClamavTask;
class OV2DBSqlite;

// One queued scan: the t_summary row number (the id the caller gets back),
// the path and the mode.
struct ScanRequest {
    int id = 0;
    QString path;
    ScanMode mode = ScanMode::Full;
    bool scheduled = false;  // queued by a schedule: the scan window holds it
};

class ScanQueue {
public:
    // What the queue asks of the service, once per run on the worker thread.
    struct Context {
        // The quarantine root in force (empty: none); read for each run, so a
        // settings change between runs applies to the next one.
        std::function<QString()> quarantineRoot;
        // A task for the request, reporting through `progress` (the engine and
        // the scanner count in force now).
        std::function<std::unique_ptr<ClamavTask>(const ScanRequest& request, const QString& root,
                                                  ScanProgress* progress)>
            makeTask;
        // Told of each run that ended, with its task, before the task goes
        // (the events and the metrics of a run); may be empty.
        std::function<void(const ScanRequest& request, const ClamavTask& task)> runEnded;
    };

    ScanQueue(OV2DBSqlite* database, Context context);
    // stop().
    ~ScanQueue();
    ScanQueue(const ScanQueue&) = delete;
    ScanQueue& operator=(const ScanQueue&) = delete;

    // Creates the column of the queued modes on a records file made before it.
    static bool prepareRecords(OV2DBSqlite* database);

    // Starts the worker thread unless it runs or the queue was stopped. A
    // request starts it too.
    void start() OV2_EXCLUDES(lock);
    // Cancels the running task, drops nothing from the table, and joins the
    // worker. No request is taken afterwards. Idempotent.
    void stop() OV2_EXCLUDES(lock);

    // Queues one row per path (a folder mission's number with each, when
    // given: 0 for a path request), in order; `ids` receives the row numbers.
    // When no pass runs, the rows of earlier requests are deleted first. False
    // only when no row could be appended.
    struct Entry {
        QString path;
        int missionNo = 0;
    };
    // `scheduled`: the rows come from a schedule (the scan window applies to
    // them; it is kept with the queue, not the rows, which no later service
    // runs without a new request).
    bool enqueue(const QList<Entry>& entries, ScanMode mode, QList<int>* ids, QString* error,
                 bool scheduled = false) OV2_EXCLUDES(lock);
    // Without ids: every queued run is dropped (step 7) and the running one
    // cancelled. With ids: only those runs, queued or running.
    void cancel(const QList<int>* ids) OV2_EXCLUDES(lock);

    // Holds the pass where it is (see ScanGate) until resume() or its end;
    // false when no pass runs.
    bool pause() OV2_EXCLUDES(lock);
    // Lifts a pause asked for; false when there was none.
    bool resume() OV2_EXCLUDES(lock);
    // Whether the scan window is closed now; it holds scheduled runs.
    void setWindowClosed(bool closed) { gate.setWindowClosed(closed); }
    ScanGate::State pauseState() const { return gate.state(); }

    // A pass runs: from a request that queued rows until the worker finds no
    // pending row.
    bool active() const { return passActive; }
    ScanSample sample() const { return progress.sample(); }
    ScanProgress& runProgress() { return progress; }

    // Runs `work` while no pass runs, holding off any pass meanwhile; false
    // (nothing run) when a pass runs.
    bool whileIdle(const std::function<void()>& work) OV2_EXCLUDES(lock);

    // For tests: runs on the worker thread after each run's row is completed,
    // before the next row is looked for, without the lock. Set before start.
    void setAfterRun(std::function<void(int id)> hook) { afterRun = std::move(hook); }

private:
    void workerRun() OV2_EXCLUDES(lock);
    void startWorker() OV2_REQUIRES(lock);

    OV2DBSqlite* const database;  // borrowed
    const Context context;
    std::function<void(int id)> afterRun;  // set before start; read by the worker

    ScanProgress progress;  // its own lock; begun by the worker for each run
    ScanGate gate;          // its own lock; lent to each run

    mutable OV2Mutex lock;
    std::condition_variable wake;  // work was queued, or the queue stops
    std::thread worker OV2_GUARDED_BY(lock);
    bool closing OV2_GUARDED_BY(lock) = false;  // stop() was called
    bool queued OV2_GUARDED_BY(lock) = false;   // rows were queued since the worker looked
    QSet<int> scheduledRows OV2_GUARDED_BY(lock);  // rows of this pass queued by a schedule
    ClamavTask* running OV2_GUARDED_BY(lock) = nullptr;  // borrowed from the worker
    // Written under lock; read without it by active().
    std::atomic<bool> passActive{false};
};
