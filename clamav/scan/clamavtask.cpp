#include "clamavtask.h"

#include <errno.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <set>

#include "daemons/clamdengine.h"
#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "ov2threadpriority.h"
#include "ov2utils.h"
#include "quarantine/freenames.h"
#include "quarantine/quarantinehold.h"
#include "replycodes.h"
#include "scangate.h"
#include "scansteps.h"

namespace {

// Scans whose file vanished unreported are remembered for the end of the run;
// beyond this many the rest are only counted as failures.
const int kUncertainLimit = 10000;

FolderId idOf(const ov2posix::FileStatus& status) { return FolderId(status.device, status.inode); }

bool lessIgnoringCase(const QByteArray& a, const QByteArray& b) {
    const QByteArray la = a.toLower();
    const QByteArray lb = b.toLower();
    return la != lb ? la < lb : a < b;
}

// A native path as the text the records and the progress show. A name that is
// not valid text in the locale shows with replacement characters.
QString displayName(const QByteArray& native) { return QFile::decodeName(native); }

// The first line of what a scanner said, as a reason a person can read.
QString firstLine(const QByteArray& text) {
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty()) return QString::fromLocal8Bit(trimmed);
    }
    return QString();
}

// Why a scan gave no answer, in the scanner's words when it had any.
QString failureReason(const ScanOutcome& outcome) {
    const QString said = firstLine(outcome.stderrText);
    if (!said.isEmpty()) return said;
    if (outcome.kind == ScanOutcome::Failed)
        return QStringLiteral("查杀程序未能正常结束（崩溃或超时）");
    return QStringLiteral("查杀程序报告错误，退出码 %1").arg(outcome.exitCode);
}

// A scan that found no scanner to answer it: none could be reached, or the
// one reached was lost before it answered. No finding about the file.
bool findsNoScanner(const ScanOutcome& outcome) {
    return (outcome.kind == ScanOutcome::Error || outcome.kind == ScanOutcome::Failed) &&
           (outcome.unreachable || outcome.scannerLost);
}

// Tries of a held file that fail although the scanner answered other files in
// between, after which the file is an error of its own.
const int kTriesWhileAnswering = 3;

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The count of the coverage report an entry of this kind is left out under.
ScanCoverage::What skippedWhat(ov2posix::NativeStat::Kind kind) {
    return kind == ov2posix::NativeStat::Link ? ScanCoverage::Link : ScanCoverage::Special;
}

// The count of a daemon's own limit name (Heuristics.Limits.Exceeded.<limit>):
// the size limits by name, every other (recursion, files, ...) one reached
// inside an archive or container.
ScanCoverage::What daemonLimitWhat(const QString& limitName) {
    if (limitName.endsWith(QLatin1String(".MaxFileSize"))) return ScanCoverage::MaxFileSize;
    if (limitName.endsWith(QLatin1String(".MaxScanSize"))) return ScanCoverage::MaxScanSize;
    return ScanCoverage::ArchiveLimit;
}

ScanCoverage::What sizeLimitWhat(DaemonLimits::Exceeded which) {
    switch (which) {
        case DaemonLimits::Exceeded::FileSize:
            return ScanCoverage::MaxFileSize;
        case DaemonLimits::Exceeded::ScanSize:
            return ScanCoverage::MaxScanSize;
        case DaemonLimits::Exceeded::Hard:
        case DaemonLimits::Exceeded::None:
            break;
    }
    return ScanCoverage::Over2GiB;
}

// Why the walk hands an entry of this kind to no scanner.
QString skippedReason(ov2posix::NativeStat::Kind kind, unsigned mode) {
    if (kind == ov2posix::NativeStat::Link) return QStringLiteral("符号链接，不跟随，未查杀");
    const unsigned type = mode & 0170000u;
    if (type == 0010000u) return QStringLiteral("特殊文件（管道），未查杀");
    if (type == 0140000u) return QStringLiteral("特殊文件（套接字），未查杀");
    if (type == 0020000u || type == 0060000u) return QStringLiteral("特殊文件（设备），未查杀");
    return QStringLiteral("特殊文件，未查杀");
}

}  // namespace

ClamavTask::ClamavTask(ScanProgress* progress, OV2DBSqlite* database, int threadCount,
                       int summaryNo, const QString& scanPath, const QDir& quarantineRoot,
                       std::shared_ptr<ScanEngine> engine)
    : progress(progress),
      database(database),
      threadCount(std::max(1, threadCount)),
      summaryNo(summaryNo),
      scanPath(scanPath),
      quarantineRoot(quarantineRoot),
      quarantinedDir(quarantineRoot.absoluteFilePath(QStringLiteral("quarantined"))),
      moveDir(quarantineRoot.absoluteFilePath(QStringLiteral(".qra"))),
      engine(engine ? std::move(engine) : makeDefaultScanEngine()) {
    // A failure shows later: the scanner refuses a missing move directory, and a
    // rename into a missing quarantine directory leaves the file recorded in .qra.
    QDir().mkpath(quarantinedDir.absolutePath());
    QDir().mkpath(moveDir.absolutePath());
    quarantinehold::lockDownDirectories(quarantineRoot.absolutePath());
}

ClamavTask::~ClamavTask() {
    cancel();
    if (walkThread.joinable()) walkThread.join();
    joinInvokers();
}

void ClamavTask::joinInvokers() {
    for (std::thread& invoker : invokers)
        if (invoker.joinable()) invoker.join();
    invokers.clear();
}

void ClamavTask::trace(int bits, const QString& line) const { traceAt(bits, line); }

void ClamavTask::cancel() {
    cancelRequested = true;
    if (gate) gate->wake();
    OV2MutexLock lock(queueLock);
    fileQueued.notify_all();
    spaceFreed.notify_all();
    scannerBack.notify_all();
}

// --- Run ------------------------------------------------------------------------

bool ClamavTask::refusal(QString* description) {
    QFileInfo target(scanPath);
    if (scanPath.isEmpty() || !target.exists()) {
        *description = QStringLiteral("被查杀文件(夹)不存在，无法执行");
        return true;
    }
    // The quarantine itself is never scanned: its files would be quarantined again.
    const QString root = QDir::cleanPath(quarantineRoot.absolutePath());
    const QString path = QDir::cleanPath(target.absoluteFilePath());
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    const QString realPath = target.canonicalFilePath();
    auto inside = [](const QString& p, const QString& r) {
        return !r.isEmpty() && (p == r || p.startsWith(r == QLatin1String("/") ? r : r + '/'));
    };
    // A bind mount shows the quarantine under another path: the folder scanned,
    // or the one holding the file scanned, is known by its identity.
    const QByteArray native = QFile::encodeName(path);
    ov2posix::NativeStat folder = ov2posix::statNative(native, true);
    if (folder.kind != ov2posix::NativeStat::Directory)
        folder = ov2posix::statNative(ov2path::parentOf(native), true);
    if (inside(path, root) || inside(realPath, realRoot) ||
        (folder.kind == ov2posix::NativeStat::Directory &&
         isQuarantineFolder(FolderId(folder.device, folder.inode)))) {
        *description = QStringLiteral("被查杀文件(夹)位于隔离区内，无法执行");
        return true;
    }
    return false;
}

void ClamavTask::setExclusions(Exclusions given) {
    exclusions = std::move(given);
    ruleNames.clear();
    for (int i = 0; i < exclusions.patterns.size(); ++i)
        ruleNames << exclusions.patterns.at(i).pattern();
    if (exclusions.largerThan > 0)
        ruleNames << QLatin1String(coverage::kExcludeSizeRule) +
                         QString::number(exclusions.largerThan);
}

void ClamavTask::run() {
    searchFinished = false;
    filesScanned = 0;
    coverageCounts = std::make_unique<ScanCoverage>(ruleNames);

    if (arrivalsRun) {
        runArrivals();
        return;
    }
    int changes = 0;
    const QJsonObject logRow{{QStringLiteral("smyno"), summaryNo},
                             {QStringLiteral("file"), QFileInfo(scanPath).baseName()},
                             {QStringLiteral("path"), scanPath},
                             {QStringLiteral("step"), scansteps::kScanning},
                             {QStringLiteral("total"), 0}};
    if (!database->call(changes, logNo, QStringLiteral("log_append"), logRow)) {
        trace(DebugError, QStringLiteral("数据库创建日志失败: ") + database->lastError());
        logNo = 0;
        endedAs = Ending::NotRun;
        return;
    }

    ownRecorder.reset(new LogFileRecorder(database, logNo));
    ownRecorder->setFindingSink(findingSink);
    ownCleanRecord.reset(new CleanRecord(database, logNo, mode));
    recorder = ownRecorder.get();
    cleanRecord = ownCleanRecord.get();

    readQuarantinePlaces();
    QString refused;
    if (refusal(&refused)) {
        endedAs = Ending::Refused;
        completeLog(scansteps::kCancelled, refused);
        return;
    }

    runTimer.start();
    // An engine that knows which daemon scans a file holds it against that
    // daemon's limits; the hard limit is every daemon's.
    limits = engine->judgesSizeLimits() ? DaemonLimits::none()
                                        : DaemonLimits::read(ClamdEngine::defaultConfigPath());
    const QString absolute = QDir::cleanPath(QFileInfo(scanPath).absoluteFilePath());
    walkRoot = QFile::encodeName(absolute);
    const ov2posix::NativeStat top = ov2posix::statNative(walkRoot, false);
    if (top.kind == ov2posix::NativeStat::Link) {
        // The scan path itself may be a link: the user named it. Its target is
        // scanned under its real name, which is where the scanner moves from.
        walkRoot = QFile::encodeName(QFileInfo(absolute).canonicalFilePath());
    }
    walkRootKind = ov2posix::statNative(walkRoot, false).kind;
    cleanRecord->setRoot(walkRoot, walkRootKind == ov2posix::NativeStat::Regular);
    cleanRecord->setReverify(reverifyDays, verdictClock);
    QString versionWhy;
    const QString version = engine->signatureVersion(&versionWhy);
    if (version.isEmpty())
        trace(DebugScan, QStringLiteral("查杀服务版本未知: ") + versionWhy);
    cleanRecord->setSignatureVersion(version);
    // The record loads while the walk begins: the walk holds what it finds
    // until the load is over.
    recordLoading = mode == ScanMode::Changed;
    scanWithThreads([this] { pathSearch(); },
                    [this] {
                        QString unread;
                        if (recordLoading && !cleanRecord->load(&unread))
                            trace(
                                DebugError,
                                QStringLiteral("读取已查杀文件纪录失败，全部重新查杀: ") + unread);
                    });
    const bool cancelled = cancelRequested;

    runSeconds = int(runTimer.elapsed() / 1000);
    // Nothing reached the scanner and it was unreachable for every file tried:
    // the scan did not happen, whatever the number of files.
    const bool noScanner = unreachable || (!reachedScanner && unreachableScans > 0);
    // Lost mid-run and not back within the wait: the files it did not reach
    // are not scanned (nor the files the walk, stopped with the run, did not
    // find).
    const bool lost = !noScanner && scannerGone;
    progress->setWaiting(ScannerWait());
    QStringList notes;
    if (noScanner) {
        OV2MutexLock lock(quarantineLock);
        notes << QString::fromUtf8(scansteps::kEndedNoScanner) + QStringLiteral("，查杀未执行: ") +
                     unreachableWhy;
    } else if (lost) {
        OV2MutexLock lock(quarantineLock);
        notes << QString::fromUtf8(scansteps::kEndedScannerLost) +
                     QStringLiteral("，等待超时，查杀停止: ") + lostWhy;
        if (filesFound > filesScanned)
            notes << QStringLiteral("%1 个已找到的文件未查杀").arg(filesFound - filesScanned);
    } else if (cancelled) {
        notes << QStringLiteral("查杀已手动停止");
    }
    if (notQuarantined > 0)
        notes << QStringLiteral("%1 个染毒文件未能隔离").arg(int(notQuarantined));
    if (!noScanner && recorder->errors() > 0)
        notes << QStringLiteral("%1 个文件查杀出错").arg(recorder->errors());
    if (recorder->notScanned() > 0)
        notes << QStringLiteral("%1 个文件未完整查杀").arg(recorder->notScanned());
    if (coverageCounts->excludedCount() > 0)
        notes << QStringLiteral("%1 个文件或文件夹按排除规则未查杀")
                     .arg(coverageCounts->excludedCount());
    const QString untrusted = cleanRecord->untrustedNote();
    if (!untrusted.isEmpty()) notes << untrusted;
    endedAs = noScanner   ? Ending::Unreachable
              : lost      ? Ending::ScannerLost
              : cancelled ? Ending::Cancelled
                          : Ending::Completed;
    saveCoverage();
    completeLog(endedAs == Ending::Completed ? scansteps::kCompleted : scansteps::kCancelled,
                notes.join(QStringLiteral("；")));
}

void ClamavTask::saveCoverage() {
    // Only a completed scan of a folder says how much of it there is: a stop
    // ends early by choice, and a single file is one file.
    QString text;
    if (endedAs == Ending::Completed && walkRootKind == ov2posix::NativeStat::Directory) {
        QList<QJsonObject> rows;
        int lastFull = -1;
        if (database->call(rows, QStringLiteral("logscan_lastfull"),
                           QJsonObject{{QStringLiteral("path"), scanPath},
                                       {QStringLiteral("logno"), logNo}}) &&
            !rows.isEmpty())
            lastFull = toInt(rows.first().value(QStringLiteral("covered")));
        // Its own keys carry it; the description stays what it was.
        ScanCoverage::warning(coverageCounts->covered(), lastFull, &warningCode, &text);
        if (!text.isEmpty()) trace(DebugError, text + QStringLiteral(": ") + scanPath);
    }
    pendingCoverage = QJsonObject{
        {QStringLiteral("coverage"),
         QString::fromUtf8(QJsonDocument(coverageCounts->report()).toJson(QJsonDocument::Compact))},
        {QStringLiteral("covered"), coverageCounts->covered()},
        {QStringLiteral("warning"), warningCode},
        {QStringLiteral("warningtext"), text},
        {QStringLiteral("logno"), logNo}};
    warningText = text;
}

void ClamavTask::readQuarantinePlaces() {
    // The quarantine's folders as the walk will meet them, under any name.
    for (const QDir& folder : {quarantineRoot, moveDir, quarantinedDir}) {
        const ov2posix::NativeStat id =
            ov2posix::statNative(QFile::encodeName(folder.absolutePath()), true);
        if (id.kind == ov2posix::NativeStat::Directory)
            quarantineIds.emplace_back(id.device, id.inode);
    }
    moveDirGiven = QFile::encodeName(QDir::cleanPath(moveDir.absolutePath()));
    const QString realMove = QFileInfo(moveDir.absolutePath()).canonicalFilePath();
    moveDirPath = realMove.isEmpty() ? moveDirGiven : QFile::encodeName(realMove);
    const QString realQuarantined = QFileInfo(quarantinedDir.absolutePath()).canonicalFilePath();
    quarantinedPath =
        QFile::encodeName(realQuarantined.isEmpty() ? QDir::cleanPath(quarantinedDir.absolutePath())
                                                    : realQuarantined);
}

void ClamavTask::scanWithThreads(const std::function<void()>& search,
                                 const std::function<void()>& meanwhile) {
    engine->setWalkRoot(walkRoot);

    if (priority == ScanPriority::Idle && !filePacer) filePacer = std::make_unique<ScanPacer>();
    searching = true;
    walkThread = std::thread([this, &search] {
        ov2posix::setThreadName("scan-walk");
        takePriority();
        search();
    });
    if (meanwhile) meanwhile();
    const int invokerCount =
        std::min(kMaxInvokers, threadCount * std::max(1, engine->callersPerScanner()));
    for (int i = 0; i < invokerCount; ++i) invokers.emplace_back(ClamavInvoker(this));

    walkThread.join();
    searchFinished = true;
    trace(DebugProgress, QStringLiteral("搜索文件结束, 共: ") + QString::number(filesFound));
    {
        OV2MutexLock lock(queueLock);
        fileQueued.notify_all();
    }
    joinInvokers();
    if (filePacer && !filePacer->readError().isEmpty())
        trace(DebugError, QStringLiteral("繁忙程度无法读取: ") + filePacer->readError());

    if (cancelRequested) {
        QByteArray dropped;
        while (fileQueue.tryPop(dropped)) {
        }
        trace(DebugProgress, QStringLiteral("手动取消查杀时，清空队列"));
    }
    reconcileMoveDir();
}

void ClamavTask::runArrivals() {
    logNo = arrivals.logNo;
    recorder = arrivals.recorder;
    cleanRecord = arrivals.cleanRecord;
    if (logNo <= 0 || !recorder || !cleanRecord) {
        endedAs = Ending::NotRun;
        return;
    }
    runTimer.start();
    readQuarantinePlaces();
    limits = engine->judgesSizeLimits() ? DaemonLimits::none()
                                        : DaemonLimits::read(ClamdEngine::defaultConfigPath());
    walkRoot = QFile::encodeName(QDir::cleanPath(scanPath));
    walkRootKind = ov2posix::NativeStat::Directory;
    // The log's entries and clean files are written by whoever keeps that
    // log, at its own pace: runs over arrivals come many a second.
    scanWithThreads([this] { searchArrivals(); });
    runSeconds = int(runTimer.elapsed() / 1000);
    const bool noScanner = unreachable || (!reachedScanner && unreachableScans > 0);
    endedAs = noScanner         ? Ending::Unreachable
              : scannerGone     ? Ending::ScannerLost
              : cancelRequested ? Ending::Cancelled
                                : Ending::Completed;
}

const char* ClamavTask::endingCode(Ending ending) {
    switch (ending) {
        case Ending::Completed:
            return scanendings::kDone;
        case Ending::Cancelled:
            return scanendings::kStopped;
        case Ending::Refused:
            return scanendings::kRefused;
        case Ending::Unreachable:
            return scanendings::kNoScanner;
        case Ending::ScannerLost:
            return scanendings::kScannerLost;
        case Ending::NotRun:
            break;
    }
    return "";
}

void ClamavTask::completeLog(int step, const QString& description) {
    QString error;
    if (recorder && !recorder->flush(&error))
        trace(DebugError, QStringLiteral("数据库日志文件纪录失败: ") + error);
    error.clear();
    if (cleanRecord && !cleanRecord->finish(endedAs == Ending::Completed, unchangedFiles, &error))
        trace(DebugError, QStringLiteral("数据库已查杀文件纪录失败: ") + error);
    // After finish, which writes the row this updates.
    if (!pendingCoverage.isEmpty() &&
        !database->call(QStringLiteral("logscan_coverage_save"), pendingCoverage))
        trace(DebugError, QStringLiteral("数据库查杀覆盖纪录失败: ") + database->lastError());
    const QJsonObject values{{QStringLiteral("step"), step},
                             {QStringLiteral("times"), runSeconds},
                             {QStringLiteral("scans"), int(filesScanned)},
                             {QStringLiteral("logno"), logNo},
                             {QStringLiteral("description"), description},
                             {QStringLiteral("ending"), QLatin1String(endingCode(endedAs))}};
    if (!database->call(QStringLiteral("log_complete"), values))
        trace(DebugError, QStringLiteral("数据库日志更新失败: ") + database->lastError());
}

// --- Walk (walk thread) ---------------------------------------------------------

void ClamavTask::pathSearch() {
    filesFound = 0;
    totalReported = 0;
    totalTimer.start();
    // A regular file is scanned as itself; anything but a directory (a FIFO, a
    // device) has nothing to scan.
    if (walkRootKind == ov2posix::NativeStat::Regular)
        queueFile(walkRoot);
    else if (walkRootKind == ov2posix::NativeStat::Directory)
        walkTree(walkRoot);
    else
        recordSkippedEntry(walkRoot, walkRootKind);
    settleSeen();
    updateFileTotal(true);
    OV2MutexLock lock(queueLock);
    searching = false;
    fileQueued.notify_all();
}

namespace {

// A folder on the walk's way down from its root.
struct WalkFolder {
    ov2posix::Descriptor fd;  // invalid while released (see kHeldFolders)
    FolderId id;
    int pathLength = 0;                  // its path is this long a prefix of the walk's path
    std::vector<QByteArray> subfolders;  // sorted
    size_t next = 0;                     // the first subfolder not yet walked
};

// Folders the walk holds open at once at most: further down, the folders above
// are closed and opened again through ".." when the walk comes back up, so a
// tree of any depth costs a bounded number of descriptors.
const size_t kHeldFolders = 64;

}  // namespace

void ClamavTask::searchArrivals() {
    filesFound = 0;
    totalReported = 0;
    totalTimer.start();
    for (const QByteArray& entry : arrivals.entries) {
        if (cancelRequested) break;
        // Only what a scan of the folder would cover: below it, and no hidden
        // entry on the way (the walk skips those too).
        const bool covered =
            ov2path::isBelow(walkRoot, entry) && !entry.mid(walkRoot.size()).contains("/.");
        const ov2posix::NativeStat now =
            covered ? ov2posix::statNative(entry, false) : ov2posix::NativeStat();
        // Left out as a scan of the folder would leave it out: by a rule for
        // it or for a folder it lies in.
        const bool excluded =
            (now.kind == ov2posix::NativeStat::Regular ||
             now.kind == ov2posix::NativeStat::Directory) &&
            (excludedBelow(entry) || (now.kind == ov2posix::NativeStat::Regular
                                          ? excludedFile(entry)
                                          : excludedFolder(entry)));
        if (excluded) {
            if (arrivals.fileDone)
                arrivals.fileDone(entry, FileIdentity::of(entry), FileVerdict::Unscanned);
        } else if (now.kind == ov2posix::NativeStat::Regular) {
            queueFile(entry);
        } else if (now.kind == ov2posix::NativeStat::Directory) {
            walkTree(entry);
        } else if (arrivals.fileDone) {
            // Gone since (a temporary file renamed into place is reported
            // under its new name), a link or special file, which a scan does
            // not read either, or not covered: nothing to scan, and whoever
            // waits for its verdict learns that now.
            arrivals.fileDone(entry, FileIdentity::of(entry), FileVerdict::Unscanned);
        }
    }
    OV2MutexLock lock(queueLock);
    searching = false;
    fileQueued.notify_all();
}

void ClamavTask::walkTree(const QByteArray& top) {
    // Every folder is opened from its parent's descriptor without following a
    // link, and its identity is checked before it is listed: a folder of the
    // tree swapped for a link is never followed, the quarantine's folders are
    // never entered whatever name or mount shows them, and the depth of the
    // tree does not matter. Only the root is opened by its path.
    int err = 0;
    ov2posix::Descriptor rootFd = ov2posix::openFolderPath(top, false, &err);
    if (!rootFd.valid()) {
        recordOutcome(FileOutcome::Error, ScanCoverage::ErrorFolder, top,
                      ov2posix::errorText(QStringLiteral("无法打开文件夹"), err));
        return;
    }
    std::vector<WalkFolder> way;
    std::set<FolderId> onTheWay;
    QByteArray path = top;  // the path of the folder at the end of the way

    // Lists the folder open as `fd` (at `path`) and puts it on the way down;
    // false when it is not entered.
    auto enter = [&](ov2posix::Descriptor fd) {
        const FolderId id = idOf(ov2posix::statDescriptor(fd.get()));
        // The quarantine under another name (a link's target, a bind mount), or
        // a folder already on the way down (a bind mount of one above it).
        if (isQuarantineFolder(id) || onTheWay.count(id)) return false;
        WalkFolder folder;
        folder.id = id;
        folder.pathLength = path.size();
        int listErr = 0;
        const bool listed = ov2posix::listFolder(
            fd.get(),
            [&](const ov2posix::NativeEntry& entry) {
                if (cancelRequested) return false;
                if (!entry.name.startsWith('.')) {
                    if (entry.kind == ov2posix::NativeStat::Regular) {
                        const QByteArray file = ov2path::join(path, entry.name);
                        if (!excludedFile(file)) queueFile(file, fd.get(), entry.name);
                    } else if (entry.kind == ov2posix::NativeStat::Directory) {
                        if (!excludedFolder(ov2path::join(path, entry.name)))
                            folder.subfolders.push_back(entry.name);
                    } else {  // links and special files are neither scanned nor followed
                        recordSkippedEntry(ov2path::join(path, entry.name), entry.kind);
                    }
                }
                afterEntry();
                return true;
            },
            &listErr);
        if (!listed)
            recordOutcome(FileOutcome::Error, ScanCoverage::ErrorFolder, path,
                          ov2posix::errorText(QStringLiteral("无法读取文件夹"), listErr));
        std::sort(folder.subfolders.begin(), folder.subfolders.end(), lessIgnoringCase);
        folder.fd = std::move(fd);
        way.push_back(std::move(folder));
        onTheWay.insert(id);
        if (way.size() > kHeldFolders)
            way[way.size() - 1 - kHeldFolders].fd = ov2posix::Descriptor();
        return true;
    };

    enter(std::move(rootFd));
    while (!way.empty() && !cancelRequested) {
        WalkFolder& here = way.back();
        if (here.next < here.subfolders.size()) {
            const QByteArray name = here.subfolders[here.next++];
            const int hereLength = here.pathLength;
            ov2posix::Descriptor child = ov2posix::openSubfolder(here.fd.get(), name, &err);
            path = ov2path::join(path, name);
            if (!child.valid()) {
                // Listed as a folder, and something else by now.
                if (err == ELOOP)
                    recordSkippedEntry(path, ov2posix::NativeStat::Link);
                else
                    recordOutcome(FileOutcome::Error, ScanCoverage::ErrorFolder, path,
                                  ov2posix::errorText(QStringLiteral("无法打开文件夹"), err));
            }
            if (!child.valid() || !enter(std::move(child))) path.truncate(hereLength);
            continue;
        }
        // Done with this folder: back to the one above it.
        const ov2posix::Descriptor done = std::move(here.fd);
        onTheWay.erase(here.id);
        way.pop_back();
        if (way.empty()) break;
        WalkFolder& above = way.back();
        path.truncate(above.pathLength);
        if (above.fd.valid()) continue;
        // Released on the way down: opened again through "..", and walked on
        // only when it is still the same folder.
        ov2posix::Descriptor again;
        if (done.valid()) again = ov2posix::openParentFolder(done.get(), &err);
        if (again.valid() && idOf(ov2posix::statDescriptor(again.get())) == above.id) {
            above.fd = std::move(again);
        } else {
            if (above.next < above.subfolders.size())
                recordOutcome(FileOutcome::Error, ScanCoverage::ErrorFolder, path,
                              QStringLiteral("文件夹在查杀期间被移走，其余子文件夹未查杀"));
            above.next = above.subfolders.size();
        }
    }
}

bool ClamavTask::isQuarantineFolder(const FolderId& id) const {
    return std::find(quarantineIds.begin(), quarantineIds.end(), id) != quarantineIds.end();
}

void ClamavTask::afterEntry() {
    if (gate && gate->held()) {
        updateFileTotal();  // the total stands still while the walk is held
        gate->waitWhileHeld(cancelRequested);
    }
    if (totalTimer.elapsed() > 1000) {
        totalTimer.restart();
        updateFileTotal();
    }
    if (fileQueue.size() <= kQueueLimit) return;
    OV2MutexLock lock(queueLock);
    while (fileQueue.size() > kQueueLimit && !cancelRequested) {
        lock.waitFor(spaceFreed, std::chrono::seconds(1));
        if (totalTimer.elapsed() > 1000) {
            lock.unlock();
            totalTimer.restart();
            updateFileTotal();
            lock.lock();
        }
    }
}

void ClamavTask::queueFile(const QByteArray& path, int dirFd, const QByteArray& name) {
    const bool changedOnly = mode == ScanMode::Changed;
    // One read of the status serves the size rule and the look-up; from the
    // folder's descriptor it costs no walk along the path.
    FileIdentity seen;
    if (changedOnly || exclusions.largerThan > 0)
        seen = dirFd >= 0 ? FileIdentity::ofEntry(dirFd, name) : FileIdentity::of(path);
    // The size rule reads the file's status, never its content. A file that
    // grows past the size after this is still scanned.
    if (seen.known && excludedBySize(path, seen.size)) return;
    ++filesFound;
    if (changedOnly) {
        if (recordLoading && !cleanRecord->loaded()) {
            seenWhileLoading.push_back({path, seen});
            // The element and the path's block: its bytes, QByteArray's
            // header and malloc's own.
            seenBytes += sizeof(SeenFile) + 48 + size_t(path.size());
            if (seenBytes >= kSeenWhileLoadingBytes) settleSeen();
            return;
        }
        if (!seenWhileLoading.empty()) settleSeen();
        if (skipUnchanged(path, seen)) return;
    }
    pushFile(path);
}

void ClamavTask::pushFile(const QByteArray& path) {
    fileQueue.push(path);
    OV2MutexLock lock(queueLock);
    fileQueued.notify_one();
}

void ClamavTask::settleSeen() {
    if (seenWhileLoading.empty()) return;
    std::vector<SeenFile> seen;
    seen.swap(seenWhileLoading);  // its memory goes with it
    seenBytes = 0;
    if (cancelRequested) return;
    cleanRecord->waitLoaded();
    for (const SeenFile& file : seen) {
        if (cancelRequested) return;
        if (skipUnchanged(file.path, file.identity)) continue;
        pushFile(file.path);
        afterEntry();  // the queue's limit holds for these too
    }
}

bool ClamavTask::skipUnchanged(const QByteArray& path, const FileIdentity& seen) {
    if (mode != ScanMode::Changed) return false;
    const CleanRecord::Look look = cleanRecord->look(path, seen);
    if (look == CleanRecord::Look::Changed) return false;
    if (look == CleanRecord::Look::Due) {
        coverageCounts->add(ScanCoverage::Rechecked);
        progress->addRechecked();
        return false;
    }
    // Skipped files count as scanned, so the progress reaches its total; the
    // total keeps ahead of them, as the walk outruns its once-a-second update.
    ++unchangedFiles;
    ++filesScanned;
    coverageCounts->add(ScanCoverage::Unchanged);
    progress->skippedUnchanged(filesFound);
    return true;
}

QByteArray ClamavTask::relativeOf(const QByteArray& path) const {
    const int skip = walkRoot.endsWith('/') ? walkRoot.size() : walkRoot.size() + 1;
    if (path.size() <= skip) return QByteArray();
    return QByteArray::fromRawData(path.constData() + skip, path.size() - skip);
}

bool ClamavTask::excludedFolder(const QByteArray& path) {
    if (exclusions.patterns.empty()) return false;
    const int rule = exclusions.patterns.firstFolderMatch(relativeOf(path));
    if (rule < 0) return false;
    countExcluded(rule, path);
    return true;
}

bool ClamavTask::excludedFile(const QByteArray& path) {
    if (exclusions.patterns.empty()) return false;
    const int rule = exclusions.patterns.firstFileMatch(relativeOf(path));
    if (rule < 0) return false;
    countExcluded(rule, path);
    return true;
}

bool ClamavTask::excludedBelow(const QByteArray& path) {
    // The folders between the root and the entry, from the top down.
    if (exclusions.patterns.empty()) return false;
    const QByteArray relative = relativeOf(path);
    for (int slash = relative.indexOf('/'); slash > 0; slash = relative.indexOf('/', slash + 1)) {
        const int rule = exclusions.patterns.firstFolderMatch(
            QByteArray::fromRawData(relative.constData(), slash));
        if (rule >= 0) {
            countExcluded(rule, path);
            return true;
        }
    }
    return false;
}

bool ClamavTask::excludedBySize(const QByteArray& path, qint64 size) {
    if (exclusions.largerThan <= 0 || size <= exclusions.largerThan) return false;
    countExcluded(exclusions.patterns.size(), path);
    return true;
}

void ClamavTask::countExcluded(int rule, const QByteArray& path) {
    progress->addExcluded();
    // Examples of what each rule leaves out; the report counts them all. A
    // file left out on arrival is no news for the day's log of findings.
    if (coverageCounts->addExcluded(rule) <= kExcludedExamples && !arrivalsRun)
        recorder->record(FileOutcome::Excluded, displayName(path), ruleNames.value(rule));
}

void ClamavTask::updateFileTotal(bool walkOver) {
    const int found = filesFound;
    if (found == totalReported) return;
    totalReported = found;
    progress->setTotal(found);
    if (summaryNo <= 0) return;  // no queued request to keep the total of
    // With every file found already scanned (or skipped as unchanged) the run
    // is about to end, and its end writes the request's total.
    if (walkOver && filesScanned >= found) return;
    database->call(
        QStringLiteral("summary_change_total"),
        QJsonObject{{QStringLiteral("total"), found}, {QStringLiteral("smyno"), summaryNo}});
}

// --- Invokers (invoker threads) ----------------------------------------------------

void ClamavInvoker::operator()() {
    ov2posix::setThreadName("scan-invoker");
    task->takePriority();
    task->invoke();
}

void ClamavTask::takePriority() {
    if (priority != ScanPriority::Idle) return;
    // The thread ends with the run, so it never needs to be made normal again.
    QString why;
    if (!ov2threadpriority::makeCurrentThreadIdle(&why))
        trace(DebugError, QStringLiteral("线程优先级未能降低: ") + why);
}

bool ClamavTask::paceBeforeFile() {
    if (!filePacer) return true;
    const int waited = filePacer->awaitTurn(cancelRequested);
    if (waited < 0) return false;
    progress->setPaced(waited);
    return true;
}

bool ClamavTask::takeFilePath(QByteArray& out) {
    if (!fileQueue.tryPop(out)) return false;
    if (fileQueue.size() <= kQueueLimit) {
        OV2MutexLock lock(queueLock);
        spaceFreed.notify_one();
    }
    return true;
}

void ClamavTask::invoke() {
    QByteArray file;
    while (!cancelRequested) {
        if (gate) gate->waitWhileHeld(cancelRequested);
        if (cancelRequested) break;
        if (yieldTo && yieldTo()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kYieldPollMs));
            continue;
        }
        if (takeFilePath(file)) {
            // A file given up by a cancel goes as the queue it came from does.
            if (paceBeforeFile()) antiVirus(file);
            continue;
        }
        OV2MutexLock lock(queueLock);
        if (fileQueue.size() > 0 || cancelRequested) continue;
        if (!searching) return;  // the walk is over and the queue is empty
        lock.waitFor(fileQueued, std::chrono::milliseconds(500));
    }
}

void ClamavTask::antiVirus(const QByteArray& file) {
    progress->scanBegins(displayName(file));
    const ObservedFile before = cleanRecord->observe(file);
    FileVerdict verdict = FileVerdict::NotScanned;
    const QString cannot = engine->cannotScan(file);
    if (!cannot.isEmpty())
        recordOutcome(FileOutcome::NotScanned, ScanCoverage::Unscannable, file, cannot);
    else if (checkBeforeScan(file, &verdict)) {
        ScanOutcome outcome = engine->scanFile(file, moveDirPath, cancelRequested);
        if (findsNoScanner(outcome) && !awaitScanner(file, &outcome)) {
            // It never reached a scanner: neither scanned nor a finding.
            progress->scanUndone();
            tellVerdict(file, before, FileVerdict::Unscanned);
            return;
        }
        switch (outcome.kind) {
            case ScanOutcome::Clean:
                scannerReached();
                coverageCounts->add(ScanCoverage::Clean);
                cleanRecord->scannedClean(file, before);
                verdict = FileVerdict::Clean;
                break;
            case ScanOutcome::Infected:
                scannerReached();
                handleInfected(file, outcome);
                verdict = FileVerdict::Infected;
                break;
            case ScanOutcome::Limited:
                // A limit the engine judged before asking any daemon says
                // nothing of whether one can be reached.
                if (outcome.limitWhy.isEmpty()) scannerReached();
                handleLimited(file, outcome);
                verdict = FileVerdict::NotScanned;
                break;
            case ScanOutcome::Error:
            case ScanOutcome::Failed:
                handleFailure(file, outcome);
                verdict = FileVerdict::Error;
                break;
        }
    }
    ++filesScanned;
    tellVerdict(file, before, verdict);
}

void ClamavTask::tellVerdict(const QByteArray& file, const ObservedFile& before,
                             FileVerdict verdict) {
    if (arrivals.fileDone) arrivals.fileDone(file, before.identity, verdict);
}

bool ClamavTask::checkBeforeScan(const QByteArray& file, FileVerdict* verdict) {
    // What the walk queued may have changed since; and a file larger than the
    // daemon reads would be answered OK unread.
    const ov2posix::NativeStat now = ov2posix::statNative(file, false);
    if (now.kind == ov2posix::NativeStat::Missing) {
        *verdict = arrivalsRun ? FileVerdict::Unscanned : FileVerdict::Error;
        // A file that arrived and left again before its turn (a temporary
        // file) is no error of the share: there is nothing left to scan.
        if (!arrivalsRun)
            recordOutcome(FileOutcome::Error, ScanCoverage::ErrorVanished, file,
                          QStringLiteral("文件在查杀前已不存在"));
        return false;
    }
    if (now.kind != ov2posix::NativeStat::Regular) {
        recordOutcome(FileOutcome::NotScanned, skippedWhat(now.kind), file,
                      skippedReason(now.kind, now.mode));
        return false;
    }
    const QString tooLarge = limits.exceededBy(now.size);
    if (!tooLarge.isEmpty()) {
        recordOutcome(FileOutcome::NotScanned, sizeLimitWhat(limits.which(now.size)), file,
                      tooLarge);
        return false;
    }
    return true;
}

void ClamavTask::handleFailure(const QByteArray& file, const ScanOutcome& outcome) {
    // A scan ended by a stop is no finding about the file.
    const bool stopped = outcome.kind == ScanOutcome::Failed && cancelRequested;
    if (!stopped) {
        const QString reason = failureReason(outcome);
        if (findsNoScanner(outcome))
            scannerUnreachable(reason);
        else
            scannerReached();
        recordOutcome(FileOutcome::Error,
                      findsNoScanner(outcome) ? ScanCoverage::ErrorNoScanner
                                              : ScanCoverage::ErrorScanner,
                      file, reason);
        trace(DebugError, QStringLiteral("查杀出错: ") + displayName(file) + QStringLiteral(": ") +
                              QString::fromLocal8Bit(outcome.stderrText).trimmed());
    }
    // A scanner that ended abnormally may have moved the file first.
    if (outcome.kind == ScanOutcome::Failed &&
        ov2posix::statNative(file, false).kind == ov2posix::NativeStat::Missing) {
        OV2MutexLock lock(quarantineLock);
        if (uncertain.size() < kUncertainLimit) uncertain.append({file, QString(), false});
    }
}

void ClamavTask::handleLimited(const QByteArray& file, const ScanOutcome& outcome) {
    QString reason = outcome.limitWhy.isEmpty()
                         ? QStringLiteral("clamd 达到查杀限制，未完整查杀: ") + outcome.virus
                         : outcome.limitWhy;
    QuarantinedAt place;
    if (insideMoveDir(outcome.movedPath)) {
        // The scanner moved it like a virus and it could not go back: the
        // quarantine record is then the only handle on the file.
        bool claimed = false;
        {
            OV2MutexLock lock(quarantineLock);
            if (!claimedMoves.contains(outcome.movedPath)) {
                claimedMoves.insert(outcome.movedPath);
                claimed = true;
            }
        }
        if (claimed) {
            place = quarantineAndRecord(file, outcome.movedPath, outcome.virus);
            reason += QStringLiteral("（被移走后未能放回原处，现在 ") + place.path +
                      QStringLiteral(": ") + firstLine(outcome.stderrText) + QStringLiteral("）");
        }
    }
    // A limit the engine judged names its kind; the daemon's own names its limit.
    const ScanCoverage::What what = outcome.limitKind == DaemonLimits::Exceeded::None
                                        ? daemonLimitWhat(outcome.virus)
                                        : sizeLimitWhat(outcome.limitKind);
    recordOutcome(FileOutcome::NotScanned, what, file, reason, QString(), place);
}

void ClamavTask::recordOutcome(FileOutcome outcome, ScanCoverage::What what,
                               const QByteArray& file, const QString& reason,
                               const QString& virus, const QuarantinedAt& place) {
    if (what != ScanCoverage::kWhatCount) coverageCounts->add(what);
    if (outcome == FileOutcome::Error) progress->addError();
    if (outcome == FileOutcome::NotScanned) progress->addNotScanned();
    recorder->record(outcome, displayName(file), reason, virus, place);
    cleanRecord->forget(file);
}

void ClamavTask::recordSkippedEntry(const QByteArray& path, ov2posix::NativeStat::Kind kind) {
    unsigned mode = 0;
    if (kind != ov2posix::NativeStat::Link) mode = ov2posix::statNative(path, false).mode;
    recordOutcome(FileOutcome::NotScanned, skippedWhat(kind), path, skippedReason(kind, mode));
}

void ClamavTask::scannerUnreachable(const QString& why) {
    if (reachedScanner) return;
    {
        OV2MutexLock lock(quarantineLock);
        if (unreachableWhy.isEmpty()) unreachableWhy = why;
    }
    if (++unreachableScans < kUnreachableAfter || unreachable.exchange(true)) return;
    trace(DebugError, QStringLiteral("无法连接查杀服务，查杀停止: ") + why);
    cancel();
}

void ClamavTask::scannerReached() {
    reachedScanner = true;
    if (lostSince.exchange(0) == 0) return;
    ++scannerReturns;
    progress->setWaiting(ScannerWait());
    trace(DebugProgress, QStringLiteral("查杀服务已恢复，继续查杀"));
    OV2MutexLock lock(queueLock);
    scannerBack.notify_all();
}

void ClamavTask::noteScannerLost(const QString& why) {
    {
        OV2MutexLock lock(quarantineLock);
        lostWhy = unsharedCopy(why);
    }
    qint64 answering = 0;
    if (!lostSince.compare_exchange_strong(answering, steadyMs())) return;
    trace(DebugError, QStringLiteral("查杀服务中断，等待其恢复: ") + why);
    progress->setWaiting({QDateTime::currentMSecsSinceEpoch(), scannerWaitMs, unsharedCopy(why)});
}

bool ClamavTask::awaitScanner(const QByteArray& file, ScanOutcome* outcome) {
    // A stop, or the run already ends for want of a scanner.
    if (cancelRequested) return false;
    // Before any file reached the scanner the run does not wait: the first few
    // such files end it (scannerUnreachable), each recorded with the cause.
    if (!reachedScanner) return true;
    int returnsSeen = scannerReturns;
    int failedWhileAnswering = 0;
    for (;;) {
        const int returns = scannerReturns;
        noteScannerLost(failureReason(*outcome));
        {
            OV2MutexLock lock(queueLock);
            lock.waitFor(scannerBack, std::chrono::milliseconds(scannerProbeMs),
                         [&] { return cancelRequested || scannerReturns != returns; });
        }
        if (cancelRequested) return false;
        const qint64 since = lostSince;
        if (since != 0 && steadyMs() - since >= scannerWaitMs) {
            if (!scannerGone.exchange(true)) {
                QString why;
                {
                    OV2MutexLock lock(quarantineLock);
                    why = unsharedCopy(lostWhy);
                }
                trace(DebugError, QStringLiteral("查杀服务中断，等待超时，查杀停止: ") + why);
            }
            cancel();
            return false;
        }
        const int returnsBefore = scannerReturns;
        *outcome = engine->scanFile(file, moveDirPath, cancelRequested);
        if (!findsNoScanner(*outcome)) return true;
        if (cancelRequested) return false;
        // The scanner came back for other files and still lost this one (a
        // file that makes the daemon fail, say): after a few such tries it is
        // recorded as an error like any failed scan.
        if (returnsBefore != returnsSeen) {
            returnsSeen = returnsBefore;
            if (++failedWhileAnswering >= kTriesWhileAnswering) return true;
        }
    }
}

bool ClamavTask::insideMoveDir(const QByteArray& path) const {
    if (path.isEmpty() || ov2path::lastComponent(path).isEmpty()) return false;
    const QByteArray parent = ov2path::parentOf(path);
    if (parent != moveDirPath && parent != moveDirGiven) return false;
    const QByteArray name = ov2path::lastComponent(path);
    if (name == "." || name == "..") return false;
    return ov2posix::statNative(path, false).kind == ov2posix::NativeStat::Regular;
}

void ClamavTask::handleInfected(const QByteArray& file, const ScanOutcome& outcome) {
    progress->addInfected();
    // Only a file the scanner put into our move directory is taken further; a
    // path from anywhere else is never moved by us.
    if (insideMoveDir(outcome.movedPath)) {
        {
            OV2MutexLock lock(quarantineLock);
            if (claimedMoves.contains(outcome.movedPath)) return;
            claimedMoves.insert(outcome.movedPath);
        }
        const QuarantinedAt place =
            quarantineAndRecord(file, outcome.movedPath, outcome.virus, outcome.beforeScan);
        recordOutcome(FileOutcome::Infected, ScanCoverage::Infected, file,
                      QStringLiteral("已隔离: ") + place.path, outcome.virus, place);
        return;
    }
    ++notQuarantined;
    const QString why = firstLine(outcome.stderrText);
    recordOutcome(
        FileOutcome::Infected, ScanCoverage::Infected, file,
        QStringLiteral("未能隔离") + (why.isEmpty() ? QStringLiteral("（查杀程序未报告移走的位置）")
                                                    : QStringLiteral(": ") + why),
        outcome.virus);
    trace(DebugError, QStringLiteral("染毒文件未能隔离: ") + displayName(file) +
                          QStringLiteral(" ") + outcome.virus + QStringLiteral(" ") +
                          QString::fromLocal8Bit(outcome.stderrText).trimmed());
    if (ov2posix::statNative(file, false).kind == ov2posix::NativeStat::Missing) {
        // Gone from its place but not reported moved: the move directory is
        // searched for it at the end of the run.
        OV2MutexLock lock(quarantineLock);
        if (uncertain.size() < kUncertainLimit) uncertain.append({file, outcome.virus, true});
    }
}

QByteArray ClamavTask::moveIntoQuarantine(const QByteArray& moved, const QByteArray& baseName) {
    // Called with quarantineLock held. The first free name of the quarantine's
    // rule; the rename itself refuses a taken name, so nothing in the
    // quarantine is ever overwritten.
    bool madeDir = false;
    QByteArray target;
    freenames::firstFree(baseName, freenames::kQuarantineRule, [&](const QByteArray& name) {
        const QByteArray candidate = ov2path::join(quarantinedPath, name);
        int rc = ov2posix::renameNoReplace(moved, candidate);
        if (rc == ENOENT && !madeDir &&
            ov2posix::statNative(moved, false).kind != ov2posix::NativeStat::Missing) {
            // The quarantine directory went away during the run.
            madeDir = true;
            QDir().mkpath(QFile::decodeName(quarantinedPath));
            rc = ov2posix::renameNoReplace(moved, candidate);
        }
        if (rc == 0) target = candidate;
        return rc == EEXIST;
    });
    return target;
}

QuarantinedAt ClamavTask::quarantineAndRecord(const QByteArray& file, const QByteArray& moved,
                                              const QString& virus,
                                              const ov2posix::FileStatus& beforeScan) {
    // The quarantined copy is named by the name's text form, so the record and
    // the file on disk agree even when the original name was not valid text.
    const QString fileName = displayName(ov2path::lastComponent(file));
    QByteArray target;
    {
        OV2MutexLock lock(quarantineLock);
        target = moveIntoQuarantine(moved, QFile::encodeName(fileName));
        // Once out of .qra the name is free for the scanner's next move; a file
        // that stays there stays claimed.
        if (!target.isEmpty()) claimedMoves.remove(moved);
    }
    if (target.isEmpty()) {
        // The file stays in the move directory and is recorded there, so it is
        // never left without a record.
        target = moved;
        trace(DebugError, QStringLiteral("移动隔离文件失败: ") + displayName(file) +
                              QStringLiteral(" -> ") +
                              ov2path::join(displayName(quarantinedPath), fileName));
    }
    // Readable by the service's user only, whichever scanner moved it.
    QString error;
    const ov2posix::FileStatus arrived = quarantinehold::lockDown(target, &error);
    if (!error.isEmpty()) trace(DebugError, error);
    const QJsonObject row{{QStringLiteral("smyno"), summaryNo},
                          {QStringLiteral("logno"), logNo},
                          {QStringLiteral("filename"), fileName},
                          {QStringLiteral("path"), displayName(file)},
                          {QStringLiteral("qrafile"), displayName(target)},
                          {QStringLiteral("virus"), virus}};
    error.clear();
    // The exact bytes of the path and the folder that held the file, so that a
    // restore goes back under the very name and only into that folder.
    const quarantinehold::Home home = quarantinehold::homeOf(file);
    const int record = quarantinehold::appendRecord(
        *database, row, quarantinehold::originOf(beforeScan, arrived), &error, &home);
    if (!error.isEmpty()) trace(DebugError, QStringLiteral("数据库执行失败: ") + error);
    return QuarantinedAt{displayName(target), record};
}

void ClamavTask::reconcileMoveDir() {
    // A scanner that was ended (a stop, a time-out, a crash) or whose report did
    // not name the move may have moved its file into .qra all the same. Such a
    // file is taken into the quarantine and recorded like any other.
    QList<Uncertain> pending;
    {
        OV2MutexLock lock(quarantineLock);
        pending.swap(uncertain);
    }
    for (const Uncertain& u : pending) {
        if (ov2posix::statNative(u.file, false).kind != ov2posix::NativeStat::Missing) continue;
        const QByteArray baseName = ov2path::lastComponent(u.file);
        std::vector<QByteArray> candidates;
        ov2posix::listDirectoryNative(
            moveDirPath, false, nullptr, [&](const ov2posix::NativeEntry& entry) {
                if (entry.kind == ov2posix::NativeStat::Regular &&
                    isMovedFileName(entry.name, baseName))
                    candidates.push_back(ov2path::join(moveDirPath, entry.name));
                return true;
            });
        std::sort(candidates.begin(), candidates.end());
        QByteArray found;
        {
            OV2MutexLock lock(quarantineLock);
            for (const QByteArray& c : candidates) {
                if (claimedMoves.contains(c)) continue;
                claimedMoves.insert(c);
                found = c;
                break;
            }
        }
        if (found.isEmpty()) continue;
        if (u.reportedInfected)
            --notQuarantined;
        else
            progress->addInfected();  // the scanner moved it: it found a virus
        const QuarantinedAt place = quarantineAndRecord(u.file, found, u.virus);
        // Counted once: a file reported infected was counted then.
        recordOutcome(FileOutcome::Infected,
                      u.reportedInfected ? ScanCoverage::kWhatCount : ScanCoverage::Infected,
                      u.file, QStringLiteral("已隔离（在隔离区中找到）: ") + place.path, u.virus,
                      place);
    }
}
