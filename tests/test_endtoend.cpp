// The whole service as its users run it: the built binary started with a
// configuration file at its default place (below the test's system root), the
// private clamd with our EICAR signature, the stand-in systemctl and the
// freshclam wrapper first on PATH, a local update server, and nothing but the
// avctl client to drive it. One run per scan engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include "clamavenv.h"
#include "httpstub.h"
#include "proofsupport.h"

namespace {

using proof::ClientRun;
using proof::text;

// Holds a daemon still (SIGSTOP) from construction until resume() or the end
// of the scope, whatever happens in between: scans sent to it wait, so a look
// at a running scan cannot come too late however fast the machine is.
class DaemonPause {
public:
    explicit DaemonPause(qint64 pid) : pid(pid) {
        if (pid > 0) ::kill(pid_t(pid), SIGSTOP);
    }
    ~DaemonPause() { resume(); }
    DaemonPause(const DaemonPause&) = delete;
    DaemonPause& operator=(const DaemonPause&) = delete;
    void resume() {
        if (pid > 0) ::kill(pid_t(pid), SIGCONT);
        pid = 0;
    }

private:
    qint64 pid;
};

class EndToEnd : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(env.ok()) << text(env.error());
        ASSERT_TRUE(stub.isListening());
        sysroot = work.file("root");
        serviceDir = sysroot + "/vorn/etc/clamav";  // the default configuration's directory
        quarantine = work.file("quarantine");
        sigdb = work.file("sigdb");
        for (const QString& d :
             {serviceDir, sysroot + "/tmp", quarantine, sigdb, work.file("mirror")})
            ASSERT_TRUE(QDir().mkpath(d));
        ASSERT_NO_FATAL_FAILURE(prepareUpdateServer());
        // The daemon's configuration as the service reads it: the private
        // daemon's socket (the clamd engine talks to it) and log (which tells
        // the update when its reload is done), and a signature directory of
        // the update's own, apart from the one the daemon loads.
        ASSERT_TRUE(proof::writeFile(sysroot + "/etc/clamav/clamd.conf",
                                     ("LocalSocket " + env.clamdSocket() + "\nDatabaseDirectory " +
                                      sigdb + "\nLogTime yes\nLogFile " + env.clamdDir() +
                                      "/clamd.log\n")
                                         .toUtf8()));
    }

    void prepareUpdateServer() {
        ASSERT_TRUE(signatures.build()) << text(signatures.error);
        ASSERT_TRUE(signatures.place(sigdb, work.file("mirror")));
        stub.serveDirectory(work.file("mirror"));
        stub.setResponse("/index.json", signatures.index(stub.url("/")));
        ASSERT_TRUE(env.writeFreshclamConf(sigdb, stub.port()));
    }

    // avctl against the configuration file, as a user types it.
    ClientRun avctl(const QStringList& arguments) {
        return proof::avctl(QStringList{"--cfg", service.configPath} + arguments,
                            env.environment());
    }
    QJsonObject avctlJson(const QStringList& arguments) {
        const ClientRun run = avctl(QStringList{"--json"} + arguments);
        EXPECT_EQ(run.exitCode, 0) << run.all();
        return run.json();
    }

    // Quarantine records by the path the file was found at.
    QMap<QString, QJsonObject> quarantineByPath() {
        QMap<QString, QJsonObject> byPath;
        const QJsonObject reply = avctlJson({"quarantine", "1", "100"});
        for (const QJsonValue& v : reply.value("results").toObject().value("records").toArray())
            byPath.insert(v.toObject().value("path").toString(), v.toObject());
        return byPath;
    }

    ClamavEnv& env = ClamavEnv::shared();
    HttpStub stub;
    ShortTempDir work;
    QString sysroot, serviceDir, quarantine, sigdb;
    proof::UpdateMirror signatures;
    ServiceProcess service{work.file("root/vorn/etc/clamav")};
};

// The scan engines the service offers, by their settings name; a new engine
// joins the whole-service run by being named here.
INSTANTIATE_TEST_SUITE_P(Engines, EndToEnd, ::testing::Values("clamdscan", "clamd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(EndToEnd, SettingsMissionsTaskScanQuarantineUpdateAndStop) {
    // Two folders as users fill them: clean files, EICAR files (one name in
    // both), hidden files and folders, and links to files and folders elsewhere.
    const QString a = work.file("data/A"), b = work.file("data/B"), outside = work.file("outside");
    const QByteArray eicar = ClamavEnv::eicar();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(proof::writeFile(a + QString("/bulk/clean%1.txt").arg(i),
                                     "clean " + QByteArray::number(i)));
    ASSERT_TRUE(proof::writeFile(a + "/docs/report.txt", "quarterly figures"));
    ASSERT_TRUE(proof::writeFile(a + "/eicar.com", eicar));
    ASSERT_TRUE(proof::writeFile(a + "/docs/nested/eicar2.com", eicar));
    ASSERT_TRUE(proof::writeFile(a + "/.hidden.com", eicar));
    ASSERT_TRUE(proof::writeFile(a + "/.cache/eicar.com", eicar));
    ASSERT_TRUE(proof::writeFile(outside + "/eicar.com", eicar));
    ASSERT_TRUE(QFile::link(outside + "/eicar.com", a + "/link.com"));
    ASSERT_TRUE(QFile::link(outside, a + "/linkdir"));
    ASSERT_TRUE(proof::writeFile(b + "/clean.bin", QByteArray(5000, '\x01')));
    ASSERT_TRUE(proof::writeFile(b + "/sub/eicar.com", eicar));
    ASSERT_TRUE(QFile::link(work.file("nothing-here"), b + "/dangling.com"));
    const QStringList infected = {a + "/eicar.com", a + "/docs/nested/eicar2.com",
                                  b + "/sub/eicar.com"};
    const QStringList untouched = {a + "/.hidden.com", a + "/.cache/eicar.com",
                                   outside + "/eicar.com"};

    service.environment().insert("QVCLAMAV_SYSROOT", sysroot);
    service.environment().insert("PATH", env.pathWithBin());
    ASSERT_TRUE(service.start(QJsonObject{{"localagentid", work.file("av.sock")},
                                          {"database", work.file("db/records.db")},
                                          {"url", stub.url("/index.json")},
                                          {"settingsfile", work.file("settings.json")},
                                          {"debuglevel", 2}}))
        << text(service.output());
    ASSERT_EQ(service.configPath, serviceDir + "/config.json");

    // Settings.
    const QJsonObject settings{
        {"isolation", quarantine}, {"threads", 4}, {"fresh", 0}, {"engine", GetParam()}};
    ClientRun run =
        avctl({"clamav_settings_save",
               QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact))});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    const QJsonObject loaded = avctlJson({"clamav_settings_load"}).value("results").toObject();
    EXPECT_EQ(loaded.value("isolation").toString(), quarantine) << text(loaded);
    EXPECT_EQ(loaded.value("threads").toInt(), 4);

    // Missions.
    for (const QString& folder : {a, b}) {
        run = avctl({"mission-add", folder});
        ASSERT_EQ(run.exitCode, 0) << run.all();
    }
    run = avctl({"missions"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.count("  never  "), 2) << run.all();

    // A task scan of every mission, followed to its end. The daemon is held
    // still until the first look at the running scan.
    ASSERT_GT(env.daemonPid(), 0);
    DaemonPause pause(env.daemonPid());
    run = avctl({"clamav_scan_start", "{\"type\":\"task\"}"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    QJsonObject progress;
    ASSERT_TRUE(proof::waitFor(
        [&] {
            progress = avctlJson({"clamav_scan_running"}).value("results").toObject();
            if (progress.value("running").toInt() != 1) return true;
            // Started, but its first run not begun yet (on a busy machine the
            // look may come first): no run to tell of, and the daemon stays
            // held until one is.
            if (!progress.contains("smyno")) {
                EXPECT_EQ(progress.value("path").toString(), "") << text(progress);
                return false;
            }
            const int scans = progress.value("allscans").toInt();
            EXPECT_LE(scans, progress.value("alltotal").toInt()) << text(progress);
            // The links of folder A count as not scanned while the scan runs.
            EXPECT_TRUE(progress.value("errors").isDouble()) << text(progress);
            EXPECT_TRUE(progress.value("notscanned").isDouble()) << text(progress);
            EXPECT_TRUE(progress.value("path").toString() == a + '/' ||
                        progress.value("path").toString() == b + '/')
                << text(progress);
            pause.resume();
            return false;
        },
        120000, 50));
    EXPECT_EQ(progress.value("running").toInt(), 0) << text(progress);
    EXPECT_EQ(progress.value("missions").toObject().size(), 2) << text(progress);
    // Whether a look fell inside the scan depends on the machine's speed (a
    // sanitizer build starts avctl slower than the clamd engine scans 106
    // files), so it is not asserted.

    // Logs: one per mission, completed, every visible regular file counted.
    const QJsonArray logs =
        avctlJson({"logs"}).value("results").toObject().value("records").toArray();
    ASSERT_EQ(logs.size(), 2) << text(avctl({"logs"}).out);
    const struct {
        QString path;
        int files, infected, notscanned;  // not scanned: the links
    } expectedLogs[] = {{a + '/', 103, 2, 2}, {b + '/', 2, 1, 1}};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject log = logs.at(i).toObject();
        EXPECT_EQ(log.value("path").toString(), expectedLogs[i].path) << text(log);
        EXPECT_EQ(log.value("step").toInt(), 9) << text(log);
        EXPECT_EQ(log.value("total").toInt(), expectedLogs[i].files) << text(log);
        EXPECT_EQ(log.value("infectes").toInt(), expectedLogs[i].infected) << text(log);
        EXPECT_EQ(log.value("notscanned").toInt(), expectedLogs[i].notscanned) << text(log);
        EXPECT_EQ(log.value("errors").toInt(), 0) << text(log);
    }
    run = avctl({"missions"});
    EXPECT_EQ(run.out.count("  never  "), 0) << run.all();

    // Quarantine: the three visible EICAR files, each in the quarantine with its
    // record; hidden files and link targets untouched, clean files in place.
    QMap<QString, QJsonObject> records = quarantineByPath();
    EXPECT_EQ(QSet<QString>(records.keyBegin(), records.keyEnd()),
              QSet<QString>(infected.begin(), infected.end()));
    for (const QJsonObject& r : records) {
        EXPECT_EQ(r.value("virus").toString(), ClamavEnv::eicarVirusName()) << text(r);
        EXPECT_EQ(r.value("removed").toInt(), 0) << text(r);
    }
    // Two of them share a name: the second is held under a numbered one.
    const QStringList held = proof::filesIn(quarantine + "/quarantined");
    EXPECT_EQ(held.size(), 3) << text(held.join(' '));
    EXPECT_TRUE(proof::filesIn(quarantine + "/.qra").isEmpty());
    for (const QString& path : infected) EXPECT_FALSE(QFileInfo::exists(path)) << text(path);
    for (const QString& path : untouched) EXPECT_EQ(proof::readFile(path), eicar) << text(path);
    EXPECT_TRUE(QFileInfo(a + "/link.com").isSymLink());
    EXPECT_EQ(proof::readFile(a + "/bulk/clean7.txt"), "clean 7");

    // Restore one, delete one, and drop the record of one deleted by hand.
    const QJsonObject restored = records.value(a + "/eicar.com");
    run = avctl({"restore", QString::number(restored.value("iftno").toInt())});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(proof::readFile(a + "/eicar.com"), eicar);
    EXPECT_FALSE(QFileInfo::exists(restored.value("quarantined").toString()));

    const QJsonObject deleted = records.value(b + "/sub/eicar.com");
    run = avctl({"delete", QString::number(deleted.value("iftno").toInt())});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_FALSE(QFileInfo::exists(deleted.value("quarantined").toString()));
    EXPECT_FALSE(QFileInfo::exists(b + "/sub/eicar.com"));

    records = quarantineByPath();
    ASSERT_EQ(records.keys(), QStringList{a + "/docs/nested/eicar2.com"});
    ASSERT_TRUE(QFile::remove(records.first().value("quarantined").toString()));
    run = avctl({"quarantine"});
    EXPECT_TRUE(run.out.contains("  gone  " + a + "/docs/nested/eicar2.com")) << run.all();
    run = avctl({"reduce"});
    EXPECT_EQ(run.out, "1 records of vanished files dropped\n") << run.all();
    EXPECT_EQ(avctl({"quarantine"}).out, "the quarantine is empty\n");

    // A signature update from the local server: the new daily arrives, freshclam
    // confirms it, and the version record is written.
    run = avctl({"update"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.endsWith("update succeeded\n")) << run.all();
    EXPECT_EQ(proof::readFile(sigdb + "/daily.cvd"), signatures.dailyCvd);
    EXPECT_EQ(proof::readFile(sigdb + "/main.cvd"), signatures.mainCvd);
    const QByteArray versions = proof::readFile(serviceDir + "/viruslibs.json");
    EXPECT_TRUE(versions.contains("daily.cvd") && versions.contains("101"))
        << versions.toStdString();

    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
    EXPECT_TRUE(service.output().contains("Wait for quit ...")) << text(service.output());
}

TEST_P(EndToEnd, ScanSummaryCountsWhatWasNotScannedAndExitsAsClamdscan) {
    // A daemon of this test's own: it is stopped at the end.
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << text(own.error());
    // The daemon's configuration as the service reads it, with Debian's limits.
    ASSERT_TRUE(proof::writeFile(sysroot + "/etc/clamav/clamd.conf",
                                 ("LocalSocket " + own.clamdSocket() +
                                  "\nMaxFileSize 25M\nMaxScanSize 100M\n")
                                     .toUtf8()));
    const QString mixed = work.file("mixed"), quiet = work.file("quiet");
    ASSERT_TRUE(proof::writeFile(mixed + "/eicar.com", ClamavEnv::eicar()));
    ASSERT_TRUE(proof::writeFile(mixed + "/notes.txt", "nothing"));
    ASSERT_EQ(mkfifo(QFile::encodeName(mixed + "/pipe").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(mixed + "/notes.txt", mixed + "/link.txt"));
    // 30 MB holding the test signature after its first 25 MB: the daemon would
    // answer OK without reading it.
    for (const QString& big : {mixed + "/video.iso", quiet + "/video.iso"}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(big).absolutePath()));
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.seek(25 * 1024 * 1024 + 100));
        ASSERT_EQ(f.write(ClamavEnv::eicar()), ClamavEnv::eicar().size());
        ASSERT_TRUE(f.resize(30 * 1024 * 1024));
    }

    service.environment().insert("QVCLAMAV_SYSROOT", sysroot);
    service.environment().insert("PATH", own.pathWithBin());
    ASSERT_TRUE(service.start(QJsonObject{{"localagentid", work.file("av.sock")},
                                          {"database", work.file("db/records.db")},
                                          {"url", stub.url("/index.json")},
                                          {"settingsfile", work.file("settings.json")}}))
        << text(service.output());
    const QJsonObject settings{{"isolation", quarantine}, {"threads", 2}, {"engine", GetParam()}};
    ClientRun run =
        avctl({"clamav_settings_save",
               QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact))});
    ASSERT_EQ(run.exitCode, 0) << run.all();

    // A virus found: 1; the file not fully scanned, the pipe and the link are
    // counted and shown with their reasons.
    run = avctl({"scan", mixed});
    EXPECT_EQ(run.exitCode, 1) << run.all();
    EXPECT_TRUE(run.out.contains("Infected files: 1\nTotal errors: 0\nNot fully scanned: 3\n"))
        << run.all();
    EXPECT_TRUE(run.out.contains(mixed + "/video.iso: NOT SCANNED: ")) << run.all();
    EXPECT_TRUE(run.out.contains("MaxFileSize")) << run.all();
    EXPECT_TRUE(QFileInfo::exists(mixed + "/video.iso"));
    const QJsonArray logs =
        avctlJson({"logs"}).value("results").toObject().value("records").toArray();
    ASSERT_EQ(logs.size(), 1);
    const int logNo = logs.at(0).toObject().value("logno").toInt();
    EXPECT_EQ(logs.at(0).toObject().value("notscanned").toInt(), 3) << text(logs.at(0).toObject());
    EXPECT_EQ(logs.at(0).toObject().value("errors").toInt(), 0);
    const QJsonObject listed = avctlJson({"log", QString::number(logNo), "1", "50"})
                                   .value("results")
                                   .toObject();
    QMap<QString, QString> outcomes;
    for (const QJsonValue& v : listed.value("records").toArray())
        outcomes.insert(v.toObject().value("path").toString(),
                        v.toObject().value("outcome").toString());
    EXPECT_EQ(outcomes.value(mixed + "/video.iso"), "notscanned") << text(listed);
    EXPECT_EQ(outcomes.value(mixed + "/eicar.com"), "infected") << text(listed);
    EXPECT_EQ(outcomes.value(mixed + "/pipe"), "notscanned") << text(listed);
    EXPECT_EQ(outcomes.value(mixed + "/link.txt"), "notscanned") << text(listed);
    run = avctl({"log", QString::number(logNo)});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains("notscanned " + mixed + "/video.iso")) << run.all();

    // Only a file not fully scanned: 0, with a warning.
    run = avctl({"scan", quiet});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.err.contains("warning: 1 files were not fully scanned")) << run.all();

    // No daemon: the scan ends at once with step 7 and the cause, status 2.
    own.stop();
    run = avctl({"scan", mixed});
    EXPECT_EQ(run.exitCode, 2) << run.all();
    EXPECT_TRUE(run.out.contains("scan not completed (no scanner): " + mixed)) << run.all();
    EXPECT_TRUE(run.out.contains("Could not connect to clamd")) << run.all();
    const QJsonArray after =
        avctlJson({"logs", "1", "10"}).value("results").toObject().value("records").toArray();
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after.at(2).toObject().value("step").toInt(), 7) << text(after.at(2).toObject());

    // Removing a log removes its entries.
    run = avctl({"log-remove", QString::number(logNo)});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    run = avctl({"log", QString::number(logNo)});
    EXPECT_EQ(run.exitCode, 1) << run.all();
    EXPECT_TRUE(run.err.contains("9994")) << run.all();
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
}

}  // namespace
