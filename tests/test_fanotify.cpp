// The kernel notifications for watching shares, against the real kernel: what a
// watch reports for files written and entries moved in, and how a guarded
// folder's opens wait for an answer.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ov2fanotify.h"
#include "testsupport.h"

using ov2fanotify::Event;

namespace {

// An ASSERT in a helper returns only from the helper, so the calling test goes on after a failed
// open. The file is closed when the function returns, so the write is complete before the caller
// looks for its event.
void writeFile(const QString& path, const QByteArray& body) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(body);
}

// Reads the watch until an event of `kind` for `path` came (other processes
// write on the same file system meanwhile) or ten seconds passed.
bool sawEvent(ov2fanotify::WatchGroup& group, Event::Kind kind, const QString& path,
              Event* found = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const QByteArray wanted = QFile::encodeName(path);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<Event> events;
        // Each read waits at most 200 ms, so the deadline is looked at again even when nothing
        // happens on the file system. A failed read ends the search at once.
        if (!group.read(&events, 200)) return false;
        for (const Event& event : events) {
            // Events that do not match are dropped, and so is the rest of the batch after a match.
            // A test must therefore ask for its events in the order it causes them.
            if (event.kind == kind && event.path == wanted) {
                if (found) *found = event;
                return true;
            }
        }
    }
    return false;
}

// Declares `why` and `group` in the caller's scope, so `expr` can pass &why, and the macro fits
// only once in a scope. The skip and the assertion return from the enclosing function, so it
// belongs directly in a test body. Without root a failed open skips the test; as root it fails it.
#define OPEN_OR_SKIP(group, expr)                                   \
    QString why;                                                    \
    auto group = expr;                                              \
    if (!group && geteuid() != 0) GTEST_SKIP() << why.toStdString(); \
    ASSERT_TRUE(group) << why.toStdString()

}  // namespace

TEST(Fanotify, AWatchReportsFilesWrittenAndEntriesMovedInByTheirPaths) {
    ShortTempDir dir;
    const QString watched = dir.path() + "/share";
    const QString outside = dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(watched) && QDir().mkpath(outside + "/folder"));
    OPEN_OR_SKIP(group, ov2fanotify::WatchGroup::open(false, &why));
    ASSERT_TRUE(group->markFileSystemOf(QFile::encodeName(watched), &why)) << why.toStdString();
    // Both folders lie below one temporary directory, so this marks a file system that is marked
    // already, which has to succeed too.
    ASSERT_TRUE(group->markFileSystemOf(QFile::encodeName(outside), &why)) << why.toStdString();

    // The marks come first: a change made before them would not be reported.
    writeFile(watched + "/written.txt", "body");
    Event event;
    EXPECT_TRUE(sawEvent(*group, Event::Written, watched + "/written.txt", &event));
    EXPECT_EQ(event.pid, getpid());
    EXPECT_FALSE(event.folder);

    writeFile(outside + "/arriving.txt", "body");
    // The rename writes nothing to the file, so its arrival can only show as MovedIn. The Written
    // event for arriving.txt carries the old path and is passed over.
    ASSERT_EQ(::rename(QFile::encodeName(outside + "/arriving.txt").constData(),
                       QFile::encodeName(watched + "/arrived.txt").constData()),
              0);
    EXPECT_TRUE(sawEvent(*group, Event::MovedIn, watched + "/arrived.txt"));

    writeFile(outside + "/folder/inner.txt", "body");
    ASSERT_EQ(::rename(QFile::encodeName(outside + "/folder").constData(),
                       QFile::encodeName(watched + "/folder").constData()),
              0);
    EXPECT_TRUE(sawEvent(*group, Event::MovedIn, watched + "/folder", &event));
    EXPECT_TRUE(event.folder);
}

TEST(Fanotify, FoldersMadeAreReportedOnlyWhenAskedAndAWakeEndsAWait) {
    ShortTempDir dir;
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        OPEN_OR_SKIP(group, ov2fanotify::WatchGroup::open(asked, &why));
        ASSERT_TRUE(group->markFileSystemOf(QFile::encodeName(dir.path()), &why));
        // Both passes share the directory, so each needs a name of its own; otherwise the second
        // mkdir would fail.
        const QString made = dir.path() + (asked ? "/made1" : "/made2");
        ASSERT_TRUE(QDir().mkdir(made));
        writeFile(made + "/marker", "x");
        // The marker's event comes after the folder's: by then the folder's
        // event is there when it is reported at all.
        bool sawFolder = false, sawMarker = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!sawMarker && std::chrono::steady_clock::now() < deadline) {
            std::vector<Event> events;
            ASSERT_TRUE(group->read(&events, 200));
            for (const Event& event : events) {
                if (event.kind == Event::Created && event.folder &&
                    event.path == QFile::encodeName(made))
                    sawFolder = true;
                if (event.kind == Event::Written && event.path == QFile::encodeName(made + "/marker"))
                    sawMarker = true;
            }
        }
        EXPECT_TRUE(sawMarker);
        EXPECT_EQ(sawFolder, asked);

        // A wake ends a read that would wait a minute.
        std::thread waker([&] { group->wake(); });
        std::vector<Event> ignored;
        // The waker may run before the read has begun, and the read must end early in that order
        // too.
        EXPECT_TRUE(endsWithin(20, [&] { group->read(&ignored, 60000); }));
        // The thread uses `group` by reference and must be joined before the scope ends;
        // destroying a joinable std::thread terminates the program.
        waker.join();
    }
}

TEST(Fanotify, OpensInAGuardedFolderWaitForTheAnswerAndOnlyThere) {
    ShortTempDir dir;
    const QString guarded = dir.path() + "/guarded";
    ASSERT_TRUE(QDir().mkpath(guarded + "/sub"));
    // The files are written before the folder is marked. Afterwards an open here would wait for an
    // answer that only this same thread gives.
    writeFile(guarded + "/denied.txt", "x");
    writeFile(guarded + "/allowed.txt", "x");
    writeFile(guarded + "/sub/below.txt", "x");
    writeFile(dir.path() + "/beside.txt", "x");
    OPEN_OR_SKIP(group, ov2fanotify::GuardGroup::open(&why));
    ASSERT_TRUE(group->markFolder(QFile::encodeName(guarded), &why)) << why.toStdString();

    // Opens on a thread of its own, because a held open blocks its caller while the test must stay
    // free to answer. The result is 0 or the errno, taken inside the thread since errno is kept
    // per thread.
    auto openAsync = [](const QString& path) {
        return std::async(std::launch::async, [path] {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            const int err = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            return err;
        });
    };
    // Files beside the folder and in its subfolders are not held.
    for (const QString& free : {dir.path() + "/beside.txt", guarded + "/sub/below.txt"}) {
        auto opened = openAsync(free);
        // Nobody reads the group here, so an open that was held by mistake would run into the ten
        // seconds.
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << free.toStdString();
        EXPECT_EQ(opened.get(), 0);
    }
    for (const bool allow : {false, true}) {
        const QString path = guarded + (allow ? "/allowed.txt" : "/denied.txt");
        auto opened = openAsync(path);
        std::vector<ov2fanotify::AccessRequest> requests;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (requests.empty() && std::chrono::steady_clock::now() < deadline)
            ASSERT_TRUE(group->read(&requests, 200));
        // Exactly one request also shows that the two free opens above left none in the queue.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, QFile::encodeName(path));
        // The pid names the process, so it matches although another thread does the open.
        EXPECT_EQ(requests[0].pid, getpid());
        // The opener waits until it is answered.
        EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        char byte = 0;
        // The body is the single byte "x", so one byte is read through the request's own
        // descriptor while the opener is still held.
        EXPECT_EQ(::pread(requests[0].file.get(), &byte, 1, 0), 1);  // the file is readable
        ASSERT_TRUE(group->answer(requests[0], allow));
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A refusal reaches the opener as EPERM: denied.txt gives EPERM, allowed.txt gives 0.
        EXPECT_EQ(opened.get(), allow ? 0 : EPERM);
    }

    // An open waiting when the group goes proceeds.
    auto pending = openAsync(guarded + "/denied.txt");
    std::vector<ov2fanotify::AccessRequest> requests;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests.empty() && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(group->read(&requests, 200));
    // Having the request in hand proves that the open is held before the group goes.
    ASSERT_EQ(requests.size(), 1u);
    // The request is dropped without a call to answer(), so only the end of the group can release
    // the opener.
    requests.clear();
    group.reset();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The same file was refused with EPERM above, so the 0 comes from the group's end and not from
    // an earlier answer.
    EXPECT_EQ(pending.get(), 0);
}
