// The watcher against the real kernel: which files written or moved in reach
// the queue, and which are dropped at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include "realtime/sharewatcher.h"
#include "testsupport.h"

namespace {

// The file is closed when QFile goes out of scope, so the write is complete by the time this
// returns. The write carries the test's own process id, which is what the first test's
// ignoredProcess matches. A failed ASSERT leaves only this helper, not the calling test.
void writeFile(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("body");
}

// Runs a shell command: its writes come from another process than the test's.
void shell(const QString& command) {
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    // Waiting here fixes the order of events: everything the command wrote is in place before the
    // test takes its next step. It is false too if the shell can't be started.
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << command.toStdString();
}

}  // namespace

TEST(ShareWatcher, FilesArrivingInWatchedFoldersAreQueuedAndTheRestDroppedAtOnce) {
    ShortTempDir dir;
    const QString share = dir.path() + "/share";
    const QString lookalike = dir.path() + "/share2";
    const QString quarantine = share + "/.quarantine";
    const QString outside = dir.path() + "/outside";
    for (const QString& folder : {share, lookalike, quarantine, outside + "/album"})
        ASSERT_TRUE(QDir().mkpath(folder));

    // Written before watching begins: a report of a write read after its
    // folder moved in names the folder's new place, so it would be seen twice.
    writeFile(outside + "/album/photo");
    ArrivalQueue queue({0, 0, 1000});
    ShareWatcher watcher(queue);
    QElapsedTimer clock;
    clock.start();
    ShareWatcher::Setup setup;
    setup.folders = {QFile::encodeName(share)};
    setup.neverWatched = {QFile::encodeName(quarantine)};
    setup.ignoredProcess = [](int pid) { return pid == getpid(); };
    setup.nowMs = [&clock] { return clock.elapsed(); };
    QString why;
    if (!watcher.start(setup, &why) && geteuid() != 0) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();

    shell(QStringLiteral("cd '%1' && echo x > share/copied && echo x > share2/beside && "
                         "echo x > share/.quarantine/held && echo x > outside/moved && "
                         "mv outside/moved share/moved && mv outside/album share/album")
              .arg(dir.path()));
    writeFile(share + "/by-the-service");  // the watcher's own process: ignored
    shell(QStringLiteral("echo x > '%1/last'").arg(share));

    const QList<QByteArray> expected = {QFile::encodeName(share + "/copied"),
                                        QFile::encodeName(share + "/moved"),
                                        QFile::encodeName(share + "/album"),
                                        QFile::encodeName(share + "/last")};
    QList<QByteArray> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen.contains(expected.last()) && std::chrono::steady_clock::now() < deadline) {
        queue.waitForChange(200);
        for (const QByteArray& path : queue.takeDue(clock.elapsed() + 1, 100)) seen << path;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(watcher.counts().events, expected.size());
    EXPECT_GE(watcher.counts().dropped, 3);  // beside, held, by-the-service (and others' writes)
    watcher.stop();
}

TEST(ShareWatcher, BelowMeansWholePathComponents) {
    // "/srv/share2/a" starts with "/srv/share", but the next character is "2" and not a slash, so
    // it is not below. A folder counts as below itself, and a trailing slash on the folder changes
    // nothing.
    struct {
        const char* path;
        const char* folder;
        bool below;
    } cases[] = {
        {"/srv/share/a", "/srv/share", true},  {"/srv/share", "/srv/share", true},
        {"/srv/share2/a", "/srv/share", false}, {"/srv/sha", "/srv/share", false},
        {"/srv/share/a", "/srv/share/", true},  {"/anything", "/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShareWatcher::isBelow(c.path, c.folder), c.below) << c.path << " " << c.folder;
}
