// The engine that speaks the daemon's own protocol: files of every kind and
// name against the real private clamd, the move into the move directory (names
// taken, another file system, a file swapped between scan and move), many
// threads at once, a daemon stopped and started mid-run, and fake daemons that
// answer garbage or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "clamavenv.h"
#include "daemons/clamdengine.h"
#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "daemons/scanengine.h"
#include "scopedtestenv.h"
#include "testsupport.h"

namespace {

// Takes the path as raw bytes through stdio, so a name that is not valid text reaches the file
// system unchanged. An existing file is cut to the new content, and empty content leaves an empty
// file.
bool writeNative(const QByteArray& path, const QByteArray& content) {
    FILE* f = fopen(path.constData(), "wb");
    if (!f) return false;
    const bool ok =
        fwrite(content.constData(), 1, size_t(content.size()), f) == size_t(content.size());
    // fclose stands left of the &&, so the file is closed even after a short write. Its result
    // counts too: stdio may report a full disk only when it flushes the buffer here.
    return fclose(f) == 0 && ok;
}

// Returns the whole file, or the marker text "<unreadable>" when it cannot be opened, so a missing
// file can't pass for an empty one in a comparison of contents.
QByteArray readNative(const QByteArray& path) {
    FILE* f = fopen(path.constData(), "rb");
    if (!f) return "<unreadable>";
    QByteArray content;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, int(n));
    fclose(f);
    return content;
}

// lstat looks at the name itself and not through it: a link counts as existing even when its
// target is gone. Links in the folders above the last part of the path are still followed.
bool existsNative(const QByteArray& path) {
    struct stat st;
    return lstat(path.constData(), &st) == 0;
}

// Hidden and System are asked for so that dot files, dangling links and special files are listed
// as well; an empty result is meant to say that nothing is there. A directory that does not exist
// gives an empty list too. Names pass through QString, so use this only where they are valid text.
QList<QByteArray> entriesOf(const QByteArray& dir) {
    QList<QByteArray> names;
    const QStringList listed =
        QDir(QFile::decodeName(dir))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : listed) names.append(QFile::encodeName(name));
    return names;
}

// Lets a failed comparison print the kind as a word instead of a number. The switch has no
// default, so a compiler that checks enum switches can point out an enumerator added later; until
// it is listed here it shows as "?".
const char* kindName(ScanOutcome::Kind kind) {
    switch (kind) {
        case ScanOutcome::Clean:
            return "Clean";
        case ScanOutcome::Infected:
            return "Infected";
        case ScanOutcome::Error:
            return "Error";
        case ScanOutcome::Failed:
            return "Failed";
        case ScanOutcome::Limited:
            return "Limited";
    }
    return "?";
}

// Gives each test a fresh tree `t` to scan and a move directory `q/.qra` beside it, with an engine
// of its own. The daemon behind the engine is the shared one, so a test here must not stop it or
// change its configuration. If SetUp fails, googletest skips the test body but still runs
// TearDown, where resetting a null engine is harmless.
class ClamdEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        tree = QFile::encodeName(dir.file("t"));
        moveDir = QFile::encodeName(dir.file("q/.qra"));
        ASSERT_TRUE(QDir().mkpath(dir.file("t")));
        ASSERT_TRUE(QDir().mkpath(dir.file("q/.qra")));
        engine = std::make_unique<ClamdEngine>(ClamavEnv::shared().clamdConf());
    }
    void TearDown() override {
        // The engine goes before the files, so it no longer exists when the tree it worked on is
        // removed.
        engine.reset();
        // Names that are not valid text are invisible to QTemporaryDir's removal.
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir.path()});
    }

    // Joins bytes, not QStrings, so names with newlines or invalid UTF-8 stay exactly as the test
    // wrote them.
    QByteArray file(const QByteArray& name) { return tree + '/' + name; }
    // Uses EXPECT because googletest's ASSERT macros return without a value and can't stand in a
    // function that returns one. After a failed write the path still comes back and the test goes
    // on.
    QByteArray eicarAt(const QByteArray& name) {
        const QByteArray path = file(name);
        EXPECT_TRUE(writeNative(path, ClamavEnv::eicar())) << path.constData();
        return path;
    }

    // Declared first, so it is destroyed last. Some tests also put sockets under it, which keeps
    // its path bound to the small size of sun_path, 108 bytes on Linux.
    ShortTempDir dir;
    QByteArray tree;
    QByteArray moveDir;
    std::unique_ptr<ClamdEngine> engine;
    // The stop flag for scans that should run to their end. No test sets it; the test of the stop
    // uses a flag of its own.
    std::atomic<bool> noStop{false};
};

// Pins the reading of the configuration as a plain function from text to path. The key must match
// as a whole word: LocalSocketMode begins with the same letters, and taking it would turn its
// value into a path. With "/a" on one line and "/b" on the next the result is "/b"; without a
// usable line it is empty.
TEST(ClamdClientConfig, ReadsTheLocalSocketLine) {
    struct Case {
        const char* name;
        QByteArray text;
        QByteArray socket;
    } cases[] = {
        {"plain", "LocalSocket /run/clamav/clamd.ctl\n", "/run/clamav/clamd.ctl"},
        {"tabs, spaces and a CR", "  LocalSocket\t/run/c.sock  \r\n", "/run/c.sock"},
        {"comments are skipped", "#LocalSocket /old\n# LocalSocket /older\nLocalSocket /new\n",
         "/new"},
        {"the last one wins", "LocalSocket /a\nLocalSocket /b\n", "/b"},
        {"other keys only", "TCPSocket 3310\nLocalSocketMode 666\n", ""},
        {"key without value", "LocalSocket\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // QByteArray compares null and empty as equal, so this does not tell which of the two
        // comes back when no socket is configured.
        EXPECT_EQ(ClamdClient::localSocketIn(c.text), c.socket);
    }
}

// The target is infected on purpose: only then would a move without a verdict show. Exit code 2 is
// what the clamdscan program gives for an error, with 0 for clean and 1 for a virus.
TEST_F(ClamdEngineTest, AnUnreachableDaemonFailsEachFileAsAnError) {
    const QByteArray target = eicarAt("eicar.com");
    const QString conf = dir.file("clamd.conf");
    // Each row breaks a later step than the one before: the file, the key in it, then the
    // connection. In the last row the path is a slash and 200 letters, 201 bytes, more than the
    // 108 that sun_path holds on Linux, so it can't even be put into an address.
    struct Case {
        const char* name;
        QByteArray config;  // null: no file
        const char* message;
    } cases[] = {
        {"no configuration file", QByteArray(), "Can't open the clamd configuration"},
        {"no LocalSocket", "TCPSocket 3310\n", "No LocalSocket"},
        {"nobody listens", "LocalSocket " + QFile::encodeName(dir.file("none.sock")) + "\n",
         "Could not connect to clamd on LocalSocket"},
        {"a path too long for a socket", "LocalSocket /" + QByteArray(200, 'x') + "\n",
         "Could not connect to clamd on LocalSocket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous row has to go, or a null config would test that row's text
        // again. The test below is isNull and not isEmpty, so a row with empty text would still
        // create a file.
        QFile::remove(conf);
        if (!c.config.isNull()) {
            ASSERT_TRUE(OV2File::saveBinary(c.config, conf));
        }
        // A new engine for each row, so neither a configuration nor a connection carries over from
        // the one before.
        ClamdEngine unreachable(conf);
        const ScanOutcome o = unreachable.scanFile(target, moveDir, noStop);
        EXPECT_EQ(o.kind, ScanOutcome::Error);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_TRUE(o.stderrText.contains(c.message)) << o.stderrText.constData();
        EXPECT_TRUE(existsNative(target)) << "nothing is moved without a verdict";
    }
}

// Both targets can't receive a file: one does not exist, the other is a plain file. Since the
// scanned file is infected, a scan that went ahead would end as Infected; the expected Error that
// names the move directory shows that the directory is checked first.
TEST_F(ClamdEngineTest, AMoveDirectoryThatCannotTakeTheFileFailsBeforeTheScan) {
    const QByteArray target = eicarAt("eicar.com");
    ASSERT_TRUE(writeNative(file("plain"), "a file, not a folder"));
    for (const QByteArray& bad : {QByteArray(dir.file("q/absent").toUtf8()), file("plain")}) {
        SCOPED_TRACE(bad.constData());
        const ScanOutcome o = engine->scanFile(target, bad, noStop);
        EXPECT_EQ(o.kind, ScanOutcome::Error);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_TRUE(o.stderrText.contains("move directory")) << o.stderrText.constData();
        EXPECT_EQ(readNative(target), ClamavEnv::eicar());
    }
}

// Everything that is not an ordinary infected file is prepared before the table, and the loop
// writes the infected ones itself. One engine serves all rows in turn, so an odd file must not
// spoil the connection for the next.
TEST_F(ClamdEngineTest, ScansFilesOfEveryKindAndName) {
    ASSERT_EQ(mkfifo(file("fifo").constData(), 0644), 0);
    ASSERT_TRUE(QDir().mkpath(dir.file("t/folder")));
    const QByteArray linkTarget = QFile::encodeName(dir.file("elsewhere.com"));
    // The link points at a real infected file outside the tree. Following it would give Infected,
    // so the Error expected for link.com proves that the link itself was refused.
    ASSERT_TRUE(writeNative(linkTarget, ClamavEnv::eicar()));
    ASSERT_EQ(symlink(linkTarget.constData(), file("link.com").constData()), 0);
    ASSERT_TRUE(writeNative(file("clean.txt"), "nothing to see"));
    ASSERT_TRUE(writeNative(file("empty"), ""));
    // The scanner's free-name rule: the first free of NAME, NAME.001, NAME.002...
    ASSERT_TRUE(writeNative(moveDir + "/taken.com", "earlier"));
    // With NAME and NAME.001 both taken, the infected taken.com has to land on taken.com.002. The
    // content "earlier" would show if the older file were overwritten.
    ASSERT_TRUE(writeNative(moveDir + "/taken.com.001", "earlier"));

    // The names are chosen to upset anything that puts them into a command or a line of text: a
    // newline, bytes that are not UTF-8, runs of spaces, a leading dash as in an option, and ": y
    // FOUND", which looks like the end of a daemon's reply.
    struct Case {
        QByteArray name;
        bool infected;  // written as EICAR (else prepared above, or missing)
        ScanOutcome::Kind kind;
        QByteArray movedAs;  // name in the move directory; empty: stays
    } cases[] = {
        {"eicar.com", true, ScanOutcome::Infected, "eicar.com"},
        {"a b  c.com", true, ScanOutcome::Infected, "a b  c.com"},
        {"nl\nline", true, ScanOutcome::Infected, "nl\nline"},
        {"bad\xff\xfe name", true, ScanOutcome::Infected, "bad\xff\xfe name"},
        {"-dash: y FOUND", true, ScanOutcome::Infected, "-dash: y FOUND"},
        {"taken.com", true, ScanOutcome::Infected, "taken.com.002"},
        {"clean.txt", false, ScanOutcome::Clean, ""},
        {"empty", false, ScanOutcome::Clean, ""},
        {"missing", false, ScanOutcome::Error, ""},
        {"fifo", false, ScanOutcome::Error, ""},
        {"folder", false, ScanOutcome::Error, ""},
        {"link.com", false, ScanOutcome::Error, ""},
    };
    for (const Case& c : cases) {
        // Traced as hex because a name here may hold a newline or bytes that a terminal can't
        // show.
        SCOPED_TRACE(c.name.toHex().constData());
        const QByteArray path = c.infected ? eicarAt(c.name) : file(c.name);
        ScanOutcome o;
        // The time limit matters most for the fifo: a plain open for reading waits until a writer
        // comes, and none ever does here.
        ASSERT_TRUE(endsWithin(120, [&] { o = engine->scanFile(path, moveDir, noStop); }));
        EXPECT_STREQ(kindName(o.kind), kindName(c.kind)) << o.stderrText.constData();
        if (c.kind == ScanOutcome::Infected) {
            EXPECT_EQ(o.virus, ClamavEnv::eicarVirusName());
            EXPECT_EQ(o.exitCode, 1);
            EXPECT_EQ(o.movedPath, moveDir + '/' + c.movedAs);
            // Checks the helper against names the engine really produced: "taken.com.002" must be
            // recognised as a moved "taken.com", and an unchanged name as itself.
            EXPECT_TRUE(isMovedFileName(c.movedAs, c.name));
            EXPECT_EQ(readNative(o.movedPath), ClamavEnv::eicar());
            EXPECT_FALSE(existsNative(path)) << "the original is gone";
        } else {
            EXPECT_TRUE(o.movedPath.isEmpty());
            // One check for all rows that stay: the clean files, the fifo, the folder and the link
            // must still be there, while "missing" must not have been created by the scan.
            EXPECT_EQ(existsNative(path), c.name != "missing");
        }
        if (c.kind == ScanOutcome::Error) {
            EXPECT_EQ(o.exitCode, 2);
        }
    }
    // The link was neither followed nor moved, and its target is untouched.
    EXPECT_EQ(readNative(linkTarget), ClamavEnv::eicar());
    EXPECT_EQ(readNative(moveDir + "/taken.com"), "earlier");
}

// Mode 0 takes the right to read from the owner too, but not from root, so as root the file would
// be scanned and the test has no meaning.
TEST_F(ClamdEngineTest, AnUnreadableFileIsAnError) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const QByteArray path = eicarAt("locked.com");
    ASSERT_EQ(chmod(path.constData(), 0), 0);
    const ScanOutcome o = engine->scanFile(path, moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Error);
    EXPECT_TRUE(existsNative(path));
}

// The verdict belongs to the file that was scanned, not to its name. Each row changes what the
// name leads to after the verdict and before the move; the outcome must stay Infected with the
// virus named, yet have an empty movedPath and a text that says the file changed.
TEST_F(ClamdEngineTest, AFileSwappedBetweenScanAndMoveIsLeftAlone) {
    // What lies outside the scanned tree: an infected file the swap points at.
    const QByteArray outside = QFile::encodeName(dir.file("outside"));
    ASSERT_TRUE(QDir().mkpath(dir.file("outside")));
    struct Case {
        const char* name;
        // Called by the engine with the path it scanned. An ASSERT inside such a lambda returns
        // from the lambda only, so the scan goes on and the checks after it still run.
        std::function<void(const QByteArray& scanned)> swap;
        QByteArray stays;  // what must still be in the tree afterwards
        int outsideFiles;  // infected files outside the tree, all left alone
    } cases[] = {
        {"the file becomes a link to an infected file elsewhere",
         [&](const QByteArray& scanned) {
             ASSERT_TRUE(writeNative(outside + "/victim.com", ClamavEnv::eicar()));
             ASSERT_EQ(unlink(scanned.constData()), 0);
             ASSERT_EQ(symlink((outside + "/victim.com").constData(), scanned.constData()), 0);
         },
         "sub/eicar.com", 1},
        {"another file is renamed over it",
         [&](const QByteArray& scanned) {
             // The new content is written beside the file and renamed over it, so the name leads
             // to a different inode without ever being absent. The document is harmless and must
             // not end up in quarantine.
             ASSERT_TRUE(writeNative(scanned + ".new", "someone's document"));
             ASSERT_EQ(rename((scanned + ".new").constData(), scanned.constData()), 0);
         },
         "sub/eicar.com", 0},
        {"its folder becomes a link to a folder with a file of the same name",
         [&](const QByteArray&) {
             // The hardest row: the file behind the path has the same name and the same content as
             // the scanned one, and is an ordinary file. Only its identity, or a look at the
             // folders on the way, tells it from the file that got the verdict, which now lies in
             // sub.old.
             ASSERT_TRUE(writeNative(outside + "/eicar.com", ClamavEnv::eicar()));
             ASSERT_EQ(rename(file("sub").constData(), file("sub.old").constData()), 0);
             ASSERT_EQ(symlink(outside.constData(), file("sub").constData()), 0);
         },
         "sub.old/eicar.com", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the swaps of the earlier rows left. `t/sub` may be a link by then; without a
        // trailing slash rm removes the link and not the folder behind it.
        QProcess::execute("rm", {"-rf", dir.file("t/sub"), dir.file("t/sub.old"),
                                 dir.file("outside/victim.com"), dir.file("outside/eicar.com")});
        ASSERT_TRUE(QDir().mkpath(dir.file("t/sub")));
        const QByteArray scanned = eicarAt("sub/eicar.com");
        // Replaces the hook of the previous row. It has to be set before the scan, since scanFile
        // runs scan and move in one call.
        engine->setBeforeMove(c.swap);
        const ScanOutcome o = engine->scanFile(scanned, moveDir, noStop);
        EXPECT_EQ(o.kind, ScanOutcome::Infected);
        EXPECT_EQ(o.virus, ClamavEnv::eicarVirusName());
        EXPECT_TRUE(o.movedPath.isEmpty()) << o.movedPath.constData();
        EXPECT_TRUE(o.stderrText.contains("changed")) << o.stderrText.constData();
        EXPECT_TRUE(entriesOf(moveDir).isEmpty()) << "nothing was moved";
        // Looks for the object the swap left in the tree. In the folder row that is
        // sub.old/eicar.com, while the scanned path checked next leads through the new link to the
        // file outside.
        EXPECT_TRUE(existsNative(file(c.stays)));
        EXPECT_TRUE(existsNative(scanned)) << "whatever took the name is still there";
        for (const QByteArray& name : entriesOf(outside))
            EXPECT_EQ(readNative(outside + '/' + name), ClamavEnv::eicar()) << name.constData();
        // The loop above passes when a file is missing, so the count is needed to show that none
        // was taken away: one file for the two link rows, none for the row with the document.
        EXPECT_EQ(entriesOf(outside).size(), c.outsideFiles);
    }
}

// The copy in the move directory is the quarantine's (the service's user, 0400)
// and keeps the times; what the file was goes back with the outcome.
TEST_F(ClamdEngineTest, AcrossFileSystemsTheCopyIsLockedAndTheOutcomeKeepsOwnerModeAndTimes) {
    // rename can't move a file from one file system to another, so a move directory on /dev/shm
    // forces the engine to copy and then remove the original.
    const QByteArray shm = "/dev/shm";
    struct stat a, b;
    // Equal device numbers would mean one file system, where a plain rename works and the copy is
    // not tested.
    if (stat(shm.constData(), &a) != 0 || stat(tree.constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    char templ[] = "/dev/shm/qvce-move-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const QByteArray otherMoveDir = templ;
    // This directory lies outside the fixture's temporary folder, so TearDown does not reach it.
    // As a destructor the removal also runs when an ASSERT leaves the test early.
    struct Cleanup {
        QByteArray dir;
        ~Cleanup() { QProcess::execute("rm", {"-rf", QFile::decodeName(dir)}); }
    } cleanup{otherMoveDir};
    ASSERT_TRUE(writeNative(otherMoveDir + "/owned.com", "taken"));

    const QByteArray path = eicarAt("owned.com");
    ASSERT_EQ(chmod(path.constData(), 0640), 0);
    const bool root = geteuid() == 0;
    // Only root may give a file away. For other users the owner stays the one running the test,
    // which is why the checks below compare with `before` and not with these numbers.
    if (root) {
        ASSERT_EQ(chown(path.constData(), 1234, 2345), 0);
    }
    // utimensat takes the access time first and the modification time second. The two differ in
    // seconds and nanoseconds, so times that were swapped or cut to whole seconds would be
    // noticed.
    const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.constData(), &before), 0);

    const ScanOutcome o = engine->scanFile(path, otherMoveDir, noStop);
    ASSERT_EQ(o.kind, ScanOutcome::Infected) << o.stderrText.constData();
    EXPECT_EQ(o.movedPath, otherMoveDir + "/owned.com.001");
    EXPECT_FALSE(existsNative(path));
    struct stat after;
    ASSERT_EQ(stat(o.movedPath.constData(), &after), 0);  // before a read changes its atime
    EXPECT_EQ(readNative(o.movedPath), ClamavEnv::eicar());
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so none of those may be left on the copy.
    EXPECT_EQ(after.st_mode & 07777, 0400u);
    EXPECT_EQ(after.st_uid, geteuid());
    EXPECT_EQ(after.st_gid, getegid());
    EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
    // The copy now has mode 0400 and the service's owner, so the outcome is the place where the
    // former values live on. The mode comes without the file type: it equals 0640 exactly, where
    // st_mode of the same file would be 0100640.
    EXPECT_EQ(o.beforeScan.mode, 0640u);
    EXPECT_EQ(o.beforeScan.uid, before.st_uid);
    EXPECT_EQ(o.beforeScan.gid, before.st_gid);
    EXPECT_EQ(o.beforeScan.modifySec, times[1].tv_sec);
    EXPECT_EQ(o.beforeScan.accessNsec, times[0].tv_nsec);
    EXPECT_EQ(readNative(otherMoveDir + "/owned.com"), "taken");
}

// Eight threads on two sessions mean that requests have to share a connection, and each reply must
// find its way back to the thread that asked. A mix-up shows as a clean file reported infected or
// the other way round.
TEST_F(ClamdEngineTest, EightThreadsShareTwoSessionsWithSeveralRequestsInFlight) {
    ClamdClient::Options options;
    options.sessions = 2;
    ClamdEngine shared(ClamavEnv::shared().clamdConf(), options);
    // Eight folders holding the same names: infected files of one name meet in
    // the move directory and must each get a name of their own.
    const int kFolders = 8, kFiles = 60;
    std::vector<QByteArray> paths;
    for (int d = 0; d < kFolders; ++d) {
        ASSERT_TRUE(QDir().mkpath(dir.file("t/d%1").arg(d)));
        for (int f = 0; f < kFiles; ++f) {
            const QByteArray path = file("d" + QByteArray::number(d) + "/f" +
                                         QByteArray::number(f) + (f % 6 == 0 ? ".com" : ".txt"));
            ASSERT_TRUE(writeNative(path, f % 6 == 0 ? ClamavEnv::eicar() : "plain " + path));
            paths.push_back(path);
        }
    }
    std::mutex resultsLock;
    std::vector<std::pair<QByteArray, ScanOutcome>> results;
    std::atomic<size_t> next{0};
    ASSERT_TRUE(endsWithin(120, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // The shared counter hands each index to exactly one thread. A thread ends when it
                // draws an index past the end, so the counter finishes above paths.size() without
                // harm.
                for (size_t i = next++; i < paths.size(); i = next++) {
                    ScanOutcome o = shared.scanFile(paths[i], moveDir, noStop);
                    // Locked only after the scan has returned. Held across scanFile, it would let
                    // one request run at a time and the sessions would never be shared.
                    std::lock_guard<std::mutex> lock(resultsLock);
                    results.emplace_back(paths[i], o);
                }
            });
        for (std::thread& t : threads) t.join();
    }));
    ASSERT_EQ(results.size(), paths.size());
    QSet<QByteArray> moved;
    int infected = 0;
    for (const auto& r : results) {
        SCOPED_TRACE(r.first.constData());
        if (r.first.endsWith(".com")) {
            ++infected;
            EXPECT_EQ(r.second.kind, ScanOutcome::Infected) << r.second.stderrText.constData();
            const QByteArray name = r.second.movedPath.mid(r.second.movedPath.lastIndexOf('/') + 1);
            EXPECT_TRUE(isMovedFileName(name, r.first.mid(r.first.lastIndexOf('/') + 1)));
            // A repeated path would mean that two threads chose the same free name and one file
            // replaced the other.
            EXPECT_FALSE(moved.contains(r.second.movedPath)) << "two files, one name";
            moved.insert(r.second.movedPath);
        } else {
            EXPECT_EQ(r.second.kind, ScanOutcome::Clean) << r.second.stderrText.constData();
        }
    }
    // As many entries as infected files: nothing was overwritten, and no temporary or half-made
    // file was left in the move directory.
    EXPECT_EQ(entriesOf(moveDir).size(), infected);
    for (const QByteArray& m : moved) EXPECT_EQ(readNative(m), ClamavEnv::eicar());
    EXPECT_LE(shared.sessionCount(), 2);
}

// A daemon of the test's own, stopped while eight threads scan and started again.
TEST(ClamdEngineDaemon, ADaemonStoppedMidRunFailsFilesUntilItIsBack) {
    ensureCoreApplication();
    ClamavEnv env;
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir dir;
    const QByteArray moveDir = QFile::encodeName(dir.file("qra"));
    ASSERT_TRUE(QDir().mkpath(dir.file("qra")));
    std::vector<QByteArray> cleanFiles;
    for (int i = 0; i < 50; ++i) {
        cleanFiles.push_back(QFile::encodeName(dir.file("c%1.txt").arg(i)));
        ASSERT_TRUE(writeNative(cleanFiles.back(), "clean " + QByteArray::number(i)));
    }
    ClamdEngine engine(env.clamdConf());
    std::atomic<bool> noStop{false};
    std::atomic<bool> finish{false};
    std::atomic<int> clean{0}, errors{0}, wrong{0};
    std::mutex textLock;
    QByteArray wrongText;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Thread t starts at file t and goes on in steps of 8, wrapping at 50: thread 0 takes
            // 0, 8, ... 48 and then 6. Threads come to share files, which does no harm, since all
            // are clean and none is ever moved.
            for (size_t i = size_t(t); !finish; i = (i + 8) % cleanFiles.size()) {
                const ScanOutcome o = engine.scanFile(cleanFiles[i], moveDir, noStop);
                if (o.kind == ScanOutcome::Clean) {
                    ++clean;
                } else if (o.kind == ScanOutcome::Error || o.kind == ScanOutcome::Failed) {
                    ++errors;
                } else {
                    // Any other verdict on a clean file, such as Infected or Limited, is wrong at
                    // every moment, with the daemon up or down. Error and Failed are both
                    // accepted, as a request may be hit in different states of the connection.
                    ++wrong;
                    std::lock_guard<std::mutex> lock(textLock);
                    wrongText = kindName(o.kind);
                }
            }
        });
    // Polls up to 600 times at 100 ms, about a minute, and returns the condition checked once more
    // at the end. A fast machine goes on at once, a slow one gets its time.
    auto waitFor = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 600 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return condition();
    };
    // 300 clean scans first, so the daemon is stopped in the middle of steady work and not while
    // the threads are still connecting.
    EXPECT_TRUE(waitFor([&] { return clean >= 300; }));
    env.stop();
    // Read after stop() has returned. Replies that had already arrived may still be counted later;
    // the limit below allows 16 of them, two for each thread.
    const int cleanWhenStopped = clean;
    EXPECT_TRUE(waitFor([&] { return errors >= 50; })) << "files fail while the daemon is down";
    EXPECT_LE(clean - cleanWhenStopped, 8 * 2) << "only scans already answered end clean";
    ASSERT_TRUE(env.startDaemon()) << qPrintable(env.error());
    // `clean` never goes down, so the return is measured from a new starting point; a fixed limit
    // would already have been met before the stop.
    const int cleanWhenBack = clean;
    EXPECT_TRUE(waitFor([&] { return clean >= cleanWhenBack + 300; })) << "scans resume";
    finish = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0) << wrongText.constData();

    // The same engine, not a new one, must now find a virus and move the file: it has recovered
    // fully from the outage, not just for clean answers.
    const QByteArray infected = QFile::encodeName(dir.file("late.com"));
    ASSERT_TRUE(writeNative(infected, ClamavEnv::eicar()));
    const ScanOutcome o = engine.scanFile(infected, moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Infected) << o.stderrText.constData();
    EXPECT_EQ(o.movedPath, moveDir + "/late.com");
}

// --- A fake daemon at the socket ------------------------------------------------------

// Listens on a Unix socket and speaks a little of the daemon's protocol: its
// first connection misbehaves as told once `batch` scan requests have arrived,
// every later one answers each request properly ("N: fd[9]: OK", "N: PONG").
// Until the batch is complete, pings are answered: however slowly the client's
// threads send their requests, the fault falls on all of them at once.
class FakeDaemon {
public:
    // The faults fall into three groups: those that make the stream unusable, so that all waiting
    // requests fail; silence, where only time tells; and OddBody, where the stream stays in order
    // and one request alone is hit.
    enum Misbehaviour {
        Nonsense,       // an untagged line
        UnknownNumber,  // a reply to a request never sent
        EndlessLine,    // bytes without the terminating NUL
        Hangs,          // answers nothing more, pings included
        Closes,         // closes the connection
        OddBody,        // a well-tagged reply that is no verdict, for the first request only
    };

    // socketPath must fit into sun_path with room for the NUL that the zeroed struct supplies.
    // bind creates the socket file and fails if one is already there, so a caller that reuses a
    // path removes the old file first. The outcome is kept for listening(), which a test checks
    // before it connects.
    FakeDaemon(const QByteArray& socketPath, Misbehaviour how, int batch) : how(how), batch(batch) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(listener, 16) == 0;
        // Started in the body and not in the initialiser list, because the thread uses `handlers`,
        // a member declared after `acceptor`.
        acceptor = std::thread([this] { acceptLoop(); });
    }
    // The order matters. The flag is set first, so every loop ends at its next look. The acceptor
    // is joined before `handlers` is walked, because it is the one that appends to it. The
    // listener is closed last, when no thread polls its number any more.
    ~FakeDaemon() {
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        acceptor.join();
        for (std::thread& t : handlers) t.join();
        close(listener);
    }
    bool listening() const { return ok; }
    // Counts all connections ever accepted, not those open now, so a test can tell a reconnect
    // from a session that lived on.
    int connections() const { return accepted; }

private:
    void acceptLoop() {
        while (!stopping) {
            // The wait is cut into pieces of 50 ms so that `stopping` is noticed even if no client
            // ever connects.
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Only this thread adds to the counter, so index 0 is surely the first connection, the
            // one that misbehaves.
            const int index = accepted++;
            handlers.emplace_back([this, fd, index] { serve(fd, index == 0); });
        }
    }

    // Reads one NUL-terminated command; the byte that carries a descriptor
    // after zFILDES is read with it (and the descriptor dropped by recv).
    bool readCommand(int fd, QByteArray* command) {
        command->clear();
        char c;
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            // One byte at a time, so nothing of the next command is taken along, and the byte that
            // carries a descriptor is left for its own recv. A closed or broken connection returns
            // false and ends the caller's loop.
            if (recv(fd, &c, 1, 0) != 1) return false;
            if (c == '\0') break;
            command->append(c);
        }
        if (*command == "zFILDES") return recv(fd, &c, 1, 0) == 1;
        return !stopping;
    }

    // Replies are matched to requests by number alone, so the count here must follow the client's:
    // it starts at 1 after zIDSESSION and takes in pings as well as scans. After zIDSESSION,
    // zPING, zFILDES the answers are "1: PONG" and "2: fd[9]: OK".
    void serve(int fd, bool misbehave) {
        QByteArray command;
        int number = 0;
        QList<int> held;  // scan requests of the first connection, unanswered
        // Later connections start as if the fault were already behind them, so they skip the block
        // below and answer everything.
        bool misbehaved = !misbehave;
        while (readCommand(fd, &command)) {
            // Opening the session gets neither a reply nor a number; counting it would shift every
            // reply by one.
            if (command == "zIDSESSION") continue;
            if (command == "zEND") break;
            ++number;
            QByteArray answer = QByteArray::number(number) +
                                (command == "zPING" ? QByteArray(": PONG") : ": fd[9]: OK");
            if (!misbehaved) {
                if (command != "zFILDES") {
                    reply(fd, answer);
                    continue;
                }
                held.append(number);
                // With a batch of 3 the first two requests are only remembered, and the third sets
                // off the fault with all three unanswered.
                if (held.size() < batch) continue;
                // Set before the fault, so it happens once. What arrives afterwards on this
                // connection is answered properly, except by a daemon that hangs.
                misbehaved = true;
                // Leaves the loop for the close at the end, so the client sees the connection end
                // with its requests still open.
                if (how == Closes) break;
                if (how == Hangs) continue;
                if (how == Nonsense) reply(fd, "PONG? what is a FILDES");
                if (how == UnknownNumber) reply(fd, "4711: fd[9]: OK");
                if (how == EndlessLine) {
                    const QByteArray line(1024, 'x');
                    // Up to 100 pieces of 1024 bytes, 102400 in all, with no NUL among them. The
                    // loop stops as soon as the client hangs up, and MSG_NOSIGNAL turns the
                    // SIGPIPE this would raise into an error return.
                    for (int i = 0;
                         i < 100 && send(fd, line.constData(), line.size(), MSG_NOSIGNAL) > 0;
                         ++i) {
                    }
                }
                if (how == OddBody) {
                    // With requests 1, 2 and 3 held, 1 gets "banana" and 2 and 3 get a proper OK,
                    // so exactly one file may fail and the connection has no reason to be dropped.
                    reply(fd, QByteArray::number(held.takeFirst()) + ": fd[9]: banana");
                    for (int n : held) reply(fd, QByteArray::number(n) + ": fd[9]: OK");
                }
                continue;
            }
            // Reached by pings too: once the fault has struck, a hanging daemon leaves them
            // unanswered, so they can't keep the client waiting for the scans.
            if (how == Hangs && misbehave) continue;
            reply(fd, answer);
        }
        // A hanging daemon keeps the connection open until the test ends.
        while (how == Hangs && misbehave && !stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(fd);
    }

    // The extra byte is the NUL that QByteArray keeps behind its data; it ends the reply as the
    // protocol wants. The result is ignored, because the client may already have hung up.
    void reply(int fd, const QByteArray& text) {
        send(fd, text.constData(), size_t(text.size()) + 1, MSG_NOSIGNAL);
    }

    const Misbehaviour how;
    const int batch;
    int listener = -1;
    bool ok = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread acceptor;
    std::vector<std::thread> handlers;  // touched by the acceptor, then by the destructor
};

TEST_F(ClamdEngineTest, GarbageOrSilenceFailsEveryFileInFlightThenTheClientReconnects) {
    const QByteArray socketPath = QFile::encodeName(dir.file("fake.sock"));
    const QString conf = dir.file("fake.conf");
    ASSERT_TRUE(OV2File::saveBinary("LocalSocket " + socketPath + "\n", conf));
    ClamdClient::Options options;
    // A single session puts all three requests on one connection, where one fault meets them
    // together. The 200 and 300 ms below are tiny beside the limit of 120 seconds, so the silent
    // case is over soon.
    options.sessions = 1;
    options.quietMs = 200;
    options.pongMs = 300;
    options.sendMs = 1000;
    options.replyMs = 20000;
    // `failing` separates a lost connection from a lost request: 3 when nothing on the stream can
    // be relied on any more, 1 when a single tagged answer makes no sense. Silence ends as Failed,
    // the other faults as Error.
    struct Case {
        const char* name;
        FakeDaemon::Misbehaviour how;
        int failing;  // of the three requests in flight
        ScanOutcome::Kind kind;
        const char* message;
    } cases[] = {
        {"untagged nonsense", FakeDaemon::Nonsense, 3, ScanOutcome::Error, "garbage"},
        {"a number never sent", FakeDaemon::UnknownNumber, 3, ScanOutcome::Error, "garbage"},
        {"a line without end", FakeDaemon::EndlessLine, 3, ScanOutcome::Error, "garbage"},
        {"the connection closes", FakeDaemon::Closes, 3, ScanOutcome::Error, "closed"},
        {"no answer, not even to a ping", FakeDaemon::Hangs, 3, ScanOutcome::Failed,
         "does not answer"},
        {"a tagged reply that is no verdict", FakeDaemon::OddBody, 1, ScanOutcome::Error,
         "unexpected answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The socket file of the previous row outlives its daemon, and bind would refuse the name.
        QFile::remove(dir.file("fake.sock"));
        FakeDaemon fake(socketPath, c.how, 3);
        ASSERT_TRUE(fake.listening());
        // Declared after the fake daemon and so destroyed before it: the client lets go of its
        // connections while the daemon is still there.
        ClamdEngine engine(conf, options);
        const QByteArray paths[] = {file("a.txt"), file("b.txt"), file("c.txt")};
        for (const QByteArray& p : paths) ASSERT_TRUE(writeNative(p, "text"));
        // Sized before the threads start. Each thread writes only its own element, so no lock is
        // needed.
        std::vector<ScanOutcome> outcomes(3);
        ASSERT_TRUE(endsWithin(120, [&] {
            std::vector<std::thread> threads;
            for (int i = 0; i < 3; ++i)
                threads.emplace_back(
                    [&, i] { outcomes[size_t(i)] = engine.scanFile(paths[i], moveDir, noStop); });
            for (std::thread& t : threads) t.join();
        })) << "a scan hangs";
        int failing = 0;
        for (const ScanOutcome& o : outcomes) {
            // For the tagged non-verdict two of the three are expected here; for the other faults
            // any clean file makes the count below too small.
            if (o.kind == ScanOutcome::Clean) continue;
            ++failing;
            EXPECT_STREQ(kindName(o.kind), kindName(c.kind));
            EXPECT_TRUE(o.stderrText.contains(c.message)) << o.stderrText.constData();
        }
        EXPECT_EQ(failing, c.failing);
        // Later files get a fresh connection, which answers.
        ScanOutcome after;
        ASSERT_TRUE(endsWithin(120, [&] { after = engine.scanFile(paths[0], moveDir, noStop); }));
        EXPECT_EQ(after.kind, ScanOutcome::Clean) << after.stderrText.constData();
        // A fault that spoils the stream costs the connection, so the later file makes a second
        // one. After the odd answer the first connection must have been kept, and the count stays
        // at 1.
        EXPECT_EQ(fake.connections(), c.failing == 3 ? 2 : 1);
    }
}

// The daemon goes silent with the first request, as its batch is 1. Pings at the usual pace would
// end the wait by themselves, so they are put off for an hour and an early end can only come from
// the stop.
TEST_F(ClamdEngineTest, AStopEndsTheWaitForADaemonThatNeverAnswers) {
    const QByteArray socketPath = QFile::encodeName(dir.file("fake.sock"));
    const QString conf = dir.file("fake.conf");
    ASSERT_TRUE(OV2File::saveBinary("LocalSocket " + socketPath + "\n", conf));
    FakeDaemon fake(socketPath, FakeDaemon::Hangs, 1);
    ASSERT_TRUE(fake.listening());
    ClamdClient::Options options;
    options.quietMs = 3600000;  // only the stop can end this wait
    options.stopGraceMs = 100;
    ClamdEngine engine(conf, options);
    const QByteArray path = eicarAt("waiting.com");
    std::atomic<bool> stop{false};
    ScanOutcome o;
    ASSERT_TRUE(endsWithin(120, [&] {
        // scanFile blocks the calling thread, so the flag has to be set from another one. The 200
        // ms give the request time to reach the daemon, so that the stop falls into the wait.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
        o = engine.scanFile(path, moveDir, stop);
        stopper.join();
    }));
    // A stop counts as Failed, like a daemon that does not answer, and not as a verdict: the
    // infected file stays where it is.
    EXPECT_EQ(o.kind, ScanOutcome::Failed);
    EXPECT_TRUE(existsNative(path));
}

// --- Choosing the engine: the settings key `engine` ---------------------------------

TEST(ScanEngineSetting, OnlyAKnownNameIsSavedAndNullGivesTheConfiguredEngineBack) {
    ensureCoreApplication();
    ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
    ShortTempDir dir;
    ScopedTestEnv testEnv(QString(), ClamavEnv::shared());  // the systemctl stand-in
    NCClamavManager manager;
    OV2Journals journal;
    ASSERT_TRUE(manager.loadConfigure(journal, QJsonObject{{"database", dir.file("records.db")},
                                                           {"url", "http://127.0.0.1:9/i"},
                                                           {"settingsfile", dir.file("s.json")}}));
    EXPECT_EQ(manager.scanEngine(), QString("clamdscan")) << "before any settings";
    // Each case saves after a save of "clamd". `engine` lives in the store of the
    // extended keys: a save without it keeps it, null removes it, a name the
    // service does not know saves nothing.
    struct Case {
        const char* name;
        QJsonValue value;  // undefined: no key
        bool saved;
        const char* engine;
        QJsonValue stored;  // undefined: not in the store
    } cases[] = {
        {"the daemon's protocol", "clamd", true, "clamd", "clamd"},
        {"one clamdscan per file", "clamdscan", true, "clamdscan", "clamdscan"},
        {"no key: kept", QJsonValue(QJsonValue::Undefined), true, "clamd", "clamd"},
        {"null: removed", QJsonValue(), true, "clamdscan", QJsonValue(QJsonValue::Undefined)},
        {"an unknown name", "turbo", false, "clamd", "clamd"},
        {"another spelling", "Clamd", false, "clamd", "clamd"},
        {"not a text", 2, false, "clamd", "clamd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row begins at "clamd", which is not the default. That makes the two outcomes
        // differ: a key that was kept gives clamd, one that was removed falls back to clamdscan.
        ASSERT_TRUE(manager.settingsSave(journal, QJsonObject{{"engine", "clamd"}}));
        ASSERT_EQ(manager.scanEngine(), QString("clamd"));
        // `threads` is there so that the row without an engine still saves something.
        QJsonObject settings{{"threads", 2}};
        if (!c.value.isUndefined()) settings.insert("engine", c.value);
        // A journal of its own for each save, so the error code checked below can't come from an
        // earlier row.
        OV2Journals saving;
        EXPECT_EQ(manager.settingsSave(saving, settings), c.saved);
        if (!c.saved) EXPECT_EQ(saving.err(), 9995);
        EXPECT_EQ(manager.scanEngine(), QString(c.engine));
        // value() gives Undefined for an absent key, which QJsonValue keeps apart from null. The
        // null row therefore shows that the key was taken out, not stored as null.
        EXPECT_EQ(OV2File::readJsonObject(dir.file("s.json.ext")).value("engine"), c.stored);
        EXPECT_FALSE(OV2File::readJsonObject(dir.file("s.json")).contains("engine"));
    }
    // A store written by hand with a name the service does not know: the
    // configured engine scans.
    ASSERT_TRUE(OV2File::saveJson(dir.file("s.json.ext"), QJsonObject{{"engine", "turbo"}}, true));
    // The load succeeds in spite of the unknown name; a bad store must not keep the service from
    // its other settings.
    ASSERT_TRUE(manager.settingsLoad(journal, nullptr));
    EXPECT_EQ(manager.scanEngine(), QString("clamdscan"));
}

// Fixes the order of choice: a known name in the settings, then a known name under `scanengine` in
// the configuration, then clamdscan. An unknown or wrongly typed value at either place is passed
// over, so a configured "clamd" with "turbo" in the store still gives clamd.
TEST(ScanEngineSetting, TheConfiguredEngineHoldsWhileTheSettingsNameNone) {
    ensureCoreApplication();
    ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
    ScopedTestEnv testEnv(QString(), ClamavEnv::shared());  // the systemctl stand-in
    struct Case {
        const char* name;
        QJsonValue configured;  // undefined: no `scanengine` key
        QJsonValue setting;     // undefined: a save without `engine`
        const char* engine;
    } cases[] = {
        {"configured, a save without engine", "clamd", QJsonValue(QJsonValue::Undefined), "clamd"},
        {"configured, the setting overrides", "clamd", "clamdscan", "clamdscan"},
        {"configured, an unknown name in the store", "clamd", "turbo", "clamd"},
        {"configured, a null setting", "clamd", QJsonValue(), "clamd"},
        {"configured clamdscan, setting clamd", "clamdscan", "clamd", "clamd"},
        {"nothing configured", QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Undefined),
         "clamdscan"},
        {"an unknown configured name", "turbo", QJsonValue(QJsonValue::Undefined), "clamdscan"},
        {"a configured number", 1, QJsonValue(QJsonValue::Undefined), "clamdscan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own directory and manager, since a store left by the row before would
        // decide the engine of the next.
        ShortTempDir dir;
        NCClamavManager manager;
        OV2Journals journal;
        QJsonObject config{{"database", dir.file("records.db")},
                           {"url", "http://127.0.0.1:9/i"},
                           {"settingsfile", dir.file("s.json")}};
        if (!c.configured.isUndefined()) config.insert("scanengine", c.configured);
        ASSERT_TRUE(manager.loadConfigure(journal, config));
        // Loading has to succeed even without a settings file, and must leave the configured
        // engine in place.
        ASSERT_TRUE(manager.settingsLoad(journal, nullptr)) << "no settings file yet";
        // Remembered before any save: it serves to pick the opposite engine below, and for rows
        // without a setting it must already be the expected one.
        const QString configured = manager.scanEngine();
        if (c.setting.isUndefined()) {
            ASSERT_TRUE(manager.settingsSave(journal, QJsonObject{{"threads", 2}}));
        } else {
            // The other engine chosen first: a null must not let it linger.
            ASSERT_TRUE(manager.settingsSave(
                journal, QJsonObject{{"engine", configured == "clamd" ? "clamdscan" : "clamd"}}));
            // A save refuses "turbo", so the only way to get it into the store is to write the
            // file directly, past the manager.
            if (c.setting.isString() && c.setting.toString() == "turbo")
                ASSERT_TRUE(OV2File::saveJson(dir.file("s.json.ext"),
                                              QJsonObject{{"engine", c.setting}}, true));
            else
                ASSERT_TRUE(manager.settingsSave(
                    journal, QJsonObject{{"threads", 2}, {"engine", c.setting}}));
        }
        // Reads the files again, so the engine below comes from what was stored and not from what
        // the manager still had in memory after the save.
        ASSERT_TRUE(manager.settingsLoad(journal, nullptr));
        EXPECT_EQ(manager.scanEngine(), QString(c.engine)) << "after the next load";
        if (c.setting.isUndefined())
            EXPECT_EQ(configured, QString(c.engine)) << "before any settings";
    }
}

// The level is a set of bits: 2 has the bit, while 16 + 32 = 48 does not, though it is the larger
// number. The third row has the bit but a known engine, so the line must be absent there too.
TEST(ScanEngineSetting, AnUnknownEngineIsNamedOnTheConsoleUnderDebugBit2) {
    ensureCoreApplication();
    struct Case {
        const char* engine;
        int debugLevel;
        bool line;
    } cases[] = {
        {"turbo", 2, true},
        {"turbo", 16 + 32, false},
        {"clamd", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " at debug level " + std::to_string(c.debugLevel));
        ShortTempDir work;
        ASSERT_TRUE(QDir().mkpath(work.file("q")));
        // Written before the service starts, so the unknown name is already in the settings it
        // finds.
        ASSERT_TRUE(OV2File::saveJson(
            work.file("settings.json"),
            QJsonObject{{"isolation", work.file("q")}, {"engine", c.engine}}, true));
        ServiceProcess service(work.path());
        ASSERT_TRUE(service.start(serviceConfig(work, c.debugLevel)))
            << qPrintable(service.output());
        // The console is read only after the service has ended, so a line that comes late can't be
        // missed and its absence means something. The stop itself must also be orderly, with exit
        // code 0.
        EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
        const QString console = service.output();
        // The text says that the engine is unknown and that the default, clamdscan, is used.
        // Comparing contains() with the flag checks both directions: present in the first row,
        // absent in the other two.
        EXPECT_EQ(console.contains(QStringLiteral("未知的查杀引擎: ") + c.engine +
                                   QStringLiteral(", 使用默认引擎 clamdscan")),
                  c.line)
            << qPrintable(console);
    }
}

}  // namespace
