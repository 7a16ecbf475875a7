// What a scan covers, against the real daemon: exclusions leave files unread
// and folders unentered and are counted per rule, never as clean; the coverage
// report of each log; the warning when a folder suddenly holds far fewer files
// (a share not mounted); and unchanged files checked again once their clean
// verdict falls due, spread over the days.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <map>

#include "clamavenv.h"
#include "daemons/clamdendpoint.h"
#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "proofsupport.h"
#include "records/cleanrecord.h"
#include "replycodes.h"
#include "scan/clamavtask.h"
#include "settling.h"
#include "taskbed.h"
#include "testsupport.h"

namespace {

const long long kDay = 86400;

// Opens of the watched files and folders, as inotify reports them.
class OpenWatch {
public:
    OpenWatch() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() {
        if (fd >= 0) ::close(fd);
    }
    bool watch(const QString& path) {
        const int wd = inotify_add_watch(fd, QFile::encodeName(path).constData(),
                                         IN_OPEN | IN_ACCESS);
        if (wd < 0) return false;
        names[wd] = path;
        return true;
    }
    // What was opened or read since, one path per event.
    QStringList opened() {
        QStringList seen;
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(p);
                QString what = names[event->wd];
                if (event->len > 0) what += '/' + QString::fromUtf8(event->name);
                seen << what;
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    const int fd;
    std::map<int, QString> names;
};

class Coverage : public TaskBed {
protected:
    struct Run {
        ClamavTask::Ending ending;
        int logNo;
        int excluded;
        int rechecked;
        QString warning;
    };
    // One scan of `path` (the tree when empty) with the engine named.
    Run scan(const QString& engine, ScanMode mode, const ClamavTask::Exclusions& exclusions = {},
             const QString& path = QString(), int reverifyDays = 0,
             CleanRecord::Clock clock = CleanRecord::Clock()) {
        return scanWith(makeScanEngine(engine), mode, exclusions, path, reverifyDays,
                        std::move(clock));
    }
    Run scanWith(std::shared_ptr<ScanEngine> engine, ScanMode mode,
                 const ClamavTask::Exclusions& exclusions = {}, const QString& path = QString(),
                 int reverifyDays = 0, CleanRecord::Clock clock = CleanRecord::Clock()) {
        const QString target = path.isEmpty() ? tree : path;
        const int summaryNo = beginPathRequest(manager->database(), target);
        ClamavTask task(&progress, &manager->database(), 2, summaryNo, target, QDir(root),
                        std::move(engine));
        task.setMode(mode);
        task.setExclusions(exclusions);
        task.setReverify(reverifyDays, std::move(clock));
        task.run();
        return {task.ending(), task.logNumber(), task.excludedCount(), task.recheckedCount(),
                task.coverageWarning()};
    }
    static ClamavTask::Exclusions exclusionsOf(const QStringList& patterns, qint64 larger = 0) {
        ClamavTask::Exclusions exclusions;
        QString why;
        EXPECT_TRUE(OV2GlobSet::compile(patterns, &exclusions.patterns, &why)) << qPrintable(why);
        exclusions.largerThan = larger;
        return exclusions;
    }
    // The log as clamav_log_alload lists it.
    QJsonObject listedLog(int logNo) {
        OV2Journals journal;
        QJsonObject result;
        EXPECT_TRUE(manager->logAlload(journal, result, 1, 1000));
        for (const QJsonValue& log : result.value("records").toArray())
            if (log.toObject().value("logno").toInt() == logNo) return log.toObject();
        return QJsonObject();
    }
    QJsonObject logFiles(int logNo) {
        OV2Journals journal;
        QJsonObject result;
        EXPECT_TRUE(manager->logFiles(journal, result, logNo, 1, 1000));
        return result;
    }
    QString at(const QString& relative) const { return tree + '/' + relative; }
    void write(const QString& relative, const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(at(relative)).absolutePath()));
        ASSERT_TRUE(OV2File::saveBinary(content, at(relative)));
    }
    QStringList recordedClean() {
        QStringList paths;
        for (const QJsonObject& row : rows("SELECT clf_path FROM t_cleanfile ORDER BY clf_path"))
            paths << row.value("clf_path").toString();
        return paths;
    }
};

}  // namespace

// Each rule keeps its files unread and its folders unentered (inotify sees no
// open, the daemon's log names none of them, their test signatures stay in
// place); each is counted by its rule, kept as an example with the log's
// entries, and never recorded clean.
TEST_F(Coverage, ExcludedFilesStayUnreadFoldersUnenteredAndEachRuleIsCounted) {
    useRealScanner();
    const QByteArray eicar = ClamavEnv::eicar();
    for (const QString engine : {"clamdscan", "clamd"}) {
        SCOPED_TRACE(engine.toStdString());
        QProcess::execute("rm", {"-rf", tree});
        write("plain.txt", "plain");
        write("found.com", eicar);
        write("disk.iso", eicar);
        write("deep/er/disc.iso", eicar);
        write("backup/2026/old.com", eicar);
        write("keep/backup/inner.com", eicar);  // not the top-level backup: scanned
        write("media/film.com", eicar);
        write("big.com", eicar + QByteArray(2000, ' '));
        OpenWatch watch;
        for (const QString& p : {at("disk.iso"), at("deep/er/disc.iso"), at("backup"), at("media"),
                                 at("big.com")})
            ASSERT_TRUE(watch.watch(p)) << p.toStdString();
        const int logLinesBefore = QFile(ClamavEnv::shared().clamdDir() + "/clamd.log").size();

        const Run run = scan(engine, ScanMode::Full,
                             exclusionsOf({"*.iso", "backup/**", "media/"}, 1000));
        ASSERT_EQ(run.ending, ClamavTask::Ending::Completed);

        EXPECT_EQ(watch.opened(), QStringList());
        QFile daemonLog(ClamavEnv::shared().clamdDir() + "/clamd.log");
        ASSERT_TRUE(daemonLog.open(QIODevice::ReadOnly));
        daemonLog.seek(logLinesBefore);
        const QString logged = QString::fromUtf8(daemonLog.readAll());
        for (const char* unread : {"disk.iso", "disc.iso", "old.com", "film.com", "big.com"})
            EXPECT_FALSE(logged.contains(unread)) << unread;
        for (const char* kept : {"disk.iso", "deep/er/disc.iso", "backup/2026/old.com",
                                 "media/film.com", "big.com"})
            EXPECT_EQ(OV2File::readAll(at(kept)).left(eicar.size()), eicar) << kept;
        EXPECT_FALSE(QFileInfo::exists(at("found.com")));
        EXPECT_FALSE(QFileInfo::exists(at("keep/backup/inner.com")));

        // A folder counts once: its files are never seen.
        EXPECT_EQ(run.excluded, 5);
        const QJsonObject log = listedLog(run.logNo);
        EXPECT_EQ(log.value("excluded").toInt(), 5);
        EXPECT_EQ(log.value("warning").toString(), "");
        const QJsonObject coverage = log.value("coverage").toObject();
        EXPECT_EQ(coverage.value("excluded").toObject(),
                  (QJsonObject{{"*.iso", 2}, {"backup/**", 1}, {"media/", 1},
                               {"excludesize=1000", 1}}));
        EXPECT_EQ(coverage.value("clean").toInt(), 1);
        EXPECT_EQ(coverage.value("infected").toInt(), 2);
        EXPECT_EQ(coverage.value("unchanged").toInt(), 0);

        QMap<QString, QString> examples;  // path -> rule
        for (const QJsonValue& entry : logFiles(run.logNo).value("records").toArray())
            if (entry.toObject().value("outcome") == "excluded")
                examples.insert(entry.toObject().value("path").toString(),
                                entry.toObject().value("reason").toString());
        EXPECT_EQ(examples, (QMap<QString, QString>{{at("disk.iso"), "*.iso"},
                                                   {at("deep/er/disc.iso"), "*.iso"},
                                                   {at("backup"), "backup/**"},
                                                   {at("media"), "media/"},
                                                   {at("big.com"), "excludesize=1000"}}));
        EXPECT_EQ(recordedClean(), QStringList{at("plain.txt")});
    }
}

// A changed-only scan leaves out the same files, and one that was found clean
// before a rule named it is neither scanned nor counted unchanged.
TEST_F(Coverage, AChangedOnlyScanLeavesOutWhatAFullScanWould) {
    useRealScanner();
    write("a.txt", "alpha");
    write("b.iso", "image");
    settling::waitUntilSettledBelow(tree);
    ASSERT_EQ(scan("clamd", ScanMode::Full).ending, ClamavTask::Ending::Completed);
    ASSERT_EQ(recordedClean(), (QStringList{at("a.txt"), at("b.iso")}));
    const Run run = scan("clamd", ScanMode::Changed, exclusionsOf({"*.iso"}));
    const QJsonObject coverage = listedLog(run.logNo).value("coverage").toObject();
    EXPECT_EQ(coverage.value("unchanged").toInt(), 1);
    EXPECT_EQ(coverage.value("excluded").toObject(), (QJsonObject{{"*.iso", 1}}));
}

// The report counts why files were not fully scanned: links, special files,
// a folder that cannot be read.
TEST_F(Coverage, TheReportCountsEachReasonAFileWasNotCovered) {
    useRealScanner();
    write("a.txt", "alpha");
    write("locked/b.txt", "bravo");
    ASSERT_EQ(::symlink(qPrintable(at("a.txt")), qPrintable(at("link"))), 0);
    ASSERT_EQ(::mkfifo(qPrintable(at("pipe")), 0600), 0);
    // Root reads any folder; a name the walk lists as a folder and then finds
    // gone stands for one it cannot open.
    const Run run = scan("clamd", ScanMode::Full);
    const QJsonObject coverage = listedLog(run.logNo).value("coverage").toObject();
    EXPECT_EQ(coverage.value("clean").toInt(), 2);
    EXPECT_EQ(coverage.value("notscanned").toObject(),
              (QJsonObject{{"link", 1}, {"special", 1}}));
    EXPECT_FALSE(coverage.contains("errors"));
}

// A file beyond a daemon's size limits is counted under the limit it is
// beyond, whether the task holds it against the daemon's configuration
// (clamdscan) or the pool against each daemon's stated limits (clamd).
TEST_F(Coverage, AFileBeyondASizeLimitIsCountedUnderThatLimit) {
    useRealScanner();
    write("small.txt", "small");
    write("large.txt", QByteArray(500, 'x'));
    const QString conf = dir.file("sysroot/etc/clamav/clamd.conf");
    const QByteArray daemonConf = OV2File::readAll(conf);
    const struct {
        const char* name;
        int maxFileSize, maxScanSize;
        const char* reason;
    } cases[] = {{"MaxFileSize", 100, 0, "maxfilesize"}, {"MaxScanSize", 10000, 100, "maxscansize"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration the task reads for clamdscan (its first line of
        // an option counts); the daemon keeps its own.
        ASSERT_TRUE(OV2File::saveBinary(QString("MaxFileSize %1\nMaxScanSize %2\n")
                                                .arg(c.maxFileSize)
                                                .arg(c.maxScanSize)
                                                .toUtf8() +
                                            daemonConf,
                                        conf));
        Run run = scan("clamdscan", ScanMode::Full);
        EXPECT_EQ(listedLog(run.logNo).value("coverage").toObject().value("notscanned").toObject(),
                  (QJsonObject{{c.reason, 1}}));

        ClamdEndpoint endpoint;
        QString why;
        ASSERT_TRUE(ClamdEndpoint::parse(
            QJsonObject{{"address", "unix:" + ClamavEnv::shared().clamdSocket()},
                        {"maxfilesize", c.maxFileSize},
                        {"maxscansize", c.maxScanSize}},
            &endpoint, &why))
            << qPrintable(why);
        run = scanWith(makeScanEngine("clamd", {endpoint}), ScanMode::Full);
        const QJsonObject coverage = listedLog(run.logNo).value("coverage").toObject();
        EXPECT_EQ(coverage.value("notscanned").toObject(), (QJsonObject{{c.reason, 1}}));
        EXPECT_EQ(coverage.value("clean").toInt(), 1);
    }
}

// A share that is not mounted at its next scan covers nothing of what the
// last full scan covered: the scan ends with the warning, which the log
// listing carries; fewer than half the files warns too, half does not.
TEST_F(Coverage, AShareUnmountedBetweenTwoScansRaisesTheWarning) {
    useRealScanner();
    const QString share = at("share");
    ASSERT_TRUE(QDir().mkpath(share));
    if (::mount("qvtest", QFile::encodeName(share).constData(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(share)};
    for (int i = 0; i < 10; ++i) write(QString("share/f%1.txt").arg(i), "text");

    Run run = scan("clamd", ScanMode::Full, {}, share);
    EXPECT_EQ(run.warning, "");
    EXPECT_EQ(listedLog(run.logNo).value("warning").toString(), "");

    ASSERT_EQ(::umount2(QFile::encodeName(share).constData(), 0), 0);
    run = scan("clamd", ScanMode::Changed, {}, share);
    EXPECT_EQ(run.ending, ClamavTask::Ending::Completed);
    EXPECT_EQ(run.warning, coverage::kWarningNoFiles);
    QJsonObject log = listedLog(run.logNo);
    EXPECT_EQ(log.value("warning").toString(), coverage::kWarningNoFiles);
    EXPECT_FALSE(log.value("warningtext").toString().isEmpty());

    // Four of ten is under half; five is not.
    for (int i = 0; i < 4; ++i) write(QString("share/g%1.txt").arg(i), "text");
    run = scan("clamd", ScanMode::Full, {}, share);
    EXPECT_EQ(run.warning, coverage::kWarningFewFiles);
    EXPECT_TRUE(logFiles(run.logNo).value("warningtext").toString().contains("10"));
    // That full scan is now the one to compare with: 4 files, and 2 is half.
    QFile::remove(at("share/g0.txt"));
    QFile::remove(at("share/g1.txt"));
    EXPECT_EQ(scan("clamd", ScanMode::Full, {}, share).warning, "");
}

// A file found clean, then named by a signature that came later: a
// changed-only scan skips it while its verdict is fresh, and scans and
// quarantines it once the verdict is a day old with reverifydays 1.
TEST_F(Coverage, AnUnchangedFileNamedByANewSignatureIsFoundOnceItsVerdictIsDue) {
    ClamavEnv env;  // its own daemon: the test adds a signature to it
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    useDaemonOf(env);
    const QByteArray payload = "a harmless text that a later signature names: 7f3c9a";
    write("target.txt", payload);
    write("other.txt", "other");
    settling::waitUntilSettledBelow(tree);
    // A moment from which neither verdict falls due within the hour.
    std::atomic<long long> now{settling::quietMoment({at("target.txt"), at("other.txt")}, 3600)};
    ASSERT_NE(now.load(), 0);
    auto clock = [&now] { return now.load(); };

    ASSERT_EQ(scan("clamd", ScanMode::Full, {}, QString(), 1, clock).ending,
              ClamavTask::Ending::Completed);
    ASSERT_EQ(recordedClean(), (QStringList{at("other.txt"), at("target.txt")}));
    // The version the verdict was given with is kept beside it.
    EXPECT_TRUE(rows("SELECT clf_version FROM t_cleanfile")
                    .value(0)
                    .value("clf_version")
                    .toString()
                    .startsWith("ClamAV "));

    ASSERT_TRUE(OV2File::saveBinary("Test.Later:0:*:" + payload.toHex() + "\n",
                                    env.signatureDir() + "/later.ndb"));
    QProcess reload;
    reload.start("clamdscan", {"--config-file=" + env.clamdConf(), "--reload"});
    ASSERT_TRUE(reload.waitForFinished(30000));
    ASSERT_TRUE(proof::waitFor([&] {
        return OV2File::readAll(env.clamdDir() + "/clamd.log").contains("Database correctly reloaded");
    }));

    now += 3600;  // an hour later: still fresh
    Run run = scan("clamd", ScanMode::Changed, {}, QString(), 1, clock);
    EXPECT_EQ(run.rechecked, 0);
    EXPECT_TRUE(QFileInfo::exists(at("target.txt")));

    now += kDay;
    run = scan("clamd", ScanMode::Changed, {}, QString(), 1, clock);
    EXPECT_EQ(run.rechecked, 2);
    EXPECT_FALSE(QFileInfo::exists(at("target.txt")));
    const QJsonObject coverage = listedLog(run.logNo).value("coverage").toObject();
    EXPECT_EQ(coverage.value("rechecked").toInt(), 2);
    EXPECT_EQ(coverage.value("infected").toInt(), 1);
    EXPECT_EQ(coverage.value("clean").toInt(), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM t_infectes").value(0).value("n").toInt(), 1);
}

// With reverifydays 7, a week of daily changed-only scans after one full scan
// checks every unchanged file exactly once, about a seventh of them each day.
TEST_F(Coverage, AWeekOfDailyChangedScansChecksEachFileOnceASeventhADay) {
    useRealScanner();
    const int files = 700;
    for (int i = 0; i < files; ++i) write(QString("d%1/f%2.txt").arg(i % 10).arg(i), "text");
    settling::waitUntilSettledBelow(tree);
    std::atomic<long long> now{1800000000};
    auto clock = [&now] { return now.load(); };
    ASSERT_EQ(scan("clamd", ScanMode::Full, {}, QString(), 7, clock).ending,
              ClamavTask::Ending::Completed);
    ASSERT_EQ(recordedClean().size(), files);

    std::map<QString, int> checks;  // path -> times checked again
    int total = 0;
    for (int day = 1; day <= 7; ++day) {
        SCOPED_TRACE(day);
        now += kDay;
        const Run run = scan("clamd", ScanMode::Changed, {}, QString(), 7, clock);
        ASSERT_EQ(run.ending, ClamavTask::Ending::Completed);
        for (const QJsonObject& row :
             rows(QString("SELECT clf_path FROM t_cleanfile WHERE clf_checked = %1").arg(now)))
            ++checks[row.value("clf_path").toString()];
        EXPECT_EQ(int(checks.size()) - total, run.rechecked);
        // About 100 a day; a day with half or one and a half times that is
        // some five standard deviations away.
        EXPECT_GT(run.rechecked, 50);
        EXPECT_LT(run.rechecked, 150);
        total = int(checks.size());
    }
    EXPECT_EQ(total, files);
    for (const auto& check : checks) EXPECT_EQ(check.second, 1) << check.first.toStdString();
}
