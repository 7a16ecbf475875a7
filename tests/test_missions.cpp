// Scan missions through their methods: creating one for a folder or a file,
// listing them with the times of their last scan, removing them by number.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "clamavenv.h"
#include "ov2file.h"
#include "ov2rpcclient.h"
#include "recordsfixture.h"
#include "scan/clamavtask.h"

namespace {

// Sends the mission requests to the service's methods and checks two things side by side: the
// reply, and the rows left in the records database. The fixture's helpers wrap the create, remove
// and list requests, make real files and folders for them under a temporary directory, and write
// scan logs without running a scan. Tests that name a mission or log by number rely on the order
// in which they inserted them, counted from 1. The tests outside the fixture run the service as a
// process of its own and talk to it over its socket, so that printed output and real scans can be
// checked too.
class Missions : public RecordsFixture {
protected:
    MethodReply create(const QString& path) {
        return call("clamav_mission_create", QJsonObject{{"path", path}});
    }
    // Takes any JSON value, not just an array, so that a test can also send lists of the wrong
    // type.
    MethodReply remove(const QJsonValue& numbers) {
        return call("clamav_mission_remove", QJsonObject{{"msnnos", numbers}});
    }
    // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a method that returns one.
    QJsonObject listed() {
        MethodReply r = call("clamav_mission_alload");
        EXPECT_EQ(r.err, 0);
        return r.results();
    }
    // Makes missing parents as well and accepts a folder that is already there. The path comes
    // back without a final slash, while folder missions are stored with one, so callers add "/"
    // wherever they compare with stored text.
    QString mkdir(const QString& name) {
        const QString path = dir.file(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }
    QString touch(const QString& name) {
        const QString path = dir.file(name);
        EXPECT_TRUE(OV2File::saveBinary("x", path));
        return path;
    }
    // Adds a log of `path` as a scan writes it: started, then completed if asked.
    int addLog(const QString& path, bool completed) {
        // log_append hands back the number of the new log in logNo, which log_complete needs to
        // find the same row again.
        int changes = 0, logNo = 0;
        EXPECT_TRUE(db().call(changes, logNo, "log_append",
                              QJsonObject{{"smyno", 1}, {"path", path}, {"step", 1}}));
        if (completed)
            EXPECT_TRUE(db().call("log_complete",
                                  QJsonObject{{"step", 9}, {"scans", 3}, {"logno", logNo}}));
        return logNo;
    }
};

TEST_F(Missions, FolderAndFileMissionsAreStoredUnderTheirAbsolutePath) {
    const QString folder = mkdir("docs");
    const QString file = touch("docs/report.txt");

    MethodReply r = create(folder);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.errmsg, "");
    // A successful create carries no results, not even the new number; a client finds that in the
    // listing.
    EXPECT_FALSE(r.hasResults());
    r = create(file);
    EXPECT_EQ(r.err, 0);

    // Ordering by number gives the order of creation, so row 0 is the folder and row 1 the file.
    const QList<QJsonObject> rows = query(
        "SELECT msn_no, msn_type, msn_caption, msn_path, msn_state, msn_schedule "
        "FROM t_mission ORDER BY msn_no");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].value("msn_path").toString(), folder + "/");
    EXPECT_EQ(rows[0].value("msn_caption").toString(), folder + "/");
    EXPECT_EQ(rows[0].value("msn_type").toInt(), 1);
    EXPECT_EQ(rows[0].value("msn_state").toInt(), 0);
    EXPECT_EQ(rows[0].value("msn_schedule").toString(), "{}");
    EXPECT_EQ(rows[1].value("msn_path").toString(), file);
    EXPECT_EQ(rows[1].value("msn_type").toInt(), 2);

    // The folder is given without its final slash and still collides with the stored text that has
    // one, so the path is brought to its stored form before the comparison. The message names that
    // stored form.
    r = create(folder);
    EXPECT_EQ(r.err, 9993);
    EXPECT_EQ(r.errmsg, "路径已存在: " + folder + "/");
    EXPECT_EQ(count("t_mission"), 2);
}

TEST_F(Missions, PathsThatNameNoFolderOrFileAreRefused) {
    const QString fifo = dir.file("pipe");
    // A FIFO exists but is neither a folder nor a regular file, so a mere test for existence would
    // wrongly accept it.
    ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
    // The link itself exists, but following it reaches nothing.
    ASSERT_TRUE(QFile::link(dir.file("nowhere"), dir.file("dangling")));
    // A name the file system holds as bytes that are not UTF-8 cannot be named
    // in a request; its replacement character names nothing.
    const QByteArray badName = QFile::encodeName(dir.path()) + "/bad\xff";
    // The leading :: is needed: inside the fixture a plain mkdir means the helper above, which
    // takes a QString and could not carry the raw byte.
    ASSERT_EQ(::mkdir(badName.constData(), 0700), 0);

    // The whole params value varies, not just the path, so params may also be a string or missing.
    // Code 9995 means there was no usable text for the path; 9994 means there was text but it
    // leads to no folder or file. The case with a NUL character matters because a C call would
    // stop reading there and find the temporary directory, which exists.
    struct Case {
        QJsonValue params;
        int err;
        const char* errmsg;
    } cases[] = {
        {QJsonObject{{"path", dir.file("missing")}}, 9994, "选定的文件或文件夹不存在"},
        {QJsonObject{{"path", fifo}}, 9994, "选定的文件或文件夹不存在"},
        {QJsonObject{{"path", dir.file("dangling")}}, 9994, "选定的文件或文件夹不存在"},
        {QJsonObject{{"path", dir.file("bad\uFFFD")}}, 9994, "选定的文件或文件夹不存在"},
        {QJsonObject{{"path", ""}}, 9995, "缺少参数: path"},
        {QJsonObject{{"path", dir.path() + QChar(0) + "x"}}, 9994, "选定的文件或文件夹不存在"},
        {QJsonObject{{"path", 17}}, 9994, "选定的文件或文件夹不存在"},  // the relative path "17"
        {QJsonObject{{"path", true}}, 9995, "缺少参数: path"},
        {QJsonObject{{"path", QJsonArray{dir.path()}}}, 9995, "缺少参数: path"},
        {QJsonObject{}, 9995, "缺少参数: path"},
        {QJsonValue("path"), 9995, "缺少参数: path"},
        {QJsonValue::Undefined, 9995, "缺少参数: path"},
    };
    for (const Case& c : cases) {
        MethodReply r = call("clamav_mission_create", c.params);
        // A JSON document needs an object or array at its top, so the params are wrapped in an
        // object before they are printed.
        EXPECT_EQ(r.err, c.err) << QJsonDocument(QJsonObject{{"p", c.params}}).toJson().data();
        EXPECT_EQ(r.errmsg, QString::fromUtf8(c.errmsg));
        EXPECT_FALSE(r.hasResults());
    }
    EXPECT_EQ(count("t_mission"), 0);
    ::rmdir(badName.constData());  // a name the temporary directory cannot remove
}

TEST_F(Missions, OnePlaceWrittenInDifferentWaysIsOneMission) {
    const QString folder = mkdir("a b/photos ");  // blanks belong to the names
    mkdir("a b/real/deep");
    const QString beside = touch("a b/real/note.txt");
    ASSERT_TRUE(QFile::link(dir.file("a b/real/deep"), dir.file("a b/link")));
    const QString cwd = QDir::currentPath();
    // The working directory belongs to the whole process, and the relative cases need it set here.
    // The loop below uses only EXPECT checks, so a failing case still reaches the line that puts
    // it back.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));

    // The cases build on each other and must stay in this order: the first creates the mission
    // that the following spellings then find as already there.
    struct Case {
        QString given;
        int err;
        QString stored;  // the mission path created (err 0) or already there (9993)
    } cases[] = {
        {folder, 0, folder + "/"},
        {folder + "/", 9993, folder + "/"},
        {dir.path() + "/a b/./photos /", 9993, folder + "/"},
        {dir.path() + "//a b//photos ", 9993, folder + "/"},
        {"a b/photos ", 9993, folder + "/"},  // relative to the working directory
        {"a b/real/../photos ", 9993, folder + "/"},
        // ".." is taken as the file system takes it: through a folder that
        // does not exist nothing is reached.
        {"a b/none/../photos ", 9994, QString()},
        // After a link ".." leads beside the link's target, as the file system
        // resolves it, not beside the link.
        {dir.path() + "/a b/link/../note.txt", 0, beside},
        // A link itself is kept: one place through two paths is two missions.
        {dir.path() + "/a b/link", 0, dir.path() + "/a b/link/"},
        {dir.path() + "/a b/real/deep", 0, dir.path() + "/a b/real/deep/"},
    };
    for (const Case& c : cases) {
        MethodReply r = create(c.given);
        // Converted to std::string so that gtest prints readable text.
        EXPECT_EQ(r.err, c.err) << c.given.toStdString() << ": " << r.errmsg.toStdString();
        if (c.err == 9993)
            EXPECT_EQ(r.errmsg.toStdString(), ("路径已存在: " + c.stored).toStdString());
        // The listing is keyed by the stored path, so this holds both for a mission just created
        // and for one that was there before. Cases with 9994 have no stored path to look for.
        if (c.err != 9994) EXPECT_TRUE(listed().contains(c.stored)) << c.stored.toStdString();
    }
    ASSERT_TRUE(QDir::setCurrent(cwd));
    // The four are "photos ", note.txt reached through the link, the link itself, and real/deep
    // under its own name.
    EXPECT_EQ(count("t_mission"), 4);
}

// Looking for the path and inserting it must act as one step. If they could interleave, two
// threads might both find nothing and both insert.
TEST_F(Missions, ConcurrentRequestsForOneNewPathCreateOneMission) {
    const QString folder = mkdir("shared");
    constexpr int kThreads = 8;
    for (int round = 0; round < 5; ++round) {
        const QString path = mkdir("shared/" + QString::number(round));
        // A starting gate: each thread counts itself in and spins until all eight have arrived, so
        // that the requests overlap and do not simply run one after another.
        std::atomic<int> ready{0};
        // Sized before the threads start, and each thread writes just its own element, so no lock
        // is needed. The -1 keeps a slot that was never written from counting as a success.
        std::vector<int> codes(kThreads, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while threads are starting; the
            // rest is captured by reference and outlives them through the join below.
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                codes[t] = create(path).err;
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1) << "round " << round;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 9993), kThreads - 1);
    }
    // One mission for each of the five rounds; the parent folder "shared" was never requested.
    EXPECT_EQ(count("t_mission"), 5);
    EXPECT_FALSE(folder.isEmpty());
}

TEST_F(Missions, ListingCarriesTheTimesOfTheLatestLogOfEachPath) {
    MethodReply empty = call("clamav_mission_alload");
    EXPECT_EQ(empty.err, 0);
    // With no missions the results are present but empty, which a client can tell from a failed
    // listing, where they are absent.
    ASSERT_TRUE(empty.hasResults());
    EXPECT_TRUE(empty.results().isEmpty());

    // The slash is added here because these strings serve both as keys of the listing and as log
    // paths, and both must match the stored text.
    const QString scanned = mkdir("scanned") + "/";
    const QString never = mkdir("never") + "/";
    const QString running = mkdir("running") + "/";
    const QString file = touch("single.bin");
    // Created in this order, so scanned is mission 1, never 2, running 3 and the file 4.
    for (const QString& p : {scanned, never, running, file}) ASSERT_EQ(create(p).err, 0);
    addLog(scanned, true);
    // No WHERE is needed, as log 1 is the only one so far. Fixed times replace those of the clock
    // so that the listing can be compared exactly.
    sql("UPDATE t_log SET log_starttime = '2024-01-01 08:00:00', "
        "log_endtime = '2024-01-01 08:05:00'");
    addLog(scanned, true);  // the latest log wins
    sql("UPDATE t_log SET log_starttime = '2024-02-01 09:00:00', "
        "log_endtime = '2024-02-01 09:30:00' WHERE log_no = 2");
    addLog(running, false);
    // This is the newest log and carries the current time, so if it were matched to the mission
    // despite the lacking slash, the February times expected below would be replaced.
    addLog(dir.path() + "/scanned", true);  // another text: not the mission's log

    const QJsonObject missions = listed();
    ASSERT_EQ(missions.size(), 4);
    // Comparing whole objects also shows that no further keys are sent. The last scan time is the
    // end time of the latest log, here log 2 and not log 1.
    EXPECT_EQ(missions.value(scanned).toObject(),
              (QJsonObject{{"msnno", 1},
                           {"path", scanned},
                           {"type", 1},
                           {"starttime", "2024-02-01 09:00:00"},
                           {"endtime", "2024-02-01 09:30:00"},
                           {"lastscantime", "2024-02-01 09:30:00"},
                           {"exclude", QJsonArray()}}));
    // A mission without a log has no time keys at all, rather than empty ones.
    EXPECT_EQ(missions.value(never).toObject(),
              (QJsonObject{{"msnno", 2}, {"path", never}, {"type", 1}, {"exclude", QJsonArray()}}));
    // A log that was started but not completed gives a start time and no end time.
    const QJsonObject run = missions.value(running).toObject();
    EXPECT_EQ(run.value("endtime").toString(), "");
    EXPECT_FALSE(run.value("starttime").toString().isEmpty());
    EXPECT_EQ(missions.value(file).toObject().value("type").toInt(), 2);
}

TEST_F(Missions, RemovalTakesEachNumberOnceAndRunsTheCleanUpOnlyAfterADeletion) {
    for (const char* name : {"m1", "m2", "m3", "m4"}) ASSERT_EQ(create(mkdir(name)).err, 0);
    // A queued run of a mission that no longer exists: the first clean-up
    // statement deletes it, so it shows whether the clean-up ran.
    sql("INSERT INTO t_summary (smy_type, msn_no, smy_path) VALUES (1, 77, '/gone/')");

    // The counts are totals after each case, and deletions carry over to the next one: 4 missions
    // stay through the refused lists, removing 4 leaves 3, and removing 3 and 1 leaves 1. Code
    // 9995 means the list held no usable number; 9994 means it held some, such as 32 from "0x20",
    // but no mission has them. In both cases the queued run must survive.
    struct Case {
        QJsonValue numbers;
        int err;
        const char* errmsg;
        int missionsLeft;
        int runsLeft;
    } cases[] = {
        {QJsonArray{}, 9995, "缺少参数: msnnos", 4, 1},
        {QJsonValue("4"), 9995, "缺少参数: msnnos", 4, 1},
        {QJsonObject{{"0", 4}}, 9995, "缺少参数: msnnos", 4, 1},
        // Beyond the int range is no record number: never wrapped onto 2 or 1.
        {QJsonArray{0, -2, QJsonValue::Null, QJsonArray{4}, QJsonObject{{"n", 4}}, 0.9, "x",
                    "4294967298", 4294967297.0, "0x100000001"},
         9995, "缺少参数: msnnos", 4, 1},
        {QJsonArray{9, 12, "0x20"}, 9994, "没有找到需要删除的任务", 4, 1},
        // [4, "4", 0, -2, 9] is the list [4, 9]; 9 does not exist.
        {QJsonArray{4, "4", 0, -2, 9}, 0, "", 3, 0},
        // 3.7 is 3, "0x1" is 1 (hexadecimal text).
        {QJsonArray{3.7, "0x1", true}, 0, "", 1, 0},
    };
    for (const Case& c : cases) {
        MethodReply r = remove(c.numbers);
        EXPECT_EQ(r.err, c.err) << QJsonDocument(QJsonObject{{"n", c.numbers}}).toJson().data();
        EXPECT_EQ(r.errmsg, QString::fromUtf8(c.errmsg));
        EXPECT_FALSE(r.hasResults());
        EXPECT_EQ(count("t_mission"), c.missionsLeft);
        EXPECT_EQ(count("t_summary"), c.runsLeft);
    }
    // Mission 2 is the one no valid number named; 4294967298 would have hit it if wrapped to 32
    // bits.
    const QList<QJsonObject> left = query("SELECT msn_no FROM t_mission");
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().value("msn_no").toInt(), 2);
    // The missing params object reads as empty.
    EXPECT_EQ(call("clamav_mission_remove").err, 9995);
}

TEST_F(Missions, RemovingAMissionKeepsQuarantinedFilesAndPathScanLogs) {
    const QString folder = mkdir("watched") + "/";
    ASSERT_EQ(create(folder).err, 0);
    // A run of the mission and a path scan of the same folder, each with a log
    // and a quarantine record whose file is still held.
    sql("INSERT INTO t_summary (smy_no, smy_type, msn_no, smy_step, smy_path) "
        "VALUES (1, 1, 1, 9, '" +
        folder + "'), (2, 2, NULL, 9, '" + folder + "')");
    sql("INSERT INTO t_log (log_no, smy_no, log_path, log_step) VALUES (1, 1, '" + folder +
        "', 9), (2, 2, '" + folder + "', 9)");
    // Both records belong to the mission's log. The first names a held file and must outlive that
    // log, or the quarantined file could no longer be found through the records; the second holds
    // nothing and goes.
    sql("INSERT INTO t_infectes (smy_no, log_no, ift_path, ift_quarantined) VALUES "
        "(1, 1, '/h/a', '/q/a'), (1, 1, '/h/b', '')");

    ASSERT_EQ(remove(QJsonArray{1}).err, 0);
    EXPECT_EQ(count("t_mission"), 0);
    const QList<QJsonObject> logs = query("SELECT log_no FROM t_log");
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.first().value("log_no").toInt(), 2);  // the path scan's
    const QList<QJsonObject> records = query("SELECT ift_quarantined FROM t_infectes");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().value("ift_quarantined").toString(), "/q/a");
}

TEST_F(Missions, RemovesLongListsOfNumbers) {
    // SQLite refuses a single chain of more than 999 ORs.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "INSERT INTO t_mission (msn_type, msn_path) SELECT 1, '/m/' || i || '/' FROM n");
    QJsonArray numbers;
    // These are 1250 numbers, the odd ones from 1 to 2499. Missions exist up to 1500, so 750 are
    // deleted, 500 match nothing without failing the request, and 750 missions remain.
    for (int n = 1; n <= 2500; n += 2) numbers.append(n);
    EXPECT_EQ(remove(numbers).err, 0);
    EXPECT_EQ(count("t_mission"), 750);
    // The total alone would also fit if the wrong 750 rows had gone; this shows that no odd number
    // is left.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM t_mission WHERE msn_no % 2 = 1")
                  .first()
                  .value("n")
                  .toInt(),
              0);
}

TEST_F(Missions, DatabaseFailuresAnswerWithTheirCodes) {
    const QString folder = mkdir("f");
    ASSERT_EQ(create(mkdir("kept")).err, 0);

    // The trigger lets the search for an existing path succeed and fails just the insert, which
    // separates 9969 from the 9886 of a failed search further down.
    sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON t_mission "
        "BEGIN SELECT RAISE(ABORT, 'no new missions'); END");
    MethodReply r = create(folder);
    EXPECT_EQ(r.err, 9969);
    EXPECT_EQ(r.errmsg, "添加新任务失败");

    sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON t_mission "
        "BEGIN SELECT RAISE(ABORT, 'missions stay'); END");
    r = remove(QJsonArray{1});
    EXPECT_EQ(r.err, 9975);
    // Unlike a failed create, a failed removal passes the database's own text on to the client.
    EXPECT_EQ(r.errmsg, "删除任务失败: missions stay");
    // Dropped so that the next removal really deletes the mission and gets as far as the clean-up.
    sql("DROP TRIGGER refuse_delete");

    // A failing clean-up statement does not undo or fail the removal.
    sql("CREATE TRIGGER refuse_log_delete BEFORE DELETE ON t_log "
        "BEGIN SELECT RAISE(ABORT, 'logs stay'); END");
    // A row trigger fires only if there is a row to delete, so the mission needs a run, and that
    // run a log, for the clean-up to fail.
    sql("INSERT INTO t_summary (smy_type, msn_no) VALUES (1, 1)");
    sql("INSERT INTO t_log (smy_no) VALUES (1)");
    r = remove(QJsonArray{1});
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(count("t_mission"), 0);
    EXPECT_EQ(count("t_log"), 1);

    // With the table gone under its name, even the search for an existing path fails, before any
    // insert is tried.
    sql("ALTER TABLE t_mission RENAME TO t_mission_old");
    r = create(folder);
    EXPECT_EQ(r.err, 9886);
    EXPECT_EQ(r.errmsg, "检查路径是否存在失败");
    r = call("clamav_mission_alload");
    EXPECT_EQ(r.err, 9999);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_FALSE(r.hasResults());
}

TEST(MissionsService, FailuresArePrintedWithTheirDebugBit) {
    // The socket lies in this directory, and a Unix socket address has room for only about a
    // hundred bytes, so the path has to be short.
    ShortTempDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.file("target")));
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.start(serviceConfig(dir, 2))) << service.output().toStdString();
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(dir.file("av.sock")));
    QJsonObject reply;
    ASSERT_TRUE(client.call("clamav_mission_create", {{"path", dir.file("target")}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);

    // Changes the records from outside while the service is running. The run refers to mission 1,
    // the one just created, and the log to that run.
    ASSERT_TRUE(runSqlOn(dir.file("records.db"),
                         "CREATE TRIGGER refuse_log_delete BEFORE DELETE ON t_log "
                         "BEGIN SELECT RAISE(ABORT, 'logs stay'); END;"
                         "INSERT INTO t_summary (smy_type, msn_no) VALUES (1, 1);"
                         "INSERT INTO t_log (smy_no) VALUES (1);"));
    ASSERT_TRUE(client.call("clamav_mission_remove", {{"msnnos", QJsonArray{1}}}, reply));
    // The failed clean-up does not show in the reply; the service's output, checked at the end, is
    // where it can be seen.
    EXPECT_EQ(reply.value("err").toInt(), 0);

    ASSERT_TRUE(runSqlOn(dir.file("records.db"), "ALTER TABLE t_mission RENAME TO old"));
    ASSERT_TRUE(client.call("clamav_mission_create", {{"path", dir.file("target")}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9886);
    ASSERT_TRUE(client.call("clamav_mission_alload", {}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9999);
    EXPECT_FALSE(reply.contains("results"));

    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
    // Read after the process has ended, so that everything it printed is there.
    const QString out = service.output();
    // The blank in front leaves room for whatever the line starts with, and the newline makes sure
    // nothing follows the database's message.
    EXPECT_TRUE(out.contains(" 删除关联任务2失败: logs stay\n")) << out.toStdString();
    EXPECT_TRUE(out.contains(" 查询任务目录是否存在失败: no such table: t_mission\n"));
    EXPECT_TRUE(out.contains(" 读取任务列表失败: no such table: t_mission\n"));
}

// The whole road with the real scanner: a task request scans every folder
// mission; the missions then carry their last scan times, the infected file is
// in the quarantine and goes back home on request. Once per scan engine.
class MissionsScanService : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Engines, MissionsScanService, ::testing::Values("clamdscan", "clamd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Names each instance after its engine instead of an index. gtest
                             // allows only letters, digits and underscores here, which both values
                             // keep to.
                             return std::string(info.param);
                         });

TEST_P(MissionsScanService, ATaskScanOfTwoFolderMissionsShowsBothWithTheirTimes) {
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    ShortTempDir dir;
    // The clamd engine reads the daemon configuration under the service's sysroot.
    ASSERT_TRUE(env.copyConfInto(dir.file("sysroot")));
    for (const char* sub : {"qroot", "one", "two"}) ASSERT_TRUE(QDir().mkpath(dir.file(sub)));
    ASSERT_TRUE(OV2File::saveBinary("clean", dir.file("one/a.txt")));
    const QString infected = ClamavEnv::writeEicar(dir.file("two"));
    ASSERT_FALSE(infected.isEmpty());
    // Written before the service starts, as the test sends no request that would change the
    // settings later.
    ASSERT_TRUE(OV2File::saveJson(
        dir.file("settings.json"),
        QJsonObject{{"isolation", dir.file("qroot")}, {"threads", 2}, {"engine", GetParam()}},
        false));
    ServiceProcess service(dir.path());
    // A process gets its environment when it starts, so this has to come before start().
    service.environment().insert("PATH", env.pathWithBin());
    ASSERT_TRUE(service.start(serviceConfig(dir, 2))) << service.output().toStdString();
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(dir.file("av.sock")));
    QJsonObject reply;
    for (const char* sub : {"one", "two"}) {
        ASSERT_TRUE(client.call("clamav_mission_create", {{"path", dir.file(sub)}}, reply));
        ASSERT_EQ(reply.value("err").toInt(), 0) << sub;
    }
    // The request names no path; the folders to scan come from the two missions.
    ASSERT_TRUE(client.call("clamav_scan_start", {{"type", "task"}}, reply));
    ASSERT_EQ(reply.value("err").toInt(), 0) << reply.value("errmsg").toString().toStdString();

    QJsonObject missions;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        ASSERT_TRUE(client.call("clamav_scan_running", {}, reply));
        missions = reply.value("results").toObject().value("missions").toObject();
        // Finished means that nothing is running and both folders have a last scan time. One
        // folder's time says nothing about the other, which may still be waiting its turn.
        bool done = reply.value("results").toObject().value("running").toInt() == 0;
        for (const char* sub : {"one", "two"})
            done = done && !missions.value(dir.file(sub) + "/")
                                .toObject()
                                .value("lastscantime")
                                .toString()
                                .isEmpty();
        if (done) break;
        // Ends the otherwise endless loop after 60 seconds and prints the last reply, which shows
        // how far the scan came.
        ASSERT_LT(clock.elapsed(), 60000) << QJsonDocument(reply).toJson().toStdString();
        QThread::msleep(100);
    }
    ASSERT_EQ(missions.size(), 2);
    // Overwrites reply; the missions of the last poll were copied out of it and are compared with
    // this listing below.
    ASSERT_TRUE(client.call("clamav_mission_alload", {}, reply));
    for (const char* sub : {"one", "two"}) {
        const QJsonObject m = missions.value(dir.file(sub) + "/").toObject();
        EXPECT_EQ(m.value("endtime"), m.value("lastscantime")) << sub;
        EXPECT_FALSE(m.value("starttime").toString().isEmpty()) << sub;
        const QJsonObject listed =
            reply.value("results").toObject().value(dir.file(sub) + "/").toObject();
        EXPECT_EQ(listed.value("lastscantime"), m.value("lastscantime")) << sub;
    }

    ASSERT_TRUE(client.call("clamav_log_alload", {{"ofpage", 10}}, reply));
    const QJsonArray logs = reply.value("results").toObject().value("records").toArray();
    // One log per mission, each at step 9, the step that a completed log has in the tests above as
    // well.
    ASSERT_EQ(logs.size(), 2);
    for (const QJsonValue& log : logs) EXPECT_EQ(log.toObject().value("step").toInt(), 9);

    ASSERT_TRUE(client.call("clamav_quarantined_alload", {{"ofpage", 10}}, reply));
    const QJsonArray records = reply.value("results").toObject().value("records").toArray();
    ASSERT_EQ(records.size(), 1);
    const QJsonObject record = records.first().toObject();
    EXPECT_EQ(record.value("path").toString(), infected);
    EXPECT_EQ(record.value("virus").toString(), ClamavEnv::eicarVirusName());
    EXPECT_EQ(record.value("removed").toInt(), 0);
    // The quarantine moves the file and does not just copy it, so nothing is left at the old path.
    EXPECT_FALSE(QFile::exists(infected));

    // The number is taken from the listing instead of being assumed. The record is a copy, so its
    // quarantine path can still be checked after reply is overwritten.
    ASSERT_TRUE(client.call("clamav_quarantined_restore",
                            {{"iftnos", QJsonArray{record.value("iftno")}}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);
    // Restoring brings back the exact bytes at the original path, and the held copy is gone
    // afterwards.
    EXPECT_EQ(OV2File::readAll(infected), ClamavEnv::eicar());
    EXPECT_FALSE(QFile::exists(record.value("quarantined").toString()));
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
}

}  // namespace

// A folder mission keeps exclusions of its own, which the listing shows and
// scans of it add to those of the settings; a bad pattern, or exclusions on a
// file mission, are refused with the reason and save nothing.
TEST_F(Missions, AFolderMissionKeepsItsOwnCheckedExclusions) {
    const QString folder = mkdir("share");
    const QString other = mkdir("other");
    const QString file = touch("single.txt");
    MethodReply r = call("clamav_mission_create",
                         QJsonObject{{"path", folder}, {"exclude", QJsonArray{"*.iso", "tmp/"}}});
    ASSERT_EQ(r.err, 0) << r.errmsg.toStdString();
    EXPECT_EQ(listed().value(folder + "/").toObject().value("exclude").toArray(),
              (QJsonArray{"*.iso", "tmp/"}));
    // Asks the manager directly, with the stored form of the path including its slash, to show
    // that the saved patterns also reach the exclusions for scans and not just the listing.
    const ClamavTask::Exclusions in = router->managerObject()->exclusionsFor(folder + "/");
    ASSERT_EQ(in.patterns.size(), 2);
    EXPECT_EQ(in.patterns.at(0).pattern(), "*.iso");
    // Exclusions of one mission do not spill over to another folder.
    EXPECT_TRUE(router->managerObject()->exclusionsFor(other + "/").empty());

    const struct {
        const char* name;
        QJsonObject params;
        const char* reason;
    } refused[] = {
        {"a bad pattern", {{"path", other}, {"exclude", QJsonArray{"ok/**", "x**y"}}}, "x**y"},
        {"not a list", {{"path", other}, {"exclude", "*.iso"}}, "array"},
        {"a file mission", {{"path", file}, {"exclude", QJsonArray{"*.iso"}}}, "folder"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        r = call("clamav_mission_create", c.params);
        EXPECT_NE(r.err, 0);
        EXPECT_TRUE(r.errmsg.contains(c.reason)) << r.errmsg.toStdString();
    }
    // Only the first mission is stored: a refused request does not leave a mission behind without
    // its exclusions.
    EXPECT_EQ(count("t_mission"), 1);
}
