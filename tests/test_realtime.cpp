// Real-time protection with the real kernel and the real daemon: files
// written, renamed or unpacked into a watched folder mission are scanned as
// they arrive, an infected one is quarantined, a clean one gains its clean
// record; a flood that overflows the queue falls back to a changed-only scan;
// opens in a blocking folder wait for the verdict, never longer than the
// deadline, and never outside it; and the service's end lets them proceed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <functional>
#include <future>
#include <memory>
#include <set>

#include "clamavenv.h"
#include "ncclamavmanager.h"
#include "ov2cabinet.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "rpc/requestrouter.h"
#include "routercall.h"
#include "scopedtestenv.h"
#include "testsupport.h"

namespace {

bool fullLoad() { return qEnvironmentVariableIntValue("QVCLAMAV_FULL_LOAD") == 1; }

// The service ignores what its own process does (its moves and records) and
// runs in this test's process here: files arrive through other programs.
bool run(const QString& program, const QStringList& arguments) {
    return QProcess::execute(program, arguments) == 0;
}
bool writeOutside(const QString& path, const QByteArray& body) {
    return run("python3", {"-c", "import sys; open(sys.argv[1], 'wb').write(sys.argv[2].encode())",
                           path, QString::fromLatin1(body)});
}

// open(2) of a file for reading by another process: 0, or the errno it failed
// with; the time the open took in *ms. -1 when the program did not run.
int openForReading(const QString& path, qint64* ms = nullptr) {
    QProcess p;
    p.start("python3", {"-c",
                        "import os, sys, time\n"
                        "t = time.monotonic()\n"
                        "try:\n"
                        "    os.close(os.open(sys.argv[1], os.O_RDONLY)); e = 0\n"
                        "except OSError as x:\n"
                        "    e = x.errno\n"
                        "print(e, int((time.monotonic() - t) * 1000))\n",
                        path});
    if (!p.waitForFinished(120000)) return -1;
    const QList<QByteArray> words = p.readAllStandardOutput().trimmed().split(' ');
    if (words.size() != 2) return -1;
    if (ms) *ms = words[1].toLongLong();
    return words[0].toInt();
}

class RealtimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        ASSERT_TRUE(ClamavEnv::shared().copyConfInto(testEnv.sysroot()));
        root = dir.file("quarantine");
        share = dir.file("share");
        inbox = share + "/inbox";
        outside = dir.file("outside");
        for (const QString& d : {root, inbox, outside}) ASSERT_TRUE(QDir().mkpath(d));
        router = routerIn(dir.path());
        ASSERT_TRUE(router);
        ASSERT_EQ(call("clamav_mission_create", {{"path", share}}).value("err").toInt(), 0);
    }
    void TearDown() override { router.reset(); }

    NCClamavManager& manager() { return *router->managerObject(); }

    // Real-time protection on with the daemon's own protocol; `extra` adds keys.
    void switchOn(const QJsonObject& extra = {}) {
        QJsonObject settings{
            {"isolation", root}, {"threads", 2}, {"engine", "clamd"}, {"realtime", 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it) settings.insert(it.key(), *it);
        ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"), settings, true));
        OV2Journals journal;
        ASSERT_TRUE(router->settingsLoad(journal, nullptr));
        const QJsonObject s = status();
        if (s.value("watching").toInt() != 1 && geteuid() != 0)
            GTEST_SKIP() << qPrintable(s.value("reason").toString());
        ASSERT_EQ(s.value("watching").toInt(), 1) << qPrintable(s.value("reason").toString());
    }

    QJsonObject call(const char* method, const QJsonObject& params = {}) {
        return callRouter(*router, method, params);
    }
    QJsonObject status() { return call("clamav_realtime_status").value("results").toObject(); }
    qint64 counter(const char* key) { return qint64(status().value(key).toDouble()); }

    QList<QJsonObject> rows(const QString& sql) {
        QList<QJsonObject> result;
        int changes = 0, id = 0;
        EXPECT_TRUE(manager().database().exec(changes, id, result, sql)) << qPrintable(sql);
        return result;
    }
    // The quarantine records of files that lay at `path`.
    int recordsOf(const QString& path) {
        return rows(QString("SELECT ift_no FROM t_infectes WHERE ift_path = '%1'").arg(path))
            .size();
    }
    bool quarantined(const QString& path, int limitMs = 60000) {
        return waitFor([&] { return !QFile::exists(path) && recordsOf(path) == 1; }, limitMs);
    }

    ShortTempDir dir;
    ScopedTestEnv testEnv{dir.file("sysroot"), ClamavEnv::shared()};
    QString root, share, inbox, outside;
    std::unique_ptr<RequestRouter> router;
};

TEST_F(RealtimeTest, AFileArrivingByCopyRenameOrFromAnotherMountNamespaceIsQuarantined) {
    switchOn();
    const QString source = ClamavEnv::writeEicar(outside, "source.com");
    ASSERT_FALSE(source.isEmpty());
    struct Case {
        const char* name;
        std::function<bool(const QString& target)> arrive;
    } cases[] = {
        {"cp",
         [&](const QString& t) {
             return run("cp", {source, t});
         }},
        {"rename from an unwatched folder",
         [&](const QString& t) {
             const QString moving = ClamavEnv::writeEicar(outside, "moving.com");
             return run("python3",
                        {"-c", "import os, sys; os.rename(sys.argv[1], sys.argv[2])", moving, t});
         }},
        {"hard link from an unwatched folder",
         [&](const QString& t) {
             const QString linked = ClamavEnv::writeEicar(outside, "linked.com");
             return run("ln", {linked, t});
         }},
        // A process in a mount namespace of its own, as a container's or the
        // SMB server's, writing through a mount of the share that only it
        // sees: the mark is on the file system, not on our mounts.
        {"another mount namespace",
         [&](const QString& t) {
             const QString view = dir.file("containerview");
             QDir().mkpath(view);
             const QString script = QString("mount --bind '%1' '%2' && cp '%3' '%2/%4'")
                                        .arg(share, view, source, QFileInfo(t).fileName());
             return run("unshare", {"--mount", "--propagation", "private", "sh", "-c", script});
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = share + QString("/arrived%1.com").arg(++n);
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(c.arrive(target));
        EXPECT_TRUE(quarantined(target)) << QJsonDocument(status()).toJson().constData();
        // The time from the write to the record, for the log of the run; the
        // benchmark measures it under load.
        RecordProperty(QString("ms_%1").arg(n).toStdString(), int(timer.elapsed()));
    }
    // Counted once its scan is done, just after the move.
    EXPECT_TRUE(waitFor([&] { return counter("infected") >= 4; }));
    EXPECT_EQ(counter("infected"), 4);
    // The findings are the day's real-time log, which the log listing shows.
    const int logNo = status().value("logno").toInt();
    ASSERT_GT(logNo, 0);
    // Each entry is written once its batch is done, just after its record.
    const auto entries = [&] {
        return call("clamav_log_files", {{"logno", logNo}, {"ofpage", 100}})
            .value("results")
            .toObject()
            .value("records")
            .toArray();
    };
    EXPECT_TRUE(waitFor([&] { return entries().size() >= 4; }));
    EXPECT_EQ(entries().size(), 4);
    for (const QJsonValue& entry : entries())
        EXPECT_EQ(entry.toObject().value("outcome").toString(), "infected");
    const auto logs = rows(QString("SELECT lgs_mode FROM t_logscan WHERE log_no = %1").arg(logNo));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].value("lgs_mode").toString(), "realtime");
}

TEST_F(RealtimeTest, WithOneClamdscanPerFileAnArrivalIsQuarantinedToo) {
    // The engine that runs a program per file: the program's own opens and
    // moves are the service's, never arrivals.
    switchOn({{"engine", "clamdscan"}});
    const QString target = share + "/by-clamdscan.com";
    ASSERT_TRUE(run("cp", {ClamavEnv::writeEicar(outside, "source.com"), target}));
    EXPECT_TRUE(quarantined(target)) << QJsonDocument(status()).toJson().constData();
    EXPECT_TRUE(waitFor([&] { return counter("infected") >= 1; }));
    QThread::msleep(500);  // nothing more comes of the move into the quarantine
    EXPECT_EQ(counter("scanned"), 1);
    EXPECT_EQ(counter("infected"), 1);
}

TEST_F(RealtimeTest, FilesWaitingWhileTheSettingsOrTheMissionsChangeAreStillScanned) {
    ArrivalQueue::Limits limits;
    limits.settleMs = 3000;
    limits.longestDelayMs = 6000;
    manager().setArrivalLimits(limits);
    switchOn();
    const QString target = share + "/waiting.com";
    ASSERT_TRUE(run("cp", {ClamavEnv::writeEicar(outside, "source.com"), target}));
    ASSERT_TRUE(waitFor([&] { return counter("queued") == 1; }));
    // While it waits to settle: a setting saved, a mission added.
    switchOn({{"threads", 3}});
    ASSERT_TRUE(QDir().mkpath(dir.file("second")));
    ASSERT_EQ(call("clamav_mission_create", {{"path", dir.file("second")}}).value("err").toInt(),
              0);
    EXPECT_EQ(counter("queued"), 1);
    EXPECT_TRUE(quarantined(target));
    EXPECT_TRUE(waitFor([&] { return counter("infected") >= 1; }));
    EXPECT_EQ(counter("infected"), 1);
    // One day's log for all of it.
    EXPECT_EQ(rows("SELECT log_no FROM t_logscan WHERE lgs_mode = 'realtime'").size(), 1);
}

TEST_F(RealtimeTest, ACleanArrivalIsRecordedCleanAndSkippedByTheNextChangedOnlyScan) {
    switchOn();
    const QString clean = share + "/letter.txt";
    ASSERT_TRUE(writeOutside(clean, "dear all"));
    ASSERT_TRUE(waitFor([&] {
        return !rows(QString("SELECT clf_path FROM t_cleanfile WHERE clf_path = '%1'").arg(clean))
                    .isEmpty();
    })) << "no clean entry";
    // The entry may be written before the verdict is counted.
    EXPECT_TRUE(waitFor([&] { return counter("scanned") >= 1; }));
    EXPECT_EQ(counter("scanned"), 1);
    // The changed-only scan of the mission skips it as unchanged.
    ASSERT_EQ(call("clamav_scan_start", {{"type", "path"}, {"path", share}, {"mode", "changed"}})
                  .value("err")
                  .toInt(),
              0);
    ASSERT_TRUE(waitFor([&] { return !manager().isScanActive(); }));
    const auto logs =
        rows("SELECT s.lgs_unchanged AS unchanged FROM t_logscan s WHERE s.lgs_mode = 'changed'");
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].value("unchanged").toInt(), 1);
}

TEST_F(RealtimeTest, AFileRewrittenAThousandTimesInASecondIsScannedAFewTimesAtMost) {
    switchOn();
    const QString busy = share + "/busy.log";
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(run("python3", {"-c",
                                "import sys\n"
                                "for i in range(1000):\n"
                                "    open(sys.argv[1], 'w').write(str(i))\n",
                                busy}));
    RecordProperty("rewrite_ms", int(timer.elapsed()));
    ASSERT_TRUE(waitFor([&] { return counter("scanned") >= 1 && counter("queued") == 0; }));
    // Settled for longer than any delay: nothing more comes.
    QThread::msleep(1500);
    EXPECT_LE(counter("scanned"), 3);
    // The kernel merges reports of the same file that wait unread, so there
    // are fewer than a thousand, but many.
    EXPECT_GE(counter("events"), 10);
}

TEST_F(RealtimeTest, AFloodBeyondTheQueueFallsBackToAChangedOnlyScanThatMissesNothing) {
    const int files = fullLoad() ? 20000 : 4000;
    const int infectedFiles = 50;
    // Made outside, unpacked inside: tar writes one file after another.
    const QString tree = outside + "/tree";
    ASSERT_TRUE(QDir().mkpath(tree));
    for (int i = 0; i < files; ++i) {
        if (i % (files / infectedFiles) == 0)
            ASSERT_FALSE(ClamavEnv::writeEicar(tree, QString("e%1.com").arg(i)).isEmpty());
        else
            ASSERT_TRUE(
                OV2File::saveBinary(QByteArray::number(i), tree + QString("/f%1.txt").arg(i)));
    }
    const QString archive = outside + "/tree.tar";
    ASSERT_EQ(QProcess::execute("tar", {"-C", outside, "-cf", archive, "tree"}), 0);

    struct Case {
        const char* name;
        int cap;
    } cases[] = {{"roomy queue", 100000}, {"tiny queue", 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivalQueue::Limits limits;
        limits.cap = c.cap;
        manager().setArrivalLimits(limits);
        const QString target = share + "/" + QString::fromLatin1(c.name).replace(' ', '_');
        ASSERT_TRUE(QDir().mkpath(target));
        switchOn({{"realtimedeadline", 5}, {"threads", c.cap > 100 ? 2 : 3}});
        const qint64 overflowsBefore = counter("overflows");
        ASSERT_EQ(QProcess::execute("tar", {"-C", target, "-xf", archive}), 0);
        const auto quarantinedHere = [&] {
            return rows(
                QString("SELECT ift_path FROM t_infectes WHERE ift_path LIKE '%1/%'").arg(target));
        };
        EXPECT_TRUE(waitFor([&] { return quarantinedHere().size() >= infectedFiles; }, 300000));
        EXPECT_TRUE(
            waitFor([&] { return !manager().isScanActive() && counter("queued") == 0; }, 300000));
        // Each once.
        std::set<QString> paths;
        for (const QJsonObject& row : quarantinedHere())
            paths.insert(row.value("ift_path").toString());
        EXPECT_EQ(int(quarantinedHere().size()), infectedFiles);
        EXPECT_EQ(int(paths.size()), infectedFiles);
        if (c.cap < files) {
            EXPECT_GT(counter("overflows"), overflowsBefore);
            EXPECT_GE(counter("fallbackscans"), 1);
        } else {
            EXPECT_EQ(counter("overflows"), overflowsBefore);
        }
    }
}

// Blocking: the daemon is this test's own, so freezing it touches no other.
class RealtimeBlockTest : public RealtimeTest {
protected:
    void SetUp() override {
        RealtimeTest::SetUp();
        ASSERT_TRUE(ClamavEnv::shared().daemonRunning());
    }
    void TearDown() override {
        thaw();
        RealtimeTest::TearDown();
    }
    void freeze() {
        ::kill(pid_t(ClamavEnv::shared().daemonPid()), SIGSTOP);
        frozen = true;
    }
    void thaw() {
        if (frozen) ::kill(pid_t(ClamavEnv::shared().daemonPid()), SIGCONT);
        frozen = false;
    }
    bool frozen = false;
};

TEST_F(RealtimeBlockTest, AnInfectedFileFailsToOpenAndIsQuarantinedACleanOneOpens) {
    // Put there before blocking begins, so nothing knows them yet.
    const QString infected = ClamavEnv::writeEicar(inbox, "invoice.com");
    const QString clean = inbox + "/notes.txt";
    ASSERT_TRUE(OV2File::saveBinary("minutes", clean));
    switchOn({{"realtimeblock", QJsonArray{inbox}}, {"realtimedeadline", 30}});
    ASSERT_EQ(status().value("blocking").toArray(), QJsonArray{inbox});

    EXPECT_EQ(openForReading(infected), EPERM);
    EXPECT_TRUE(quarantined(infected));
    EXPECT_EQ(openForReading(clean), 0);
    EXPECT_EQ(counter("denied"), 1);
    EXPECT_EQ(counter("deadlines"), 0);
    // Found clean once: it now opens without even being asked about, until
    // it is written (which the watcher tells the guard).
    const qint64 opensBefore = counter("opens");
    EXPECT_EQ(openForReading(clean), 0);
    EXPECT_EQ(counter("opens"), opensBefore);
    EXPECT_EQ(counter("ignoring"), 1);
    ASSERT_TRUE(writeOutside(clean, "minutes, amended"));
    EXPECT_TRUE(waitFor([&] { return counter("ignoring") == 0; }));
    EXPECT_EQ(openForReading(clean), 0);
    EXPECT_GT(counter("opens"), opensBefore);
}

TEST_F(RealtimeBlockTest,
       WithTheDaemonFrozenOpensOutsideNeverWaitAndInsideWaitNoLongerThanTheDeadline) {
    const int deadlineS = 2;
    const QString inside = inbox + "/report.txt";
    const QString besideInShare = share + "/report.txt";
    const QString elsewhere = outside + "/report.txt";
    for (const QString& f : {inside, besideInShare, elsewhere})
        ASSERT_TRUE(OV2File::saveBinary("quarterly", f));
    switchOn({{"realtimeblock", QJsonArray{inbox}}, {"realtimedeadline", deadlineS}});
    freeze();
    // Outside the blocking folder nothing waits, whatever the daemon does:
    // well inside the deadline, on a loaded machine too.
    for (const QString& f : {besideInShare, elsewhere, dir.file("records.db")}) {
        qint64 ms = 0;
        EXPECT_EQ(openForReading(f, &ms), 0) << qPrintable(f);
        EXPECT_LT(ms, deadlineS * 1000 / 2) << qPrintable(f);
    }
    qint64 ms = 0;
    EXPECT_EQ(openForReading(inside, &ms), 0);
    EXPECT_GE(ms, deadlineS * 1000 * 8 / 10);
    EXPECT_LT(ms, deadlineS * 1000 + 3000);
    EXPECT_EQ(counter("deadlines"), 1);
    thaw();
    // Still scanned after the deadline let it through.
    EXPECT_TRUE(waitFor([&] { return counter("scanned") >= 1; }));
}

TEST_F(RealtimeBlockTest, WhenTheServiceIsKilledAWaitingOpenProceeds) {
    const QString inside = inbox + "/held.txt";
    ASSERT_TRUE(OV2File::saveBinary("held", inside));
    ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"),
                                  QJsonObject{{"isolation", root},
                                              {"engine", "clamd"},
                                              {"realtime", 1},
                                              {"realtimeblock", QJsonArray{inbox}},
                                              {"realtimedeadline", 60}},
                                  true));
    router.reset();  // the records file is the service process's now
    ServiceProcess service(dir.file("service"));
    ASSERT_TRUE(QDir().mkpath(service.workDir));
    service.environment().insert("QVCLAMAV_SYSROOT", dir.file("sysroot"));
    service.environment().insert("PATH", ClamavEnv::shared().pathWithBin());
    ASSERT_TRUE(service.start(QJsonObject{{"localagentid", dir.file("s.sock")},
                                          {"database", dir.file("records.db")},
                                          {"url", "http://127.0.0.1:9/i"},
                                          {"settingsfile", dir.file("settings.json")},
                                          {"debuglevel", 18}}))
        << qPrintable(service.output());
    freeze();
    // Once the guard holds opens, an open inside waits (the daemon is frozen).
    std::future<int> opened;
    ASSERT_TRUE(waitFor([&] {
        opened = std::async(std::launch::async, [&] { return openForReading(inside); });
        if (opened.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
            opened.get();
            return false;
        }
        return true;
    })) << qPrintable(service.output());
    QElapsedTimer timer;
    timer.start();
    service.signalAndWait(SIGKILL);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(opened.get(), 0);
    EXPECT_LT(timer.elapsed(), 20000);
}

}  // namespace

// What a scan of the folder leaves out is left out on arrival too: the
// settings' patterns, the mission's own and the size rule. A file that no
// rule names, written after them, is still quarantined.
TEST_F(RealtimeTest, AnArrivalThatAScanWouldLeaveOutIsLeftOut) {
    switchOn({{"exclude", QJsonArray{"*.iso"}}, {"excludesize", 1000}});
    const QString media = dir.file("media");
    ASSERT_TRUE(QDir().mkpath(media + "/tmp"));
    ASSERT_EQ(call("clamav_mission_create", {{"path", media}, {"exclude", QJsonArray{"tmp/"}}})
                  .value("err")
                  .toInt(),
              0);
    OV2Journals journal;
    ASSERT_TRUE(router->settingsLoad(journal, nullptr));  // the new mission is watched
    const QByteArray eicar = ClamavEnv::eicar();
    const QStringList leftOut{share + "/disk.iso", share + "/big.com", media + "/tmp/held.com"};
    ASSERT_TRUE(writeOutside(leftOut[0], eicar));
    ASSERT_TRUE(writeOutside(leftOut[1], eicar + QByteArray(2000, ' ')));
    ASSERT_TRUE(writeOutside(leftOut[2], eicar));
    const QString caught = media + "/caught.com";
    ASSERT_TRUE(writeOutside(caught, eicar));
    ASSERT_TRUE(quarantined(caught));
    for (const QString& file : leftOut) {
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
        EXPECT_EQ(recordsOf(file), 0) << file.toStdString();
    }
    // The record is written before the verdict is counted.
    EXPECT_TRUE(waitFor([&] { return counter("infected") >= 1; }));
    EXPECT_EQ(counter("infected"), 1);
}
