// The scanner seam: reading clamdscan's answer (recorded outputs of the real
// clamdscan 1.4, the older tab form, hostile file names), the real clamdscan
// against the private daemon, and stand-in scanners that hang, crash, fail or
// cannot be found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <thread>

#include "clamavenv.h"
#include "ov2file.h"
#include "daemons/scanengine.h"
#include "scopedtestenv.h"
#include "testsupport.h"

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the global namespace,
// where QString is declared. With it a failed comparison shows quoted text instead of the string's
// single elements.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The summary block clamdscan prints after the file lines.
QByteArray summary(int infected, const char* extra = "") {
    // The count is the caller's choice and is not derived from the file lines before it, so a case
    // can make the two disagree. A non-empty extra line must bring its own newline, or it would
    // run into the Time line.
    return "\n----------- SCAN SUMMARY -----------\nInfected files: " +
           QByteArray::number(infected) + "\n" + extra +
           "Time: 0.002 sec (0 m 0 s)\nStart Date: 2026:12:17 19:23:45\n"
           "End Date:   2026:12:17 19:23:45\n";
}

// No scanner runs here: each case hands a file name, an exit code and the captured output straight
// to the parser and checks every field of the outcome. The exit code outranks the text, so FOUND
// lines under exit 0 or 40 give neither a virus nor a count.
TEST(ScanEngineParse, ReadsRecordedOutputs) {
    // Goes into both the sample outputs and the expected value, so the name must come back whole,
    // with its dots and suffix.
    const QByteArray virus = "Test.EICAR.Custom.UNOFFICIAL";
    struct Case {
        const char* name;
        QByteArray file;
        int exitCode;
        QByteArray out;
        ScanOutcome::Kind kind;
        // Expected quarantine path, kept as raw bytes because some names are not valid UTF-8.
        // Empty means that no move of this very file was reported.
        QByteArray moved;
        // Expected infected count of the outcome, which can differ from the number in the summary:
        // the case with exit 0 has 1 in its text and expects 0.
        int count;
        // False expects an empty virus name even where the kind is Infected, as when only the
        // summary's count tells of the infection.
        bool hasVirus;
    } cases[] = {
        {"move line of clamdscan 1.4", "/t/sub/eicar1.com", 1,
         "/t/sub/eicar1.com: " + virus +
             " FOUND\n/t/sub/eicar1.com: moved to '/q/.qra/eicar1.com'\n" + summary(1),
         ScanOutcome::Infected, "/q/.qra/eicar1.com", 1, true},
        {"name taken in the move directory", "/t/a b.com", 1,
         "/t/a b.com: " + virus + " FOUND\n/t/a b.com: moved to '/q/.qra/a b.com.001'\n" +
             summary(1),
         ScanOutcome::Infected, "/q/.qra/a b.com.001", 1, true},
        {"through a linked folder", "/t/link/e2", 1,
         "/t/link/e2: " + virus +
             " FOUND\n/t/link/e2 (real path: '/t/sub/e2'): moved to '/q/.qra/e2'\n" + summary(1),
         ScanOutcome::Infected, "/q/.qra/e2", 1, true},
        {"older tab form", "/t/x.com", 1,
         "/t/x.com: " + virus + " FOUND\n\tto: /q/.qra/x.com\n" + summary(1), ScanOutcome::Infected,
         "/q/.qra/x.com", 1, true},
        {"': ' and FOUND inside the name", "/t/x: y FOUND", 1,
         "/t/x: y FOUND: " + virus + " FOUND\n/t/x: y FOUND: moved to '/q/.qra/x: y FOUND'\n" +
             summary(1),
         ScanOutcome::Infected, "/q/.qra/x: y FOUND", 1, true},
        {"newline inside the name", "/t/nl\nline", 1,
         "/t/nl\nline: " + virus + " FOUND\n/t/nl\nline: moved to '/q/.qra/nl\nline'\n" +
             summary(1),
         ScanOutcome::Infected, "/q/.qra/nl\nline", 1, true},
        {"quote and newline inside the name", "/t/a'\nb", 1,
         "/t/a'\nb: " + virus + " FOUND\n/t/a'\nb: moved to '/q/.qra/a'\nb'\n" + summary(1),
         ScanOutcome::Infected, "/q/.qra/a'\nb", 1, true},
        {"quotes inside the name", "/t/q'uote'", 1,
         "/t/q'uote': " + virus + " FOUND\n/t/q'uote': moved to '/q/.qra/q'uote''\n" + summary(1),
         ScanOutcome::Infected, "/q/.qra/q'uote'", 1, true},
        {"bytes that are not UTF-8", "/t/bad\xff\xfe", 1,
         "/t/bad\xff\xfe: " + virus + " FOUND\n/t/bad\xff\xfe: moved to '/q/.qra/bad\xff\xfe'\n" +
             summary(1),
         ScanOutcome::Infected, "/q/.qra/bad\xff\xfe", 1, true},
        {"leading dash", "/t/-dash", 1,
         "/t/-dash: " + virus + " FOUND\n/t/-dash: moved to '/q/.qra/-dash'\n" + summary(1),
         ScanOutcome::Infected, "/q/.qra/-dash", 1, true},
        {"not moved (quarantine disk full)", "/t/r1", 1,
         "/t/r1: " + virus + " FOUND\n" + summary(1, "Not moved: 1\n"), ScanOutcome::Infected, "",
         1, true},
        {"count without a name or a move", "/t/r2", 1, summary(1), ScanOutcome::Infected, "", 1,
         false},
        {"another file's move line is not ours", "/t/a", 1,
         "/t/a: " + virus + " FOUND\n/t/ab: moved to '/q/.qra/ab'\n" + summary(1),
         ScanOutcome::Infected, "", 1, true},
        {"clean", "/t/ok", 0, "/t/ok: OK\n" + summary(0), ScanOutcome::Clean, "", 0, false},
        {"exit 0 wins over the text", "/t/ok", 0, "/t/ok: X FOUND\n" + summary(1),
         ScanOutcome::Clean, "", 0, false},
        {"missing file (exit 2)", "/t/gone", 2, "\n" + summary(0, "Total errors: 1\n"),
         ScanOutcome::Error, "", 0, false},
        {"exit 1 that says nothing", "/t/odd", 1, "", ScanOutcome::Error, "", 0, false},
        {"other exit code", "/t/odd", 40, "/t/odd: X FOUND\n", ScanOutcome::Error, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scanned path is passed in because the text alone is ambiguous. For "/t/x: y FOUND",
        // cutting the line at its first ': ' would yield "y FOUND: Test.EICAR.Custom.UNOFFICIAL"
        // as the virus; only the known path tells where the name ends.
        ScanOutcome o = ClamdscanEngine::parseOutput(c.file, c.exitCode, c.out, "err text");
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.movedPath, c.moved);
        EXPECT_EQ(o.infectedCount, c.count);
        // QString compares null and empty as equal, so an outcome with either passes when no virus
        // is expected.
        EXPECT_EQ(o.virus, c.hasVirus ? QString::fromLatin1(virus) : QString());
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.stderrText, QByteArray("err text"));
    }
}

TEST(ScanEngineParse, PassesExactlyThreeArgumentsWithAbsolutePaths) {
    // The list comparison covers order as well as content. The leading slash of an absolute path
    // keeps a file called "-dash" from being read as an option.
    EXPECT_EQ(ClamdscanEngine::arguments("/t/-dash", "/q/.qra"),
              (QList<QByteArray>{"--move=/q/.qra", "--fdpass", "/t/-dash"}));
}

// The real clamdscan against the private daemon, through the wrapper on PATH.
class RealClamdscanTest : public ::testing::Test {
protected:
    // A failed ASSERT in here makes GoogleTest skip the test body, so the tests can count on a
    // usable daemon and on both directories being there.
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        moveDir = QFile::encodeName(dir.file("q/.qra"));
        ASSERT_TRUE(QDir().mkpath(dir.file("q/.qra")));
        ASSERT_TRUE(QDir().mkpath(dir.file("t")));
    }
    // GoogleTest calls this even after a failed SetUp, and before the members are destroyed, so
    // dir still knows its path.
    void TearDown() override {
        // Names that are not valid text are invisible to QTemporaryDir's removal.
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir.path()});
    }

    // Uses fopen with the raw bytes because a name such as "bad\xff\xfe" would not survive the way
    // through QString. Returns an empty array when the file cannot be created; the "t" directory
    // must exist already.
    QByteArray writeNative(const QByteArray& name, const QByteArray& content) {
        const QByteArray path = QFile::encodeName(dir.file("t")) + '/' + name;
        FILE* f = fopen(path.constData(), "wb");
        if (!f) return QByteArray();
        fwrite(content.constData(), 1, size_t(content.size()), f);
        fclose(f);
        return path;
    }

    ShortTempDir dir;
    // The wrapper first on PATH; no system tree of its own.
    ScopedTestEnv testEnv{QString(), ClamavEnv::shared()};
    QByteArray moveDir;
    // Stays false in the tests that pass it, so there a scan ends by itself or by its time-out.
    std::atomic<bool> noStop{false};
};

TEST_F(RealClamdscanTest, QuarantinesInfectedFilesWhateverTheirNames) {
    ClamdscanEngine engine;
    // Each name is hard to parse or to pass on: spaces, a newline, a leading dash, the scanner's
    // own separators and quotes, or bytes that are not UTF-8.
    const QByteArray names[] = {"eicar.com",  "a b.com",     "nl\nline", "-dash",
                                "x: y FOUND", "bad\xff\xfe", "q'uote'",  "a'\nb"};
    for (const QByteArray& name : names) {
        // In hex, since a name may hold a newline or invalid text that would garble the failure
        // message.
        SCOPED_TRACE(name.toHex().constData());
        const QByteArray file = writeNative(name, ClamavEnv::eicar());
        ASSERT_FALSE(file.isEmpty());
        ScanOutcome o = engine.scanFile(file, moveDir, noStop);
        EXPECT_EQ(o.kind, ScanOutcome::Infected) << o.stderrText.constData();
        EXPECT_EQ(o.virus, ClamavEnv::eicarVirusName());
        // The name is kept unchanged because the move directory is new for each test and the names
        // in the list differ.
        EXPECT_EQ(o.movedPath, moveDir + '/' + name);
        // Looks at the disk as well, because the outcome only repeats what the scanner printed.
        EXPECT_EQ(access(o.movedPath.constData(), F_OK), 0);
        EXPECT_NE(access(file.constData(), F_OK), 0) << "the original stays in place";
    }
    // A second file of a taken name gets the scanner's own numbering.
    const QByteArray again = writeNative("eicar.com", ClamavEnv::eicar());
    // Depends on the loop above: its first round left an eicar.com in the move directory, so the
    // same name now collides and gets ".001".
    EXPECT_EQ(engine.scanFile(again, moveDir, noStop).movedPath, moveDir + "/eicar.com.001");
}

TEST_F(RealClamdscanTest, CleanAndMissingFiles) {
    ClamdscanEngine engine;
    const QByteArray clean = writeNative("clean.txt", "just text");
    ScanOutcome o = engine.scanFile(clean, moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Clean);
    // A clean file must stay where it was, although the move option is given for every scan.
    EXPECT_EQ(access(clean.constData(), F_OK), 0);

    // This name was never created, so the scanner itself reports the error: exit code 2, with the
    // path in its error text.
    o = engine.scanFile(QFile::encodeName(dir.file("t/absent")), moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Error);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_TRUE(o.stderrText.contains("absent"));
}

// Stand-ins installed as the program the engine runs.
class StandInScannerTest : public RealClamdscanTest {
protected:
    // The chosen name also decides the names of the files beside the program, such as scanner.exit
    // and scanner.calls for "scanner". The check is an EXPECT because a fatal ASSERT cannot be
    // used in a function that returns a value.
    QByteArray install(const char* standIn, const QString& asName) {
        EXPECT_TRUE(ClamavEnv::installStandIn(standIn, dir.file("bin"), asName));
        return QFile::encodeName(dir.file("bin/") + asName);
    }
};

TEST_F(StandInScannerTest, FailuresOfTheScannerProgram) {
    const QByteArray file = writeNative("f.txt", "x");
    struct Case {
        const char* name;
        const char* standIn;
        const char* exitSetting;  // NAME.exit, or null
        // Failed stands for a scanner that gave no usable exit status, Error for one that ended
        // with a status that reports no result. Exit 1 without output is an Error, since nothing
        // in the text confirms an infection.
        ScanOutcome::Kind kind;
    } cases[] = {
        {"crash", "exit-code", "SEGV", ScanOutcome::Failed},
        {"scanner error", "exit-code", "2", ScanOutcome::Error},
        {"prints nothing, exit 1", "exit-code", "1", ScanOutcome::Error},
        {"prints nothing, exit 0", "exit-code", "0", ScanOutcome::Clean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray program = install(c.standIn, QStringLiteral("scanner"));
        // Must be written before the scan starts the program.
        ASSERT_TRUE(OV2File::saveBinary(c.exitSetting, dir.file("bin/scanner.exit")));
        ClamdscanEngine engine(program);
        EXPECT_EQ(engine.scanFile(file, moveDir, noStop).kind, c.kind);
        // The three arguments reached the program as given.
        QFile calls(dir.file("bin/scanner.calls"));
        ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
        EXPECT_EQ(calls.readAll().trimmed(), "--move=" + moveDir + " --fdpass " + file);
        // Leaves the next case with its own call alone; had its scanner not been started, the open
        // above would fail instead of passing on an old record.
        calls.remove();
    }

    // Nothing is installed under this name, so the start itself fails. That has to come back as
    // Failed with a reason in the error text, not as the result of a scan.
    ClamdscanEngine missing(QFile::encodeName(dir.file("bin/no-such-scanner")));
    ScanOutcome o = missing.scanFile(file, moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Failed);
    EXPECT_FALSE(o.stderrText.isEmpty());
}

TEST_F(StandInScannerTest, AHangingScannerIsEndedByItsTimeOutOrAStop) {
    const QByteArray file = writeNative("f.txt", "x");
    const QByteArray program = install("hang", QStringLiteral("scanner"));
    const QString ready = dir.file("bin/scanner.ready");

    // The time-out ends a scanner that never answers, however far it got.
    ClamdscanEngine::Limits limits;
    // Short, because this run can end only by the time-out; the stop flag passed to it stays
    // false.
    limits.finishMs = 300;
    ClamdscanEngine timed(program, limits);
    ScanOutcome o = timed.scanFile(file, moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Failed);

    // A stop ends it too. The stop falls once the scanner is known to hang and
    // to have written to standard error, which the outcome keeps.
    QFile::remove(ready);
    // An hour, so that only the stop can end this scan within the test's time.
    limits.finishMs = 3600000;
    limits.stopGraceMs = 200;
    ClamdscanEngine stoppable(program, limits);
    std::atomic<bool> stop{false};
    // scanFile blocks its caller, so the stop has to come from a second thread.
    std::thread stopper([&] {
        // Polls every 10 ms and gives up after about 60 s, when the stop is set anyway so that the
        // test cannot hang. The ready file of the timed run had to be removed first, or the stop
        // would come before this scanner is up.
        for (int waited = 0; waited < 60000 && !QFile::exists(ready); waited += 10)
            QThread::msleep(10);
        stop = true;
    });
    o = stoppable.scanFile(file, moveDir, stop);
    // The thread refers to local variables, so it is joined before any check that could leave the
    // function.
    stopper.join();
    EXPECT_EQ(o.kind, ScanOutcome::Failed);
    EXPECT_TRUE(o.stderrText.contains("ready.")) << o.stderrText.constData();

    // Every hang process has been ended and reaped.
    QFile pids(dir.file("bin/scanner.pids"));
    ASSERT_TRUE(pids.open(QIODevice::ReadOnly));
    for (const QByteArray& pid : pids.readAll().split('\n')) {
        // Splitting at newlines leaves an empty piece after the last one.
        if (pid.trimmed().isEmpty()) continue;
        // A process that has ended but was not waited for still has its /proc entry, so a missing
        // entry shows that it was reaped as well.
        EXPECT_FALSE(QFile::exists("/proc/" + QString::fromLatin1(pid.trimmed()) + "/stat"))
            << pid.constData();
    }
}

}  // namespace
