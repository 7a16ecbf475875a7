// DESIGN (threads). start() opens the group, starts the responder and then
// marks the folders on the caller's thread, so opens in a folder marked early are
// answered while the walk goes on. The responder ("av-guard") is the only
// reader of the group: each pass waits for requests until the nearest
// deadline (or a wake), takes the verdicts handed over and answers the opens
// they settle, answers the new requests it can at once and holds the rest by
// file, and last lets through the opens whose deadline has come. verdict() and
// noteClean() touch the shared state under `lock` for a moment only;
// folderAppeared() walks under `markLock`, which only walks take, and holds
// `groupLock` for one mark at a time. stop() sets `closing`, wakes the
// responder, which lets every held open proceed as it ends, joins it, and
// closes the group. The files left to the kernel are changed under
// `ignoreLock`, one syscall at a time: the responder leaves each before it
// answers the open that showed it clean; fileWritten and an Infected verdict
// take them back, each on its caller's thread.
#include "realtime/realtimeguard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ov2core.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "realtime/sharewatcher.h"

using ov2fanotify::AccessRequest;
using ov2fanotify::GuardGroup;
using Clock = std::chrono::steady_clock;

namespace {

// A file as the kernel knows it, whatever its content.
struct FileKey {
    long long device;
    long long inode;
    bool operator==(const FileKey& other) const {
        return device == other.device && inode == other.inode;
    }
};

struct FileKeyHash {
    size_t operator()(const FileKey& key) const noexcept {
        return std::hash<long long>()(key.inode) ^
               (std::hash<long long>()(key.device) * 0x9e3779b97f4a7c15ULL);
    }
};

FileKey keyOf(const FileIdentity& identity) { return {identity.device, identity.inode}; }

// The rest of an identity, kept per file in the known-clean set.
struct Stamp {
    long long size;
    long long mtimeNs;
    long long ctimeNs;
};

// A name of the file open at `fd` that leads to that very file, whatever its
// path has become; a lookup of it opens nothing.
QByteArray descriptorLink(int fd) {
    char link[48];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return QByteArray(link);
}

// The most marks the kernel lets the fanotify groups of one user hold.
int userMarkLimit() {
    QFile file(QStringLiteral("/proc/sys/fs/fanotify/max_user_marks"));
    bool ok = false;
    const int limit = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
    // Kernels without the setting hold each group to 8192.
    return ok && limit > 0 ? limit : 8192;
}

}  // namespace

struct RealtimeGuard::Impl {
    Impl(Setup given, std::unique_ptr<GuardGroup> opened)
        : setup(std::move(given)), reader(opened.get()), group(std::move(opened)) {}

    bool guarded(const QByteArray& path) const {
        for (const QByteArray& folder : setup.folders)
            if (ShareWatcher::isBelow(path, folder)) return !neverGuarded(path);
        return false;
    }

    bool neverGuarded(const QByteArray& path) const {
        for (const QByteArray& root : setup.neverGuarded) {
            if (ShareWatcher::isBelow(path, root)) return true;
        }
        return false;
    }

    bool knownClean(const FileIdentity& identity) OV2_EXCLUDES(lock) {
        OV2MutexLock held(lock);
        const auto found = clean.find(keyOf(identity));
        return found != clean.end() && found->second.size == identity.size &&
               found->second.mtimeNs == identity.mtimeNs &&
               found->second.ctimeNs == identity.ctimeNs;
    }

    // Keeps `identity` as the file's clean one, in place of an older one of
    // the same file. At the cap a new file gets room only with `makeRoom`, at
    // the cost of another; false when it got none.
    bool keepClean(const FileIdentity& identity, bool makeRoom) OV2_REQUIRES(lock) {
        const Stamp stamp{identity.size, identity.mtimeNs, identity.ctimeNs};
        const auto found = clean.find(keyOf(identity));
        if (found != clean.end()) {
            found->second = stamp;
            return true;
        }
        if (clean.size() >= size_t(kCleanCap)) {
            if (!makeRoom) return false;
            clean.erase(clean.begin());
        }
        clean.emplace(keyOf(identity), stamp);
        return true;
    }

    void noteClean(const std::vector<FileIdentity>& identities) OV2_EXCLUDES(lock) {
        // In slices, so the responder's look-ups never wait long behind a
        // whole clean record.
        constexpr size_t kSlice = 4096;
        for (size_t i = 0; i < identities.size();) {
            OV2MutexLock held(lock);
            for (const size_t end = std::min(identities.size(), i + kSlice); i < end; ++i) {
                if (identities[i].known && !keepClean(identities[i], false)) return;
            }
        }
    }

    void verdict(const FileIdentity& identity, Verdict verdict)
        OV2_EXCLUDES(lock, groupLock, ignoreLock) {
        if (closing || !identity.known) return;
        {
            OV2MutexLock held(lock);
            if (verdict == Verdict::Clean)
                keepClean(identity, true);
            else if (verdict == Verdict::Infected)
                clean.erase(keyOf(identity));
            verdicts.emplace_back(identity, verdict);
        }
        if (verdict == Verdict::Infected) takeBackInfected(keyOf(identity));
        wake();
    }

    // Responder thread: the later opens of the request's file, found clean as
    // `identity`, are left to the kernel, when there is room. Checked again
    // once left: a write or an Infected verdict that came between the look
    // and the mark found nothing to take back yet.
    void leaveToKernel(const AccessRequest& request, const FileIdentity& identity)
        OV2_EXCLUDES(ignoreLock, lock) {
        // A file whose path cannot be told is gone: nothing opens it again.
        if (request.path.isEmpty()) return;
        const FileKey key = keyOf(identity);
        QString why;
        {
            OV2MutexLock held(ignoreLock);
            const auto found = ignoring.find(key);
            if (found == ignoring.end() && ignoring.size() >= size_t(setup.ignoringCap)) return;
            if (reader->ignoreOpensOf(request, &why)) {
                if (knownClean(identity) &&
                    FileIdentity::ofDescriptor(request.file.get()).sameAs(identity)) {
                    // A copy of its own, read on other threads.
                    ignoring[key] = QByteArray(request.path.constData(), request.path.size());
                    return;
                }
                reader->stopIgnoring(descriptorLink(request.file.get()));
                if (found != ignoring.end()) ignoring.erase(found);
                return;
            }
            if (refusalShown) return;
            refusalShown = true;
        }
        traceError(QStringLiteral("实时拦截无法让内核直接放行已知干净的文件: ") + why);
    }

    void fileWritten(const QByteArray& path) OV2_EXCLUDES(ignoreLock, groupLock) {
        // Only files of the blocking folders are ever left to the kernel.
        if (closing || ignoringNow() == 0 || !guarded(path)) return;
        // Looked up, not opened: the guard is asked about no open of it, and
        // what is taken back is the file found, whatever the path names later.
        ov2posix::Descriptor file(::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) return;
        const FileIdentity identity = FileIdentity::ofDescriptor(file.get());
        if (identity.known) takeBack(keyOf(identity), file.get());
    }

    // A file judged infected is asked about again, found through the path it
    // was left to the kernel with, when that still names it. Moved since, it
    // is asked about again once it is next modified or written.
    void takeBackInfected(const FileKey& key) OV2_EXCLUDES(ignoreLock, groupLock) {
        QByteArray path;
        {
            OV2MutexLock held(ignoreLock);
            const auto found = ignoring.find(key);
            if (found == ignoring.end()) return;
            path = QByteArray(found->second.constData(), found->second.size());
        }
        ov2posix::Descriptor file(::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) return;
        const FileIdentity now = FileIdentity::ofDescriptor(file.get());
        if (now.known && keyOf(now) == key) takeBack(key, file.get());
    }

    // The kernel asks again for the opens of the file `key`, open at `fd`,
    // when it was left to it.
    void takeBack(const FileKey& key, int fd) OV2_EXCLUDES(ignoreLock, groupLock) {
        OV2MutexLock held(ignoreLock);
        const auto found = ignoring.find(key);
        if (found == ignoring.end()) return;
        {
            OV2MutexLock marking(groupLock);
            // Closed: the marks went with the group.
            if (group) group->stopIgnoring(descriptorLink(fd));
        }
        // Taken back, or there was no mark on it (the file left was deleted
        // and its inode number is another's now): the group holds none now.
        ignoring.erase(found);
    }

    int ignoringNow() OV2_EXCLUDES(ignoreLock) {
        OV2MutexLock held(ignoreLock);
        return int(ignoring.size());
    }

    std::vector<std::pair<FileIdentity, Verdict>> takeVerdicts() OV2_EXCLUDES(lock) {
        std::vector<std::pair<FileIdentity, Verdict>> taken;
        OV2MutexLock held(lock);
        taken.swap(verdicts);
        return taken;
    }

    void wake() OV2_EXCLUDES(groupLock) {
        OV2MutexLock held(groupLock);
        if (group) group->wake();
    }

    void close() OV2_EXCLUDES(groupLock, ignoreLock) {
        {
            OV2MutexLock held(groupLock);
            group.reset();
        }
        // The marks went with the group.
        OV2MutexLock held(ignoreLock);
        ignoring.clear();
    }

    // Marks the open folder `top` (at `path`) and every folder below it but
    // those under neverGuarded, never through a link. Folders that go or turn
    // into something else meanwhile are passed over; false with *why set when
    // the kernel refuses a mark.
    bool markTree(ov2posix::Descriptor top, const QByteArray& path, QString* why)
        OV2_REQUIRES(markLock) OV2_EXCLUDES(groupLock) {
        // One descriptor per level of depth, however wide the tree.
        std::vector<Level> levels;
        if (!enter(&levels, std::move(top), path, why)) return false;
        while (!levels.empty() && !closing) {
            Level& level = levels.back();
            if (level.next == level.subfolders.size()) {
                levels.pop_back();
                continue;
            }
            const QByteArray name = level.subfolders[level.next++];
            const QByteArray at = ov2path::join(level.path, name);
            if (neverGuarded(at)) continue;
            int err = 0;
            ov2posix::Descriptor child = ov2posix::openSubfolder(level.folder.get(), name, &err);
            if (!child.valid()) continue;  // gone, or now a link or no folder
            if (!enter(&levels, std::move(child), at, why)) return false;
        }
        return true;
    }

    // A folder of a walk: the names of its subfolders, and the next to visit.
    struct Level {
        ov2posix::Descriptor folder;
        QByteArray path;
        std::vector<QByteArray> subfolders;
        size_t next = 0;
    };

    // Marks `folder` and makes it the walk's deepest level.
    bool enter(std::vector<Level>* levels, ov2posix::Descriptor folder, const QByteArray& path,
               QString* why) OV2_REQUIRES(markLock) OV2_EXCLUDES(groupLock) {
        if (!markOne(folder.get(), path, why)) return false;
        Level level;
        int err = 0;
        ov2posix::listFolder(
            folder.get(),
            [&level](const ov2posix::NativeEntry& entry) {
                if (entry.kind == ov2posix::NativeStat::Directory)
                    level.subfolders.push_back(entry.name);
                return true;
            },
            &err);
        level.folder = std::move(folder);
        level.path = path;
        levels->push_back(std::move(level));
        return true;
    }

    bool markOne(int folderFd, const QByteArray& path, QString* why) OV2_REQUIRES(markLock)
        OV2_EXCLUDES(groupLock) {
        // The mark goes on the folder this descriptor holds: its /proc link
        // names exactly that folder, whatever its path has become.
        char link[48];
        snprintf(link, sizeof link, "/proc/self/fd/%d", folderFd);
        struct stat st;
        if (::fstat(folderFd, &st) != 0) return true;
        {
            OV2MutexLock held(groupLock);
            if (!group) return true;  // closed: the walk ends
            QString refused;
            if (!group->markFolder(QByteArray(link), &refused)) {
                *why = refused.replace(QLatin1String(link), QString::fromLocal8Bit(path));
                return false;
            }
        }
        if (markedFolders.insert(FileKey{(long long)st.st_dev, (long long)st.st_ino}).second)
            ++marked;
        return true;
    }

    // Constant after start.
    const Setup setup;
    // The group as the responder reads and answers it, without a lock: it is
    // closed only after the responder has ended.
    GuardGroup* const reader;

    // Set by stop, or by the responder when the group cannot be read: no
    // verdict is taken any more and walks end.
    std::atomic<bool> closing{false};

    std::atomic<qint64> requests{0};
    std::atomic<qint64> knownCleanOpens{0};
    std::atomic<qint64> ignored{0};
    std::atomic<qint64> allowed{0};
    std::atomic<qint64> denied{0};
    std::atomic<qint64> deadlines{0};
    std::atomic<int> waiting{0};
    std::atomic<int> marked{0};

    // Taken by a marking walk for its whole length (never by the responder):
    // one walk at a time, and the folders marked so far, each counted once.
    OV2Mutex markLock OV2_ACQUIRED_BEFORE(groupLock);
    std::unordered_set<FileKey, FileKeyHash> markedFolders OV2_GUARDED_BY(markLock);

    // Held for one change of the kernel's ignoring at a time: the files whose
    // opens are left to the kernel, at most setup.ignoringCap, each with the
    // path it was left with. An entry stays when a modification ends the
    // ignoring (the kernel keeps the group's mark on the file, unused, until
    // it is taken back or the file is deleted), so the cap holds the marks.
    OV2Mutex ignoreLock OV2_ACQUIRED_BEFORE(lock, groupLock);
    std::unordered_map<FileKey, QByteArray, FileKeyHash> ignoring OV2_GUARDED_BY(ignoreLock);
    bool refusalShown OV2_GUARDED_BY(ignoreLock) = false;

    // Held for one mark or one wake: the group, null once closed.
    OV2Mutex groupLock;
    std::unique_ptr<GuardGroup> group OV2_GUARDED_BY(groupLock);

    // Held for a moment by the responder, verdict and noteClean: the verdicts
    // the responder has not taken yet, and the known-clean files (one
    // identity per file, at most kCleanCap).
    OV2Mutex lock;
    std::vector<std::pair<FileIdentity, Verdict>> verdicts OV2_GUARDED_BY(lock);
    std::unordered_map<FileKey, Stamp, FileKeyHash> clean OV2_GUARDED_BY(lock);
};

// The responder's own state, touched by its thread alone: the opens held,
// by file, and the identities last judged infected.
class RealtimeGuard::Responder {
public:
    explicit Responder(Impl& impl) : impl(impl), setup(impl.setup) {}

    void run() {
        ov2posix::setThreadName("av-guard");
        std::vector<AccessRequest> batch;
        int failures = 0;
        while (!impl.closing) {
            batch.clear();
            const bool readable = impl.reader->read(&batch, timeoutMs());
            // Verdicts first: one given before an open was made then already
            // decides that open.
            settle(impl.takeVerdicts());
            for (AccessRequest& request : batch) take(std::move(request));
            keepDeadlines(Clock::now());
            if (readable) {
                failures = 0;
                continue;
            }
            // A read fails when no descriptor is left for the next request:
            // the held opens go first, as they free theirs.
            letAllProceed();
            if (++failures < kReadTries) continue;
            // Nothing could answer the opens any more: the group goes, and
            // with it the marks, rather than leave opens hanging.
            traceError(QStringLiteral("实时拦截无法读取内核请求，已停止拦截"));
            impl.closing = true;
            impl.close();
        }
        letAllProceed();
    }

private:
    // Reads that fail one after another before the guard gives up.
    static constexpr int kReadTries = 3;
    // The longest deadline kept, whatever the setting says.
    static constexpr qint64 kLongestDeadlineMs = 3600 * 1000;

    struct Held {
        AccessRequest request;
        Clock::time_point deadline;
    };
    struct Waiting {
        QByteArray path;
        std::vector<Held> opens;
    };

    void answer(const AccessRequest& request, bool allow) { impl.reader->answer(request, allow); }

    void scanUrgently(const QByteArray& path) {
        // A copy of its own for the scanners' threads: a shared buffer would
        // tie them to this one through reference counts outside any lock.
        if (setup.scanUrgently) setup.scanUrgently(QByteArray(path.constData(), path.size()));
    }

    // The time to the nearest deadline; -1 (no limit) when nothing waits.
    int timeoutMs() const {
        if (waiting.empty()) return -1;
        Clock::time_point nearest = Clock::time_point::max();
        for (const auto& file : waiting) {
            for (const Held& held : file.second.opens) nearest = std::min(nearest, held.deadline);
        }
        const auto left = nearest - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        // Rounded up, so the read never ends just before the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return int(std::min<long long>(ms, INT_MAX));
    }

    void take(AccessRequest request) {
        ++impl.requests;
        const FileIdentity identity = FileIdentity::ofDescriptor(request.file.get());
        if (!identity.known) return answer(request, true);
        if (impl.knownClean(identity)) {
            ++impl.knownCleanOpens;
            // Left first: once this open proceeds, the next are not asked about.
            impl.leaveToKernel(request, identity);
            return answer(request, true);
        }
        if (identity.size == 0 || request.path.isEmpty() || impl.neverGuarded(request.path))
            return answer(request, true);
        if (setup.ignoredProcess && setup.ignoredProcess(request.pid)) {
            ++impl.ignored;
            return answer(request, true);
        }
        if (judgedInfected(identity)) {
            ++impl.denied;
            return answer(request, false);
        }
        auto placed = waiting.try_emplace(keyOf(identity));
        Waiting& file = placed.first->second;
        const bool first = placed.second;
        if (first) file.path = request.path;
        file.opens.push_back({std::move(request), Clock::now() + deadline()});
        ++impl.waiting;
        if (first) scanUrgently(file.path);
    }

    Clock::duration deadline() const {
        return std::chrono::milliseconds(
            std::min(kLongestDeadlineMs, std::max<qint64>(0, setup.deadlineMs)));
    }

    void settle(const std::vector<std::pair<FileIdentity, Verdict>>& verdicts) {
        for (const auto& given : verdicts) {
            const FileIdentity& identity = given.first;
            const Verdict verdict = given.second;
            const FileKey key = keyOf(identity);
            if (verdict == Verdict::Infected)
                rememberInfected(identity);
            else if (verdict == Verdict::Clean)
                forgetInfected(key);
            const auto found = waiting.find(key);
            if (found == waiting.end()) continue;
            Waiting& file = found->second;
            std::vector<Held> still;
            bool left = false;
            // Each open is counted before it is answered, so that whoever
            // sees it proceed finds the counts already past it.
            for (Held& held : file.opens) {
                if (verdict == Verdict::Infected) {
                    ++impl.denied;
                    --impl.waiting;
                    answer(held.request, false);
                } else if (verdict == Verdict::Unknown) {
                    ++impl.allowed;
                    --impl.waiting;
                    answer(held.request, true);
                } else if (FileIdentity::ofDescriptor(held.request.file.get()).sameAs(identity)) {
                    if (!left) impl.leaveToKernel(held.request, identity);
                    left = true;
                    ++impl.allowed;
                    --impl.waiting;
                    answer(held.request, true);
                } else {
                    still.push_back(std::move(held));
                }
            }
            if (still.empty()) {
                waiting.erase(found);
                continue;
            }
            // Changed since the scanner looked: what the opener reads now is
            // not what was found clean.
            file.opens = std::move(still);
            scanUrgently(file.path);
        }
    }

    void keepDeadlines(Clock::time_point now) {
        for (auto file = waiting.begin(); file != waiting.end();) {
            std::vector<Held>& opens = file->second.opens;
            const auto due =
                std::stable_partition(opens.begin(), opens.end(),
                                      [now](const Held& held) { return held.deadline > now; });
            for (auto held = due; held != opens.end(); ++held) {
                ++impl.deadlines;
                --impl.waiting;
                answer(held->request, true);
            }
            opens.erase(due, opens.end());
            file = opens.empty() ? waiting.erase(file) : std::next(file);
        }
    }

    void letAllProceed() {
        for (auto& file : waiting) {
            for (Held& held : file.second.opens) answer(held.request, true);
        }
        waiting.clear();
        impl.waiting = 0;
    }

    bool judgedInfected(const FileIdentity& identity) const {
        for (const FileIdentity& known : infected) {
            if (known.sameAs(identity)) return true;
        }
        return false;
    }

    void forgetInfected(const FileKey& key) {
        infected.erase(
            std::remove_if(infected.begin(), infected.end(),
                           [&key](const FileIdentity& known) { return keyOf(known) == key; }),
            infected.end());
    }

    void rememberInfected(const FileIdentity& identity) {
        forgetInfected(keyOf(identity));
        infected.push_back(identity);
        if (infected.size() > size_t(kInfectedKept)) infected.pop_front();
    }

    Impl& impl;
    const Setup& setup;
    std::unordered_map<FileKey, Waiting, FileKeyHash> waiting;
    std::deque<FileIdentity> infected;  // oldest first
};

std::shared_ptr<RealtimeGuard::Impl> RealtimeGuard::current() const {
    OV2MutexLock held(implLock);
    return impl;
}

bool RealtimeGuard::start(Setup setup, QString* why) {
    stop();
    QString reason;
    auto opened = GuardGroup::open(&reason);
    if (!opened) {
        if (why) *why = reason;
        return false;
    }
    // Paths of their own, read on the responder's and the walking threads.
    for (QList<QByteArray>* paths : {&setup.folders, &setup.neverGuarded}) {
        for (QByteArray& path : *paths) path = QByteArray(path.constData(), path.size());
    }
    // The rest of the user's marks for the folders and the other groups.
    setup.ignoringCap = std::max(0, std::min(setup.ignoringCap, userMarkLimit() / 2));
    const auto made = std::make_shared<Impl>(std::move(setup), std::move(opened));
    {
        OV2MutexLock held(implLock);
        impl = made;
    }
    responder = std::thread([made] { Responder(*made).run(); });

    bool marked = true;
    {
        OV2MutexLock walking(made->markLock);
        for (const QByteArray& folder : made->setup.folders) {
            if (made->neverGuarded(folder)) continue;
            int err = 0;
            ov2posix::Descriptor top = ov2posix::openFolderPath(folder, false, &err);
            if (!top.valid()) {
                reason = ov2posix::errorText(
                    QStringLiteral("open ") + QString::fromLocal8Bit(folder), err);
                marked = false;
                break;
            }
            if (!made->markTree(std::move(top), folder, &reason)) {
                marked = false;
                break;
            }
        }
    }
    if (marked && !made->closing) return true;
    if (reason.isEmpty()) reason = QStringLiteral("the kernel's requests cannot be read");
    stop();
    {
        OV2MutexLock held(implLock);
        impl.reset();
    }
    if (why) *why = reason;
    return false;
}

void RealtimeGuard::stop() {
    if (!responder.joinable()) return;
    const std::shared_ptr<Impl> running = current();
    running->closing = true;
    running->wake();
    responder.join();
    running->close();
}

void RealtimeGuard::verdict(const FileIdentity& identity, Verdict verdict) {
    if (const std::shared_ptr<Impl> running = current()) running->verdict(identity, verdict);
}

void RealtimeGuard::noteClean(const std::vector<FileIdentity>& identities) {
    if (const std::shared_ptr<Impl> running = current()) running->noteClean(identities);
}

void RealtimeGuard::folderAppeared(const QByteArray& path) {
    const std::shared_ptr<Impl> running = current();
    if (!running || running->closing) return;
    const QByteArray* root = nullptr;
    for (const QByteArray& folder : running->setup.folders) {
        if (ShareWatcher::isBelow(path, folder)) root = &folder;
    }
    if (!root || running->neverGuarded(path)) return;
    OV2MutexLock walking(running->markLock);
    int err = 0;
    // From the blocking folder down, never through a link: a folder that is a
    // link by now is not marked, nor is what it points to.
    ov2posix::Descriptor top = ov2posix::openFolderBeneath(*root, path, &err);
    if (!top.valid()) return;
    QString why;
    if (!running->markTree(std::move(top), path, &why))
        traceError(QStringLiteral("实时拦截无法标记新文件夹: ") + why);
}

void RealtimeGuard::fileWritten(const QByteArray& path) {
    if (const std::shared_ptr<Impl> running = current()) running->fileWritten(path);
}

RealtimeGuard::Counts RealtimeGuard::counts() const {
    Counts counts;
    const std::shared_ptr<Impl> running = current();
    if (!running) return counts;
    counts.requests = running->requests;
    counts.knownClean = running->knownCleanOpens;
    counts.ignored = running->ignored;
    counts.allowed = running->allowed;
    counts.denied = running->denied;
    counts.deadlines = running->deadlines;
    counts.waiting = running->waiting;
    counts.marked = running->marked;
    counts.ignoring = running->ignoringNow();
    return counts;
}
