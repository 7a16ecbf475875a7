#include "realtimeprotection.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "daemons/scanengine.h"
#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2procfind.h"
#include "replycodes.h"
#include "scan/clamavtask.h"
#include "scan/scanoutcome.h"
#include "scan/scansteps.h"

namespace {

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The folder's real path (links resolved), as the kernel reports paths; empty
// when it is no folder now.
QByteArray canonicalFolder(const QString& folder) {
    const QFileInfo info(folder);
    if (!info.isDir()) return QByteArray();
    return QFile::encodeName(info.canonicalFilePath());
}

QJsonArray textArray(const QStringList& list) {
    QJsonArray array;
    for (const QString& s : list) array.append(s);
    return array;
}

// Adds one guard's counts of opens to those of the guards before it (a
// restart of watching makes a new guard); what it holds now is not added.
void addRunCounts(RealtimeGuard::Counts* total, const RealtimeGuard::Counts& run) {
    total->requests += run.requests;
    total->knownClean += run.knownClean;
    total->ignored += run.ignored;
    total->allowed += run.allowed;
    total->denied += run.denied;
    total->deadlines += run.deadlines;
}

}  // namespace

// The log of one day's arrivals, with its recorder and clean record, which
// every run of that day shares.
struct RealtimeProtection::DayLog {
    QDate day;
    int logNo = 0;
    std::unique_ptr<LogFileRecorder> recorder;
    std::unique_ptr<CleanRecord> cleanRecord;
    int scans = 0;
    QElapsedTimer open;
    QElapsedTimer written;   // since the log was last written
    bool unwritten = false;  // files were scanned since
};

RealtimeProtection::RealtimeProtection(Context given) : context(std::move(given)) {}

RealtimeProtection::~RealtimeProtection() { stop(); }

bool RealtimeProtection::processIgnored(int pid) {
    // The service itself (its moves, restores and records), the programs it
    // runs on files (clamdscan opens the files it is given, mv moves within
    // the quarantine) and the daemon. Any other child is a user's program.
    static const int self = getpid();
    if (pid == self || pid <= 0) return true;
    int parent = 0;
    QByteArray name;
    if (!processParentAndName(pid, &parent, &name)) return false;
    return name == "clamd" || (parent == self && (name == "clamdscan" || name == "mv"));
}

void RealtimeProtection::apply(const Settings& settings) {
    OV2MutexLock applying(applyLock);
    if (started && settings == inForce) return;
    // Watching goes on through a change (a mission added, a setting saved):
    // the files waiting stay queued, the day's log stays open, and the old
    // watch runs until the new one is in place, so no write in between goes
    // unseen (one seen twice waits once).
    const bool carry = started && queue && inForce.enabled && settings.enabled &&
                       inForce.limits == settings.limits;
    std::unique_ptr<ShareWatcher> previous;
    if (carry) {
        OV2MutexLock state(stateLock);
        previous = std::move(watcher);
    }
    stopLocked(carry);
    inForce = settings;
    startLocked(settings);
    if (previous) {
        previous->stop();
        OV2MutexLock state(stateLock);
        eventsBefore += previous->counts().events;
    }
}

void RealtimeProtection::stop() {
    OV2MutexLock applying(applyLock);
    stopLocked(false);
}

void RealtimeProtection::stopLocked(bool keepQueue) {
    if (!started) return;
    started = false;
    stopping = true;
    // No open held any more first: taking down the watch waits for the opens
    // in progress, and those held would wait for their deadline. The
    // responder hands its last files to the urgent list, so the queue goes
    // last, after the scanning.
    if (guard) guard->stop();
    if (watcher) watcher->stop();
    if (queue) queue->wake();
    if (arrivals.joinable()) arrivals.join();
    if (!keepQueue) closeDayLog();
    OV2MutexLock state(stateLock);
    if (watcher) eventsBefore += watcher->counts().events;
    if (guard) addRunCounts(&guardBefore, guard->counts());
    watcher.reset();
    guard.reset();
    engine.reset();
    if (!keepQueue) {
        // An overflow seen before a change of settings still wants its scan.
        overflowSeen = false;
        if (queue) overflowsBefore += queue->counts(steadyMs()).overflows;
        queue.reset();
        urgentFiles.clear();
    }
    watchingShown = false;
    blockingShown.clear();
}

void RealtimeProtection::startLocked(const Settings& settings) {
    started = true;
    stopping = false;
    {
        OV2MutexLock state(stateLock);
        enabledShown = settings.enabled;
        deadlineShownMs = settings.deadlineMs;
        reason.clear();
        blockReason.clear();
        watchedShown.clear();
        blockingShown.clear();
    }
    if (!settings.enabled) return;

    // The watched folders as the kernel names them: their real paths.
    folders.clear();
    QStringList shown;
    for (const QString& folder : settings.folders) {
        const QByteArray real = canonicalFolder(folder);
        if (real.isEmpty() || std::find(folders.begin(), folders.end(), real) != folders.end())
            continue;
        folders.push_back(real);
        shown << QFile::decodeName(real);
    }
    // Longest first: a file is scanned in the run of the deepest folder it
    // lies below.
    std::sort(folders.begin(), folders.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
    QList<QByteArray> never;
    for (const QString& path : settings.neverWatched) {
        if (path.isEmpty()) continue;
        never << QFile::encodeName(QDir::cleanPath(path));
        const QFileInfo info(path);
        if (info.exists()) never << QFile::encodeName(info.canonicalFilePath());
    }
    quarantineRoot = QFile::encodeName(context.quarantineRoot());
    if (folders.empty()) {
        OV2MutexLock state(stateLock);
        reason = QStringLiteral("没有可监视的文件夹任务");
        return;
    }
    if (quarantineRoot.isEmpty() || !QFileInfo(QFile::decodeName(quarantineRoot)).isDir()) {
        OV2MutexLock state(stateLock);
        reason = QStringLiteral("缺少配置: 隔离区目录");
        return;
    }

    {
        // status() reads these under the lock.
        OV2MutexLock state(stateLock);
        if (!queue) queue = std::make_unique<ArrivalQueue>(settings.limits);
        watcher = std::make_unique<ShareWatcher>(*queue);
    }
    engine = context.makeEngine();

    // Blocking: only folder missions that are watched, each with the folders
    // below it; never the quarantine or the service's own files.
    QList<QByteArray> blocking;
    QStringList notMissions;
    for (const QString& folder : settings.blocking) {
        const QByteArray real = canonicalFolder(folder);
        bool watched = false;
        for (const QByteArray& f : folders) watched = watched || ShareWatcher::isBelow(real, f);
        if (real.isEmpty() || !watched)
            notMissions << folder;
        else if (!blocking.contains(real))
            blocking << real;
    }
    QString guardWhy;
    if (!blocking.isEmpty()) {
        auto made = std::make_shared<RealtimeGuard>();
        RealtimeGuard::Setup guardSetup;
        guardSetup.folders = blocking;
        guardSetup.neverGuarded = never;
        guardSetup.neverGuarded << quarantineRoot;
        guardSetup.deadlineMs = settings.deadlineMs;
        guardSetup.ignoredProcess = processIgnored;
        guardSetup.scanUrgently = [this](const QByteArray& path) { urgent(path); };
        if (made->start(guardSetup, &guardWhy)) {
            // What the clean record knows opens at once from the start.
            for (const QByteArray& folder : blocking)
                made->noteClean(CleanRecord::identitiesBelow(context.database, folder));
            OV2MutexLock state(stateLock);
            guard = std::move(made);
        }
    }

    ShareWatcher::Setup setup;
    for (const QByteArray& f : folders) setup.folders << f;
    setup.neverWatched = never;
    setup.neverWatched << quarantineRoot;
    setup.ignoredProcess = processIgnored;
    setup.nowMs = context.nowMs ? context.nowMs : std::function<qint64()>(steadyMs);
    setup.overflowed = [this] {
        overflowSeen = true;
        queue->wake();
    };
    if (guard) {
        // The watcher may outlive this guard by a moment (a change of
        // settings): it keeps the object, which does nothing once stopped.
        std::shared_ptr<RealtimeGuard> g = guard;
        setup.folderAppeared = [g](const QByteArray& folder) { g->folderAppeared(folder); };
        setup.fileWritten = [g](const QByteArray& path) { g->fileWritten(path); };
    }
    QString why;
    const bool watching = watcher->start(setup, &why);
    {
        OV2MutexLock state(stateLock);
        watchedShown = shown;
        watchingShown = watching;
        if (!watching) reason = why;
        if (guard) {
            for (const QByteArray& b : blocking) blockingShown << QFile::decodeName(b);
        }
        QStringList whyNot;
        if (!guardWhy.isEmpty()) whyNot << guardWhy;
        if (!notMissions.isEmpty())
            whyNot << QStringLiteral("不是被监视的文件夹任务: ") +
                          notMissions.join(QStringLiteral(", "));
        blockReason = whyNot.join(QStringLiteral("; "));
    }
    if (!watching) {
        traceError(QStringLiteral("实时防护无法启动，查杀照常: ") + why);
        if (guard) guard->stop();
        OV2MutexLock state(stateLock);
        guard.reset();
        blockingShown.clear();
        return;
    }
    traceAt(DebugNotice, QStringLiteral("实时防护已启动: ") + shown.join(QStringLiteral(", ")));
    arrivals = std::thread([this] {
        ov2posix::setThreadName("av-arrivals");
        arrivalsRun();
    });
}

void RealtimeProtection::urgent(const QByteArray& path) {
    {
        OV2MutexLock state(stateLock);
        // Bounded like the queue: beyond it the open waits out its deadline
        // and the file is scanned on arrival all the same.
        if (urgentFiles.size() < size_t(kBatch) * 16) urgentFiles.push_back(path);
    }
    queue->wake();
}

void RealtimeProtection::arrivalsRun() {
    const auto now = context.nowMs ? context.nowMs : std::function<qint64()>(steadyMs);
    qint64 windowStart = steadyMs();
    qint64 windowEvents = watcher->counts().events;
    bool storming = false;
    while (!stopping) {
        const qint64 t = steadyMs();
        if (t - windowStart >= kStormWindowMs) {
            const qint64 events = watcher->counts().events;
            storming = events - windowEvents > kStormEvents;
            windowStart = t;
            windowEvents = events;
        }
        if (overflowSeen.exchange(false)) fallBackToChangedScan();
        std::vector<QByteArray> batch;
        {
            OV2MutexLock state(stateLock);
            batch.swap(urgentFiles);
        }
        if (int(batch.size()) < kBatch) {
            std::vector<QByteArray> due =
                queue->takeDue(now(), kBatch - int(batch.size()), storming);
            batch.insert(batch.end(), std::make_move_iterator(due.begin()),
                         std::make_move_iterator(due.end()));
        }
        if (!batch.empty()) {
            OV2MutexLock scanning(batchLock);
            batchActive = true;
            scanBatch(std::move(batch));
            batchActive = false;
            // The day's log on disk at most once a second while files keep
            // coming (each write is a transaction of its own), and as soon as
            // nothing more waits.
            if (dayLog && dayLog->written.elapsed() >= kLogWriteMs) writeDayLog(*dayLog);
            continue;
        }
        if (dayLog && dayLog->unwritten) {
            OV2MutexLock scanning(batchLock);
            writeDayLog(*dayLog);
        }
        if (storming) {
            // Every report would wake a wait for change: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(kStormWindowMs / 10));
            continue;
        }
        const qint64 next = queue->nextDueMs();
        const qint64 wait =
            next < 0 ? 1000 : std::min<qint64>(1000, std::max<qint64>(1, next - now()));
        queue->waitForChange(wait);
    }
}

RealtimeProtection::DayLog* RealtimeProtection::dayLogForToday() {
    const QDate today = QDate::currentDate();
    if (dayLog && dayLog->day == today) return dayLog.get();
    closeDayLog();
    auto log = std::make_unique<DayLog>();
    log->day = today;
    int changes = 0;
    const QJsonObject row{{QStringLiteral("smyno"), 0},
                          {QStringLiteral("file"), today.toString(Qt::ISODate)},
                          {QStringLiteral("path"), QStringLiteral("实时防护")},
                          {QStringLiteral("step"), scansteps::kCompleted},
                          {QStringLiteral("total"), 0}};
    if (!context.database->call(changes, log->logNo, QStringLiteral("log_append"), row)) {
        traceError(QStringLiteral("数据库创建实时防护日志失败: ") + context.database->lastError());
        return nullptr;
    }
    log->recorder = std::make_unique<LogFileRecorder>(context.database, log->logNo);
    log->recorder->setFindingSink(context.findingSink);
    log->cleanRecord =
        std::make_unique<CleanRecord>(context.database, log->logNo, ScanMode::Realtime);
    log->open.start();
    log->written.start();
    dayLogNo = log->logNo;
    dayLog = std::move(log);
    return dayLog.get();
}

void RealtimeProtection::closeDayLog() {
    if (!dayLog) return;
    writeDayLog(*dayLog);
    dayLog.reset();
}

void RealtimeProtection::writeDayLog(DayLog& log) {
    QString error;
    if (!log.recorder->flush(&error))
        traceError(QStringLiteral("数据库日志文件纪录失败: ") + error);
    error.clear();
    if (!log.cleanRecord->finish(false, 0, &error))
        traceError(QStringLiteral("数据库已查杀文件纪录失败: ") + error);
    // Complete at every step: the day's log is never a scan left running, so
    // the recovery after a crash leaves it alone.
    QStringList notes;
    if (log.recorder->errors() > 0)
        notes << QStringLiteral("%1 个文件查杀出错").arg(log.recorder->errors());
    if (log.recorder->notScanned() > 0)
        notes << QStringLiteral("%1 个文件未完整查杀").arg(log.recorder->notScanned());
    const QJsonObject values{{QStringLiteral("step"), scansteps::kCompleted},
                             {QStringLiteral("times"), int(log.open.elapsed() / 1000)},
                             {QStringLiteral("scans"), log.scans},
                             {QStringLiteral("logno"), log.logNo},
                             {QStringLiteral("description"), notes.join(QStringLiteral("；"))},
                             {QStringLiteral("ending"), QLatin1String(scanendings::kDone)}};
    if (!context.database->call(QStringLiteral("log_complete"), values))
        traceError(QStringLiteral("数据库日志更新失败: ") + context.database->lastError());
    log.written.restart();
    log.unwritten = false;
}

void RealtimeProtection::scanBatch(std::vector<QByteArray> entries) {
    DayLog* log = dayLogForToday();
    if (!log) return;
    // One run per watched folder, the deepest that holds the entry.
    std::vector<std::vector<QByteArray>> perFolder(folders.size());
    for (QByteArray& entry : entries) {
        for (size_t i = 0; i < folders.size(); ++i) {
            if (ov2path::isBelow(folders[i], entry)) {
                perFolder[i].push_back(std::move(entry));
                break;
            }
        }
    }
    for (size_t i = 0; i < folders.size() && !stopping; ++i) {
        if (perFolder[i].empty()) continue;
        // Each path once per run, whether the guard or the queue brought it.
        std::sort(perFolder[i].begin(), perFolder[i].end());
        perFolder[i].erase(std::unique(perFolder[i].begin(), perFolder[i].end()),
                           perFolder[i].end());
        ClamavTask task(&progress, context.database, context.scanThreads(), 0,
                        QFile::decodeName(folders[i]), QDir(QFile::decodeName(quarantineRoot)),
                        engine);
        ClamavTask::Arrivals given;
        given.logNo = log->logNo;
        given.recorder = log->recorder.get();
        given.cleanRecord = log->cleanRecord.get();
        given.entries = std::move(perFolder[i]);
        RealtimeGuard* g = guard.get();
        given.fileDone = [this, g](const QByteArray&, const FileIdentity& identity,
                                   FileVerdict verdict) {
            RealtimeGuard::Verdict told = RealtimeGuard::Verdict::Unknown;
            switch (verdict) {
                case FileVerdict::Clean:
                    ++scanned;
                    told = RealtimeGuard::Verdict::Clean;
                    break;
                case FileVerdict::Infected:
                    ++scanned;
                    ++infected;
                    told = RealtimeGuard::Verdict::Infected;
                    break;
                case FileVerdict::Error:
                    ++scanned;
                    ++errors;
                    break;
                case FileVerdict::NotScanned:
                    ++scanned;
                    ++notScanned;
                    break;
                case FileVerdict::Unscanned:
                    break;
            }
            if (g && identity.known) g->verdict(identity, told);
        };
        if (context.exclusionsFor)
            task.setExclusions(context.exclusionsFor(QFile::decodeName(folders[i])));
        task.setArrivals(std::move(given));
        task.run();
        log->scans += task.filesScannedCount();
    }
    log->unwritten = true;
}

void RealtimeProtection::fallBackToChangedScan() {
    // A changed-only scan still waiting to start will see every file there is;
    // one that runs already may have passed the lost ones.
    if (!fallbackIds.isEmpty() && context.stillQueued && context.stillQueued(fallbackIds)) return;
    QStringList shown;
    for (const QByteArray& f : folders) shown << QFile::decodeName(f);
    fallbackIds = context.queueChangedScan ? context.queueChangedScan(shown) : QList<int>();
    if (!fallbackIds.isEmpty()) ++fallbackScans;
    traceAt(DebugNotice, QStringLiteral("实时防护事件溢出，已排队增量查杀: ") +
                             shown.join(QStringLiteral(", ")));
    if (context.overflowed) context.overflowed(shown);
}

void RealtimeProtection::whileNoBatch(const std::function<void()>& work) {
    OV2MutexLock held(batchLock);
    work();
}

QJsonObject RealtimeProtection::status() const {
    OV2MutexLock state(stateLock);
    QJsonObject s;
    s.insert(QStringLiteral("enabled"), enabledShown ? 1 : 0);
    s.insert(QStringLiteral("watching"), watchingShown ? 1 : 0);
    s.insert(QStringLiteral("reason"), enabledShown && !watchingShown ? reason : QString());
    s.insert(QStringLiteral("folders"), textArray(watchedShown));
    s.insert(QStringLiteral("blocking"), textArray(blockingShown));
    s.insert(QStringLiteral("blockreason"), blockReason);
    s.insert(QStringLiteral("deadline"), int(deadlineShownMs / 1000));
    const qint64 nowMs = context.nowMs ? context.nowMs() : steadyMs();
    ArrivalQueue::Counts q;
    if (queue) q = queue->counts(nowMs);
    const qint64 events = eventsBefore + (watcher ? watcher->counts().events : 0);
    RealtimeGuard::Counts g = guardBefore;
    if (guard) {
        const RealtimeGuard::Counts c = guard->counts();
        addRunCounts(&g, c);
        g.waiting = c.waiting;
        g.ignoring = c.ignoring;
    }
    s.insert(QStringLiteral("events"), double(events));
    s.insert(QStringLiteral("scanned"), double(scanned.load()));
    s.insert(QStringLiteral("infected"), double(infected.load()));
    s.insert(QStringLiteral("errors"), double(errors.load()));
    s.insert(QStringLiteral("notscanned"), double(notScanned.load()));
    s.insert(QStringLiteral("queued"), q.queued + int(urgentFiles.size()));
    s.insert(QStringLiteral("oldestqueued"), double(q.oldestAgeMs));
    s.insert(QStringLiteral("overflows"), double(overflowsBefore + q.overflows));
    s.insert(QStringLiteral("fallbackscans"), double(fallbackScans.load()));
    s.insert(QStringLiteral("opens"), double(g.requests));
    s.insert(QStringLiteral("knownclean"), double(g.knownClean));
    s.insert(QStringLiteral("ignored"), double(g.ignored));
    s.insert(QStringLiteral("allowed"), double(g.allowed));
    s.insert(QStringLiteral("denied"), double(g.denied));
    s.insert(QStringLiteral("deadlines"), double(g.deadlines));
    s.insert(QStringLiteral("waiting"), g.waiting);
    s.insert(QStringLiteral("ignoring"), g.ignoring);
    s.insert(QStringLiteral("logno"), dayLogNo.load());
    return s;
}
