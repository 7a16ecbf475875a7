/*
 * Requests become database rows, and a single worker thread turns those rows into scans, one at a
 * time. The requesting side appends rows and raises a flag under the lock; the worker reloads the
 * pending rows before each run, so the table rather than memory decides what comes next. A pass
 * lasts from the first appended row until a reload finds nothing runnable or meets a problem, and
 * the flags that mark it change under the same lock. The lock is let go while a task runs and
 * while its result is recorded.
 */
#include "scanqueue.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

#include "clamavtask.h"
#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2posix.h"
#include "ov2utils.h"
#include "scansteps.h"

ScanQueue::ScanQueue(OV2DBSqlite* database, Context context)
    : database(database), context(std::move(context)) {}

// The worker uses the queue's members, and destroying a joinable std::thread terminates the
// process, so the join has to come before any member goes.
ScanQueue::~ScanQueue() { stop(); }

// The column is added only when the check counts none, so calling this on an up-to-date file
// changes nothing. A failed check returns false without trying to add it.
bool ScanQueue::prepareRecords(OV2DBSqlite* database) {
    QList<QJsonObject> present;
    if (!database->call(present, QStringLiteral("summarymode_present"), QJsonObject()) ||
        present.isEmpty()) {
        traceError(QStringLiteral("数据库查杀列表检查失败: ") + database->lastError());
        return false;
    }
    if (toInt(present.first().value(QStringLiteral("cnt"))) > 0) return true;
    if (database->call(QStringLiteral("summarymode_add"))) return true;
    traceError(QStringLiteral("数据库查杀列表增加列失败: ") + database->lastError());
    return false;
}

void ScanQueue::start() {
    OV2MutexLock hold(lock);
    startWorker();
}

void ScanQueue::startWorker() {
    // A joinable worker means the thread was already started, which keeps it to one. Nothing
    // resets closing, so a stopped queue cannot start again.
    if (closing || worker.joinable()) return;
    worker = std::thread([this] {
        ov2posix::setThreadName("scan-worker");
        workerRun();
    });
}

void ScanQueue::stop() {
    std::thread ending;
    {
        OV2MutexLock hold(lock);
        closing = true;
        if (running) running->cancel();
        // Moving the thread out under the lock leaves nothing joinable behind, so a second stop
        // has nothing to join. The join itself waits until the lock is released, because the
        // worker needs it to finish its run and see closing. For the same reason the worker thread
        // must not call this.
        ending = std::move(worker);
        wake.notify_all();
    }
    if (ending.joinable()) ending.join();
    passActive = false;
}

// A row that cannot be appended is skipped and the others still go in. If the second of three
// entries fails, ids gains two numbers, error holds the database's text and the result is true, so
// ids cannot be matched to entries by position.
bool ScanQueue::enqueue(const QList<Entry>& entries, ScanMode mode, QList<int>* ids,
                        QString* error, bool scheduled) {
    OV2MutexLock hold(lock);
    if (!passActive) database->call(QStringLiteral("summary_clear"));
    int appended = 0;
    for (const Entry& entry : entries) {
        const bool mission = entry.missionNo > 0;
        QJsonObject row{{QStringLiteral("caption"), mission ? QStringLiteral("TASK")
                                                            : QStringLiteral("PATH")},
                        {QStringLiteral("type"), mission ? 1 : 2},
                        {QStringLiteral("step"), scansteps::kPending},
                        {QStringLiteral("path"), entry.path},
                        {QStringLiteral("total"), 0},
                        {QStringLiteral("mode"), scanModeName(mode)}};
        if (mission) row.insert(QStringLiteral("msnno"), entry.missionNo);
        int changes = 0, smyNo = 0;
        if (!database->call(changes, smyNo, QStringLiteral("summary_append"), row)) {
            if (error) *error = database->lastError();
            traceAt(DebugError, QStringLiteral("SQLerr: ") + database->lastError());
            continue;
        }
        if (ids) ids->append(smyNo);
        if (scheduled) scheduledRows.insert(smyNo);
        ++appended;
    }
    if (appended == 0 || closing) return appended > 0;
    // The flag stays set until the worker finds no more rows, so a notify sent while it is busy
    // with a run is not lost.
    queued = true;
    passActive = true;
    startWorker();
    wake.notify_all();
    return true;
}

void ScanQueue::cancel(const QList<int>* ids) {
    OV2MutexLock hold(lock);
    // The requests not yet begun are dropped with the running one (with ids:
    // those named only).
    QList<QJsonObject> pending;
    if (database->call(pending, QStringLiteral("summary_loadby_unstart"))) {
        for (const QJsonObject& row : pending) {
            const int smyNo = toInt(row.value("smy_no"));
            if (ids && !ids->contains(smyNo)) continue;
            database->call(QStringLiteral("summary_complete"),
                           QJsonObject{{QStringLiteral("step"), scansteps::kCancelled},
                                       {QStringLiteral("times"), 0},
                                       {QStringLiteral("scans"), 0},
                                       {QStringLiteral("smyno"), smyNo}});
        }
    }
    // The running task is only asked to end here; the worker completes its row once the run has
    // returned.
    if (running && (!ids || ids->contains(running->requestId()))) running->cancel();
}

bool ScanQueue::pause() {
    OV2MutexLock hold(lock);
    if (!passActive) return false;
    gate.setRequested(true);
    return true;
}

bool ScanQueue::resume() {
    OV2MutexLock hold(lock);
    // Read before it is cleared, to tell the caller whether a pause was in force. The queue's lock
    // keeps a concurrent pause from slipping in between the two gate calls.
    const bool was = gate.state().requested;
    gate.setRequested(false);
    return was;
}

// The work runs with the lock held, which is what keeps requests from starting a pass. It must not
// call any method of the queue that takes the lock.
bool ScanQueue::whileIdle(const std::function<void()>& work) {
    OV2MutexLock hold(lock);
    if (passActive) return false;
    work();
    return true;
}

void ScanQueue::workerRun() {
    QSet<int> unstartable;  // rows of this pass whose start could not be recorded
    bool announced = false;
    OV2MutexLock hold(lock);
    for (;;) {
        while (!closing && !queued) hold.wait(wake);
        // Tested before any row is loaded, so a stop leaves the remaining rows pending.
        if (closing) break;
        const QString root = context.quarantineRoot();
        QString problem;  // why the pass cannot go on
        QList<QJsonObject> rows;
        if (root.isEmpty()) {
            problem = QStringLiteral("隔离区未定义，无法启动查杀毒");
        } else if (!QFileInfo(root).isDir()) {
            problem = QStringLiteral("隔离区文件夹不存在，无法启动查杀毒");
        } else if (!database->call(rows, QStringLiteral("summary_loadby_unstart"))) {
            problem = QStringLiteral("列表读取失败: ") + database->lastError();
        }
        QJsonObject next;
        for (const QJsonObject& row : rows) {
            // A row whose start failed may still be listed as pending and would be picked again
            // without end. With rows 5 and 6, if 5 fails to start, 6 is run; the next look finds
            // only 5, skips it and ends the pass.
            if (!unstartable.contains(toInt(row.value("smy_no")))) {
                next = row;
                break;
            }
        }
        if (!problem.isEmpty() || next.isEmpty()) {
            // The pass is over: a request now begins the next one.
            if (!problem.isEmpty()) traceAt(DebugError, problem);
            // After a problem the rows left over are not retried: the worker sleeps until the next
            // request, which clears the table first because no pass is active.
            queued = false;
            passActive = false;
            unstartable.clear();
            scheduledRows.clear();
            gate.setRequested(false);  // a pause holds one pass, not the next
            announced = false;
            traceAt(DebugProgress, QStringLiteral("查杀任务结束"));
            continue;
        }
        if (!announced) {
            traceAt(DebugScan, QStringLiteral("列表初始化"));
            announced = true;
        }
        ScanRequest request;
        request.id = toInt(next.value("smy_no"));
        request.path = toString(next.value("smy_path"));
        // A mode this service does not know (or none, from before the column)
        // scans in full.
        scanModeFromName(toString(next.value("smy_mode")), &request.mode);
        request.scheduled = scheduledRows.contains(request.id);
        // Recorded before the progress begins, so a failed start leaves the previous run's sample
        // in place.
        if (!database->call(QStringLiteral("summary_start"),
                            QJsonObject{{QStringLiteral("smyno"), request.id}})) {
            traceAt(DebugError, QStringLiteral("单个任务开始查杀失败: ") + database->lastError());
            unstartable.insert(request.id);
            continue;
        }
        progress.begin(request.id, request.path, request.mode);
        // The lock is held from choosing the row until the task is published in running. A cancel
        // arriving in between waits, then finds the task, so it cannot miss a run about to begin.
        std::unique_ptr<ClamavTask> task = context.makeTask(request, root, &progress);
        task->setGate(&gate);
        gate.setRunScheduled(request.scheduled);
        running = task.get();
        hold.unlock();

        task->run();

        hold.lock();
        // Cleared under the lock before the task is destroyed, so cancel and stop never reach a
        // task that is gone.
        running = nullptr;
        gate.setRunScheduled(false);
        hold.unlock();
        const bool completed = task->ending() == ClamavTask::Ending::Completed;
        // The pass still counts as active here, so a request arriving without the lock held adds
        // its rows and does not clear the table. Any ending other than Completed is stored as
        // cancelled.
        database->call(QStringLiteral("summary_complete"),
                       QJsonObject{{QStringLiteral("step"),
                                    completed ? scansteps::kCompleted : scansteps::kCancelled},
                                   {QStringLiteral("times"), task->elapsedSeconds()},
                                   {QStringLiteral("scans"), task->filesScannedCount()},
                                   {QStringLiteral("smyno"), request.id}});
        if (context.runEnded) context.runEnded(request, *task);
        task.reset();
        if (afterRun) afterRun(request.id);
        hold.lock();
    }
}
