// The avctl commands for missions, quarantine and logs against the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include "ov2file.h"
#include "avctlrun.h"
#include "recordsfixture.h"

namespace {

using ClientRun = AvctlRun;

// Runs avctl as a user would against a service started afresh for each test in its own temporary
// directory, and checks exit codes and printed text. Missions are made through avctl itself, while
// logs and quarantine records are written straight into the service's database, so no scanner has
// to run. Later steps of a test build on what earlier ones left behind, so their order matters.
class AvctlRecords : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start(serviceConfig(dir, 0))) << service.output().toStdString();
    }
    void TearDown() override { service.signalAndWait(SIGTERM); }

    // The socket option goes before the command. cwd is the directory avctl is started in, which
    // decides what a relative path means.
    ClientRun avctl(const QStringList& arguments, const QString& cwd = QString()) {
        return runAvctl(QStringList{"--socket", dir.file("av.sock")} + arguments,
                        QProcessEnvironment::systemEnvironment(), cwd);
    }

    // Must stay declared before the service: the service's initializer reads its path, and members
    // are destroyed in reverse order, so the directory outlives the service.
    ShortTempDir dir;
    ServiceProcess service{dir.path()};
};

TEST_F(AvctlRecords, MissionsAreAddedFromTheCallersDirectoryListedAndRemoved) {
    ASSERT_TRUE(QDir().mkpath(dir.file("work/photos 2024")));
    ClientRun run = avctl({"mission-add", "photos 2024"}, dir.file("work"));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();

    run = avctl({"missions"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.startsWith("NO  TYPE    LAST SCAN  PATH\n")) << run.out.toStdString();
    // The relative name was resolved against the caller's directory, and a folder mission is
    // listed with a slash at its end.
    EXPECT_TRUE(run.out.contains("1   folder  never      " + dir.file("work/photos 2024/") + "\n"))
        << run.out.toStdString();

    run = avctl({"--json", "missions"});
    const QJsonObject reply = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(reply.value("err").toInt(), 0);
    EXPECT_TRUE(reply.value("results").toObject().contains(dir.file("work/photos 2024/")));

    // The same folder again is refused by the service with its own code, which makes avctl exit
    // with 1. The malformed or missing numbers below exit with 2.
    run = avctl({"mission-add", "photos 2024"}, dir.file("work"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("9993")) << run.err.toStdString();

    EXPECT_EQ(avctl({"mission-remove", "x1"}).exitCode, 2);
    EXPECT_EQ(avctl({"mission-remove"}).exitCode, 2);
    EXPECT_EQ(avctl({"mission-remove", "1"}).exitCode, 0);
    EXPECT_EQ(avctl({"missions"}).out, "no missions\n");
}

TEST_F(AvctlRecords, QuarantineAndLogsPrintPagesAndActOnNumbers) {
    EXPECT_EQ(avctl({"quarantine"}).out, "the quarantine is empty\n");
    EXPECT_EQ(avctl({"logs"}).out, "no scan logs\n");

    ASSERT_TRUE(QDir().mkpath(dir.file("home")));
    ASSERT_TRUE(OV2File::saveBinary("x", dir.file("q1")));
    // 25 logs, and two quarantine records: the first points to the file q1 made above, the second
    // to a path that does not exist, so they list as held and gone.
    ASSERT_TRUE(
        runSqlOn(dir.file("records.db"),
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
                 "INSERT INTO t_log (log_path, log_step, log_total) SELECT '/d/' || i, 9, i FROM n;"
                 "INSERT INTO t_infectes (ift_time, ift_path, ift_quarantined, ift_virus) VALUES "
                 "('2024-01-02 03:04:05', '" +
                     dir.file("home/a") + "', '" + dir.file("q1") +
                     "', 'Eicar'), ('2024-01-02 03:04:06', '/h/b', '/gone', 'Other');"));

    ClientRun run = avctl({"logs", "2", "10"});
    EXPECT_EQ(run.exitCode, 0);
    QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    // A heading, ten logs and the closing line with the range: page 2 at 10 a page holds logs 11
    // to 20.
    ASSERT_EQ(lines.size(), 12) << run.out.toStdString();
    EXPECT_TRUE(lines[1].startsWith("11  done")) << lines[1].toStdString();
    EXPECT_EQ(lines.last(), "entries 11-20 of 25");
    EXPECT_EQ(avctl({"logs", "0"}).exitCode, 2);

    run = avctl({"quarantine"});
    lines = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    EXPECT_EQ(lines[1], "1   2024-01-02 03:04:05  Eicar  held  " + dir.file("home/a"));
    EXPECT_EQ(lines[2], "2   2024-01-02 03:04:06  Other  gone  /h/b");

    // Record 2's file is gone: a partial restore says which record stays and why.
    run = avctl({"restore", "1", "2"});
    // One file that can't be restored makes the exit code 1, even though the other was restored
    // and is counted on stdout.
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.out, "1 files restored\n");
    EXPECT_TRUE(
        run.err.startsWith("avctl: 1 records stay, not restored:\n  2: the quarantined "
                           "file is missing [隔离区文件不存在，无法还原: /gone]"))
        << run.err.toStdString();
    EXPECT_EQ(OV2File::readAll(dir.file("home/a")), "x");
    run = avctl({"delete", "7"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("no quarantined file was deleted")) << run.err.toStdString();
    // Only record 2 is dropped. Record 1 went with its restore; had it stayed, its quarantined
    // file would be missing too and the count would be 2.
    EXPECT_EQ(avctl({"reduce"}).out, "1 records of vanished files dropped\n");
    EXPECT_EQ(avctl({"log-remove", "3", "4"}).exitCode, 0);
    // 25 logs less the two just removed.
    EXPECT_TRUE(avctl({"logs", "1", "5"}).out.endsWith("entries 1-5 of 23\n"));
}

TEST_F(AvctlRecords, LogsShowHowEachScanEndedWithItsErrorsAndFilesNotScanned) {
    // Logs 2 and 3 share step 7 but end differently, so the state shown has to come from
    // log_ending. Log 3 has no row in t_logcount and must still print 0 for errors and files not
    // scanned.
    ASSERT_TRUE(runSqlOn(
        dir.file("records.db"),
        "INSERT INTO t_log (log_no, log_path, log_step, log_total, log_description, log_ending) "
        "VALUES (1, '/a', 9, 30000, '12 个文件查杀出错', 'done'), "
        "(2, '/b', 7, 8, '查杀服务中断，等待超时，查杀停止: ERROR: clamd closed the connection；"
        "22 个已找到的文件未查杀', 'scannerlost'), "
        "(3, '/c', 7, 3, '无法连接查杀服务，查杀未执行: ERROR: Could not connect', 'noscanner');"
        "INSERT INTO t_logcount (log_no, lgc_errors, lgc_notscanned) VALUES (1, 12, 0), (2, 0, 5);"));
    const ClientRun run = avctl({"logs"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5) << run.out.toStdString();
    EXPECT_TRUE(lines[0].contains(QRegularExpression("FILES +INFECTED +ERRORS +NOT SCANNED +PATH")))
        << lines[0].toStdString();
    // The state may hold one space, as in "scanner lost", while columns may be padded with
    // several. Group 3 is files, 4 infected, 5 errors and 6 not scanned; group 4 is matched but
    // not compared.
    const QRegularExpression row("^(\\d+) +(\\S+(?: \\S+)?) +full .* (\\d+) +(\\d+) +(\\d+) +(\\d+) +(/\\w)$");
    struct Expected {
        const char* state;
        const char* files;
        const char* errors;
        const char* notScanned;
    } expected[] = {{"done", "30000", "12", "0"},
                    {"scanner lost", "8", "0", "5"},
                    {"no scanner", "3", "0", "0"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        const QRegularExpressionMatch m = row.match(lines[i + 1]);
        ASSERT_TRUE(m.hasMatch()) << lines[i + 1].toStdString();
        EXPECT_EQ(m.captured(2), expected[i].state);
        EXPECT_EQ(m.captured(3), expected[i].files);
        EXPECT_EQ(m.captured(5), expected[i].errors);
        EXPECT_EQ(m.captured(6), expected[i].notScanned);
    }
}

}  // namespace
