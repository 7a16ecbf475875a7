// The test environment against the real ClamAV tools: the private clamd, the
// clamdscan and freshclam wrappers, the systemctl and killall stand-ins, and the
// fault stand-ins. These are the facts the scanner and update code rely on.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "clamavenv.h"
#include "httpstub.h"

// Readable failure messages for QString and QStringList values.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Check finished before looking at code or status: an exit code means something only after a
// program has started and ended normally.
struct Outcome {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString out;
    QString err;
    // Empty parts are kept, so output that ends in a newline gives one last empty entry: "a\n"
    // becomes "a" and "". Completely empty output still gives a list of one empty string.
    QStringList lines() const { return out.split('\n'); }
};

// Blocks until the program has ended. An empty env means the program inherits the environment of
// the test process, since QProcess is then left with its default.
Outcome run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess p;
    if (!env.isEmpty()) p.setProcessEnvironment(env);
    p.start(program, args);
    Outcome r;
    // The && saves time on a program that cannot start: the wait of up to 60 seconds is reached
    // only after a successful start.
    r.finished = p.waitForStarted(10000) && p.waitForFinished(60000);
    // A program that overran its time is killed and waited for first, so that what it printed
    // until then can still be collected below and shown in a failure message.
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.status = p.exitStatus();
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// An unreadable file gives a marker text and not an empty array, so a missing file cannot pass for
// one with the empty content a test might expect.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Replaces an existing file. A write that takes fewer bytes than given counts as a failure.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A process entry, a dead one included, with this pid and the name clamd.
bool clamdEntry(qint64 pid) {
    // The kernel ends the name with a newline, hence trimmed(). Comparing the name as well as the
    // pid keeps a number since reused by another program from counting as the daemon.
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    return f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == "clamd";
}

class ClamavEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps googletest from running the test body, so the tests may take
        // a running environment for granted.
        ASSERT_TRUE(env().ok()) << qPrintable(env().error());
        ASSERT_TRUE(work.isValid());
    }
    static ClamavEnv& env() { return ClamavEnv::shared(); }
    Outcome clamdscan(const QString& moveDir, const QString& file) {
        return run(env().binDir() + "/clamdscan", {"--move=" + moveDir, "--fdpass", file});
    }
    QTemporaryDir work{QStringLiteral("/tmp/qvct-XXXXXX")};
};

TEST_F(ClamavEnvTest, StandInsComeFirstOnThePath) {
    for (const QString name : {"clamdscan", "systemctl", "freshclam", "killall"}) {
        // The shell's command -v resolves a name through PATH without running it, so the answer
        // shows which program a plain call would reach.
        const Outcome r = run("sh", {"-c", "command -v " + name}, env().environment());
        EXPECT_EQ(r.out.trimmed(), env().binDir() + '/' + name);
    }
}

// The service's three arguments reach the private daemon; the scanner itself
// moves the file, keeps its name and numbers a taken name .001.
TEST_F(ClamavEnvTest, InfectedFileIsReportedAndMovedIntoTheMoveDirectory) {
    const QString moveDir = work.path() + "/q/.qra";
    ASSERT_TRUE(QDir().mkpath(moveDir));
    // Both source files are called eicar1.com and lie in sub0 and sub1. The first is still in the
    // move directory when the second arrives, so the second becomes eicar1.com.001; the order of
    // the two entries matters.
    const QStringList targets = {"eicar1.com", "eicar1.com.001"};
    for (int i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i].toStdString());
        const QString file =
            ClamavEnv::writeEicar(work.path() + "/q/sub" + QString::number(i), "eicar1.com");
        ASSERT_FALSE(file.isEmpty());
        const Outcome r = clamdscan(moveDir, file);
        ASSERT_TRUE(r.finished);
        // clamdscan exits with 0 for no virus, 1 for a virus found and 2 for an error. A
        // successful move does not change the 1.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "");
        const QStringList lines = r.lines();
        ASSERT_GE(lines.size(), 2) << qPrintable(r.out);
        // The verdict comes first and the move second, each starting with the full path of the
        // file as it was given.
        EXPECT_EQ(lines[0], file + ": " + ClamavEnv::eicarVirusName() + " FOUND");
        EXPECT_EQ(lines[1], file + ": moved to '" + moveDir + '/' + targets[i] + "'");
        EXPECT_TRUE(lines.contains("Infected files: 1")) << qPrintable(r.out);
        // The tab form of the move message occurs in one of the canned outputs further down; the
        // real scanner must not print it, or the two forms could no longer be told apart.
        for (const QString& line : lines)
            EXPECT_FALSE(line.startsWith("\tto: ")) << qPrintable(line);
        EXPECT_FALSE(QFile::exists(file));
        EXPECT_EQ(readFile(moveDir + '/' + targets[i]), ClamavEnv::eicar());
    }
}

// Exit code 0 stands for a clean file and 2 for both kinds of error. In every row a file that
// existed must keep its exact bytes, the EICAR one included.
TEST_F(ClamavEnvTest, CleanMissingAndUnmovableFilesAreReportedAndLeftInPlace) {
    struct Case {
        const char* name;
        QByteArray content;  // empty: no file
        bool moveDirExists;
        int exitCode;
        QStringList stdoutLines;  // each must appear; %F the file, %M the move directory
        QStringList stderrLines;  // exactly these
    };
    const QList<Case> cases = {
        {"clean", "just text\n", true, 0, {"%F: OK", "Infected files: 0"}, {}},
        {"missing file", "", true, 2, {"Total errors: 1"}, {"ERROR: Can't access file %F"}},
        // This message goes to standard output.
        {"missing move directory",
         ClamavEnv::eicar(),
         false,
         2,
         {"action_setup: Failed to get realpath of %M"},
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = work.path() + "/case" + QString::number(++n);
        const QString moveDir = dir + "/.qra";
        const QString file = dir + "/sample.com";
        // Without the move directory only its parent is made, so the scanner cannot resolve the
        // --move path.
        ASSERT_TRUE(QDir().mkpath(c.moveDirExists ? moveDir : dir));
        if (!c.content.isEmpty()) {
            ASSERT_TRUE(writeFile(file, c.content));
        }
        // Takes its argument by value because replace() changes the string in place; the row of
        // the table stays as it was.
        auto fill = [&](QString s) { return s.replace("%F", file).replace("%M", moveDir); };

        const Outcome r = clamdscan(moveDir, file);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.code, c.exitCode);
        // Standard output is checked only for the listed lines, as the scanner prints a summary
        // around them. Standard error must match exactly, apart from empty lines.
        for (const QString& line : c.stdoutLines)
            EXPECT_TRUE(r.lines().contains(fill(line))) << qPrintable(r.out);
        QStringList expectedErr;
        for (const QString& line : c.stderrLines) expectedErr << fill(line);
        EXPECT_EQ(r.err.split('\n', Qt::SkipEmptyParts), expectedErr);
        // This holds for the EICAR row too: with no usable move directory the scanner gives up
        // without printing a verdict.
        EXPECT_FALSE(r.out.contains("FOUND"));
        if (!c.content.isEmpty()) {
            EXPECT_EQ(readFile(file), c.content);
        }
    }
}

// Stop, restart and destruction of a private daemon; none leaves a clamd
// process entry behind.
TEST(ClamavEnvDaemon, StoppedDaemonLeavesNoProcessAndTheScannerReportsIt) {
    QTemporaryDir work(QStringLiteral("/tmp/qvct-XXXXXX"));
    // Held by pointer so that the test can destroy the environment at a chosen moment and look for
    // its process afterwards.
    auto own = std::make_unique<ClamavEnv>();
    ASSERT_TRUE(own->ok()) << qPrintable(own->error());
    const QString clamdscan = own->binDir() + "/clamdscan";
    const QString moveDir = work.path() + "/.qra";
    ASSERT_TRUE(QDir().mkpath(moveDir));
    const QString file = ClamavEnv::writeEicar(work.path());

    // The pid is taken while the daemon runs, because the check after stop() needs a number to
    // look up in /proc.
    const qint64 first = own->daemonPid();
    ASSERT_GT(first, 0);
    own->stop();
    EXPECT_FALSE(own->daemonRunning());
    EXPECT_FALSE(clamdEntry(first));
    Outcome r = run(clamdscan, {"--move=" + moveDir, "--fdpass", file});
    EXPECT_EQ(r.code, 2);
    // "No such file or directory" means that the socket file itself is gone. A socket left behind
    // without a listener would give a refused connection instead.
    EXPECT_EQ(r.err.trimmed(), "ERROR: Could not connect to clamd on LocalSocket " +
                                   own->clamdSocket() + ": No such file or directory");
    EXPECT_EQ(readFile(file), ClamavEnv::eicar());
    EXPECT_EQ(run(clamdscan, {"--reload"}).code, 2);

    // The environment can be started again after stop(), with the same bin directory and wrapper
    // path as before.
    ASSERT_TRUE(own->startDaemon()) << qPrintable(own->error());
    r = run(clamdscan, {"--reload"});
    EXPECT_EQ(r.code, 0);
    // Joined so that one comparison demands silence on both channels.
    EXPECT_EQ(r.out + r.err, "");
    // This is the same EICAR file that the failed scan above left in place; now that the daemon is
    // back it is found.
    EXPECT_EQ(run(clamdscan, {"--move=" + moveDir, "--fdpass", file}).code, 1);

    const qint64 second = own->daemonPid();
    ASSERT_GT(second, 0);
    // Destroys the environment while its daemon still runs, so the destructor alone has to end the
    // process and collect it.
    own.reset();
    EXPECT_FALSE(clamdEntry(second));
}

// The rows are one sequence, not independent cases: the state a step leaves is what the next one
// meets, so they cannot be reordered.
TEST(ClamavEnvSystemctl, RecordsEveryCallAndAnswersFromItsState) {
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    struct Step {
        // A nullptr in the table becomes an empty std::function, which the loop skips.
        std::function<void()> before;
        QString verb;
        int exitCode;
        QString out;
    };
    // An example of the chain: after "stop", is-active answers inactive with 3, as systemctl does.
    // A start told to fail with 5 leaves the state inactive; setting the failure back to 0 lets
    // the next start succeed, and is-active then answers 0.
    const QList<Step> steps = {
        {[&] { own.setDaemonActive(false); }, "is-active", 3, "inactive"},
        {[&] { own.setDaemonActive(true); }, "is-active", 0, "active"},
        {nullptr, "stop", 0, ""},
        {nullptr, "is-active", 3, "inactive"},
        {[&] { own.setSystemctlFailure("start", 5); }, "start", 5, ""},
        {nullptr, "is-active", 3, "inactive"},
        {[&] { own.setSystemctlFailure("start", 0); }, "start", 0, ""},
        {nullptr, "is-active", 0, "active"},
        {nullptr, "enable", 0, ""},
        {nullptr, "disable", 0, ""},
    };
    // Drops calls recorded while the environment was set up, so that the whole list can be
    // compared at the end.
    own.clearSystemctlCalls();
    QStringList expectedCalls;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.verb.toStdString() + " after " + std::to_string(expectedCalls.size()) +
                     " calls");
        if (s.before) s.before();
        const Outcome r = run(own.binDir() + "/systemctl", {s.verb, "clamav-daemon"});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.code, s.exitCode);
        EXPECT_EQ(r.out.trimmed(), s.out);
        // The failing start is expected in the list as well: a call is recorded whatever its
        // result.
        expectedCalls << s.verb + " clamav-daemon";
    }
    EXPECT_EQ(own.systemctlCalls(), expectedCalls);
    // The stand-in manages only clamav-daemon.
    EXPECT_EQ(run(own.binDir() + "/systemctl", {"start", "other-unit"}).code, 5);
}

TEST(ClamavEnvSystemctl, ManagedModeReallyStopsAndStartsThePrivateDaemon) {
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    own.setSystemctlManagesDaemon(true);
    const QString systemctl = own.binDir() + "/systemctl";
    const QString clamdscan = own.binDir() + "/clamdscan";
    EXPECT_EQ(run(systemctl, {"is-active", "clamav-daemon"}).out.trimmed(), "active");

    const qint64 pid = own.daemonPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run(systemctl, {"stop", "clamav-daemon"}).code, 0);
    EXPECT_FALSE(own.daemonRunning());
    EXPECT_FALSE(clamdEntry(pid));
    Outcome r = run(systemctl, {"is-active", "clamav-daemon"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out.trimmed(), "inactive");
    EXPECT_NE(run(clamdscan, {"--ping", "1"}).code, 0);

    EXPECT_EQ(run(systemctl, {"start", "clamav-daemon"}).code, 0);
    EXPECT_TRUE(own.daemonRunning());
    // A running process need not be answering yet. The PONG shows that the daemon serves its
    // socket by the time systemctl start has returned.
    r = run(clamdscan, {"--ping", "1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.trimmed(), "PONG");
}

// The fault stand-ins, installed as clamdscan and called as the service calls it.
TEST_F(ClamavEnvTest, FaultStandInsAnswerAsConfigured) {
    struct Case {
        const char* standIn;
        const char* output;  // canned output file, or nullptr
        const char* exit;    // content of clamdscan.exit, or nullptr
        QProcess::ExitStatus status;
        // Compared only after a normal exit, so the 0 in the SEGV row is a filler.
        int exitCode;
        QStringList stdoutLines;  // %F the file, %D where it was moved
        bool moved;
    };
    const QList<Case> cases = {
        {"exit-code", nullptr, "7", QProcess::NormalExit, 7, {}, false},
        {"exit-code", nullptr, "SEGV", QProcess::CrashExit, 0, {}, false},
        {"canned-output",
         "infected-no-move.txt",
         nullptr,
         QProcess::NormalExit,
         1,
         {"%F: Test.EICAR.Custom.UNOFFICIAL FOUND", "Infected files: 1"},
         false},
        {"canned-output",
         "infected-tab-move.txt",
         nullptr,
         QProcess::NormalExit,
         1,
         {"%F: Test.EICAR.Custom.UNOFFICIAL FOUND", "\tto: %D", "Infected files: 1"},
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.standIn) + " " + (c.output ? c.output : c.exit));
        const QString dir = work.path() + "/case" + QString::number(++n);
        const QString bin = dir + "/bin";
        const QString moveDir = dir + "/q/.qra";
        ASSERT_TRUE(QDir().mkpath(moveDir));
        ASSERT_TRUE(ClamavEnv::installStandIn(c.standIn, bin, "clamdscan"));
        if (c.output) {
            ASSERT_TRUE(QFile::copy(ClamavEnv::cannedOutputPath(c.output), bin + "/clamdscan.out"));
        }
        if (c.exit) {
            ASSERT_TRUE(writeFile(bin + "/clamdscan.exit", c.exit));
        }
        const QString file = ClamavEnv::writeEicar(dir + "/in", "it's a file & more.com");
        const QString dest = moveDir + "/it's a file & more.com";

        const QStringList args = {"--move=" + moveDir, "--fdpass", file};
        const Outcome r = run(bin + "/clamdscan", args);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.status, c.status);
        if (c.status == QProcess::NormalExit) {
            EXPECT_EQ(r.code, c.exitCode);
        }
        // A copy of the line, since replace() works in place and the table is const.
        for (QString line : c.stdoutLines)
            EXPECT_TRUE(r.lines().contains(line.replace("%F", file).replace("%D", dest)))
                << qPrintable(r.out);
        // The first canned output reports the virus but leaves the file where it is; only the
        // tab-move row expects the file at dest.
        EXPECT_EQ(QFile::exists(file), !c.moved);
        EXPECT_EQ(QFile::exists(dest), c.moved);
        EXPECT_EQ(readFile(bin + "/clamdscan.calls"), (args.join(' ') + '\n').toUtf8());
    }
}

TEST_F(ClamavEnvTest, HangStandInRunsUntilKilled) {
    const QString bin = work.path() + "/bin";
    ASSERT_TRUE(ClamavEnv::installStandIn("hang", bin, "clamdscan"));
    QProcess p;
    p.setReadChannel(QProcess::StandardError);
    p.start(bin + "/clamdscan", {"--move=/nowhere", "--fdpass", "/nothing"});
    ASSERT_TRUE(p.waitForStarted(60000));
    // The body is empty because waitForReadyRead() itself brings the data in. The loop ends with a
    // full line, or when no more data comes.
    while (!p.canReadLine() && p.waitForReadyRead(60000)) {
    }
    EXPECT_EQ(p.readLine().trimmed(), "ready.");
    EXPECT_EQ(p.state(), QProcess::Running);
    p.kill();
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
}

// The freshclam wrapper never runs the real one without the test
// configuration; with it, freshclam works offline against a private mirror.
TEST(ClamavEnvFreshclam, WrapperRunsOnlyAgainstThePrivateMirror) {
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    QTemporaryDir work(QStringLiteral("/tmp/qvct-XXXXXX"));
    const QString freshclam = own.binDir() + "/freshclam";
    const QString log = work.path() + "/freshclam.log";

    // No configuration has been written in this environment yet. The wrapper refuses with 2 but
    // still records the call.
    Outcome r = run(freshclam, {"--verbose", "--log=" + log});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("no test configuration")) << qPrintable(r.err);
    EXPECT_EQ(own.freshclamCalls(), QStringList{"--verbose --log=" + log});

    const QString mirror = work.path() + "/mirror";
    const QString db = work.path() + "/db";
    ASSERT_TRUE(QDir().mkpath(mirror) && QDir().mkpath(db));
    // The mirror and the local database get the same versions, 101 and 61, so freshclam has
    // nothing to download and must report both as up to date.
    for (const QString& dir : {mirror, db}) {
        ASSERT_EQ(ClamavEnv::runScript("make-cvd.sh", {dir, "daily", "101"}), 0);
        ASSERT_EQ(ClamavEnv::runScript("make-cvd.sh", {dir, "main", "61"}), 0);
    }
    // The mirror listens from its construction, on a port of its own.
    HttpStub server;
    ASSERT_TRUE(server.isListening());
    server.serveDirectory(mirror);

    // Has to follow the construction of the server, whose port goes into the configuration.
    ASSERT_TRUE(own.writeFreshclamConf(db, server.port()));
    r = run(freshclam, {"--verbose", "--log=" + log});
    EXPECT_EQ(r.code, 0) << qPrintable(r.err);
    EXPECT_GT(server.requestCount(), 0) << "freshclam asked the mirror";
    for (const QString expected : {"daily.cvd database is up-to-date (version: 101,",
                                   "main.cvd database is up-to-date (version: 61,"}) {
        bool found = false;
        // The message follows some other text and an arrow on its line, so it is searched for and
        // not compared with the whole line.
        for (const QString& line : r.lines()) found = found || line.contains(" -> " + expected);
        EXPECT_TRUE(found) << qPrintable(expected) << "\n" << qPrintable(r.out);
    }
}

// killall signals only a freshclam started through the bin directory.
TEST(ClamavEnvKillall, ReachesOnlyFreshclamOfTheBinDirectory) {
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    QTemporaryDir work(QStringLiteral("/tmp/qvct-XXXXXX"));
    // Two processes named freshclam: copies of sleep.
    const QString decoy = work.path() + "/freshclam";
    // Linux names a process after its executable file, so a copy of sleep under this name shows up
    // as freshclam. QFile::copy keeps the permissions, so the copy can be run.
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("sleep"), decoy));
    QProcess outsider, ours;
    outsider.start(decoy, {"300"});
    ours.start(decoy, {"300"});
    ASSERT_TRUE(outsider.waitForStarted(10000) && ours.waitForStarted(10000));
    const QString killall = own.binDir() + "/killall";

    EXPECT_EQ(run(killall, {"freshclam"}).code, 1);
    // Registers one of the two by pid. Name and executable are the same for both, so this file is
    // the only thing that tells them apart.
    ASSERT_TRUE(
        writeFile(own.stateDir() + "/freshclam.pids", QByteArray::number(ours.processId()) + '\n'));
    EXPECT_EQ(run(killall, {"freshclam"}).code, 0);
    EXPECT_TRUE(ours.waitForFinished(10000));
    EXPECT_EQ(outsider.state(), QProcess::Running);
    EXPECT_EQ(own.killallCalls(), (QStringList{"freshclam", "freshclam"}));
    outsider.kill();
    outsider.waitForFinished(10000);
}

}  // namespace
