// avctl and what a scan covers, against the real service and the private
// daemon: a folder mission's exclusions given to `mission-add` and listed by
// `missions`, their counts per rule in `avctl log N`'s coverage table and in
// `avctl logs`, the running scan's counts in `avctl status`; bad patterns
// refused before anything is saved (and by the service when sent raw); and a
// coverage warning (a folder emptied between two scans) in `logs`, `log N`
// and `status`.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "avctlrun.h"
#include "clamavenv.h"
#include "ov2file.h"
#include "ov2glob.h"
#include "recordsfixture.h"
#include "replycodes.h"
#include "testsupport.h"

namespace {

// A clamdscan in front of the private daemon's: a call for a file whose name
// contains "hold" waits until NAME.open exists beside this script, so a scan
// can be looked at while it runs; every call then goes on to the real one.
QByteArray gatedScanner(const QString& real) {
    return "#!/bin/sh\n"
           "for a; do f=$a; done\n"
           "case ${f##*/} in\n"
           "*hold*) touch \"$0.held\"; while [ ! -e \"$0.open\" ]; do sleep 0.02; done;;\n"
           "esac\n"
           "exec '" +
           real.toUtf8() + "' \"$@\"\n";
}

// The reason OV2GlobSet gives for a list of patterns (empty when it takes them).
QString globComplaint(const QStringList& patterns) {
    OV2GlobSet compiled;
    QString why;
    return OV2GlobSet::compile(patterns, &compiled, &why) ? QString() : why;
}

// The cell under `column` of the table row that starts with `first` (cells
// are padded to their column, so a cell starts where its heading does).
QString cell(const QString& table, const QString& column, const QString& first) {
    const QStringList lines = table.split('\n');
    const int at = lines.value(0).indexOf(QRegularExpression("(^|  )" + column + "(  |$)"));
    if (at < 0) return "no column " + column;
    const int start = at == 0 ? 0 : at + 2;
    for (const QString& line : lines.mid(1))
        if (line.startsWith(first + ' ')) return line.mid(start).section(' ', 0, 0);
    return "no row " + first;
}

// The coverage block at the end of `avctl log N`: label and count of each row.
// Fails the test when its counts are not aligned on the right.
QList<QPair<QString, int>> coverageTable(const QString& out) {
    QList<QPair<QString, int>> rows;
    const int at = out.indexOf("\ncoverage:\n");
    if (at < 0) {
        ADD_FAILURE() << "no coverage table in: " << out.toStdString();
        return rows;
    }
    const QStringList lines = out.mid(at + 11).split('\n', Qt::SkipEmptyParts);
    const QRegularExpression row("^  (\\S.*\\S) +(\\d+)$");
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = row.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        EXPECT_EQ(line.size(), lines.first().size()) << "not aligned: " << out.toStdString();
        rows.append({m.captured(1), m.captured(2).toInt()});
    }
    return rows;
}

class AvctlCoverage : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ClamavEnv& env = ClamavEnv::shared();
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        for (const char* folder : {"bin", "quarantine", "share", "away"})
            ASSERT_TRUE(QDir().mkpath(dir.file(folder)));
        ASSERT_TRUE(env.copyConfInto(dir.file("sysroot")));
        ASSERT_TRUE(OV2File::saveBinary(gatedScanner(env.binDir() + "/clamdscan"),
                                        dir.file("bin/clamdscan")));
        QFile(dir.file("bin/clamdscan"))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(OV2File::saveJson(
            dir.file("settings.json"),
            QJsonObject{{"isolation", dir.file("quarantine")}, {"threads", 1}, {"fresh", 0}},
            true));
        service.environment().insert("PATH", dir.file("bin") + ':' + env.pathWithBin());
        service.environment().insert("QVCLAMAV_SYSROOT", dir.file("sysroot"));
        ASSERT_TRUE(service.start(serviceConfig(dir, 0))) << service.output().toStdString();
    }
    void TearDown() override {
        OV2File::saveBinary("", dir.file("bin/clamdscan.open"));
        service.signalAndWait(SIGTERM);
    }

    AvctlRun avctl(const QStringList& arguments) {
        return runAvctl(QStringList{"--socket", dir.file("av.sock")} + arguments);
    }
    void write(const QString& relative, const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(dir.file(relative)).absolutePath()));
        ASSERT_TRUE(OV2File::saveBinary(content, dir.file(relative)));
    }
    // The newest log as the service lists it.
    QJsonObject newestLog() {
        const QJsonArray records = avctl({"--json", "logs", "1", "1000"})
                                       .json()
                                       .value("results")
                                       .toObject()
                                       .value("records")
                                       .toArray();
        return records.isEmpty() ? QJsonObject() : records.last().toObject();
    }
    QString newestLogNo() { return QString::number(newestLog().value("logno").toInt()); }
    bool scanIdle() {
        return waitFor([&] { return avctl({"status"}).out == "no scan is running\n"; });
    }

    ShortTempDir dir;
    ServiceProcess service{dir.path()};
};

TEST_F(AvctlCoverage, AMissionsExclusionsAreCountedPerRuleInLogLogsAndStatus) {
    write("share/a.txt", "alpha");
    write("share/b-hold.txt", "bravo");
    write("share/found.com", ClamavEnv::eicar());
    write("share/disk.iso", "image");
    write("share/deep/er/disc.iso", "image");
    write("share/backup/2026/old.txt", "old");
    write("share/big.bin", QByteArray(2000, 'x'));

    AvctlRun run =
        avctl({"mission-add", dir.file("share"), "--exclude", "*.iso", "--exclude=backup/**"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains(R"(, its scans leave out ["*.iso","backup/**"])")) << run.all();
    run = avctl({"set", "excludesize=1000"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains("leave out files larger than 1000 bytes")) << run.all();

    run = avctl({"missions"});
    const QStringList lines = run.out.split('\n');
    ASSERT_GE(lines.size(), 3) << run.all();
    EXPECT_TRUE(lines[1].endsWith(dir.file("share/"))) << run.all();
    EXPECT_EQ(lines[2], R"(    excludes: ["*.iso","backup/**"])") << run.all();

    // While the scan is held at b-hold.txt, the walk has met every rule.
    run = avctl({"scan", "--detach", "--missions"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(dir.file("bin/clamdscan.held")); }));
    ASSERT_TRUE(waitFor([&] {
        return avctl({"status"}).out.contains(", 4 excluded, 0 rechecked");
    })) << avctl({"status"}).all();
    EXPECT_TRUE(avctl({"status"}).out.startsWith("scanning " + dir.file("share/") + ": "));
    ASSERT_TRUE(OV2File::saveBinary("", dir.file("bin/clamdscan.open")));
    ASSERT_TRUE(scanIdle());

    const QString logNo = newestLogNo();
    run = avctl({"log", logNo});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    const QList<QPair<QString, int>> expected = {
        {"clean", 2},
        {"unchanged (skipped)", 0},
        {"rechecked (unchanged, verdict due again)", 0},
        {"infected", 1},
        {"excluded: *.iso", 2},
        {"excluded: backup/**", 1},
        {"excluded: larger than 1000 bytes", 1},
    };
    EXPECT_EQ(coverageTable(run.out), expected) << run.all();
    // Each rule's examples are listed with the rule that matched them.
    for (const char* example : {"disk.iso  (*.iso)", "deep/er/disc.iso  (*.iso)",
                                "backup  (backup/**)", "big.bin  (excludesize=1000)"})
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            "\nexcluded +\\S*share/+" + QRegularExpression::escape(QString(example)) + "\n")))
            << example << "\n"
            << run.all();
    EXPECT_FALSE(run.out.contains("WARNING")) << run.all();

    run = avctl({"logs"});
    EXPECT_EQ(cell(run.out, "EXCLUDED", logNo), "4") << run.all();
    EXPECT_EQ(cell(run.out, "WARNING", logNo), "-") << run.all();
    EXPECT_EQ(cell(run.out, "INFECTED", logNo), "1") << run.all();
    // Nothing to warn of: status says only that no scan runs.
    run = avctl({"status"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.err, "") << run.all();

    // A scan followed to its end counts them in its summary.
    run = avctl({"scan", "--missions"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains("Not fully scanned: 0\nExcluded by a rule: 4\n")) << run.all();
}

TEST_F(AvctlCoverage, BadPatternsAreRefusedBeforeAnythingIsSavedAndWhenSentRaw) {
    write("share/a.txt", "alpha");
    const QString why = globComplaint({"*.iso", "a[b"});
    ASSERT_FALSE(why.isEmpty());
    const QString settingsBefore = avctl({"settings"}).out;

    const struct {
        QStringList args;
        int exitCode;
        QStringList complaints;  // each is on standard error
    } cases[] = {
        {{"mission-add", dir.file("share"), "--exclude", "*.iso", "--exclude", "a[b"},
         2,
         {"avctl: --exclude: " + why, "avctl: no mission added"}},
        {{"set", R"(exclude=["*.iso","a[b"])"},
         2,
         {"avctl: exclude: " + why, "avctl: nothing saved"}},
        {{"set", "exclude=*.iso"}, 2, {"avctl: exclude: a JSON array of patterns"}},
        {{"set", "excludesize=-1", "reverifydays=4000"},
         2,
         {"avctl: excludesize: a whole number", "avctl: reverifydays: a whole number"}},
        // The service's own checks, for whatever does not go through avctl's.
        {{"clamav_mission_create",
          QJsonDocument(QJsonObject{{"path", dir.file("share")}, {"exclude", QJsonArray{"a[b"}}})
              .toJson(QJsonDocument::Compact)},
         1,
         {"error 9995 (missing or invalid parameter) [exclude: " + globComplaint({"a[b"}) + "]"}},
        {{"clamav_settings_save",
          QJsonDocument(QJsonObject{{"isolation", dir.file("quarantine")},
                                    {"threads", 1},
                                    {"fresh", 0},
                                    {"exclude", QJsonArray{"*.iso", "a[b"}}})
              .toJson(QJsonDocument::Compact)},
         1,
         {"error 9995 (missing or invalid parameter) [", why}},
        // A file has nothing below it to leave out.
        {{"mission-add", dir.file("share/a.txt"), "--exclude", "*.iso"}, 1, {"error 9995"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const AvctlRun run = avctl(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.all();
        for (const QString& complaint : c.complaints)
            EXPECT_TRUE(run.err.contains(complaint)) << complaint.toStdString() << "\n"
                                                     << run.all();
        EXPECT_EQ(avctl({"missions"}).out, "no missions\n");
        EXPECT_EQ(avctl({"settings"}).out, settingsBefore);
    }
    EXPECT_TRUE(QRegularExpression("\nexclude +\\(not set\\) ").match(settingsBefore).hasMatch())
        << settingsBefore.toStdString();

    // The same patterns without the bad one are taken.
    AvctlRun run = avctl({"set", R"(exclude=["*.iso"])"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(
        avctl({"settings"}).out.contains(QRegularExpression(R"(\nexclude +\["\*\.iso"\] )")));
}

// A folder whose files were moved away between two scans: the second scan
// covers under half of the first one's files, the third none; each warning is
// marked in `logs`, said in `log N` and `status`, and the scan itself says so.
TEST_F(AvctlCoverage, ACoverageWarningShowsInLogsLogAndStatus) {
    for (int i = 0; i < 10; ++i) write(QString("share/f%1.txt").arg(i), "text");
    ASSERT_EQ(avctl({"mission-add", dir.file("share")}).exitCode, 0);
    AvctlRun run = avctl({"scan", "--missions"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(newestLog().value("warning").toString(), "") << run.all();

    const struct {
        int kept;
        const char* code;
    } cases[] = {{4, "fewfiles"}, {0, "nofiles"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        for (const QString& name : QDir(dir.file("share")).entryList(QDir::Files).mid(c.kept))
            ASSERT_TRUE(QFile::rename(dir.file("share/" + name), dir.file("away/" + name)));
        run = avctl({"scan", "--missions"});
        EXPECT_EQ(run.exitCode, 0) << run.all();
        const QJsonObject log = newestLog();
        ASSERT_EQ(log.value("warning").toString(), c.code) << run.all();
        const QString text = log.value("warningtext").toString();
        ASSERT_FALSE(text.isEmpty());
        const QString logNo = QString::number(log.value("logno").toInt());
        EXPECT_TRUE(
            run.err.contains(QString("avctl: warning: %1: %2: ").arg(dir.file("share/"), c.code)))
            << run.all();

        run = avctl({"logs"});
        EXPECT_EQ(cell(run.out, "WARNING", logNo), QString("!") + c.code) << run.all();
        EXPECT_TRUE(run.out.contains(
            QRegularExpression("\nlog " + logNo + " WARNING " + c.code + ": .* \\[" +
                               QRegularExpression::escape(text) + "\\]\n")))
            << run.all();

        run = avctl({"log", logNo});
        EXPECT_EQ(run.exitCode, 0) << run.all();
        // Above the entries and the report, not below them.
        const int warning = run.out.indexOf(QString("\nWARNING ") + c.code + ": ");
        EXPECT_GT(warning, 0) << run.all();
        EXPECT_LT(warning, run.out.indexOf("\ncoverage:\n")) << run.all();
        EXPECT_TRUE(run.out.contains("[" + text + "]\n")) << run.all();
        EXPECT_EQ(coverageTable(run.out).value(0), qMakePair(QString("clean"), c.kept));

        run = avctl({"status"});
        EXPECT_EQ(run.exitCode, 0) << run.all();
        EXPECT_EQ(run.out, "no scan is running\n");
        EXPECT_TRUE(
            run.err.startsWith(QString("avctl: warning: the last scan, of %1 (log %2), %3: ")
                                   .arg(dir.file("share/"), logNo, c.code)))
            << run.all();
        EXPECT_TRUE(run.err.contains(text)) << run.all();
    }

    // Files back: the next full scan covers as many as the last, and warns of nothing.
    for (const QString& name : QDir(dir.file("away")).entryList(QDir::Files))
        ASSERT_TRUE(QFile::rename(dir.file("away/" + name), dir.file("share/" + name)));
    ASSERT_EQ(avctl({"scan", "--missions"}).exitCode, 0);
    EXPECT_EQ(avctl({"status"}).err, "");
    EXPECT_EQ(cell(avctl({"logs"}).out, "WARNING", newestLogNo()), "-");
}

// A report with every count this avctl has words for, and some of a newer
// service: each known key under its label, in the order a person reads them,
// and the unknown ones under their own names rather than dropped; a log from
// before the reports says it has none.
TEST_F(AvctlCoverage, EveryCountHasItsLabelAndUnknownKeysKeepTheirOwnName) {
    using namespace coverage;
    const QJsonObject report{
        {kClean, 5},
        {kUnchanged, 4},
        {kRechecked, 3},
        {kInfected, 2},
        {kErrors, QJsonObject{{kErrorFolder, 1},
                              {kErrorVanished, 2},
                              {kErrorScanner, 3},
                              {kErrorNoScanner, 4},
                              {"timeout", 5}}},
        {kNotScanned, QJsonObject{{kMaxFileSize, 1},
                                  {kMaxScanSize, 2},
                                  {kArchiveLimit, 3},
                                  {kOver2GiB, 4},
                                  {kSpecial, 5},
                                  {kLink, 6},
                                  {kUnscannable, 7}}},
        {kExcluded, QJsonObject{{QString(kExcludeSizeRule) + "1000", 9}, {"*.iso", 8}}},
        {"quarantinefull", 10},
        {"skipped", QJsonObject{{"encrypted", 11}}},
    };
    ASSERT_TRUE(runSqlOn(
        dir.file("records.db"),
        "INSERT INTO t_log (log_no, log_path, log_step, log_total, log_ending) VALUES "
        "(1, '/srv/a/', 9, 14, 'done'), (2, '/srv/b/', 9, 3, 'done');"
        "INSERT INTO t_logscan (log_no, lgs_coverage, lgs_warning, lgs_warningtext) VALUES (1, '" +
            QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)) +
            "', 'toofew', '覆盖警告：新的警告');"));

    AvctlRun run = avctl({"log", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    const QList<QPair<QString, int>> expected = {
        {"clean", 5},
        {"unchanged (skipped)", 4},
        {"rechecked (unchanged, verdict due again)", 3},
        {"infected", 2},
        {"error: a folder could not be read", 1},
        {"error: gone before its scan", 2},
        {"error: the scanner reported an error", 3},
        {"error: no scanner could be reached", 4},
        {"error: timeout", 5},
        {"not scanned: larger than the daemon's MaxFileSize", 1},
        {"not fully scanned: larger than the daemon's MaxScanSize", 2},
        {"not fully scanned: a limit reached inside (an archive)", 3},
        {"not scanned: over 2 GiB, more than a daemon reads", 4},
        {"not scanned: a pipe, socket or device", 5},
        {"not scanned: a symbolic link", 6},
        {"not scanned: the scanner cannot take it", 7},
        {"excluded: *.iso", 8},
        {"excluded: larger than 1000 bytes", 9},
        {"quarantinefull", 10},
        {"skipped: encrypted", 11},
    };
    EXPECT_EQ(coverageTable(run.out), expected) << run.all();
    EXPECT_TRUE(run.out.contains(
        "\nWARNING toofew: a coverage warning this avctl does not know [覆盖警告：新的警告]\n"))
        << run.all();

    run = avctl({"logs"});
    EXPECT_EQ(cell(run.out, "WARNING", "1"), "!toofew") << run.all();
    EXPECT_EQ(cell(run.out, "EXCLUDED", "1"), "17") << run.all();
    EXPECT_EQ(cell(run.out, "WARNING", "2"), "-") << run.all();

    run = avctl({"log", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.endsWith("\ncoverage: not reported (a log from before the reports)\n"))
        << run.all();
}

}  // namespace
