// Scan requests, the scan worker and its progress.
//
// DESIGN: a request appends pending rows (smy_step 0) to t_summary and starts the
// scan worker ("scan-worker") unless a pass runs. The pass takes the oldest
// pending row, marks it started, runs one ClamavTask for it and completes it,
// and looks for the next pending row, until none is left; rows appended while
// the pass runs are therefore run by it. scanQueueLock makes the request's
// "is a pass running / clear / append" and the pass's "next row or end" one
// step each, so no request is lost and an idle request that empties t_summary
// never deletes the rows of another request. A stop request drops the pending
// rows (step 7) and cancels the running task; a request after it starts anew.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <algorithm>
#include <thread>

#include "scan/clamavtask.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2posix.h"
#include "ov2utils.h"
#include "replycodes.h"
#include "scan/scansteps.h"

bool NCClamavManager::scanStart(OV2Journals& journal, int type, const QString& path,
                                ScanMode mode, QList<int>* ids) {
    const QString root = quarantineRootPath();
    if (root.isEmpty() || !QFileInfo(root).isDir()) {
        const QString text = QStringLiteral("无法执行查杀毒工作。缺少配置: 隔离区目录");
        journal.setErr(replycodes::kSettingMissing, text);
        traceAt(DebugError, text);
        return false;
    }
    if (type != 1 && type != 2) {
        journal.setErr(replycodes::kBadParameter, QStringLiteral("不支持的开关选项"));
        return false;
    }
    if (type == 2) {
        traceAt(DebugScan, QStringLiteral("请求扫描: ") + path);
        // Only an absolute path names the same thing for the caller and the
        // service, whose working directory is its own.
        if (path.isEmpty() || path.contains(QChar(0)) || !QDir::isAbsolutePath(path) ||
            !QFileInfo::exists(path)) {
            journal.setErr(replycodes::kBadParameter, QStringLiteral("path 不存在"));
            return false;
        }
        traceAt(DebugScan, QStringLiteral("准备扫描: ") + path);
    }

    OV2MutexLock queue(scanQueueLock);
    if (!scanActive) {
        recordsDb.call(QStringLiteral("summary_clear"));
        queuedModes.clear();
    }

    if (type == 1) {
        QList<QJsonObject> missions;
        if (!recordsDb.call(missions, QStringLiteral("mission_loadby"))) return false;
        int appended = 0;
        for (const QJsonObject& mission : missions) {
            const QJsonObject row{{QStringLiteral("caption"), QStringLiteral("TASK")},
                                  {QStringLiteral("msnno"), toInt(mission.value("msn_no"))},
                                  {QStringLiteral("type"), 1},
                                  {QStringLiteral("step"), scansteps::kPending},
                                  {QStringLiteral("path"), toString(mission.value("msn_path"))},
                                  {QStringLiteral("total"), 0}};
            int changes = 0, smyNo = 0;
            if (recordsDb.call(changes, smyNo, QStringLiteral("summary_append"), row)) {
                if (mode != ScanMode::Full) queuedModes.insert(smyNo, mode);
                if (ids) ids->append(smyNo);
                ++appended;
            } else {
                traceAt(DebugError, QStringLiteral("SQLerr: ") + recordsDb.lastError());
            }
        }
        if (appended > 0) startScanWorker();
        return true;
    }

    const QJsonObject row{{QStringLiteral("caption"), QStringLiteral("PATH")},
                          {QStringLiteral("type"), 2},
                          {QStringLiteral("step"), scansteps::kPending},
                          {QStringLiteral("path"), path},
                          {QStringLiteral("total"), 0}};
    int changes = 0, smyNo = 0;
    if (!recordsDb.call(changes, smyNo, QStringLiteral("summary_append"), row)) {
        traceAt(DebugError, QStringLiteral("SQLerr: ") + recordsDb.lastError());
        return false;
    }
    if (mode != ScanMode::Full) queuedModes.insert(smyNo, mode);
    if (ids) ids->append(smyNo);
    traceAt(DebugScan, QStringLiteral("列表初始化"));
    startScanWorker();
    return true;
}

void NCClamavManager::startScanWorker() {
    if (scanClosing) return;
    if (scanActive.exchange(true)) return;  // the running pass will find the new rows
    // The previous pass has cleared scanActive under this lock as its last act;
    // its thread is ending and joins at once.
    if (scanWorker.joinable()) scanWorker.join();
    scanWorker = std::thread([this] {
        ov2posix::setThreadName("scan-worker");
        scanRun();
    });
}

bool NCClamavManager::scanStop(OV2Journals&, const QList<int>* ids) {
    OV2MutexLock queue(scanQueueLock);
    if (!ids) stopRequested = true;
    // The requests not yet begun are dropped with the running one (with ids:
    // those named only).
    QList<QJsonObject> pending;
    if (recordsDb.call(pending, QStringLiteral("summary_loadby_unstart"))) {
        for (const QJsonObject& row : pending) {
            if (ids && !ids->contains(toInt(row.value("smy_no")))) continue;
            recordsDb.call(QStringLiteral("summary_complete"),
                           QJsonObject{{QStringLiteral("step"), scansteps::kCancelled},
                                       {QStringLiteral("times"), 0},
                                       {QStringLiteral("scans"), 0},
                                       {QStringLiteral("smyno"), toInt(row.value("smy_no"))}});
            queuedModes.remove(toInt(row.value("smy_no")));
        }
    }
    OV2MutexLock task(scanTaskLock);
    if (runningTask && (!ids || ids->contains(runningTask->requestId()))) runningTask->cancel();
    return true;
}

void NCClamavManager::scanShutdown() {
    std::thread worker;
    {
        OV2MutexLock queue(scanQueueLock);
        scanClosing = true;
        stopRequested = true;
        {
            OV2MutexLock task(scanTaskLock);
            if (runningTask) runningTask->cancel();
        }
        worker = std::move(scanWorker);
    }
    if (worker.joinable()) worker.join();
}

void NCClamavManager::scanRun() {
    scanActive = true;
    stopRequested = false;
    QSet<int> unstartable;  // rows whose start could not be recorded
    bool announced = false;
    for (;;) {
        std::unique_ptr<ClamavTask> task;
        int summaryNo = 0;
        {
            OV2MutexLock queue(scanQueueLock);
            // The quarantine root is read for each task: a settings change
            // between tasks applies to the next one.
            const QString root = quarantineRootPath();
            QString problem;  // why the pass cannot go on
            QList<QJsonObject> rows;
            if (root.isEmpty()) {
                problem = QStringLiteral("隔离区未定义，无法启动查杀毒");
            } else if (!QFileInfo(root).isDir()) {
                problem = QStringLiteral("隔离区文件夹不存在，无法启动查杀毒");
            } else if (!scanClosing &&
                       !recordsDb.call(rows, QStringLiteral("summary_loadby_unstart"))) {
                problem = QStringLiteral("列表读取失败: ") + recordsDb.lastError();
            }
            QJsonObject next;
            for (const QJsonObject& row : rows) {
                if (!unstartable.contains(toInt(row.value("smy_no")))) {
                    next = row;
                    break;
                }
            }
            if (scanClosing || !problem.isEmpty() || next.isEmpty()) {
                if (!scanClosing && !problem.isEmpty()) traceAt(DebugError, problem);
                scanActive = false;  // under the lock: a request now starts a new pass
                break;
            }
            if (!announced) {
                traceAt(DebugScan, QStringLiteral("列表初始化"));
                announced = true;
            }
            summaryNo = toInt(next.value("smy_no"));
            if (!recordsDb.call(QStringLiteral("summary_start"),
                                QJsonObject{{QStringLiteral("smyno"), summaryNo}})) {
                traceAt(DebugError,
                        QStringLiteral("单个任务开始查杀失败: ") + recordsDb.lastError());
                unstartable.insert(summaryNo);
                continue;
            }
            const QString path = toString(next.value("smy_path"));
            const ScanMode mode = queuedModes.take(summaryNo);
            {
                OV2MutexLock lock(currentPathLock);
                currentPath = path;
                currentMode = mode;
            }
            progressTotal = 0;
            progressScanned = 0;
            progressInfected = 0;
            progressErrors = 0;
            progressNotScanned = 0;
            progressUnchanged = 0;
            bool ownDaemons = false;
            const QList<ClamdEndpoint> daemons = configuredDaemons(&ownDaemons);
            task.reset(new ClamavTask(
                this, &recordsDb, scanThreadCount(), summaryNo, path, QDir(root),
                ownDaemons ? makeScanEngine(scanEngine(), daemons) : makeScanEngine(scanEngine())));
            task->setMode(mode);
            OV2MutexLock running(scanTaskLock);
            runningTask = task.get();
        }

        task->run();
        {
            OV2MutexLock running(scanTaskLock);
            runningTask = nullptr;
        }
        const bool completed = task->ending() == ClamavTask::Ending::Completed;
        recordsDb.call(QStringLiteral("summary_complete"),
                       QJsonObject{{QStringLiteral("step"),
                                    completed ? scansteps::kCompleted : scansteps::kCancelled},
                                   {QStringLiteral("times"), task->elapsedSeconds()},
                                   {QStringLiteral("scans"), task->filesScannedCount()},
                                   {QStringLiteral("smyno"), summaryNo}});
    }
    traceAt(DebugProgress, QStringLiteral("查杀任务结束"));
}

bool NCClamavManager::scanRunning(OV2Journals&, QJsonObject& result) {
    QList<QJsonObject> rows;
    if (!recordsDb.call(rows, QStringLiteral("mission_alload"))) {
        traceAt(DebugError, QStringLiteral("读取任务列表失败: ") + recordsDb.lastError());
        return false;
    }
    QJsonObject missions;
    for (const QJsonObject& row : rows) {
        QJsonObject mission{{QStringLiteral("path"), toString(row.value("msn_path"))},
                            {QStringLiteral("type"), toInt(row.value("msn_type"))}};
        if (row.contains(QStringLiteral("log_starttime")))
            mission.insert(QStringLiteral("starttime"), row.value("log_starttime"));
        if (row.contains(QStringLiteral("log_endtime"))) {
            mission.insert(QStringLiteral("endtime"), row.value("log_endtime"));
            mission.insert(QStringLiteral("lastscantime"), row.value("log_endtime"));
        }
        missions.insert(toString(row.value("msn_path")), mission);
    }
    result.insert(QStringLiteral("missions"), missions);
    if (!scanActive) {
        result.insert(QStringLiteral("running"), 0);
        return true;
    }
    const ScanProgress progress = scanProgress();
    const int total = std::max(progress.total, progress.scanned);
    const int percentage = total > 0 ? int(qint64(progress.scanned) * 100 / total) : 0;
    result.insert(QStringLiteral("running"), 1);
    {
        OV2MutexLock task(scanTaskLock);
        if (runningTask) result.insert(QStringLiteral("smyno"), runningTask->requestId());
    }
    result.insert(QStringLiteral("path"), progress.path);
    result.insert(QStringLiteral("currfile"), progress.file);
    result.insert(QStringLiteral("total"), total);
    result.insert(QStringLiteral("scans"), progress.scanned);
    result.insert(QStringLiteral("percentage"), percentage);
    result.insert(QStringLiteral("alltotal"), total);
    result.insert(QStringLiteral("allscans"), progress.scanned);
    result.insert(QStringLiteral("allpercentage"), percentage);
    result.insert(QStringLiteral("infectes"), progress.infected);
    result.insert(QStringLiteral("errors"), progress.errors);
    result.insert(QStringLiteral("notscanned"), progress.notScanned);
    result.insert(QStringLiteral("unchanged"), progress.unchanged);
    result.insert(QStringLiteral("mode"), scanModeName(progress.mode));
    if (progress.waiting.sinceMs > 0) {
        const qint64 waited = QDateTime::currentMSecsSinceEpoch() - progress.waiting.sinceMs;
        result.insert(
            QStringLiteral("waiting"),
            QJsonObject{
                {QStringLiteral("since"), QDateTime::fromMSecsSinceEpoch(progress.waiting.sinceMs)
                                              .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))},
                {QStringLiteral("seconds"), int(std::max<qint64>(0, waited) / 1000)},
                {QStringLiteral("limit"), progress.waiting.limitMs / 1000},
                {QStringLiteral("cause"), progress.waiting.cause}});
    }
    return true;
}

NCClamavManager::ScanProgress NCClamavManager::scanProgress() {
    ScanProgress progress;
    {
        OV2MutexLock lock(currentPathLock);
        progress.path = currentPath;
        progress.mode = currentMode;
    }
    {
        OV2MutexLock lock(currentFileLock);
        progress.file = currentFile;
        progress.waiting = scannerWait;
        // Unshared: the task drops its own copy on another thread.
        progress.waiting.cause = QString(scannerWait.cause.constData(), scannerWait.cause.size());
    }
    progress.total = progressTotal;
    progress.scanned = progressScanned;
    progress.infected = progressInfected;
    progress.errors = progressErrors;
    progress.notScanned = progressNotScanned;
    progress.unchanged = progressUnchanged;
    return progress;
}
