// Scan requests, their progress, and the scheduled scans. The queue and its
// worker are the ScanQueue's (scan/scanqueue.h); the manager checks a request,
// wires the queue to the settings and engines in force, and forwards.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <algorithm>

#include "scan/clamavtask.h"
#include "scan/scanqueue.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2utils.h"
#include "replycodes.h"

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
        return task;
    };
    return std::make_unique<ScanQueue>(&database(), std::move(context));
}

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
    scanQueue->enqueue(entries, mode, ids, nullptr);
    return true;
}

bool NCClamavManager::scanStop(OV2Journals&, const QList<int>* ids) {
    scanQueue->cancel(ids);
    return true;
}

bool NCClamavManager::isScanActive() const { return scanQueue->active(); }

bool NCClamavManager::scanRunning(OV2Journals&, QJsonObject& result) {
    QList<QJsonObject> rows;
    if (!database().call(rows, QStringLiteral("mission_alload"))) {
        traceAt(DebugError, QStringLiteral("读取任务列表失败: ") + database().lastError());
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

ScanSample NCClamavManager::scanProgress() { return scanQueue->sample(); }

// --- Scheduled scans ---------------------------------------------------------------

qint64 NCClamavManager::nextScanTime(const QJsonObject& schedule, const QDateTime& now) {
    const int interval = toInt(schedule.value(QStringLiteral("interval")));
    if (interval < 1 || interval > 3) return 0;
    const QTime at(qBound(0, toInt(schedule.value(QStringLiteral("hour"))), 23),
                   qBound(0, toInt(schedule.value(QStringLiteral("minute"))), 59));
    const QDate today = now.date();
    auto when = [&](const QDate& date) { return QDateTime(date, at, Qt::LocalTime); };

    if (interval == 1) {  // daily
        QDateTime next = when(today);
        if (next <= now) next = when(today.addDays(1));
        return next.toSecsSinceEpoch();
    }
    if (interval == 2) {  // weekly, 1 Monday .. 7 Sunday; anything else is Sunday
        int week = toInt(schedule.value(QStringLiteral("week")));
        if (week < 1 || week > 7) week = 7;
        for (int i = 0; i < 7; ++i) {
            const QDate date = today.addDays(i);
            if (date.dayOfWeek() == week && when(date) > now) return when(date).toSecsSinceEpoch();
        }
        return when(today.addDays(7)).toSecsSinceEpoch();
    }
    // Monthly on `day` (1..31). A month without that day scans on its last day
    // (day 31 gives 30 April and 28 or 29 February); December is followed by
    // January of the next year.
    const int day = qBound(1, toInt(schedule.value(QStringLiteral("day"))), 31);
    QDate month(today.year(), today.month(), 1);
    for (int i = 0; i < 3; ++i, month = month.addMonths(1)) {
        const QDate date(month.year(), month.month(), std::min(day, month.daysInMonth()));
        if (when(date) > now) return when(date).toSecsSinceEpoch();
    }
    return 0;  // not reached: a later month always has a later date
}

qint64 NCClamavManager::gainScanNextTime(const QJsonObject& schedule) {
    {
        OV2MutexLock lock(scheduleLock);
        scanSchedule = schedule;
    }
    const qint64 next = nextScanTime(schedule, QDateTime::currentDateTime());
    nextScheduledScan = next;
    return next;
}

void NCClamavManager::gainMoreSchedules(const QJsonArray& schedules) {
    const QDateTime now = QDateTime::currentDateTime();
    QList<MoreSchedule> gained;
    for (const QJsonValue& value : schedules) {
        const QJsonObject schedule = value.toObject();
        gained.append({schedule, nextScanTime(schedule, now)});
    }
    OV2MutexLock lock(scheduleLock);
    moreSchedules = gained;
}

QList<qint64> NCClamavManager::moreScheduledScanTimes() {
    QList<qint64> times;
    OV2MutexLock lock(scheduleLock);
    for (const MoreSchedule& more : moreSchedules) times.append(more.next);
    return times;
}

namespace {

// A schedule's mode; a name that is neither "full" nor "changed" scans in full.
ScanMode scheduleMode(const QJsonObject& schedule) {
    ScanMode mode = ScanMode::Full;
    scanModeFromName(toString(schedule.value(QStringLiteral("mode"))), &mode);
    return mode;
}

}  // namespace

bool NCClamavManager::scheduledScanTick(const QDateTime& now) {
    const qint64 seconds = now.toSecsSinceEpoch();
    bool due = false;
    bool full = false;
    qint64 mainDue = nextScheduledScan;
    if (mainDue > 0 && seconds >= mainDue) {
        QJsonObject schedule;
        {
            OV2MutexLock lock(scheduleLock);
            schedule = scanSchedule;
        }
        // A new schedule saved meanwhile keeps its own time.
        if (nextScheduledScan.compare_exchange_strong(mainDue, nextScanTime(schedule, now))) {
            due = true;
            full = scheduleMode(schedule) == ScanMode::Full;
        }
    }
    {
        OV2MutexLock lock(scheduleLock);
        for (MoreSchedule& more : moreSchedules) {
            if (more.next <= 0 || seconds < more.next) continue;
            more.next = nextScanTime(more.schedule, now);
            due = true;
            if (scheduleMode(more.schedule) == ScanMode::Full) full = true;
        }
    }
    if (!due) return false;
    traceAt(DebugNotice, QStringLiteral("定时查杀开始"));
    OV2Journals journal;
    if (!scanStart(journal, 1, QString(), full ? ScanMode::Full : ScanMode::Changed))
        traceAt(DebugError, QStringLiteral("定时查杀启动失败: ") + journal.errmsg());
    return true;
}
