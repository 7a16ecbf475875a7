// Scan requests and their progress. The queue and its worker are the
// ScanQueue's (scan/scanqueue.h); the manager checks a request, wires the queue
// to the settings and engines in force, and forwards.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

#include "scan/clamavtask.h"
#include "scan/scanqueue.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2utils.h"
#include "replycodes.h"
#include "settings/settingkeys.h"

std::unique_ptr<ScanQueue> NCClamavManager::makeScanQueue() {
    ScanQueue::Context context;
    context.quarantineRoot = [this] { return quarantineRootPath(); };
    context.makeTask = [this](const ScanRequest& request, const QString& root,
                              ScanProgress* progress) {
        bool ownDaemons = false;
        const QList<ClamdEndpoint> daemons = configuredDaemons(&ownDaemons);
        auto task = std::make_unique<ClamavTask>(
            progress, &database(), scanThreadCount(), request.id, request.path, QDir(root),
            ownDaemons ? makeScanEngine(scanEngine(), daemons) : makeScanEngine(scanEngine()));
        task->setMode(request.mode);
        task->setPriority(priorityFor(request));
        task->setFindingSink(findingSink("scan"));
        task->setExclusions(exclusionsFor(request.path));
        task->setReverify(userSettings.coverage().reverifyDays, verdictClock);
        // Files arriving on watched shares reach the daemons before a scan's.
        task->setYieldTo([this] { return realtime && realtime->scanningArrivals(); });
        return task;
    };
    context.runEnded = [this](const ScanRequest& request, const ClamavTask& task) {
        noteRunEnded(request.path, task);
        metrics->refresh();
    };
    return std::make_unique<ScanQueue>(&database(), std::move(context));
}

ScanPriority NCClamavManager::priorityFor(const ScanRequest& request) const {
    const QString wanted = userSettings.scanPriority();
    if (wanted == QLatin1String(settingkeys::kPriorityNormal)) return ScanPriority::Normal;
    if (wanted == QLatin1String(settingkeys::kPriorityIdle)) return ScanPriority::Idle;
    // Not set: runs nobody waits for yield (changed-only ones, and scheduled
    // ones); a full scan someone asked for runs at normal priority.
    const bool unattended = request.mode == ScanMode::Changed || request.scheduled;
    return unattended ? ScanPriority::Idle : ScanPriority::Normal;
}

ClamavTask::Exclusions NCClamavManager::exclusionsFor(const QString& path) {
    const ServiceSettings::Coverage wanted = userSettings.coverage();
    QStringList patterns = wanted.exclude;
    // The folder mission's own, after those for every scan.
    QList<QJsonObject> rows;
    if (database().call(rows, QStringLiteral("mission_exclude_of"),
                        QJsonObject{{QStringLiteral("path"), path}}) &&
        !rows.isEmpty()) {
        const QJsonArray own =
            QJsonDocument::fromJson(toString(rows.first().value(QStringLiteral("msn_exclude")))
                                        .toUtf8())
                .array();
        for (const QJsonValue& pattern : own)
            if (!patterns.contains(pattern.toString())) patterns << pattern.toString();
    }
    ClamavTask::Exclusions exclusions;
    exclusions.largerThan = wanted.excludeSize;
    QString why;
    if (!OV2GlobSet::compile(patterns, &exclusions.patterns, &why)) {
        // Both lists were checked when they were saved; a records file or
        // settings edited by hand lose only their patterns, and say so.
        traceAt(DebugError, QStringLiteral("排除规则无效，未使用: ") + why);
        exclusions.patterns = OV2GlobSet();
    }
    return exclusions;
}

bool NCClamavManager::scanStart(OV2Journals& journal, int type, const QString& path,
                                ScanMode mode, QList<int>* ids, bool scheduled) {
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
        if (!scanQueue->enqueue({{path, 0}}, mode, ids, nullptr)) return false;
        traceAt(DebugScan, QStringLiteral("列表初始化"));
        return true;
    }

    QList<QJsonObject> missions;
    if (!database().call(missions, QStringLiteral("mission_loadby"))) return false;
    QList<ScanQueue::Entry> entries;
    for (const QJsonObject& mission : missions)
        entries.append({toString(mission.value("msn_path")), toInt(mission.value("msn_no"))});
    // A mission whose row could not be appended is left out; the others run.
    scanQueue->enqueue(entries, mode, ids, nullptr, scheduled);
    return true;
}

bool NCClamavManager::scanStop(OV2Journals&, const QList<int>* ids) {
    scanQueue->cancel(ids);
    return true;
}

bool NCClamavManager::scanPause(OV2Journals& journal) {
    if (scanQueue->pause()) {
        traceAt(DebugNotice, QStringLiteral("查杀已暂停"));
        return true;
    }
    journal.setErr(replycodes::kNothingRunning, QStringLiteral("没有正在进行的查杀"));
    return false;
}

bool NCClamavManager::scanResume(OV2Journals&, QJsonObject& result) {
    const bool lifted = scanQueue->resume();
    if (lifted) traceAt(DebugNotice, QStringLiteral("查杀继续"));
    result.insert(QStringLiteral("resumed"), lifted ? 1 : 0);
    // A scheduled run outside its window stays held: the caller is told so.
    const ScanGate::State gate = scanQueue->pauseState();
    result.insert(QStringLiteral("paused"), gate.held ? 1 : 0);
    if (gate.window) result.insert(QStringLiteral("pausedby"), QLatin1String(pausereasons::kWindow));
    return true;
}

bool NCClamavManager::applyScanWindow(const QDateTime& now) {
    int opens = 0, closes = 0;
    const bool closed =
        settingkeys::parseWindow(userSettings.scanWindow(), &opens, &closes) &&
        !settingkeys::windowHolds(opens, closes, now.time().hour() * 60 + now.time().minute());
    scanQueue->setWindowClosed(closed);
    return closed;
}

bool NCClamavManager::isScanActive() const { return scanQueue->active(); }

bool NCClamavManager::scanRunning(OV2Journals&, QJsonObject& result) {
    // The scan's own state lives in memory: a database that cannot be read
    // (a disk gone read-only in the middle of a write leaves a journal nobody
    // can roll back) costs the missions' times, never the progress of the scan.
    QList<QJsonObject> rows;
    if (!database().call(rows, QStringLiteral("mission_alload"))) {
        const QString why = database().lastError();
        traceAt(DebugError, QStringLiteral("读取任务列表失败: ") + why);
        result.insert(QStringLiteral("missionserror"), why);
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
    if (!scanQueue->active()) {
        result.insert(QStringLiteral("running"), 0);
        return true;
    }
    // One sample: the id, the path and the counts are of one and the same run.
    const ScanSample progress = scanQueue->sample();
    const int total = std::max(progress.total, progress.scanned);
    const int percentage = total > 0 ? int(qint64(progress.scanned) * 100 / total) : 0;
    result.insert(QStringLiteral("running"), 1);
    if (progress.requestId > 0) result.insert(QStringLiteral("smyno"), progress.requestId);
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
    result.insert(QStringLiteral("excluded"), progress.excluded);
    result.insert(QStringLiteral("rechecked"), progress.rechecked);
    result.insert(QStringLiteral("mode"), scanModeName(progress.mode));
    const ScanGate::State gate = scanQueue->pauseState();
    result.insert(QStringLiteral("paused"), gate.held ? 1 : 0);
    if (gate.held) {
        result.insert(QStringLiteral("pausedby"),
                      QLatin1String(gate.requested ? pausereasons::kRequest : pausereasons::kWindow));
        result.insert(QStringLiteral("pausedsince"),
                      QDateTime::fromMSecsSinceEpoch(gate.sinceMs)
                          .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    }
    if (progress.pacedMs >= 0) result.insert(QStringLiteral("paced"), progress.pacedMs);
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

// Doesn't ask whether a scan is active, so after a run its last figures are returned.
ScanSample NCClamavManager::scanProgress() { return scanQueue->sample(); }
