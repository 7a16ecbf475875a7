// The guard of the blocking folders against the real kernel: the test plays
// the scanner (it records what reaches scanUrgently and gives the verdicts)
// and opens files from threads of its own, as a user of the share would; the
// test thread itself opens no guarded file while the guard runs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "realtime/realtimeguard.h"
#include "testsupport.h"

using Verdict = RealtimeGuard::Verdict;
using namespace std::chrono_literals;

namespace {

struct Opened {
    int err = -1;        // 0, or the errno of the failed open
    double seconds = 0;  // how long open() took
};

void writeFile(const QByteArray& path, const QByteArray& body) {
    QFile file(QFile::decodeName(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.constData();
    file.write(body);
}

// The marks this process's fanotify groups hold: the kernel lists each one
// in the fdinfo of its group.
int kernelMarks() {
    int marks = 0;
    const QDir fds(QStringLiteral("/proc/self/fdinfo"));
    for (const QString& name : fds.entryList(QDir::Files)) {
        QFile info(fds.filePath(name));
        if (!info.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("fanotify ino:")) ++marks;
    }
    return marks;
}

bool waitUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Long enough that an open let through at once is never one let through at
// its deadline; the tests end every wait before it with a verdict.
constexpr qint64 kLongDeadlineMs = 6000;

class RealtimeGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFile::encodeName(QFileInfo(dir.path()).canonicalFilePath());
        guarded = root + "/guarded";
        outside = root + "/outside";
        for (const QByteArray& folder :
             {guarded + "/sub/deep", guarded + "/never", root + "/beside", outside + "/linked"})
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
    }

    void TearDown() override {
        // Stopping lets every open proceed, so no opener outlives the test.
        EXPECT_TRUE(endsWithin(30, [this] {
            guard.stop();
            for (auto& opened : opens) opened.wait();
        }));
    }

    // False with *why set when the guard cannot run here.
    bool start(QString* why, qint64 deadlineMs = kLongDeadlineMs,
               int ignoringCap = RealtimeGuard::kIgnoringCap) {
        RealtimeGuard::Setup setup;
        setup.folders = {guarded};
        setup.neverGuarded = {guarded + "/never", guarded + "/skip.txt"};
        setup.deadlineMs = deadlineMs;
        setup.ignoringCap = ignoringCap;
        setup.ignoredProcess = [this](int pid) {
            ++ignoredAsked;
            askedPid = pid;
            return ignoreAll.load();
        };
        setup.scanUrgently = [this](const QByteArray& path) {
            std::lock_guard<std::mutex> held(scanLock);
            scans.push_back(unshared(path));
        };
        return guard.start(setup, why);
    }

    std::shared_future<Opened> openLater(const QByteArray& path) {
        auto opened =
            std::async(std::launch::async, [path] {
                const auto began = std::chrono::steady_clock::now();
                const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                Opened result;
                result.err = fd < 0 ? errno : 0;
                result.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                if (fd >= 0) ::close(fd);
                return result;
            }).share();
        opens.push_back(opened);
        return opened;
    }

    // Work on guarded files (a writer's opens) done on a thread of its own, to
    // its end.
    static void onAnotherThread(const std::function<void()>& work) {
        auto done = std::async(std::launch::async, work);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }

    // The open ended within `seconds`, with `err`.
    static void expectEnds(const std::shared_future<Opened>& opened, int err, int seconds = 2) {
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(seconds)), std::future_status::ready);
        EXPECT_EQ(opened.get().err, err);
    }

    // `count` opens are held, and the given ones have not ended.
    void expectHeld(int count, std::initializer_list<std::shared_future<Opened>> given) {
        ASSERT_TRUE(waitUntil([&] { return guard.counts().waiting == count; }, 5000))
            << "waiting " << guard.counts().waiting << ", expected " << count;
        for (const auto& opened : given)
            EXPECT_EQ(opened.wait_for(0ms), std::future_status::timeout);
    }

    // Copies of their own: Qt's shared buffers would tie the threads together
    // through reference counts the thread sanitizer cannot follow.
    static QByteArray unshared(const QByteArray& bytes) {
        return QByteArray(bytes.constData(), bytes.size());
    }
    QList<QByteArray> scanned() {
        std::lock_guard<std::mutex> held(scanLock);
        QList<QByteArray> copy;
        for (const QByteArray& path : scans) copy << unshared(path);
        return copy;
    }

    // Puts a file in place without opening it there: written beside, moved in.
    void placeFile(const QByteArray& path, const QByteArray& body) {
        const QByteArray staged = outside + "/staged";
        writeFile(staged, body);
        ASSERT_EQ(::rename(staged.constData(), path.constData()), 0) << path.constData();
    }

    ShortTempDir dir;
    QByteArray root, guarded, outside;
    std::atomic<bool> ignoreAll{false};
    std::atomic<int> ignoredAsked{0};
    std::atomic<int> askedPid{0};
    std::mutex scanLock;
    QList<QByteArray> scans;  // guarded by scanLock
    // Before the guard, so they outlive it.
    std::vector<std::shared_future<Opened>> opens;
    RealtimeGuard guard;
};

#define START_OR_SKIP(...)                                         \
    do {                                                           \
        QString why;                                               \
        if (!start(&why, ##__VA_ARGS__)) {                         \
            if (geteuid() != 0) GTEST_SKIP() << why.toStdString(); \
            FAIL() << why.toStdString();                           \
        }                                                          \
    } while (0)

}  // namespace

TEST_F(RealtimeGuardTest, OpensOfAFileWaitTogetherForItsVerdictAndTheVerdictIsRemembered) {
    enum Then { OpensAtOnce, DeniedAtOnce, WaitsAgain };
    const struct {
        const char* name;
        Verdict verdict;
        int err;
        Then then;
    } cases[] = {
        {"clean", Verdict::Clean, 0, OpensAtOnce},
        {"infected", Verdict::Infected, EPERM, DeniedAtOnce},
        {"unknown", Verdict::Unknown, 0, WaitsAgain},
    };
    for (const auto& c : cases) writeFile(guarded + "/" + c.name + ".txt", "body");
    // What the guard itself remembers: no file's opens are left to the kernel.
    START_OR_SKIP(kLongDeadlineMs, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = guarded + "/" + c.name + ".txt";
        const auto before = guard.counts();
        const int scansBefore = scanned().size();
        auto first = openLater(file);
        auto second = openLater(file);
        auto third = openLater(file);
        expectHeld(3, {first, second, third});
        ASSERT_EQ(scanned().size(), scansBefore + 1);
        EXPECT_EQ(scanned().last(), file);

        guard.verdict(FileIdentity::of(file), c.verdict);
        for (const auto& opened : {first, second, third}) expectEnds(opened, c.err);
        auto after = guard.counts();
        EXPECT_EQ(after.allowed - before.allowed, c.err == 0 ? 3 : 0);
        EXPECT_EQ(after.denied - before.denied, c.err == 0 ? 0 : 3);
        EXPECT_EQ(after.waiting, 0);

        auto again = openLater(file);
        if (c.then == WaitsAgain) {
            expectHeld(1, {again});
            EXPECT_EQ(scanned().size(), scansBefore + 2);
            guard.verdict(FileIdentity::of(file), Verdict::Clean);
            expectEnds(again, 0);
            continue;
        }
        expectEnds(again, c.then == OpensAtOnce ? 0 : EPERM);
        EXPECT_EQ(scanned().size(), scansBefore + 1);
        after = guard.counts();
        EXPECT_EQ(after.knownClean - before.knownClean, c.then == OpensAtOnce ? 1 : 0);
        EXPECT_EQ(after.denied - before.denied, c.then == DeniedAtOnce ? 4 : 0);
    }
}

TEST_F(RealtimeGuardTest, WithoutAVerdictEachOpenProceedsAtItsOwnDeadline) {
    const QByteArray file = guarded + "/slow.txt";
    writeFile(file, "body");
    constexpr qint64 deadlineMs = 1500;
    START_OR_SKIP(deadlineMs);
    auto early = openLater(file);
    expectHeld(1, {early});
    std::this_thread::sleep_for(700ms);
    auto late = openLater(file);
    expectHeld(2, {early, late});
    EXPECT_EQ(scanned().size(), 1);  // the second waits with the first

    const double least = 0.8 * deadlineMs / 1000, most = deadlineMs / 1000.0 + 2;
    for (const auto& opened : {early, late}) {
        expectEnds(opened, 0, 5);
        EXPECT_GE(opened.get().seconds, least);
        EXPECT_LE(opened.get().seconds, most);
    }
    auto counts = guard.counts();
    EXPECT_EQ(counts.deadlines, 2);
    EXPECT_EQ(counts.waiting, 0);
    EXPECT_EQ(counts.allowed, 0);

    // The scan went on: its verdict still counts for the opens that follow.
    guard.verdict(FileIdentity::of(file), Verdict::Clean);
    auto after = openLater(file);
    expectEnds(after, 0, 1);
    EXPECT_EQ(guard.counts().knownClean, 1);
    EXPECT_EQ(scanned().size(), 1);
}

TEST_F(RealtimeGuardTest, AFileKnownOpensAtOnceOnlyWhileItKeepsItsIdentity) {
    // Changes that leave the content's path alone, each moving another field of
    // the identity: the change time only, the size, the inode.
    const struct {
        const char* name;
        std::function<void(const QByteArray& path)> change;
    } changes[] = {
        {"permissions", [](const QByteArray& path) { ::chmod(path.constData(), 0600); }},
        {"grown", [](const QByteArray& path) { (void)!::truncate(path.constData(), 5); }},
        {"replaced by a file of the same size and times",
         [this](const QByteArray& path) {
             const QByteArray staged = outside + "/replacement";
             writeFile(staged, "body");
             struct stat st;
             ASSERT_EQ(::stat(path.constData(), &st), 0);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, staged.constData(), times, 0), 0);
             ASSERT_EQ(::rename(staged.constData(), path.constData()), 0);
         }},
    };
    const bool judged[] = {false, true};  // noted clean, or judged infected
    for (const bool infected : judged) {
        for (size_t i = 0; i < std::size(changes); ++i)
            writeFile(guarded + (infected ? "/bad" : "/good") + QByteArray::number(int(i)), "body");
    }
    // The guard's own look-up: left to the kernel, a file whose permissions
    // changed (its content did not) would open without asking.
    START_OR_SKIP(kLongDeadlineMs, 0);
    for (const bool infected : judged) {
        for (size_t i = 0; i < std::size(changes); ++i) {
            SCOPED_TRACE(std::string(infected ? "infected, " : "clean, ") + changes[i].name);
            const QByteArray file =
                guarded + (infected ? "/bad" : "/good") + QByteArray::number(int(i));
            const FileIdentity known = FileIdentity::of(file);
            if (infected)
                guard.verdict(known, Verdict::Infected);
            else
                guard.noteClean({known});
            const int scansBefore = scanned().size();
            expectEnds(openLater(file), infected ? EPERM : 0);
            EXPECT_EQ(scanned().size(), scansBefore);

            // A change within the file clock's tick would leave the identity
            // as it was: changed again until it shows.
            ASSERT_TRUE(waitUntil(
                [&] {
                    changes[i].change(file);
                    return !FileIdentity::of(file).sameAs(known);
                },
                3000));
            auto changed = openLater(file);
            expectHeld(1, {changed});
            ASSERT_EQ(scanned().size(), scansBefore + 1);
            guard.verdict(FileIdentity::of(file), Verdict::Clean);
            expectEnds(changed, 0);
        }
    }
    EXPECT_EQ(guard.counts().knownClean, 3);
}

TEST_F(RealtimeGuardTest, ACleanVerdictOnAnEarlierStateOfTheFileScansItAgain) {
    const QByteArray file = guarded + "/changing.txt", other = guarded + "/other.txt";
    writeFile(file, "body");
    writeFile(other, "body");
    START_OR_SKIP();
    const FileIdentity scannedAs = FileIdentity::of(file);
    auto opened = openLater(file);
    expectHeld(1, {opened});

    // Another file's verdict leaves it waiting.
    guard.verdict(FileIdentity::of(other), Verdict::Clean);
    // Changed after the scanner looked: that verdict is not about what the
    // opener reads.
    ASSERT_TRUE(waitUntil(
        [&] {
            ::chmod(file.constData(), 0600);
            return !FileIdentity::of(file).sameAs(scannedAs);
        },
        3000));
    guard.verdict(scannedAs, Verdict::Clean);
    ASSERT_TRUE(waitUntil([&] { return scanned().size() == 2; }, 5000));
    EXPECT_EQ(scanned().last(), file);
    expectHeld(1, {opened});

    guard.verdict(FileIdentity::of(file), Verdict::Clean);
    expectEnds(opened, 0);
    EXPECT_EQ(guard.counts().allowed, 1);
}

TEST_F(RealtimeGuardTest, OnlyOpensInTheBlockingFoldersAndBelowThemWait) {
    const struct {
        QByteArray path;
        bool held;
        QByteArray opened;  // the path opened, when not `path`
    } cases[] = {
        {guarded + "/top.txt", true, {}},
        {guarded + "/sub/deep/low.txt", true, {}},
        {guarded + "/never/kept.txt", false, {}},
        {guarded + "/skip.txt", false, {}},
        {guarded + "/empty.txt", false, {}},
        {root + "/beside/file.txt", false, {}},
        {root + "/parent.txt", false, {}},
        {outside + "/linked/file.txt", false, guarded + "/link/file.txt"},
    };
    for (const auto& c : cases) writeFile(c.path, c.path.endsWith("empty.txt") ? "" : "body");
    ASSERT_EQ(::symlink((outside + "/linked").constData(), (guarded + "/link").constData()), 0);
    START_OR_SKIP();
    // The blocking folder, sub and sub/deep; not never, not the link's target.
    EXPECT_EQ(guard.counts().marked, 3);
    for (const auto& c : cases) {
        const QByteArray opening = c.opened.isEmpty() ? c.path : c.opened;
        SCOPED_TRACE(opening.constData());
        const int scansBefore = scanned().size();
        auto opened = openLater(opening);
        if (!c.held) {
            expectEnds(opened, 0);
            EXPECT_EQ(scanned().size(), scansBefore);
            continue;
        }
        expectHeld(1, {opened});
        ASSERT_EQ(scanned().size(), scansBefore + 1);
        EXPECT_EQ(scanned().last(), c.path);
        guard.verdict(FileIdentity::of(c.path), Verdict::Clean);
        expectEnds(opened, 0);
    }
}

TEST_F(RealtimeGuardTest, AFolderThatAppearsBelowABlockingFolderWaitsFromThen) {
    const QByteArray target = outside + "/target";
    const struct {
        const char* name;
        QByteArray appeared;  // told to folderAppeared
        QByteArray file;      // a file in it (or where it leads), opened
        int marked;           // folders it adds to the marks
    } cases[] = {
        {"made below, with a folder inside", guarded + "/later", guarded + "/later/inner/f.txt", 2},
        {"made beside", root + "/beside/later", root + "/beside/later/f.txt", 0},
        {"made under a never-guarded folder", guarded + "/never/later",
         guarded + "/never/later/f.txt", 0},
        {"a link to a folder elsewhere", guarded + "/alias", target + "/f.txt", 0},
    };
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(target)));
    START_OR_SKIP();
    ASSERT_EQ(::symlink(target.constData(), (guarded + "/alias").constData()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray folder = c.file.left(c.file.lastIndexOf('/'));
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
        placeFile(c.file, "body");
        const int markedBefore = guard.counts().marked;
        const int scansBefore = scanned().size();
        guard.folderAppeared(c.appeared);
        EXPECT_EQ(guard.counts().marked - markedBefore, c.marked);
        auto opened = openLater(c.file);
        if (c.marked == 0) {
            expectEnds(opened, 0);
            EXPECT_EQ(scanned().size(), scansBefore);
            continue;
        }
        expectHeld(1, {opened});
        ASSERT_EQ(scanned().size(), scansBefore + 1);
        EXPECT_EQ(scanned().last(), c.file);
        guard.verdict(FileIdentity::of(c.file), Verdict::Clean);
        expectEnds(opened, 0);
        // Told again, nothing more is counted.
        guard.folderAppeared(c.appeared);
        EXPECT_EQ(guard.counts().marked - markedBefore, c.marked);
    }
}

TEST_F(RealtimeGuardTest, AnIgnoredProcessOpensAtOnceEvenAFileJudgedInfected) {
    const QByteArray unknown = guarded + "/unknown.txt", bad = guarded + "/bad.txt",
                     good = guarded + "/good.txt";
    for (const QByteArray& file : {unknown, bad, good}) writeFile(file, "body");
    START_OR_SKIP();
    ignoreAll = true;
    guard.verdict(FileIdentity::of(bad), Verdict::Infected);
    // The service quarantines what it found infected: its own opens pass.
    for (const QByteArray& file : {unknown, bad}) {
        SCOPED_TRACE(file.constData());
        expectEnds(openLater(file), 0);
    }
    EXPECT_EQ(askedPid.load(), getpid());
    EXPECT_EQ(guard.counts().ignored, 2);
    EXPECT_TRUE(scanned().isEmpty());

    // Known clean is the cheaper answer and is looked up first.
    guard.noteClean({FileIdentity::of(good)});
    const int asked = ignoredAsked;
    expectEnds(openLater(good), 0);
    EXPECT_EQ(ignoredAsked.load(), asked);
    EXPECT_EQ(guard.counts().knownClean, 1);

    ignoreAll = false;
    expectEnds(openLater(bad), EPERM);
}

TEST_F(RealtimeGuardTest, NoteCleanKeepsNoMoreThanTheCapButAVerdictMakesRoom) {
    const QByteArray file = guarded + "/late.txt";
    writeFile(file, "body");
    // The known-clean files in the guard's memory: none left to the kernel.
    START_OR_SKIP(kLongDeadlineMs, 0);
    std::vector<FileIdentity> many(RealtimeGuard::kCleanCap);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i].known = true;
        many[i].device = -1;  // no device of this machine
        many[i].inode = (long long)i;
    }
    many.push_back(FileIdentity::of(file));
    guard.noteClean(many);
    auto opened = openLater(file);
    expectHeld(1, {opened});
    guard.verdict(FileIdentity::of(file), Verdict::Clean);
    expectEnds(opened, 0);
    expectEnds(openLater(file), 0);
    EXPECT_EQ(guard.counts().knownClean, 1);
}

TEST_F(RealtimeGuardTest, StopLetsWaitingOpensProceedAndLiftsTheMarks) {
    const QByteArray one = guarded + "/one.txt", two = guarded + "/sub/two.txt";
    writeFile(one, "body");
    writeFile(two, "body");
    START_OR_SKIP();
    auto first = openLater(one);
    auto second = openLater(two);
    expectHeld(2, {first, second});
    ASSERT_TRUE(endsWithin(20, [this] { guard.stop(); }));
    EXPECT_FALSE(guard.running());
    expectEnds(first, 0);
    expectEnds(second, 0);
    const auto counts = guard.counts();  // the run's figures stay readable
    EXPECT_EQ(counts.requests, 2);
    EXPECT_EQ(counts.waiting, 0);
    EXPECT_EQ(counts.marked, 3);

    guard.verdict(FileIdentity::of(one), Verdict::Infected);  // nothing to answer any more
    expectEnds(openLater(one), 0);
    EXPECT_EQ(scanned().size(), 2);
}

TEST_F(RealtimeGuardTest, AFolderThatCannotBeGuardedHoldsNothing) {
    const QByteArray missing = root + "/missing", link = root + "/link";
    const QByteArray file = guarded + "/free.txt";
    writeFile(file, "body");
    ASSERT_EQ(::symlink(guarded.constData(), link.constData()), 0);
    for (const QByteArray& folder : {missing, link}) {
        SCOPED_TRACE(folder.constData());
        RealtimeGuard::Setup setup;
        setup.folders = {guarded, folder};
        QString why;
        if (!guard.start(setup, &why) && geteuid() != 0) GTEST_SKIP() << why.toStdString();
        EXPECT_FALSE(guard.running());
        EXPECT_TRUE(why.contains(QFile::decodeName(folder))) << why.toStdString();
        EXPECT_EQ(guard.counts().marked, 0);
        // The blocking folder marked before the failure is free again.
        expectEnds(openLater(file), 0);
    }
}

TEST_F(RealtimeGuardTest, AFileFoundCleanOpensWithoutAskingUntilItIsWrittenOrToldSo) {
    // How it is found clean as it is now.
    const struct {
        const char* name;
        bool noted;  // noted clean before it is opened, or judged while its open waits
    } found[] = {{"noted clean", true}, {"a clean verdict", false}};
    // What makes the kernel ask again for its opens.
    const struct {
        const char* name;
        std::function<void(const QByteArray& path)> change;  // run on another thread
        bool told;                                           // then fileWritten
        bool changed;                                        // the content, so the identity
    } ends[] = {
        {"a byte appended",
         [](const QByteArray& path) {
             const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::write(fd, "!", 1), 1);
             ::close(fd);
         },
         false, true},
        {"written through a shared mapping, then told",
         [](const QByteArray& path) {
             const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             void* map = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             ASSERT_NE(map, MAP_FAILED);
             static_cast<char*>(map)[0] ^= 1;
             ::munmap(map, 1);
             ::close(fd);
         },
         true, true},
        {"told it was written, unchanged", [](const QByteArray&) {}, true, false},
    };
    std::vector<QByteArray> files;
    for (size_t i = 0; i < std::size(found) * std::size(ends); ++i) {
        files.push_back(guarded + "/left" + QByteArray::number(int(i)));
        writeFile(files.back(), "body");
    }
    START_OR_SKIP();
    const int marked = guard.counts().marked;
    ASSERT_EQ(kernelMarks(), marked);
    int left = 0;
    for (const auto& f : found) {
        for (const auto& e : ends) {
            SCOPED_TRACE(std::string(f.name) + ", " + e.name);
            const QByteArray file = files[size_t(left++)];
            if (f.noted) {
                guard.noteClean({FileIdentity::of(file)});
                expectEnds(openLater(file), 0);
            } else {
                auto opened = openLater(file);
                expectHeld(1, {opened});
                guard.verdict(FileIdentity::of(file), Verdict::Clean);
                expectEnds(opened, 0);
            }
            const auto before = guard.counts();
            EXPECT_EQ(before.ignoring, left);
            expectEnds(openLater(file), 0);
            EXPECT_EQ(guard.counts().requests, before.requests);

            // A change within the file clock's tick would leave the identity
            // as it was: changed again until it shows.
            const FileIdentity was = FileIdentity::of(file);
            ASSERT_TRUE(waitUntil(
                [&] {
                    onAnotherThread([&] { e.change(file); });
                    return !e.changed || !FileIdentity::of(file).sameAs(was);
                },
                3000));
            if (e.told) guard.fileWritten(file);
            const int scansBefore = scanned().size();
            const auto asked = guard.counts();
            auto again = openLater(file);
            if (e.changed) {
                expectHeld(1, {again});
                ASSERT_EQ(scanned().size(), scansBefore + 1);
                guard.verdict(FileIdentity::of(file), Verdict::Clean);
                expectEnds(again, 0);
            } else {
                expectEnds(again, 0);
                EXPECT_EQ(guard.counts().knownClean, asked.knownClean + 1);
            }

            // Left to the kernel again, its one mark counted once.
            const auto after = guard.counts();
            expectEnds(openLater(file), 0);
            EXPECT_EQ(guard.counts().requests, after.requests);
            EXPECT_EQ(after.ignoring, left);
            EXPECT_EQ(kernelMarks(), marked + left);
        }
    }
}

TEST_F(RealtimeGuardTest, NoMoreFilesThanTheCapAreLeftToTheKernel) {
    const QByteArray files[] = {guarded + "/one.txt", guarded + "/two.txt",
                                guarded + "/sub/three.txt"};
    for (const QByteArray& file : files) writeFile(file, "body");
    START_OR_SKIP(kLongDeadlineMs, 2);
    const int marked = guard.counts().marked;
    for (const QByteArray& file : files) guard.noteClean({FileIdentity::of(file)});
    for (const QByteArray& file : files) expectEnds(openLater(file), 0);
    auto counts = guard.counts();
    EXPECT_EQ(counts.knownClean, 3);
    EXPECT_EQ(counts.ignoring, 2);
    EXPECT_EQ(kernelMarks(), marked + 2);
    // Beyond the cap the file is still known clean, answered by the guard.
    for (const QByteArray& file : files) expectEnds(openLater(file), 0);
    EXPECT_EQ(guard.counts().requests, counts.requests + 1);
    EXPECT_EQ(guard.counts().knownClean, 4);

    // Taken back, the first makes room, which the next file opened takes.
    guard.fileWritten(files[0]);
    EXPECT_EQ(guard.counts().ignoring, 1);
    EXPECT_EQ(kernelMarks(), marked + 1);
    expectEnds(openLater(files[2]), 0);
    expectEnds(openLater(files[0]), 0);
    counts = guard.counts();
    EXPECT_EQ(counts.ignoring, 2);
    EXPECT_EQ(kernelMarks(), marked + 2);
    for (const QByteArray& file : files) expectEnds(openLater(file), 0);
    EXPECT_EQ(guard.counts().requests, counts.requests + 1);  // the first, now beyond it

    guard.stop();
    EXPECT_EQ(guard.counts().ignoring, 0);
}

TEST_F(RealtimeGuardTest, AFileLeftToTheKernelThenJudgedInfectedIsDenied) {
    const QByteArray file = guarded + "/turned.txt";
    writeFile(file, "body");
    START_OR_SKIP();
    const int marked = guard.counts().marked;
    guard.noteClean({FileIdentity::of(file)});
    expectEnds(openLater(file), 0);
    ASSERT_EQ(guard.counts().ignoring, 1);

    // New signatures find what the old ones did not.
    guard.verdict(FileIdentity::of(file), Verdict::Infected);
    EXPECT_EQ(guard.counts().ignoring, 0);
    EXPECT_EQ(kernelMarks(), marked);
    expectEnds(openLater(file), EPERM);
    EXPECT_EQ(guard.counts().denied, 1);
}
