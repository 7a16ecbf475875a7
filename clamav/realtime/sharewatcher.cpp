#include "sharewatcher.h"

#include <sys/stat.h>

#include <chrono>

#include "ov2path.h"
#include "ov2posix.h"

bool ShareWatcher::isBelow(const QByteArray& path, const QByteArray& folder) {
    return !folder.isEmpty() && (path == folder || ov2path::isBelow(folder, path));
}

bool ShareWatcher::isLinkToContent(const QByteArray& path) {
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool ShareWatcher::start(Setup given, QString* why) {
    stop();
    // Entries made are asked for too: a hard link made into a folder is
    // reported only so.
    auto opened = ov2fanotify::WatchGroup::open(true, why);
    if (!opened) return false;
    for (const QByteArray& folder : given.folders) {
        if (!opened->markFileSystemOf(folder, why)) return false;
    }
    setup = std::move(given);
    group = std::move(opened);
    stopping = false;
    reader = std::thread([this] { run(); });
    return true;
}

void ShareWatcher::stop() {
    if (!reader.joinable()) return;
    // Set before the wake, so that the woken reader finds it and leaves its loop.
    stopping = true;
    group->wake();
    reader.join();
    group.reset();
}

bool ShareWatcher::wanted(const ov2fanotify::Event& event) const {
    // The path first: most reports of a whole file system lie elsewhere, and
    // telling the process costs a read of /proc.
    if (event.path.isEmpty()) return false;
    bool inside = false;
    for (const QByteArray& folder : setup.folders) inside = inside || isBelow(event.path, folder);
    if (!inside) return false;
    for (const QByteArray& root : setup.neverWatched) {
        if (isBelow(event.path, root)) return false;
    }
    return !setup.ignoredProcess || !setup.ignoredProcess(event.pid);
}

void ShareWatcher::run() {
    ov2posix::setThreadName("av-watch");
    std::vector<ov2fanotify::Event> batch;
    while (!stopping) {
        batch.clear();
        if (!group->read(&batch, 1000)) break;
        bool overflow = false;
        for (const ov2fanotify::Event& event : batch) {
            if (event.kind == ov2fanotify::Event::Overflow) {
                queue.countOverflow();
                overflow = true;
                continue;
            }
            if (!wanted(event)) {
                ++dropped;
                continue;
            }
            if (event.folder && setup.folderAppeared) setup.folderAppeared(event.path);
            // A file moved in may be one left to the kernel under its old name.
            if ((event.kind == ov2fanotify::Event::Written ||
                 event.kind == ov2fanotify::Event::MovedIn) &&
                !event.folder && setup.fileWritten)
                setup.fileWritten(event.path);
            // A folder made is empty, and a file made is reported again when it
            // is written; only a link to a file that exists brings content now.
            if (event.kind == ov2fanotify::Event::Created &&
                (event.folder || !isLinkToContent(event.path)))
                continue;
            ++events;
            if (!queue.add(event.path, setup.nowMs())) overflow = true;
        }
        if (overflow && setup.overflowed) setup.overflowed();
        // A few reports at a time: let more gather before the next read. Each
        // wake-up of this thread is paid by the writer, whose event queues it;
        // the files wait to settle far longer than this anyway.
        if (batch.size() < kFewEvents && !stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(kGatherMs));
    }
}
