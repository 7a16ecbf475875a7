// Signature updates: starting, stopping and watching an update run, the daily
// update, and the run itself.
//
// DESIGN (one run): freshclamStart or the timer sets freshRunning in one atomic
// step and starts freshRun on a detached "av-update" thread; nothing else ever
// starts a run, so there is at most one. The run fetches the update index,
// reads the database directory out of clamd.conf, downloads every listed file
// that is missing or differs into DIR/.cvd, checks each download against the
// index (HTTP status, size, MD5) and only when all of them are intact renames
// them over the old files, one rename(2) each, so the daemon always finds either
// the old file or the new one. Then freshclam runs, its report becomes the
// version record, and the daemon is told to reload. The run writes no journal:
// callers see its progress and outcome through freshclamRunning, and the reason
// of a failure in words (freshLastError). A run succeeds only when the daemon
// reloaded: one left on its old signatures has not been updated. When no daemon
// answers on its socket there is nothing to reload (a daemon that starts later
// loads the current files), so the run has succeeded. A stop request
// is seen between download chunks and every 2 s while freshclam runs.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QList>
#include <QSet>
#include <QThread>
#include <system_error>
#include <thread>

#include "update/freshclamtools.h"
#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2http.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2utils.h"
#include "replycodes.h"

namespace {

const char kServiceConfig[] = "/vorn/etc/clamav/config.json";
const char kClamdConf[] = "/etc/clamav/clamd.conf";
const char kVersionRecord[] = "/vorn/etc/clamav/viruslibs.json";
const char kFreshclamLog[] = "/tmp/.clamav.freshclam.log";
const char kTempDirName[] = ".cvd";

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

}  // namespace

bool NCClamavManager::freshclamStart(OV2Journals& journal) {
    if (freshRunning.exchange(true)) {
        journal.setErr(replycodes::kAlreadyRunning, QStringLiteral("正在执行中"));
        return false;
    }
    try {
        std::thread([this] {
            ov2posix::setThreadName("av-update");
            freshRun();
        }).detach();
    } catch (const std::system_error&) {
        freshRunning = false;
        return false;
    }
    return true;
}

bool NCClamavManager::freshclamStop(OV2Journals&, int waitMs) {
    freshStop = true;
    QElapsedTimer waited;
    waited.start();
    while (freshRunning && waited.elapsed() < waitMs) QThread::msleep(50);
    return !freshRunning;
}

QDateTime NCClamavManager::nextDailyUpdate(const QDateTime& now, int hour) {
    QDateTime due(now.date(), QTime(hour, 0, 0, 0), Qt::LocalTime);
    while (due < now) due = due.addDays(1);
    return due;
}

bool NCClamavManager::freshclamAuto(OV2Journals&, int hour) {
    if (hour < 0 || hour > 23) {
        autoUpdateEnabled = false;
        return false;
    }
    OV2MutexLock lock(autoUpdateLock);
    nextAutoUpdate = nextDailyUpdate(QDateTime::currentDateTime(), hour);
    autoUpdateEnabled = true;
    return true;
}

bool NCClamavManager::autoUpdateArmed(QDateTime* due) {
    OV2MutexLock lock(autoUpdateLock);
    if (due) *due = nextAutoUpdate;
    return autoUpdateEnabled;
}

void NCClamavManager::setUpdateTimeouts(int indexSeconds, int downloadSeconds) {
    indexTimeoutSeconds = indexSeconds;
    downloadTimeoutSeconds = downloadSeconds;
}

bool NCClamavManager::freshclamRunning(OV2Journals&, QJsonObject& result) {
    // Read first: a run writes its outcome before it clears the flag, so a run
    // seen ended has its outcome in place. Read last, a run ending between the
    // reads would be reported ended with the outcome of the moment before.
    const bool running = freshRunning;
    {
        OV2MutexLock lock(freshErrorLock);
        result.insert(QStringLiteral("lasterror"), freshLastError);
    }
    result.insert(QStringLiteral("rate"), freshRate.load());
    result.insert(QStringLiteral("success"), freshSuccess ? 1 : 0);
    result.insert(QStringLiteral("total"), double(freshTotal.load()));
    result.insert(QStringLiteral("position"), double(freshPosition.load()));
    return running;
}

bool NCClamavManager::downloading(unsigned long bytes) {
    const qint64 position = freshPosition += qint64(bytes);
    const qint64 total = freshTotal;
    const int rate = position >= total ? 100 : int(qMin<qint64>(100, position * 100 / total));
    if (freshRate != rate) freshRate = rate;
    return !freshStop;
}

bool NCClamavManager::readDatabaseDir() {
    const QString dir = freshtools::databaseDirectoryIn(
        OV2File::readAll(fixedPath(QString::fromLatin1(kClamdConf))));
    if (dir.isEmpty()) return false;
    databaseDir = QDir(dir);
    if (!QFileInfo(dir).isDir()) QDir().mkpath(dir);
    if (!QFileInfo(dir).isDir()) return false;
    freshtools::chownToClamav(databaseDir.absolutePath());
    return true;
}

bool NCClamavManager::resaveVirusDbVer(QString* why) {
    freshtools::endOtherUpdaters();
    const QString log = fixedPath(QString::fromLatin1(kFreshclamLog));
    QFile::remove(log);
    const OV2ProcessResult run = freshtools::runFreshclam(log, [this] { return !freshStop; });
    bool saved = false;
    const QString record = fixedPath(QString::fromLatin1(kVersionRecord));
    if (run.succeeded()) {
        saved = OV2File::saveJson(record, freshtools::upToDateDatabases(run.out), true);
        if (!saved && why) *why = QStringLiteral("the version record ") + record +
                                  QStringLiteral(" cannot be written");
    } else if (why) {
        *why = freshStop ? QStringLiteral("the update was stopped while freshclam ran")
                         : freshtools::failureOf(QStringLiteral("freshclam"), run);
    }
    QFile::remove(log);
    return saved;
}

void NCClamavManager::freshRun() {
    freshRunning = true;
    freshStop = false;
    freshSuccess = false;
    freshRate = 0;
    freshTotal = 0;
    freshPosition = 0;
    {
        OV2MutexLock lock(freshErrorLock);
        freshLastError.clear();
    }

    // Returns why the run failed, or an empty text once it has succeeded.
    auto run = [this]() -> QString {
        const QString configPath = fixedPath(QString::fromLatin1(kServiceConfig));
        const QString indexUrl =
            toString(OV2File::readJsonObject(configPath).value(QStringLiteral("url")));
        if (indexUrl.isEmpty())
            return QStringLiteral("no update index address: ") + configPath +
                   QStringLiteral(" has no key url");
        QJsonObject index;
        long indexStatus = 0;
        QString transferError;
        const QString indexName = QStringLiteral("update index ") + indexUrl;
        if (!curlHttpGet(index, indexUrl, indexTimeoutSeconds, &indexStatus, &transferError)) {
            if (indexStatus != 0 && (indexStatus < 200 || indexStatus > 299))
                return indexName + QStringLiteral(" answered HTTP ") +
                       QString::number(indexStatus);
            return indexName + QStringLiteral(": ") + transferError;
        }
        // An index without its list of files is not an index: it must not let
        // freshclam run as if there were nothing to fetch.
        const QJsonValue items = index.value(QStringLiteral("items"));
        if (!items.isArray()) return indexName + QStringLiteral(" has no list of files (items)");
        if (!readDatabaseDir()) {
            const QString conf = fixedPath(QString::fromLatin1(kClamdConf));
            const QString dir = freshtools::databaseDirectoryIn(OV2File::readAll(conf));
            if (dir.isEmpty())
                return QStringLiteral("no DatabaseDirectory line in ") + conf;
            return QStringLiteral("the database directory ") + dir +
                   QStringLiteral(" named in ") + conf + QStringLiteral(" cannot be created");
        }

        freshTotal = 0;
        const QString tempDir = databaseDir.absoluteFilePath(QString::fromLatin1(kTempDirName));
        if (!prepareTempDir(tempDir)) {
            removeTempDir(tempDir);
            return QStringLiteral("the download folder ") + tempDir +
                   QStringLiteral(" cannot be prepared");
        }

        const QString base = toString(index.value(QStringLiteral("url"))).trimmed();
        QList<Download> queue;
        QSet<QString> seen;
        for (const QJsonValue& item : items.toArray()) {
            const QJsonObject entry = item.toObject();
            const QJsonValue name = entry.value(QStringLiteral("file"));
            const QString file = name.isString() ? name.toString() : QString();
            // Only plain names, each once: a name must not reach outside the
            // database directory, nor land on the temporary directory, nor have
            // two downloads race for one file.
            if (!freshtools::isPlainFileName(file) || file == QLatin1String(kTempDirName) ||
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
            freshTotal += download.size;
            download.tmpfile = ov2path::join(tempDir, file);
            download.url = base + file;
            queue.append(download);
        }

        freshPosition = 0;
        const OV2DownloadProgress progress = [this](unsigned long bytes) {
            return downloading(bytes);
        };
        QStringList faults;
        for (const Download& download : queue) {
            long status = 0;
            QString error;
            const bool received = curlHttpDownloading(download.tmpfile, download.url, progress,
                                                      downloadTimeoutSeconds, &status, &error);
            const QString fault = downloadFault(download, received, status, error);
            if (!fault.isEmpty()) faults << fault;
        }

        QString failure;
        if (!faults.isEmpty()) {
            failure = freshStop ? QStringLiteral("the update was stopped during the downloads")
                                : faults.join(QStringLiteral("; "));
        } else {
            for (const Download& download : queue)
                ov2posix::renameReplacing(download.tmpfile, download.filepath, nullptr);
            if (resaveVirusDbVer(&failure)) {
                // A daemon left on its old signatures has not been updated. Only
                // after a failed reload is the daemon asked whether it runs at
                // all: without one, nothing is left on old files.
                failure = freshtools::failureOf(QStringLiteral("clamdscan --reload"),
                                                freshtools::reloadDaemon());
                if (!failure.isEmpty() && !freshtools::daemonAnswers()) failure.clear();
                if (!failure.isEmpty())
                    failure = QStringLiteral("the daemon did not reload its databases: ") +
                              failure;
            }
        }
        removeTempDir(tempDir);
        return failure;
    };
    const QString failure = run();
    {
        OV2MutexLock lock(freshErrorLock);
        freshLastError = failure;
    }
    freshSuccess = failure.isEmpty();

    // The last touch of the manager: its destructor may proceed from here on.
    freshRunning = false;
}
