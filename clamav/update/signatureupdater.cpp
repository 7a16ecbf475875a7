// DESIGN: a run is started by start (clamav_fresh_start) or by autoTick (the
// timer, at the daily due time), each of which makes the worker thread
// `av-update` under the lock only while no run is active, so there is at most
// one. start resets the stop request and the figures before the worker exists:
// a stop that follows at once is seen by the run, never overwritten by it.
//
// The run fetches the update index, reads the database directory out of
// clamd.conf, downloads every listed file that is missing or differs into
// DIR/.download, checks each download against the index (HTTP status, size, MD5)
// and only when all of them are intact renames them over the old files, one
// rename(2) each, so the daemon always finds either the old file or the new
// one. Then freshclam runs, its report becomes the version record, and the
// daemons that load the directory reload it one after the other
// (DaemonReload). A run succeeds only when each running one was seen reloaded:
// one left on its old signatures has not been updated. A daemon that does not
// answer before its reload is not running: it loads the current files when it
// starts, so it fails nothing.
//
// A stop request is seen before each step, between download chunks and while
// a transfer waits for the server (the transfer library asks at least once a
// second), and every 2 s while freshclam runs. The worker writes its outcome
// and clears `running` under the lock and signals runEnded; stop waits on that
// condition, shutdown joins the thread.
#include "signatureupdater.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <system_error>

#include "daemons/daemondrain.h"
#include "freshclamtools.h"
#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2http.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2utils.h"

namespace {

const char kServiceConfig[] = "/vorn/etc/clamav/config.json";
const char kClamdConf[] = "/etc/clamav/clamd.conf";
const char kVersionRecord[] = "/vorn/etc/clamav/viruslibs.json";
const char kFreshclamLog[] = "/tmp/.clamav.freshclam.log";
// The download folder inside the database directory. Its name must not end
// in a database extension: a daemon that lists the directory while it is
// there (a reload, the daemon's self-check, a start) takes any entry named
// *.cvd for a database, and a folder so named fails the whole load. Earlier
// versions called it ".cvd"; a run removes one left behind.
const char kTempDirName[] = ".download";
const char kOldTempDirName[] = ".cvd";

// One index entry queued for download. Its paths and URL never leave the run.
struct Download {
    QString url;       // base URL of the index followed by the file name
    QString tmpfile;   // target in the temporary directory
    QString filepath;  // final path in the database directory
    qint64 size = 0;   // `size` through toInt64 (0 when missing)
    bool sizeGiven = false;
    QString md5;  // empty when the entry gives none
};

// `size` counts as given when it is a number or a text holding a whole number.
bool sizeIsGiven(const QJsonValue& value) {
    if (value.isDouble()) return true;
    if (!value.isString()) return false;
    bool ok = false;
    value.toString().trimmed().toLongLong(&ok);
    return ok;
}

// A file already in place is current when size and MD5 match the entry exactly.
bool isCurrent(const QString& path, qint64 size, const QString& md5) {
    const QFileInfo info(path);
    return info.isFile() && info.size() == size && !md5.isEmpty() && OV2File::fileMd5(path) == md5;
}

// A download may replace a database only when the server answered with success
// and the bytes are those the index describes; an error page or a cut transfer
// never gets past this. Empty when intact, else why not, naming the file.
QString downloadFault(const Download& download, bool received, long httpStatus,
                      const QString& transferError) {
    const QString name = QFileInfo(download.filepath).fileName();
    const QString from = name + QStringLiteral(" from ") + download.url;
    if (httpStatus != 0 && (httpStatus < 200 || httpStatus > 299))
        return from + QStringLiteral(" answered HTTP ") + QString::number(httpStatus);
    if (!received)
        return from + QStringLiteral(": ") +
               (transferError.isEmpty() ? QStringLiteral("the download failed") : transferError);
    const QFileInfo info(download.tmpfile);
    if (!info.isFile()) return from + QStringLiteral(": nothing was saved");
    if (download.sizeGiven && info.size() != download.size)
        return from + QStringLiteral(" has %1 bytes, the index says %2")
                          .arg(info.size())
                          .arg(download.size);
    if (!download.md5.isEmpty()) {
        const QString md5 = OV2File::fileMd5(download.tmpfile);
        if (md5.compare(download.md5, Qt::CaseInsensitive) != 0)
            return from + QStringLiteral(" has MD5 ") + md5 + QStringLiteral(", the index says ") +
                   download.md5;
    }
    return QString();
}

// The temporary directory is created afresh as a real directory of the run's
// own: a symbolic link left in its place (the database directory belongs to the
// clamav user) is removed, never followed.
bool prepareTempDir(const QString& path) {
    const QFileInfo before(path);
    if (before.isSymLink() || (before.exists() && !before.isDir())) QFile::remove(path);
    QDir().mkpath(path);
    const QFileInfo after(path);
    if (after.isSymLink() || !after.isDir()) return false;
    OV2File::removeDirs(path, false);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

void removeTempDir(const QString& path) {
    if (QFileInfo(path).isSymLink())
        QFile::remove(path);
    else
        OV2File::removeDirs(path, true);
}

QString stoppedDuring(const char* what) {
    return QStringLiteral("the update was stopped ") + QLatin1String(what);
}

}  // namespace

SignatureUpdater::Setup SignatureUpdater::Setup::installed() {
    Setup setup;
    setup.serviceConfig = fixedPath(QString::fromLatin1(kServiceConfig));
    setup.clamdConf = fixedPath(QString::fromLatin1(kClamdConf));
    setup.versionRecord = fixedPath(QString::fromLatin1(kVersionRecord));
    setup.freshclamLog = fixedPath(QString::fromLatin1(kFreshclamLog));
    return setup;
}

SignatureUpdater::Tools SignatureUpdater::Tools::installed() {
    Tools tools;
    tools.chownToClamav = &freshtools::chownToClamav;
    tools.endOtherUpdaters = &freshtools::endOtherUpdaters;
    tools.runFreshclam = &freshtools::runFreshclam;
    tools.reloadAsker = DaemonReload::Asker::direct();
    return tools;
}

SignatureUpdater::SignatureUpdater(Setup setup, Tools tools, Clock clock)
    : setup(std::move(setup)), tools(std::move(tools)), clock(std::move(clock)) {}

SignatureUpdater::~SignatureUpdater() { shutdown(); }

bool SignatureUpdater::start(bool* busy) {
    OV2MutexLock guard(lock);
    if (busy) *busy = running;
    if (running || closing) return false;
    return startLocked();
}

bool SignatureUpdater::startLocked() {
    // The worker of the last run has cleared `running` and takes the lock no
    // more: joining it here cannot wait on this lock.
    if (worker.joinable()) worker.join();
    running = true;
    stopRequested = false;
    success = false;
    rate = 0;
    total = 0;
    position = 0;
    lastError.clear();
    try {
        worker = std::thread([this] {
            ov2posix::setThreadName("av-update");
            work();
        });
    } catch (const std::system_error&) {
        running = false;
        return false;
    }
    return true;
}

bool SignatureUpdater::stop(int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    OV2MutexLock guard(lock);
    stopRequested = true;
    while (running) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        guard.waitFor(runEnded, deadline - now);
    }
    return !running;
}

void SignatureUpdater::shutdown() {
    std::thread ending;
    {
        OV2MutexLock guard(lock);
        closing = true;
        stopRequested = true;
        ending = std::move(worker);
    }
    if (ending.joinable()) ending.join();
}

bool SignatureUpdater::isRunning() const {
    OV2MutexLock guard(lock);
    return running;
}

SignatureUpdater::Figures SignatureUpdater::progress() const {
    OV2MutexLock guard(lock);
    Figures figures;
    figures.running = running;
    figures.success = success;
    figures.rate = rate;
    figures.total = total;
    figures.position = position;
    figures.lastError = lastError;
    return figures;
}

void SignatureUpdater::setReloadOptions(const DaemonReload::Options& options) {
    OV2MutexLock guard(lock);
    reloadOptions = options;
}

QList<DaemonReload::Outcome> SignatureUpdater::lastReloads() const {
    OV2MutexLock guard(lock);
    return reloads;
}

QString SignatureUpdater::reloadDaemons(const QDir& databaseDir) {
    DaemonReload::Options options;
    {
        OV2MutexLock guard(lock);
        options = reloadOptions;
        reloads.clear();
    }
    const QList<ClamdEndpoint> inUse =
        daemonsInUse ? daemonsInUse() : QList<ClamdEndpoint>{ClamdEndpoint::configFile(setup.clamdConf)};
    const DaemonReload reload(options, tools.reloadAsker, DaemonDrain::shared());
    const QList<DaemonReload::Outcome> outcomes = reload.reloadAll(
        DaemonReload::sharing(inUse, databaseDir.absolutePath()), [this] { return !stopAsked(); });
    {
        OV2MutexLock guard(lock);
        reloads = outcomes;
    }
    const QString failure = DaemonReload::failureOf(outcomes);
    return failure.isEmpty() ? QString()
                             : QStringLiteral("not every daemon reloaded its databases: ") + failure;
}

void SignatureUpdater::setTimeouts(int indexSeconds, int downloadSeconds) {
    OV2MutexLock guard(lock);
    indexTimeoutSeconds = indexSeconds;
    downloadTimeoutSeconds = downloadSeconds;
}

QDateTime SignatureUpdater::nextDailyUpdate(const QDateTime& now, int hour) {
    QDateTime due(now.date(), QTime(hour, 0, 0, 0), Qt::LocalTime);
    while (due < now) due = due.addDays(1);
    return due;
}

bool SignatureUpdater::setDaily(int hour) {
    const bool valid = hour >= 0 && hour <= 23;
    const QDateTime due = valid ? nextDailyUpdate(clock(), hour) : QDateTime();
    OV2MutexLock guard(lock);
    dailyEnabled = valid;
    if (valid) nextDaily = due;
    return valid;
}

bool SignatureUpdater::dailyArmed(QDateTime* due) const {
    OV2MutexLock guard(lock);
    if (due) *due = nextDaily;
    return dailyEnabled;
}

bool SignatureUpdater::autoTick(const QDateTime& now) {
    OV2MutexLock guard(lock);
    if (!dailyEnabled || !(nextDaily < now) || running || closing) return false;
    while (nextDaily <= now) nextDaily = nextDaily.addDays(1);
    return startLocked();
}

bool SignatureUpdater::stopAsked() const {
    OV2MutexLock guard(lock);
    return stopRequested;
}

bool SignatureUpdater::downloading(unsigned long bytes) {
    OV2MutexLock guard(lock);
    if (bytes > 0) {
        position += qint64(bytes);
        rate = position >= total ? 100 : int(qMin<qint64>(100, position * 100 / total));
    }
    return !stopRequested;
}

bool SignatureUpdater::readDatabaseDir(QDir* dirOut) const {
    const QString dir = freshtools::databaseDirectoryIn(OV2File::readAll(setup.clamdConf));
    if (dir.isEmpty()) return false;
    if (!QFileInfo(dir).isDir()) QDir().mkpath(dir);
    if (!QFileInfo(dir).isDir()) return false;
    const QDir databaseDir(dir);
    tools.chownToClamav(databaseDir.absolutePath());
    if (dirOut) *dirOut = databaseDir;
    return true;
}

bool SignatureUpdater::resaveVirusDbVer(QString* why) {
    tools.endOtherUpdaters();
    QFile::remove(setup.freshclamLog);
    const OV2ProcessResult run =
        tools.runFreshclam(setup.freshclamLog, [this] { return !stopAsked(); });
    bool saved = false;
    if (run.succeeded()) {
        saved = OV2File::saveJson(setup.versionRecord, freshtools::upToDateDatabases(run.out), true);
        if (!saved)
            *why = QStringLiteral("the version record ") + setup.versionRecord +
                   QStringLiteral(" cannot be written");
    } else {
        *why = stopAsked() ? stoppedDuring("while freshclam ran")
                           : freshtools::failureOf(QStringLiteral("freshclam"), run);
    }
    QFile::remove(setup.freshclamLog);
    return saved;
}

void SignatureUpdater::work() {
    int indexTimeout = 0, downloadTimeout = 0;
    {
        OV2MutexLock guard(lock);
        indexTimeout = indexTimeoutSeconds;
        downloadTimeout = downloadTimeoutSeconds;
    }
    const QString failure = runSteps(indexTimeout, downloadTimeout);
    // Told before the outcome is in place, so that whoever waits for the run's
    // end finds what it caused already done.
    if (runEndedHook) runEndedHook(failure.isEmpty(), failure);
    OV2MutexLock guard(lock);
    lastError = failure;
    success = failure.isEmpty();
    running = false;
    runEnded.notify_all();
}

QString SignatureUpdater::runSteps(int indexTimeout, int downloadTimeout) {
    const OV2TransferWanted wanted = [this] { return !stopAsked(); };
    if (stopAsked()) return stoppedDuring("before it began");
    const QString indexUrl =
        toString(OV2File::readJsonObject(setup.serviceConfig).value(QStringLiteral("url")));
    if (indexUrl.isEmpty())
        return QStringLiteral("no update index address: ") + setup.serviceConfig +
               QStringLiteral(" has no key url");
    QJsonObject index;
    long indexStatus = 0;
    QString transferError;
    const QString indexName = QStringLiteral("update index ") + indexUrl;
    if (!curlHttpGet(index, indexUrl, indexTimeout, &indexStatus, &transferError, wanted)) {
        if (stopAsked()) return stoppedDuring("while the index was fetched");
        if (indexStatus != 0 && (indexStatus < 200 || indexStatus > 299))
            return indexName + QStringLiteral(" answered HTTP ") + QString::number(indexStatus);
        return indexName + QStringLiteral(": ") + transferError;
    }
    // An index without its list of files is not an index: it must not let
    // freshclam run as if there were nothing to fetch.
    const QJsonValue items = index.value(QStringLiteral("items"));
    if (!items.isArray()) return indexName + QStringLiteral(" has no list of files (items)");
    QDir databaseDir;
    if (!readDatabaseDir(&databaseDir)) {
        const QString dir = freshtools::databaseDirectoryIn(OV2File::readAll(setup.clamdConf));
        if (dir.isEmpty()) return QStringLiteral("no DatabaseDirectory line in ") + setup.clamdConf;
        return QStringLiteral("the database directory ") + dir + QStringLiteral(" named in ") +
               setup.clamdConf + QStringLiteral(" cannot be created");
    }

    const QString oldTempDir = databaseDir.absoluteFilePath(QString::fromLatin1(kOldTempDirName));
    if (QFileInfo(oldTempDir).isDir()) removeTempDir(oldTempDir);
    const QString tempDir = databaseDir.absoluteFilePath(QString::fromLatin1(kTempDirName));
    if (!prepareTempDir(tempDir)) {
        removeTempDir(tempDir);
        return QStringLiteral("the download folder ") + tempDir +
               QStringLiteral(" cannot be prepared");
    }

    const QString base = toString(index.value(QStringLiteral("url"))).trimmed();
    QList<Download> queue;
    QSet<QString> seen;
    qint64 queuedBytes = 0;
    for (const QJsonValue& item : items.toArray()) {
        const QJsonObject entry = item.toObject();
        const QJsonValue name = entry.value(QStringLiteral("file"));
        const QString file = name.isString() ? name.toString() : QString();
        // Only plain names, each once: a name must not reach outside the
        // database directory, nor land on the temporary directory, nor have
        // two downloads race for one file.
        if (!freshtools::isPlainFileName(file) || file == QLatin1String(kTempDirName) ||
            file == QLatin1String(kOldTempDirName) ||
            seen.contains(file))
            continue;
        seen.insert(file);
        Download download;
        const QJsonValue size = entry.value(QStringLiteral("size"));
        download.size = toInt64(size);
        download.sizeGiven = sizeIsGiven(size);
        const QJsonValue md5 = entry.value(QStringLiteral("md5"));
        if (md5.isString()) download.md5 = md5.toString();
        download.filepath = databaseDir.absoluteFilePath(file);
        if (isCurrent(download.filepath, download.size, download.md5)) continue;
        queuedBytes += download.size;
        download.tmpfile = ov2path::join(tempDir, file);
        download.url = base + file;
        queue.append(download);
    }
    {
        OV2MutexLock guard(lock);
        total = queuedBytes;
        position = 0;
    }

    const OV2DownloadProgress progress = [this](unsigned long bytes) {
        return downloading(bytes);
    };
    QStringList faults;
    for (const Download& download : queue) {
        long status = 0;
        QString error;
        const bool received = curlHttpDownloading(download.tmpfile, download.url, progress,
                                                  downloadTimeout, &status, &error, wanted);
        const QString fault = downloadFault(download, received, status, error);
        if (!fault.isEmpty()) faults << fault;
    }

    QString failure;
    if (stopAsked()) {
        failure = stoppedDuring("during the downloads");
    } else if (!faults.isEmpty()) {
        failure = faults.join(QStringLiteral("; "));
    } else {
        for (const Download& download : queue)
            ov2posix::renameReplacing(download.tmpfile, download.filepath, nullptr);
        // The download folder goes before any reload: the daemon need not
        // list what it would only skip.
        removeTempDir(tempDir);
        if (resaveVirusDbVer(&failure)) failure = reloadDaemons(databaseDir);
    }
    removeTempDir(tempDir);
    return failure;
}
