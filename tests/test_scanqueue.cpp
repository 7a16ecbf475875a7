// The scan queue and scheduler: start, stop and progress requests through the
// router's methods, the pass that runs the pending requests, the scheduled
// scans, and the whole road through the service and `avctl scan`.
// The scanner is the real clamdscan with the private daemon where it matters;
// stand-in clamdscan scripts first on PATH hold scans open (a gate) so that a
// test can act while a pass runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "avctlrun.h"
#include "clamavenv.h"
#include "ncclamavmanager.h"
#include "ov2cabinet.h"
#include "ov2dbsqlite.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "ov2rpcclient.h"
#include "rpc/requestrouter.h"
#include "routercall.h"
#include "scan/scanqueue.h"
#include "scopedtestenv.h"
#include "testsupport.h"

// This stands in the global namespace because gtest finds a PrintTo by argument-dependent lookup,
// and QString lives there. With it, a failed comparison shows the string as quoted text rather
// than character by character.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

class ScanQueueTest : public ::testing::Test {
protected:
    // The quarantine directory is created here but not yet told to the service: that takes
    // applySettings. The first test depends on this gap, since it checks how a request is refused
    // while no quarantine root is set.
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        ASSERT_TRUE(QDir().mkpath(bin));
        root = dir.file("quarantine");
        ASSERT_TRUE(QDir().mkpath(root));
        restartService();
    }
    // A new service on the same records and settings.
    void restartService() {
        // The new router is built before the assignment drops an old one, so a test that needs the
        // old service to be gone first calls router.reset() itself.
        router = routerIn(dir.path());
        ASSERT_TRUE(router);
    }
    void TearDown() override {
        QFile::remove(bin + "/clamdscan");  // the real scanner for whatever still runs
        openGate();
        router.reset();
    }

    NCClamavManager& manager() { return *router->managerObject(); }

    // Writes the settings file and makes the service load it. Entries in `extra` are inserted last
    // and replace a base entry with the same key. An ASSERT that fails in here ends only this
    // helper, not the test that called it.
    void applySettings(int threads, const QJsonObject& extra = {}) {
        QJsonObject settings{{"isolation", root}, {"threads", threads}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.insert(it.key(), it.value());
        ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"), settings, true));
        OV2Journals journal;
        ASSERT_TRUE(router->settingsLoad(journal, nullptr));
        // Proves that the load reached the manager, so that a later refusal cannot come from
        // settings that were silently not applied.
        ASSERT_EQ(manager().quarantineRootPath(), root);
    }

    // Calls a method by name, as the dispatcher does.
    QJsonObject call(const char* method, const QJsonObject& params = {}, bool help = false) {
        return callRouter(*router, method, params, help);
    }
    // Returns as soon as the request is answered, with the scan still to come; the caller waits
    // with passEnded(). The type can be given in other spellings, so that a test can check how the
    // service reads it.
    QJsonObject scanPath(const QString& path, const QString& type = "path") {
        return call("clamav_scan_start", QJsonObject{{"type", type}, {"path", path}});
    }

    // Runs any statement, so the tests also use it for INSERT and DELETE and ignore the empty
    // result. A failed statement fails the test but still returns a list, so check the size before
    // indexing. A column that is NULL is absent from the row's object.
    QList<QJsonObject> rows(const QString& sql) {
        QList<QJsonObject> result;
        int changes = 0, id = 0;
        EXPECT_TRUE(manager().database().exec(changes, id, result, sql)) << qPrintable(sql);
        return result;
    }
    // One pass covers every request queued while it runs, so this waits for all of them. Calling
    // it straight after a start request relies on the pass already counting as active when that
    // request returns; otherwise it would report an end before the beginning. It returns false if
    // the wait gives up, so assert on it.
    bool passEnded() {
        return waitFor([&] { return !manager().isScanActive(); });
    }

    // Makes f0.txt, f1.txt and so on, plus e0.com, e1.com and so on with the EICAR test content,
    // all directly in one folder. The returned path has no trailing slash; tests that need the
    // form of a folder mission append it. Two trees with EICAR files share the file names, which
    // matters once both land in quarantine.
    QString makeTree(const QString& name, int files, int eicars = 0) {
        const QString path = dir.file(name);
        EXPECT_TRUE(QDir().mkpath(path));
        for (int i = 0; i < files; ++i)
            EXPECT_TRUE(OV2File::saveBinary("text", path + QString("/f%1.txt").arg(i)));
        for (int i = 0; i < eicars; ++i)
            EXPECT_FALSE(ClamavEnv::writeEicar(path, QString("e%1.com").arg(i)).isEmpty());
        return path;
    }

    // A clamdscan that records its file and waits until the gate opens; it
    // tells its version at once.
    void installGatedScanner() {
        // The gate is shut before the script is put in place, or the first scan could run straight
        // through a gate left open earlier. The `calls` file is not cleared, so counts add up over
        // a whole test.
        closeGate();
        const QByteArray script =
            "#!/bin/sh\n"
            "[ \"$1\" = --version ] && { echo 'ClamAV 0.0-gated'; exit 0; }\n"
            "for a; do f=$a; done\n"
            "printf '%s\\n' \"$f\" >>'" +
            bin.toUtf8() +
            "/calls'\n"
            "while [ ! -e '" +
            bin.toUtf8() +
            "/gate' ]; do sleep 0.02; done\n"
            "echo \"$f: OK\"\n";
        ASSERT_TRUE(OV2File::saveBinary(script, bin + "/clamdscan"));
        // A search along PATH passes over a file that is not executable, so without this the next
        // clamdscan, the real one, would be started instead.
        ASSERT_TRUE(QFile::setPermissions(bin + "/clamdscan",
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // Scripts poll for the gate file every 20 ms. Removing it holds the scans that begin from now
    // on; a script that has already seen the gate is not called back.
    void closeGate() { QFile::remove(bin + "/gate"); }
    void openGate() { OV2File::saveBinary("open", bin + "/gate"); }
    int scannerCalls() {
        QFile f(bin + "/calls");
        if (!f.open(QIODevice::ReadOnly)) return 0;
        return f.readAll().count('\n');
    }

    // The order of these members counts: `bin` and the environment are built from `dir`, and
    // members are destroyed in reverse, so the router goes first and the directory last.
    ShortTempDir dir;
    const QString bin = dir.file("bin");
    // Our own stand-ins first, then the environment's wrappers and systemctl.
    ScopedTestEnv testEnv{dir.file("sysroot"), ClamavEnv::shared(), bin};
    QString root;
    std::unique_ptr<RequestRouter> router;
};

// Runs one table of requests before a quarantine root is set and another after. After the
// settings, each case also checks that no pass began and that t_summary stayed empty, so a refusal
// has to come before the first row is written.
TEST_F(ScanQueueTest, StartRequestsAreCheckedBeforeAnythingIsRecorded) {
    const QString tree = makeTree("tree", 1);
    const QString refusedType = QStringLiteral("缺少参数: path 或 task");
    const QString noPath = QStringLiteral("path 不存在");
    const QString noQuarantine = QStringLiteral("无法执行查杀毒工作。缺少配置: 隔离区目录");
    struct Case {
        const char* name;
        QJsonObject params;
        int err;
        QString message;
    } cases[] = {
        {"no quarantine root yet, path", {{"type", "path"}, {"path", tree}}, 9869, noQuarantine},
        {"no quarantine root yet, task", {{"type", "task"}}, 9869, noQuarantine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply = call("clamav_scan_start", c.params);
        EXPECT_EQ(reply.value("err").toInt(), c.err);
        EXPECT_EQ(reply.value("errmsg").toString(), c.message);
    }

    applySettings(1);
    // " PATH " and " Task" show that the type is trimmed and its case ignored: the first is
    // answered about the path, not about the type. The path with a NUL would, if cut at that
    // character, name the tree that exists, so it has to be refused as a whole. A relative path is
    // refused because the service has no directory of the caller's to resolve it against.
    Case afterSettings[] = {
        {"type dir", {{"type", "dir"}, {"path", tree}}, 9995, refusedType},
        {"no type", {{"path", tree}}, 9995, refusedType},
        {"missing path", {{"type", " PATH "}, {"path", dir.file("absent")}}, 9995, noPath},
        {"empty path", {{"type", "path"}, {"path", "  "}}, 9995, noPath},
        {"relative path", {{"type", "path"}, {"path", "tree"}}, 9995, noPath},
        {"NUL in the path", {{"type", "path"}, {"path", tree + QChar(0) + "x"}}, 9995, noPath},
        {"task without missions", {{"type", " Task"}}, 0, QString()},
    };
    for (const Case& c : afterSettings) {
        SCOPED_TRACE(c.name);
        QJsonObject reply = call("clamav_scan_start", c.params);
        EXPECT_EQ(reply.value("err").toInt(), c.err);
        EXPECT_EQ(reply.value("errmsg").toString(), c.message);
        // A refused request answers without results; one that queued nothing
        // answers with no ids.
        if (c.err == 0)
            EXPECT_EQ(reply.value("results").toObject(), (QJsonObject{{"ids", QJsonArray()}}));
        else
            EXPECT_FALSE(reply.contains("results"));
        // This holds for the accepted case too: a task request with no missions has nothing to
        // run, so it starts no pass.
        EXPECT_FALSE(manager().isScanActive());
        EXPECT_TRUE(rows("SELECT * FROM t_summary").isEmpty());
    }

    // The parameters would be valid for a real scan. With the help flag set the method only
    // describes itself, and the check below makes sure that nothing was started.
    QJsonObject help =
        call("clamav_scan_start", {{"type", "path"}, {"path", tree}}, true);
    EXPECT_EQ(help.value("comment"), QJsonValue(""));
    EXPECT_FALSE(manager().isScanActive());
    // A stop with nothing running is answered as a success, unlike a pause, which a later test
    // expects to be refused with 9872 when there is no pass.
    EXPECT_EQ(call("clamav_scan_stop").value("err").toInt(), 0);
}

// The tests against the real daemon run once per scan engine (settings key `engine`).
class ScanQueueEngineTest : public ScanQueueTest,
                            public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Engines, ScanQueueEngineTest, ::testing::Values("clamdscan", "clamd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The engine's name becomes the end of the test's name. Gtest accepts
                             // only letters, digits and underscores there, so a new engine name
                             // with a dash would need converting.
                             return std::string(info.param);
                         });

// Sends a folder and then a single file through the full path: request, pass, scan, log, infection
// records and quarantine. It runs under both engines, and the expected numbers are the same for
// each.
TEST_P(ScanQueueEngineTest, APathRequestIsScannedAndRecordedWithTheRealScanner) {
    ASSERT_TRUE(ClamavEnv::shared().copyConfInto(testEnv.sysroot()));
    applySettings(2, QJsonObject{{"engine", GetParam()}});
    // Guards the meaning of the parameter: if the setting were ignored, both instances would test
    // the same engine and still pass.
    ASSERT_EQ(manager().scanEngine(), GetParam());
    const QString tree = makeTree("tree", 5, 2);
    const QString single = makeTree("single", 0, 1) + "/e0.com";
    QJsonObject reply = scanPath(tree, " Path ");
    ASSERT_EQ(reply.value("err").toInt(), 0) << qPrintable(reply.value("errmsg").toString());
    // The id of the run queued: its t_summary row.
    const QJsonArray ids = reply.value("results").toObject().value("ids").toArray();
    ASSERT_EQ(ids.size(), 1);
    ASSERT_TRUE(passEnded());
    // This has to be read before the next request, which finds the service idle and empties
    // t_summary.
    EXPECT_EQ(rows("SELECT smy_no FROM t_summary").first().value("smy_no").toInt(), ids[0].toInt());
    ASSERT_EQ(scanPath(single).value("err").toInt(), 0);
    ASSERT_TRUE(passEnded());

    // An idle request empties t_summary first: only the second request is left.
    QList<QJsonObject> summary = rows("SELECT * FROM t_summary");
    ASSERT_EQ(summary.size(), 1);
    EXPECT_EQ(summary[0].value("smy_caption").toString(), "PATH");
    EXPECT_EQ(summary[0].value("smy_type").toInt(), 2);
    EXPECT_FALSE(summary[0].contains("msn_no")) << "a path run has no mission (NULL)";
    EXPECT_EQ(summary[0].value("smy_path").toString(), single);
    // Step 9 marks a run that reached its end. Other tests here show 7 for a stopped run and 0 for
    // one still queued.
    EXPECT_EQ(summary[0].value("smy_step").toInt(), 9);

    // Emptying t_summary does not touch t_log, so both runs are still here. The tree gives 5 text
    // files and 2 EICAR files, 7 scans with 2 infected; the single file gives 1 and 1.
    QList<QJsonObject> logs = rows("SELECT * FROM t_log ORDER BY log_no");
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[0].value("log_scans").toInt(), 7);
    EXPECT_EQ(logs[0].value("log_infectes").toInt(), 2);
    EXPECT_EQ(logs[1].value("log_scans").toInt(), 1);
    EXPECT_EQ(logs[1].value("log_infectes").toInt(), 1);
    EXPECT_EQ(rows("SELECT * FROM t_infectes").size(), 3);
    // The tree supplies e0.com and e1.com and the single request supplies another e0.com. Three
    // files in the folder mean that the second e0.com was stored beside the first and did not
    // overwrite it.
    EXPECT_EQ(QDir(root + "/quarantined").entryList(QDir::Files).size(), 3);

    // An idle answer leaves the figures of the last run out altogether instead of sending zeros,
    // so a client has to look at `running` first. The mission list is sent even when idle; it is
    // empty here because t_mission has no rows.
    QJsonObject idle = call("clamav_scan_running").value("results").toObject();
    EXPECT_EQ(idle.value("running"), QJsonValue(0));
    EXPECT_FALSE(idle.contains("total"));
    EXPECT_FALSE(idle.contains("path"));
    EXPECT_TRUE(idle.value("missions").toObject().isEmpty());
}

// A task request queues one run for each folder mission. The third mission is a file (type 2) and
// is left out, so of missions 1 to 4 the runs belong to 1, 2 and 4.
TEST_F(ScanQueueTest, ATaskRequestRunsTheFolderMissionsInOrder) {
    applySettings(1);
    const QString a = makeTree("a", 2) + '/';
    const QString b = makeTree("b", 1, 1) + '/';
    const QString c = makeTree("c", 3) + '/';
    const QString file = makeTree("d", 1) + "/f0.txt";
    // Missions written directly, in an order that differs from their paths'.
    rows(QString("INSERT INTO t_mission (msn_type, msn_path) VALUES (1, '%1'), (1, '%2'), "
                 "(2, '%3'), (1, '%4')")
             .arg(c, a, file, b));

    ASSERT_EQ(call("clamav_scan_start", {{"type", "task"}}).value("err").toInt(), 0);
    ASSERT_TRUE(passEnded());

    QList<QJsonObject> summary = rows("SELECT * FROM t_summary ORDER BY smy_no");
    ASSERT_EQ(summary.size(), 3);
    const QString expected[] = {c, a, b};
    const int missionNo[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(summary[i].value("smy_caption").toString(), "TASK");
        EXPECT_EQ(summary[i].value("smy_type").toInt(), 1);
        EXPECT_EQ(summary[i].value("msn_no").toInt(), missionNo[i]);
        EXPECT_EQ(summary[i].value("smy_path").toString(), expected[i]);
    }
    QList<QJsonObject> logs = rows("SELECT * FROM t_log ORDER BY log_no");
    ASSERT_EQ(logs.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(logs[i].value("log_path").toString(), expected[i]);
        EXPECT_EQ(logs[i].value("log_step").toInt(), 9);
        EXPECT_EQ(logs[i].value("log_file").toString(), QString()) << "a folder path ends in '/'";
    }

    // The answer lists missions by path, including those a task request skips. The times come from
    // the log of the mission's own run: b ran third, hence logs[2]. A mission that was never
    // scanned has no time keys at all.
    QJsonObject missions = call("clamav_scan_running")
                               .value("results")
                               .toObject()
                               .value("missions")
                               .toObject();
    ASSERT_EQ(missions.size(), 4);
    QJsonObject scanned = missions.value(b).toObject();
    EXPECT_EQ(scanned.value("type"), QJsonValue(1));
    EXPECT_EQ(scanned.value("starttime"), logs[2].value("log_starttime"));
    EXPECT_EQ(scanned.value("endtime"), logs[2].value("log_endtime"));
    EXPECT_EQ(scanned.value("lastscantime"), logs[2].value("log_endtime"));
    QJsonObject never = missions.value(file).toObject();
    EXPECT_EQ(never, (QJsonObject{{"path", file}, {"type", 2}}));
}

// Covers both ways in which requests can meet: two that arrive while a pass is held at the gate,
// then eight that arrive together from separate threads while the service is idle.
TEST_F(ScanQueueTest, RequestsMadeWhileAPassRunsAreRunByIt) {
    applySettings(1);
    installGatedScanner();
    const QString first = makeTree("first", 3);
    const QString second = makeTree("second", 2);
    const QString third = makeTree("third", 1);
    ASSERT_EQ(scanPath(first).value("err").toInt(), 0);
    // Waits until the scanner holds a file, which proves that the pass is running. Only then do
    // the next two requests test joining a pass and not starting one.
    ASSERT_TRUE(waitFor([&] { return scannerCalls() >= 1; }));
    ASSERT_EQ(scanPath(second).value("err").toInt(), 0);
    ASSERT_EQ(scanPath(third).value("err").toInt(), 0);
    // The running pass's row was not deleted by the later requests.
    EXPECT_EQ(rows("SELECT * FROM t_summary").size(), 3);
    openGate();
    ASSERT_TRUE(passEnded());
    QList<QJsonObject> logs = rows("SELECT * FROM t_log ORDER BY log_no");
    ASSERT_EQ(logs.size(), 3);
    EXPECT_EQ(logs[1].value("log_path").toString(), second);
    EXPECT_EQ(logs[2].value("log_path").toString(), third);
    for (const QJsonObject& log : logs) EXPECT_EQ(log.value("log_step").toInt(), 9);
    // 3 + 2 + 1 files, each given to the scanner once.
    EXPECT_EQ(scannerCalls(), 6);

    // Requests that arrive together while idle: one empties the table, none
    // deletes another's row, and every one is scanned.
    std::vector<QString> trees;
    for (int i = 0; i < 8; ++i) trees.push_back(makeTree(QString("t%1").arg(i), 1));
    // Clears the three earlier logs, so that the final count of 8 can come only from the requests
    // made below. The gate is still open, so these scans go straight through.
    rows("DELETE FROM t_log");
    std::vector<std::thread> callers;
    std::atomic<int> accepted{0};
    for (const QString& t : trees)
        callers.emplace_back([&, t] {
            // Each thread has a journal of its own and calls the manager directly, so the threads
            // meet inside scanStart and not in the test's helpers.
            OV2Journals journal;
            if (manager().scanStart(journal, 2, t)) ++accepted;
        });
    // All threads are joined before anything is asserted: the count is final only then, and
    // destroying a std::thread that is still joinable would end the program.
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(accepted, 8);
    ASSERT_TRUE(passEnded());
    // Had one request emptied the table after another had added its row, that row's run would be
    // lost and fewer than eight finished logs would remain.
    EXPECT_EQ(rows("SELECT * FROM t_log WHERE log_step = 9").size(), 8);
}

// With two threads and 30 files, two scans are held at the gate while 28 files and a second
// request still wait. The stop must let those two finish and start nothing else.
TEST_F(ScanQueueTest, StopCancelsTheRunningScanAndTheRestOfThePass) {
    applySettings(2);
    installGatedScanner();
    const QString first = makeTree("first", 30);
    const QString second = makeTree("second", 2);
    ASSERT_EQ(scanPath(first).value("err").toInt(), 0);
    ASSERT_EQ(scanPath(second).value("err").toInt(), 0);
    ASSERT_TRUE(waitFor([&] { return scannerCalls() >= 2; }));

    // The gate is still shut here, so the stop has to return without waiting for the running
    // scans. If it waited for them, the test would hang at this call.
    QJsonObject stop = call("clamav_scan_stop");
    EXPECT_EQ(stop.value("err").toInt(), 0);
    EXPECT_FALSE(stop.contains("results"));
    openGate();  // the two running scans finish
    ASSERT_TRUE(passEnded());
    EXPECT_EQ(scannerCalls(), 2) << "no scan began after the stop";

    QList<QJsonObject> logs = rows("SELECT * FROM t_log ORDER BY log_no");
    // A log is written when a run begins. The second request was cancelled before that, so it has
    // no log, and only its t_summary row shows the stop, with step 7.
    ASSERT_EQ(logs.size(), 1) << "the second request never began";
    EXPECT_EQ(logs[0].value("log_step").toInt(), 7);
    // The two files that were already with the scanner count as scanned, although the stop came
    // before they finished.
    EXPECT_EQ(logs[0].value("log_scans").toInt(), 2);
    EXPECT_EQ(logs[0].value("log_description").toString(), QStringLiteral("查杀已手动停止"));
    QList<QJsonObject> summary = rows("SELECT smy_path, smy_step FROM t_summary ORDER BY smy_no");
    ASSERT_EQ(summary.size(), 2);
    EXPECT_EQ(summary[0].value("smy_step").toInt(), 7);
    EXPECT_EQ(summary[1].value("smy_step").toInt(), 7);

    // A request after the stop runs as usual.
    ASSERT_EQ(scanPath(second).value("err").toInt(), 0);
    ASSERT_TRUE(passEnded());
    // The idle request emptied t_summary but not t_log, so the new run is the second entry here.
    // Its step 9 shows that the earlier stop does not carry over to a later pass.
    logs = rows("SELECT * FROM t_log ORDER BY log_no");
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[1].value("log_step").toInt(), 9);
    EXPECT_EQ(logs[1].value("log_scans").toInt(), 2);
}

// Holds one scan of 50 at the gate, so that the figures stand still while they are read.
TEST_F(ScanQueueTest, ProgressWhileAScanRuns) {
    applySettings(1);
    installGatedScanner();
    const QString tree = makeTree("tree", 50);
    ASSERT_EQ(scanPath(tree).value("err").toInt(), 0);
    // One scan has begun and waits at the gate; the walk has found all 50.
    QJsonObject progress;
    ASSERT_TRUE(waitFor([&] {
        if (scannerCalls() < 1) return false;  // the progress must be read after this
        progress = call("clamav_scan_running").value("results").toObject();
        return progress.value("total").toInt() == 50;
    }));
    EXPECT_EQ(progress.value("running"), QJsonValue(1));
    EXPECT_EQ(progress.value("scans"), QJsonValue(1));
    // One file begun out of 50 found is 2 percent; a file counts from the start of its scan. The
    // `all` figures cover the whole pass and match the others because this pass has a single run.
    EXPECT_EQ(progress.value("percentage"), QJsonValue(2));
    EXPECT_EQ(progress.value("alltotal"), QJsonValue(50));
    EXPECT_EQ(progress.value("allscans"), QJsonValue(1));
    EXPECT_EQ(progress.value("allpercentage"), QJsonValue(2));
    EXPECT_EQ(progress.value("infectes"), QJsonValue(0));
    EXPECT_EQ(progress.value("path").toString(), tree);
    // Only the start of the name is checked, because the order in which a directory yields its
    // files is not fixed.
    EXPECT_TRUE(progress.value("currfile").toString().startsWith(tree + "/f"));
    openGate();
    ASSERT_TRUE(passEnded());
}

// Tests the calculation alone, without a service: it takes a schedule and a moment and gives the
// next time in seconds, or 0 for no scheduled scan. The texts carry no zone, so both sides are
// read as local time and the test does not depend on the machine's zone for its expected dates.
TEST(ScanSchedule, NextScanTimes) {
    auto at = [](const char* text) { return QDateTime::fromString(text, Qt::ISODate); };
    auto secs = [&](const char* text) { return at(text).toSecsSinceEpoch(); };
    // 10 March 2026 is a Tuesday, so week 2 at 02:00 has passed by noon and moves a week on to the
    // 17th, while week 5 gives Friday the 13th. A result is strictly later than `now`: a schedule
    // for 12:00 asked at 12:00 gives tomorrow. A day beyond the month's end becomes its last day,
    // so 31 gives 30 April and 28 February.
    struct Case {
        const char* name;
        QJsonObject schedule;
        const char* now;
        const char* next;  // null: no scheduled scan
    } cases[] = {
        {"none", {{"interval", 0}, {"hour", 3}}, "2026-03-10T12:00:00", nullptr},
        {"unknown interval", {{"interval", 4}, {"hour", 3}}, "2026-03-10T12:00:00", nullptr},
        {"daily, later today",
         {{"interval", 1}, {"hour", 13}, {"minute", 30}},
         "2026-03-10T12:00:00",
         "2026-03-10T13:30:00"},
        {"daily, at that moment is tomorrow",
         {{"interval", "1"}, {"hour", 12}},
         "2026-03-10T12:00:00",
         "2026-03-11T12:00:00"},
        {"daily over the year's end",
         {{"interval", 1}, {"hour", 1}},
         "2026-12-31T23:00:00",
         "2027-01-01T01:00:00"},
        {"weekly, Friday of this week",
         {{"interval", 2}, {"week", 5}, {"hour", 2}},
         "2026-03-10T12:00:00",
         "2026-03-13T02:00:00"},
        {"weekly, today but passed",
         {{"interval", 2}, {"week", 2}, {"hour", 2}},
         "2026-03-10T12:00:00",
         "2026-03-17T02:00:00"},
        {"weekly, out of range is Sunday",
         {{"interval", 2}, {"week", 9}, {"hour", 2}},
         "2026-03-10T12:00:00",
         "2026-03-15T02:00:00"},
        {"monthly, later this month",
         {{"interval", 3}, {"day", 20}, {"hour", 4}},
         "2026-03-10T12:00:00",
         "2026-03-20T04:00:00"},
        {"monthly, passed: next month",
         {{"interval", 3}, {"day", 5}, {"hour", 4}},
         "2026-03-10T12:00:00",
         "2026-04-05T04:00:00"},
        {"monthly 31st in April is the 30th",
         {{"interval", 3}, {"day", 31}, {"hour", 4}},
         "2026-04-10T12:00:00",
         "2026-04-30T04:00:00"},
        {"monthly 31st after January is 28 Feb",
         {{"interval", 3}, {"day", 31}, {"hour", 4}},
         "2026-01-31T12:00:00",
         "2026-02-28T04:00:00"},
        {"monthly 30th in a leap February",
         {{"interval", 3}, {"day", 30}},
         "2028-02-01T00:00:00",
         "2028-02-29T00:00:00"},
        {"monthly over the year's end",
         {{"interval", 3}, {"day", 15}, {"hour", 4}},
         "2026-12-20T12:00:00",
         "2027-01-15T04:00:00"},
        {"monthly, day 0 counts as 1",
         {{"interval", 3}, {"day", 0}},
         "2026-03-10T12:00:00",
         "2026-04-01T00:00:00"},
        {"hour and minute out of range are clamped",
         {{"interval", 1}, {"hour", 30}, {"minute", 99}},
         "2026-03-10T12:00:00",
         "2026-03-10T23:59:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NCClamavManager::nextScanTime(c.schedule, at(c.now)), c.next ? secs(c.next) : 0);
    }
}

// Drives the schedule by passing times to scheduledScanTick, so the test need not wait for 03:15
// to come round.
TEST_F(ScanQueueTest, AScheduledScanIsATaskRequestAndTheNextOneFollows) {
    const QJsonObject schedule{{"interval", 1}, {"hour", 3}, {"minute", 15}};
    // The service reads the clock itself while it loads the settings. Taking the time on both
    // sides of the load makes the check hold even if 03:15 passes in between, when the two results
    // differ by a day.
    const QDateTime before = QDateTime::currentDateTime();
    applySettings(1, {{"schedule", schedule}});
    const QDateTime after = QDateTime::currentDateTime();
    const qint64 due = manager().nextScheduledScanTime();
    // Computed at some moment of the load: the clock may pass 03:15 meanwhile.
    ASSERT_TRUE(due == NCClamavManager::nextScanTime(schedule, before) ||
                due == NCClamavManager::nextScanTime(schedule, after))
        << due;
    const QString folder = makeTree("folder", 2) + '/';
    rows(QString("INSERT INTO t_mission (msn_type, msn_path) VALUES (1, '%1')").arg(folder));

    const QDateTime dueTime = QDateTime::fromSecsSinceEpoch(due);
    // One second early does nothing and leaves the due time alone. At the due time the scan is
    // requested and the next time is computed from that same moment, which gives 03:15 the day
    // after. That move is why a tick one second later finds nothing due.
    EXPECT_FALSE(manager().scheduledScanTick(dueTime.addSecs(-1)));
    EXPECT_TRUE(manager().scheduledScanTick(dueTime));
    EXPECT_EQ(manager().nextScheduledScanTime(), NCClamavManager::nextScanTime(schedule, dueTime));
    EXPECT_GT(manager().nextScheduledScanTime(), due);
    EXPECT_FALSE(manager().scheduledScanTick(dueTime.addSecs(1))) << "one scan per due time";
    ASSERT_TRUE(passEnded());
    QList<QJsonObject> logs = rows("SELECT * FROM t_log");
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].value("log_path").toString(), folder);
    EXPECT_EQ(logs[0].value("log_step").toInt(), 9);
    EXPECT_EQ(rows("SELECT * FROM t_summary WHERE smy_caption = 'TASK'").size(), 1);
}

// The timer thread runs from startUp on and reads the time from the clock the
// manager is given: when that clock reaches a schedule's time, the timer makes
// the scheduled scan and moves the schedule on.
TEST_F(ScanQueueTest, TheStartedTimerScansWhenTheGivenClockReachesTheSchedule) {
    const QDate day(2026, 3, 10);
    // Declared before the manager so that it outlives it, because the manager's timer thread reads
    // it through the lambda. It is atomic because the test changes it while another thread may
    // read.
    std::atomic<qint64> clockSecs{QDateTime(day, QTime(12, 0)).toSecsSinceEpoch()};
    // This manager is built without a router and has its own database and settings file, so it
    // shares no records with the fixture's service. For the same reason the mission below cannot
    // be written with rows(), which goes to the fixture's database.
    NCClamavManager timed(nullptr, [&] { return QDateTime::fromSecsSinceEpoch(clockSecs); });
    OV2Journals journal;
    ASSERT_TRUE(
        timed.loadConfigure(journal, QJsonObject{{"database", dir.file("timed.db")},
                                                 {"url", "http://127.0.0.1:9/i"},
                                                 {"settingsfile", dir.file("timed.json")}}));
    const QJsonObject daily{{"interval", 1}, {"hour", 13}, {"minute", 0}};
    ASSERT_TRUE(OV2File::saveJson(dir.file("timed.json"),
                                  QJsonObject{{"isolation", root}, {"schedule", daily}}, true));
    ASSERT_TRUE(timed.settingsLoad(journal, nullptr));
    const qint64 due = QDateTime(day, QTime(13, 0)).toSecsSinceEpoch();
    // At 12:00 on the given clock, a daily 13:00 schedule falls due on that same day. The real
    // clock would give another date, so this also proves which clock was used.
    ASSERT_EQ(timed.nextScheduledScanTime(), due) << "the time of the clock given in";
    const QString folder = makeTree("timed", 2) + '/';
    int changes = 0, id = 0;
    QList<QJsonObject> none;
    ASSERT_TRUE(timed.database().exec(
        changes, id, none,
        QString("INSERT INTO t_mission (msn_type, msn_path) VALUES (1, '%1')").arg(folder)));

    // The clock is moved before the timer thread exists, so the thread finds the schedule due from
    // its start and the test does not have to wait an hour of real time.
    clockSecs = due;
    timed.startUp(journal, QJsonObject());
    ASSERT_TRUE(waitFor([&] { return timed.nextScheduledScanTime() != due; }));
    EXPECT_EQ(timed.nextScheduledScanTime(),
              QDateTime(day.addDays(1), QTime(13, 0)).toSecsSinceEpoch());
    // The scan request follows the move of the time on the timer thread.
    QList<QJsonObject> logs;
    ASSERT_TRUE(waitFor([&] {
        // The query is repeated until the log is complete. Clearing the list first keeps rows from
        // an earlier try out of the size check.
        logs.clear();
        return timed.database().exec(changes, id, logs, "SELECT * FROM t_log") &&
               logs.size() == 1 && logs[0].value("log_step").toInt() == 9;
    }));
    EXPECT_EQ(logs[0].value("log_path").toString(), folder);
}

// Waits until the clock file times come from has passed every file's change
// time below `dir`, so a scan that starts now may record them clean.
static void waitUntilSettled(const QString& dir) {
    // `%C@` prints each file's change time in seconds with a fraction. With no files `newest`
    // stays 0 and the wait ends at once.
    QProcess find;
    find.start("find", {dir, "-type", "f", "-printf", "%C@\n"});
    ASSERT_TRUE(find.waitForFinished(60000));
    double newest = 0;
    for (const QByteArray& line : find.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) newest = std::max(newest, line.toDouble());
    // Linux stamps files from the coarse clock, which moves only once per kernel tick. The fine
    // clock can run ahead of it, so comparing with that one could end the wait while a new change
    // would still get the same stamp as the newest file.
    auto clock = [] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return double(now.tv_sec) + now.tv_nsec / 1e9;
    };
    // The margin covers the rounding of find's decimal seconds.
    ASSERT_TRUE(waitFor([&] { return clock() > newest + 0.01; }));
}

// The full scan by the real scanner leaves the record that the three files were clean. The second
// request, by mode `changed`, then has only the added file to hand to the scanner, and the gate
// holds it there while the progress is read.
TEST_F(ScanQueueTest, AChangedOnlyRequestShowsItsModeWhileRunningAndInItsLog) {
    applySettings(1);
    const QString tree = makeTree("tree", 3);
    waitUntilSettled(tree);
    ASSERT_EQ(scanPath(tree).value("err").toInt(), 0);  // full, by the real scanner
    ASSERT_TRUE(passEnded());

    installGatedScanner();
    ASSERT_TRUE(OV2File::saveBinary("new", tree + "/new.txt"));
    const QJsonObject changed = call("clamav_scan_start",
                                     {{"type", "path"}, {"path", tree}, {"mode", "changed"}});
    ASSERT_EQ(changed.value("err").toInt(), 0) << qPrintable(changed.value("errmsg").toString());
    ASSERT_TRUE(waitFor([&] { return scannerCalls() >= 1; }));
    const QJsonObject running =
        call("clamav_scan_running").value("results").toObject();
    EXPECT_EQ(running.value("running").toInt(), 1);
    EXPECT_EQ(running.value("mode").toString(), "changed");
    // Once the walk has passed all four files: the three unchanged ones count as
    // scanned, and so does the changed one, which the scanner holds (a file
    // counts from the start of its scan).
    QJsonObject walked;
    ASSERT_TRUE(waitFor([&] {
        walked = call("clamav_scan_running").value("results").toObject();
        return walked.value("unchanged").toInt() == 3 && walked.value("total").toInt() == 4;
    })) << qPrintable(QJsonDocument(walked).toJson());
    EXPECT_EQ(walked.value("scans").toInt(), 4);
    EXPECT_EQ(walked.value("percentage").toInt(), 100);
    openGate();
    ASSERT_TRUE(passEnded());
    EXPECT_EQ(scannerCalls(), 1);

    const QJsonArray logs = call("clamav_log_alload", {{"page", 1}, {"ofpage", 10}})
                                .value("results")
                                .toObject()
                                .value("records")
                                .toArray();
    // The records come oldest first here: the full run with nothing skipped, then the changed-only
    // run, whose 3 unchanged files and 1 scanned file make the total of 4.
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[0].toObject().value("mode").toString(), "full");
    EXPECT_EQ(logs[0].toObject().value("unchanged").toInt(), 0);
    EXPECT_EQ(logs[1].toObject().value("mode").toString(), "changed");
    EXPECT_EQ(logs[1].toObject().value("unchanged").toInt(), 3);
    EXPECT_EQ(logs[1].toObject().value("total").toInt(), 4) << "unchanged files count as scanned";
}

// `schedule` keeps its shape; `schedules` adds more, each with its own time and
// mode. Schedules due at once make one request, a full one if any asks for it.
TEST_F(ScanQueueTest, SchedulesDueTogetherMakeOneRequestAFullOneWhenAnyAsksForFull) {
    const QString folder = makeTree("folder", 1) + '/';
    rows(QString("INSERT INTO t_mission (msn_type, msn_path) VALUES (1, '%1')").arg(folder));
    const QJsonObject at0315{{"interval", 1}, {"hour", 3}, {"minute", 15}};
    // Takes the schedule by value, so the mode goes into a copy and at0315 stays without one. A
    // schedule without a mode asks for a full scan, which the second case relies on.
    auto with = [](QJsonObject schedule, const char* mode) {
        schedule.insert("mode", mode);
        return schedule;
    };
    const struct {
        const char* what;
        QJsonValue schedule;
        QJsonArray more;
        const char* mode;
    } cases[] = {
        {"one changed-only schedule", with(at0315, "changed"), {}, "changed"},
        {"a full and a changed-only one at once", at0315, {with(at0315, "changed")}, "full"},
        {"only further schedules", QJsonObject(), {with(at0315, "changed")}, "changed"},
        {"an unknown mode scans in full", QJsonObject(), {with(at0315, "fast")}, "full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round replaces the schedules of the round before, while the mission and the logs
        // stay. That is why the result is read from the newest log only.
        applySettings(1, {{"schedule", c.schedule}, {"schedules", c.more}});
        // Looks for the earliest time among the main schedule and the further ones. A time of 0
        // means no schedule, so it must not win as the smallest: with an empty `schedule` the due
        // time comes from the list alone.
        qint64 due = manager().nextScheduledScanTime();
        for (qint64 more : manager().moreScheduledScanTimes())
            if (more > 0 && (due == 0 || more < due)) due = more;
        ASSERT_GT(due, 0);
        const QDateTime dueTime = QDateTime::fromSecsSinceEpoch(due);
        EXPECT_FALSE(manager().scheduledScanTick(dueTime.addSecs(-1)));
        EXPECT_TRUE(manager().scheduledScanTick(dueTime));
        EXPECT_FALSE(manager().scheduledScanTick(dueTime.addSecs(1))) << "one scan per due time";
        // Every further schedule that was due has to move on along with the main one. One left
        // behind would be due again at the next tick and start a second scan.
        for (qint64 more : manager().moreScheduledScanTimes()) EXPECT_GT(more, due);
        ASSERT_TRUE(passEnded());
        const QList<QJsonObject> newest = rows(
            "SELECT lgs_mode FROM t_logscan ORDER BY log_no DESC LIMIT 1");
        ASSERT_EQ(newest.size(), 1);
        EXPECT_EQ(newest.first().value("lgs_mode").toString(), c.mode);
    }
}

// A progress sample is one moment of one run: taken between two runs of a
// pass, its id, path, file and counts are all the finished run's.
TEST_F(ScanQueueTest, AProgressSampleNamesTheRunItsPathAndCountsBelongTo) {
    applySettings(1);
    installGatedScanner();
    struct Seen {
        int id;
        QJsonObject sample;
    };
    std::vector<Seen> seen;  // written by the worker, read once the pass is over
    // The hook runs on the worker between a run's end and whatever comes next, the moment when
    // figures of two runs could get mixed. It has to be set before the first request, or the first
    // run could end unseen.
    manager().scanRequests().setAfterRun([&](int id) {
        seen.push_back({id, call("clamav_scan_running").value("results").toObject()});
    });
    const QString first = makeTree("first", 3);
    const QString second = makeTree("second", 1);
    auto idOf = [](const QJsonObject& reply) {
        return reply.value("results").toObject().value("ids").toArray().at(0).toInt();
    };
    const int firstId = idOf(scanPath(first));
    // The second request has to join the pass that is running. Sent to an idle service it would
    // start a pass of its own, and there would be no moment between two runs to sample.
    ASSERT_TRUE(waitFor([&] { return scannerCalls() >= 1; }));
    const int secondId = idOf(scanPath(second));
    openGate();
    ASSERT_TRUE(passEnded());

    const struct {
        int id;
        QString path;
        int files;
    } runs[] = {{firstId, first, 3}, {secondId, second, 1}};
    ASSERT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(qPrintable(runs[i].path));
        const QJsonObject& sample = seen[i].sample;
        EXPECT_EQ(seen[i].id, runs[i].id);
        // This is expected after the last run as well: the hook is called before the pass is
        // marked as over.
        EXPECT_EQ(sample.value("running").toInt(), 1) << "the pass goes on";
        EXPECT_EQ(sample.value("smyno").toInt(), runs[i].id)
            << qPrintable(QJsonDocument(sample).toJson());
        EXPECT_EQ(sample.value("path").toString(), runs[i].path);
        EXPECT_TRUE(sample.value("currfile").toString().startsWith(runs[i].path + "/"));
        // The counts are those of the finished run, 3 files and then 1, neither added up over the
        // pass nor already reset for the run that follows.
        EXPECT_EQ(sample.value("scans").toInt(), runs[i].files);
        EXPECT_EQ(sample.value("total").toInt(), runs[i].files);
    }
}

// A queued request keeps its mode with its row (an additive column, which a
// records file made before it gains when the service opens it). The row is
// still there with its mode after the service stopped and started again; the
// service takes no request up by itself after a restart.
TEST_F(ScanQueueTest, AQueuedRequestKeepsItsModeWithItsRowAcrossARestart) {
    applySettings(1);
    installGatedScanner();
    const QString first = makeTree("first", 2);
    const QString second = makeTree("second", 2);
    ASSERT_EQ(scanPath(first).value("err").toInt(), 0);
    ASSERT_TRUE(waitFor([&] { return scannerCalls() >= 1; }));
    const QJsonObject queued = call("clamav_scan_start",
                                    {{"type", "path"}, {"path", second}, {"mode", "changed"}});
    ASSERT_EQ(queued.value("err").toInt(), 0) << qPrintable(queued.value("errmsg").toString());
    const int id = queued.value("results").toObject().value("ids").toArray().at(0).toInt();
    ASSERT_GT(id, 0);

    // The gate is still shut, so the service has to end its running scanner and not wait for it.
    // Opening the gate afterwards lets any script that is left come to an end.
    router.reset();  // the service stops: its running scan is cancelled
    openGate();
    restartService();
    applySettings(1);
    QList<QJsonObject> row =
        rows(QString("SELECT smy_step, smy_mode, smy_path FROM t_summary WHERE smy_no = %1").arg(id));
    ASSERT_EQ(row.size(), 1);
    EXPECT_EQ(row[0].value("smy_step").toInt(), 0) << "still queued";
    EXPECT_EQ(row[0].value("smy_mode").toString(), "changed");
    EXPECT_EQ(row[0].value("smy_path").toString(), second);
    // Read after the new service has loaded its settings: even with everything needed for a scan
    // in place, the queued row does not start a pass.
    EXPECT_FALSE(manager().isScanActive());

    // A records file from before the column: it gains it, and its queued
    // rows count as full.
    router.reset();
    {
        // The file is opened directly only after the router is gone, and closed again before the
        // next service opens it, so the two never change the table at the same time.
        OV2DBSqlite db;
        ASSERT_TRUE(db.open(dir.file("records.db")));
        int changes = 0, last = 0;
        QList<QJsonObject> none;
        ASSERT_TRUE(db.exec(changes, last, none, "ALTER TABLE t_summary DROP COLUMN smy_mode"));
        db.close();
    }
    restartService();
    row = rows(QString("SELECT smy_mode FROM t_summary WHERE smy_no = %1").arg(id));
    ASSERT_EQ(row.size(), 1);
    // The row said `changed` before the column was dropped. That value went with the column, and
    // the column added on opening gives old rows the mode `full`.
    EXPECT_EQ(row[0].value("smy_mode").toString(), "full");
}

TEST_F(ScanQueueTest, DestroyingTheManagerEndsItsScan) {
    applySettings(2);
    installGatedScanner();
    ASSERT_EQ(scanPath(makeTree("tree", 20)).value("err").toInt(), 0);
    ASSERT_TRUE(waitFor([&] { return scannerCalls() >= 2; }));
    // The gate stays shut on purpose: a destructor that waited for the scripts to finish would
    // never return. The count of 2 afterwards shows that none of the other 18 files was begun on
    // the way down.
    router.reset();  // cancels the task, ends its scanners, joins every thread
    EXPECT_EQ(scannerCalls(), 2);
}

// A pause holds the pass where it is: the file with the scanner finishes, no
// other begins, the runs queued behind wait too; a resume goes on with the
// same run and log, and every file is scanned once.
TEST_F(ScanQueueTest, APauseHoldsThePassWhereItIsAndAResumeGoesOn) {
    // With one thread the first pass has one file at the scanner, three waiting behind it and a
    // second run queued, so a pause has something to hold at each level.
    applySettings(1);
    EXPECT_EQ(call("clamav_scan_pause").value("err").toInt(), 9872) << "nothing to pause";
    installGatedScanner();
    const QString first = makeTree("first", 4);
    const QString second = makeTree("second", 2);
    ASSERT_EQ(scanPath(first).value("err").toInt(), 0);
    ASSERT_EQ(scanPath(second).value("err").toInt(), 0);
    ASSERT_TRUE(waitFor([&] { return scannerCalls() == 1; }));

    ASSERT_EQ(call("clamav_scan_pause").value("err").toInt(), 0);
    QJsonObject progress = call("clamav_scan_running").value("results").toObject();
    // A paused pass still counts as running, so a client has to read `paused` as well to tell the
    // two apart.
    EXPECT_EQ(progress.value("running").toInt(), 1);
    EXPECT_EQ(progress.value("paused").toInt(), 1);
    EXPECT_EQ(progress.value("pausedby").toString(), "request");
    EXPECT_FALSE(progress.value("pausedsince").toString().isEmpty());
    openGate();  // the file in hand finishes; nothing new begins
    // There is no event to wait for when nothing should happen. The script looks for the gate
    // every 20 ms, so 400 ms is ample for the held file to finish and for a wrongly started one to
    // show up in the count.
    QThread::msleep(400);
    EXPECT_EQ(scannerCalls(), 1);
    EXPECT_TRUE(manager().isScanActive());
    EXPECT_EQ(rows("SELECT * FROM t_log").size(), 1) << "the first run waits, the second not begun";

    const QJsonObject resumed = call("clamav_scan_resume");
    ASSERT_EQ(resumed.value("err").toInt(), 0);
    // `resumed` tells whether this call lifted a pause and `paused` whether a hold remains. They
    // can differ, as the window test shows. A resume with nothing to lift, further down, is a
    // success with `resumed` 0.
    EXPECT_EQ(resumed.value("results").toObject().value("resumed").toInt(), 1);
    EXPECT_EQ(resumed.value("results").toObject().value("paused").toInt(), 0);
    ASSERT_TRUE(passEnded());
    // 4 + 2 files. The file that was in hand during the pause is not scanned again.
    EXPECT_EQ(scannerCalls(), 6) << "each file once";
    const QList<QJsonObject> logs = rows("SELECT log_path, log_step FROM t_log ORDER BY log_no");
    ASSERT_EQ(logs.size(), 2);
    for (const QJsonObject& log : logs) EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(call("clamav_scan_running").value("results").toObject().value("paused").toInt(), 0);
    EXPECT_EQ(call("clamav_scan_resume").value("results").toObject().value("resumed").toInt(), 0);

    // A pass stopped while paused ends, and the next one is not born paused.
    closeGate();
    ASSERT_EQ(scanPath(first).value("err").toInt(), 0);
    ASSERT_TRUE(waitFor([&] { return scannerCalls() == 7; }));
    ASSERT_EQ(call("clamav_scan_pause").value("err").toInt(), 0);
    ASSERT_EQ(call("clamav_scan_stop").value("err").toInt(), 0);
    openGate();
    ASSERT_TRUE(passEnded());
    ASSERT_EQ(scanPath(second).value("err").toInt(), 0);
    ASSERT_TRUE(passEnded());
    // 6 from before, 1 held when the pass was paused and stopped, and 2 from the last request.
    // That request ran without a resume, so the pause ended with its pass.
    EXPECT_EQ(scannerCalls(), 9);
}

// A scheduled scan runs only within the window: due outside it, it waits
// before its first file; the window's end holds it mid-run, a resume asked for
// does not lift that, and the next window goes on with the same run to its
// end. A scan someone asks for runs whatever the hour.
TEST_F(ScanQueueTest, AScheduledScanRunsInItsWindowAndGoesOnInTheNext) {
    // The schedule falls due at 00:30, half an hour before the window opens at 01:00. The test
    // passes each time to applyScanWindow, which returns true while scheduled scans are held.
    const QJsonObject daily{{"interval", 1}, {"hour", 0}, {"minute", 30}};
    applySettings(1, {{"schedule", daily}, {"window", "01:00-07:00"}});
    const QString folder = makeTree("mission", 3) + '/';
    rows(QString("INSERT INTO t_mission (msn_type, msn_path) VALUES (1, '%1')").arg(folder));
    installGatedScanner();
    const QDateTime due = QDateTime::fromSecsSinceEpoch(manager().nextScheduledScanTime());
    ASSERT_EQ(due.time(), QTime(0, 30));

    // The window is applied before the tick, so the hold is already in force when the scheduled
    // run begins and no file gets through.
    EXPECT_TRUE(manager().applyScanWindow(due));
    ASSERT_TRUE(manager().scheduledScanTick(due));
    ASSERT_TRUE(waitFor([&] {
        return call("clamav_scan_running").value("results").toObject().value("pausedby") ==
               "window";
    }));
    QThread::msleep(300);
    EXPECT_EQ(scannerCalls(), 0) << "nothing scanned before the window opens";

    // 30 minutes after 00:30 is 01:00, already inside; 390 minutes after is 07:00, already
    // outside. The window includes its start and excludes its end.
    EXPECT_FALSE(manager().applyScanWindow(due.addSecs(30 * 60)));  // 01:00
    ASSERT_TRUE(waitFor([&] { return scannerCalls() == 1; }));
    EXPECT_TRUE(manager().applyScanWindow(due.addSecs(390 * 60)));  // 07:00
    openGate();
    QThread::msleep(400);
    EXPECT_EQ(scannerCalls(), 1);
    // A resume lifts only a pause that someone asked for. The window's hold remains, and `paused`
    // with `pausedby` tells the caller why nothing moves.
    const QJsonObject resumed = call("clamav_scan_resume").value("results").toObject();
    EXPECT_EQ(resumed.value("paused").toInt(), 1);
    EXPECT_EQ(resumed.value("pausedby").toString(), "window");
    QThread::msleep(200);
    EXPECT_EQ(scannerCalls(), 1);

    EXPECT_FALSE(manager().applyScanWindow(due.addDays(1).addSecs(45 * 60)));  // 01:15 next day
    ASSERT_TRUE(passEnded());
    // One file before the hold and two after it: the run went on from where it stood and did not
    // start again.
    EXPECT_EQ(scannerCalls(), 3);
    QList<QJsonObject> logs = rows("SELECT log_path, log_step FROM t_log");
    ASSERT_EQ(logs.size(), 1) << "one run, held and gone on";
    EXPECT_EQ(logs[0].value("log_step").toInt(), 9);

    // Outside the window, a requested scan is not held.
    EXPECT_TRUE(manager().applyScanWindow(due.addDays(1).addSecs(8 * 3600)));
    ASSERT_EQ(scanPath(folder).value("err").toInt(), 0);
    ASSERT_TRUE(passEnded());
    EXPECT_EQ(scannerCalls(), 6);
}

// The whole road: the service binary, the real scanner, `avctl scan`; once per
// scan engine.
class ScanThroughTheService : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Engines, ScanThroughTheService, ::testing::Values("clamdscan", "clamd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Here the service is a process of its own and avctl talks to it over the socket, so this covers
// what the in-process tests pass by: the command line, its exit code and its printed report.
TEST_P(ScanThroughTheService, AvctlScanFollowsTheScanToItsEnd) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir work;
    const QString quarantine = work.file("quarantine");
    const QString tree = work.file("tree");
    ASSERT_TRUE(QDir().mkpath(quarantine));
    ASSERT_TRUE(QDir().mkpath(tree + "/sub"));
    ASSERT_FALSE(ClamavEnv::writeEicar(tree + "/sub", "eicar.com").isEmpty());
    ASSERT_TRUE(OV2File::saveBinary("clean", tree + "/clean.txt"));
    ASSERT_TRUE(OV2File::saveJson(
        work.file("settings.json"),
        QJsonObject{{"isolation", quarantine}, {"threads", 2}, {"engine", GetParam()}}, true));
    // Both the settings and the scanner's configuration are in place before the service starts,
    // because it is not told to load them again later.
    ASSERT_TRUE(env.copyConfInto(work.file("sysroot")));

    ServiceProcess service(work.path());
    // The service looks up its scanner on its own PATH, so the environment's directories have to
    // be set there before the start; changing the test's own PATH would not be a substitute for a
    // process with its own environment.
    service.environment().insert("PATH", env.pathWithBin());
    ASSERT_TRUE(service.start(serviceConfig(work, 2 + 8 + 16 + 32)))
        << qPrintable(service.output());

    // The service refuses relative paths, so avctl has to turn `tree` into a full path from its
    // own working directory. The report below is therefore expected to name the full path.
    const AvctlRun run = runAvctl({"--socket", work.file("av.sock"), "scan", "tree"},
                                  env.environment(), work.path());  // relative to its directory
    // As clamdscan: a virus found gives 1, and each infected file is named
    // with where it went.
    EXPECT_EQ(run.exitCode, 1) << run.all();
    EXPECT_TRUE(run.out.contains(tree + "/sub/eicar.com: " + ClamavEnv::eicarVirusName() +
                                 " FOUND\n" + tree + "/sub/eicar.com: moved to '" + quarantine +
                                 "/quarantined/eicar.com' (quarantine record 1)\n"))
        << run.all();
    // Two files: clean.txt at the top and eicar.com in `sub`, so the count also shows that the
    // scan went into the subfolder.
    EXPECT_TRUE(run.out.contains("----------- SCAN SUMMARY -----------\nScanned files: 2\n"
                                 "Infected files: 1\nTotal errors: 0\nNot fully scanned: 0\n"))
        << run.all();
    EXPECT_TRUE(QFile::exists(quarantine + "/quarantined/eicar.com"));
    EXPECT_FALSE(QFile::exists(tree + "/sub/eicar.com"));

    // Asks the service again over a second connection, so the quarantine record is confirmed by
    // the stored data and not only by what avctl printed.
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(work.file("av.sock")));
    QJsonObject reply;
    ASSERT_TRUE(
        client.call("clamav_quarantined_alload", QJsonObject{{"page", 1}, {"ofpage", 10}}, reply));
    const QString listing = QString::fromUtf8(QJsonDocument(reply).toJson());
    EXPECT_TRUE(listing.contains(tree + "/sub/eicar.com")) << qPrintable(listing);

    // A scan of a missing path is refused with the service's answer.
    const AvctlRun absent = runAvctl({"--socket", work.file("av.sock"), "scan", work.file("absent")});
    EXPECT_EQ(absent.exitCode, 2);  // an error, as clamdscan
    EXPECT_TRUE(absent.err.contains("path 不存在")) << absent.all();

    // The output is read after the service has ended with code 0, so the lines it wrote last are
    // included.
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
    const QString console = service.output();
    EXPECT_TRUE(console.contains("clamav_scan_start")) << qPrintable(console);
    EXPECT_TRUE(console.contains(QStringLiteral("搜索文件结束, 共: 2"))) << qPrintable(console);
    EXPECT_TRUE(console.contains(QStringLiteral("查杀任务结束"))) << qPrintable(console);
}

}  // namespace
