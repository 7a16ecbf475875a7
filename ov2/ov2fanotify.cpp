/*
 * Wraps fanotify groups, each paired with an eventfd so that a waiting reader can be woken. Both
 * read() calls go the same way: waitFor polls the two descriptors, readEvents fills a buffer, and
 * the records become entries at the end of the caller's vector. A watch record names its folder by
 * handle, so WatchGroup keeps a directory open per marked file system, added by markFileSystemOf
 * and looked up by mountFor under the lock. A guard record brings an open descriptor instead; the
 * AccessRequest owns it and must live until answer() and ignoreOpensOf() have used it.
 */
#include "ov2fanotify.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ov2posix.h"

namespace ov2fanotify {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// Reads the path from the descriptor's link in /proc; empty when it cannot be told.
QByteArray pathOfDescriptor(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    QByteArray target(4096, '\0');
    const ssize_t n = readlink(link, target.data(), static_cast<size_t>(target.size()));
    // readlink cuts a long target without saying so, so a completely filled buffer counts as a
    // failure rather than as a path.
    if (n <= 0 || n >= target.size()) return QByteArray();
    target.truncate(static_cast<int>(n));
    // A folder removed since the event: the link names it " (deleted)".
    if (target.endsWith(" (deleted)") || !target.startsWith('/')) return QByteArray();
    return target;
}

// Waits for the group or the wake descriptor. 1: events to read; 0: timed out
// or woken (the wake is consumed); -1: failure.
int waitFor(int fd, int wakeFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n;
    // Each retry after a signal starts the full timeoutMs again.
    do {
        n = poll(fds, 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // Reading sets the eventfd's counter back to zero, so several wakes before this point end one
    // wait only. When events are ready as well, the wake is consumed and the result is still 1.
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return -1;
    return (fds[0].revents & POLLIN) ? 1 : 0;
}

// A group and the eventfd that wakes its reader; false with *why set.
bool openGroup(unsigned groupFlags, unsigned fileFlags, int* fd, int* wakeFd, QString* why) {
    *fd = fanotify_init(groupFlags, fileFlags);
    if (*fd < 0) {
        *why = ov2posix::errorText(QStringLiteral("fanotify_init"), errno);
        return false;
    }
    *wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The error text is made before the group is closed, since close may change errno. After a
    // false return neither descriptor is the caller's to close.
    if (*wakeFd < 0) {
        *why = ov2posix::errorText(QStringLiteral("eventfd"), errno);
        ::close(*fd);
        return false;
    }
    return true;
}

// Adds one to the eventfd's counter, which stays readable until waitFor reads it; a wake sent
// while nobody waits is therefore kept.
void wakeUp(int wakeFd) {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
}

// Gives the number of bytes read, 0 when the non-blocking queue turns out empty, -1 on failure.
// With 0 the callers' record loops do not run and their read() succeeds with nothing appended.
ssize_t readEvents(int fd, char* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return 0;
    return n;
}

}  // namespace

// Ties a file system's id, as the events carry it, to a directory open on it.
struct WatchGroup::Mounted {
    unsigned char fsid[sizeof(__kernel_fsid_t)];
    ov2posix::Descriptor folder;
};

std::unique_ptr<WatchGroup> WatchGroup::open(bool creations, QString* why) {
    int fd = -1, wakeFd = -1;
    if (!openGroup(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                   O_RDONLY | O_CLOEXEC, &fd, &wakeFd, why))
        return nullptr;
    // Without FAN_ONDIR the kernel would leave out entries that are directories. The mask is kept
    // because every later mark of this group uses it.
    unsigned mask = FAN_CLOSE_WRITE | FAN_MOVED_TO | FAN_ONDIR;
    if (creations) mask |= FAN_CREATE;
    return std::unique_ptr<WatchGroup>(new WatchGroup(fd, wakeFd, mask));
}

WatchGroup::WatchGroup(int fd, int wakeFd, unsigned mask) : fd(fd), wakeFd(wakeFd), mask(mask) {}

WatchGroup::~WatchGroup() {
    ::close(fd);
    ::close(wakeFd);
}

bool WatchGroup::markFileSystemOf(const QByteArray& path, QString* why) {
    // A real descriptor, not O_PATH: handles are opened against it.
    ov2posix::Descriptor folder(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        *why = ov2posix::errorText(QStringLiteral("open ") + QString::fromLocal8Bit(path), errno);
        return false;
    }
    struct statfs fs;
    if (fstatfs(folder.get(), &fs) != 0) {
        *why = ov2posix::errorText(QStringLiteral("statfs ") + QString::fromLocal8Bit(path), errno);
        return false;
    }
    // This local hides the member of the same name, hence this->mounted below.
    auto mounted = std::make_unique<Mounted>();
    static_assert(sizeof mounted->fsid == sizeof fs.f_fsid, "fsid sizes differ");
    memcpy(mounted->fsid, &fs.f_fsid, sizeof mounted->fsid);
    // Held from the search to the push_back, so two threads cannot both add the same file system.
    // An event that arrives right after the mark is set also finds its entry, because mountFor
    // waits for this lock.
    OV2MutexLock held(lock);
    for (const auto& known : this->mounted) {
        if (memcmp(known->fsid, mounted->fsid, sizeof mounted->fsid) == 0) return true;
    }
    // The entry is stored only after the mark succeeded; a failed call leaves nothing behind and
    // can be repeated.
    if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, path.constData()) !=
        0) {
        *why = ov2posix::errorText(QStringLiteral("fanotify_mark ") + QString::fromLocal8Bit(path),
                                   errno);
        return false;
    }
    mounted->folder = std::move(folder);
    this->mounted.push_back(std::move(mounted));
    return true;
}

// The descriptor stays owned by its entry. It remains usable after the lock is released because
// entries are only ever added while the group lives.
int WatchGroup::mountFor(const unsigned char* fsid) {
    OV2MutexLock held(lock);
    for (const auto& known : mounted) {
        if (memcmp(known->fsid, fsid, sizeof known->fsid) == 0) return known->folder.get();
    }
    return -1;
}

bool WatchGroup::read(std::vector<Event>* out, int timeoutMs) {
    const int ready = waitFor(fd, wakeFd, timeoutMs);
    // A timeout or a wake is a success with nothing appended; only a failed wait gives false.
    if (ready <= 0) return ready == 0;
    // Static per thread, which keeps 64 KiB off the stack; everything an event needs is copied out
    // before the next read overwrites it.
    alignas(fanotify_event_metadata) static thread_local char buffer[kReadBuffer];
    const ssize_t length = readEvents(fd, buffer, sizeof buffer);
    if (length < 0) return false;
    // Records of this mode carry a name and are packed without padding to the
    // structures' alignment: each part is copied out before it is read.
    // Files arrive folder by folder: the folder last told (its file system and
    // handle) is told again without asking the kernel, until a folder is made
    // or moved, which may change what a handle's path is.
    QByteArray lastHandle;
    QByteArray lastFolder;
    size_t offset = 0;
    while (offset + sizeof(fanotify_event_metadata) <= static_cast<size_t>(length)) {
        fanotify_event_metadata meta;
        memcpy(&meta, buffer + offset, sizeof meta);
        // A record shorter than its own header, or one reaching past the bytes read, ends the
        // loop; the events gathered so far are kept.
        if (meta.event_len < sizeof meta || offset + meta.event_len > static_cast<size_t>(length))
            break;
        // Another version may lay the record out differently, so nothing more is read from the
        // buffer. Events appended earlier in this call stay in *out.
        if (meta.vers != FANOTIFY_METADATA_VERSION) return false;
        const char* info = buffer + offset + meta.metadata_len;
        const char* end = buffer + offset + meta.event_len;
        // Moved on before the branches below, so that each continue goes to the next record.
        offset += meta.event_len;
        Event event;
        event.pid = meta.pid;
        // An overflow record belongs to no entry, so its path stays empty.
        if (meta.mask & FAN_Q_OVERFLOW) {
            event.kind = Event::Overflow;
            event.pid = 0;
            out->push_back(std::move(event));
            continue;
        }
        // One record can carry several bits, and the first match decides: a mask with both
        // FAN_CREATE and FAN_CLOSE_WRITE gives a single Written event.
        if (meta.mask & FAN_CLOSE_WRITE)
            event.kind = Event::Written;
        else if (meta.mask & FAN_MOVED_TO)
            event.kind = Event::MovedIn;
        else if (meta.mask & FAN_CREATE)
            event.kind = Event::Created;
        else
            continue;
        event.folder = (meta.mask & FAN_ONDIR) != 0;
        while (info + sizeof(fanotify_event_info_header) <= end) {
            fanotify_event_info_header header;
            memcpy(&header, info, sizeof header);
            // A length of zero would keep this loop in place for ever, and one past the end would
            // reach into the next event.
            if (header.len == 0 || info + header.len > end) break;
            const char* handleAt = info + offsetof(fanotify_event_info_fid, handle);
            if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME &&
                handleAt + sizeof(file_handle) <= end) {
                unsigned char fsid[sizeof(__kernel_fsid_t)];
                memcpy(fsid, info + offsetof(fanotify_event_info_fid, fsid), sizeof fsid);
                // file_handle ends in an array without a size of its own; the bytes behind it give
                // the copied handle its room.
                struct {
                    file_handle head;
                    unsigned char bytes[MAX_HANDLE_SZ];
                } handle;
                memcpy(&handle.head, handleAt, sizeof handle.head);
                const char* name = handleAt + sizeof(file_handle) + handle.head.handle_bytes;
                // The size comes from the record, so it is checked against that room before the
                // copy. Leaving here keeps the event, with an empty path.
                if (handle.head.handle_bytes > MAX_HANDLE_SZ || name >= end) break;
                memcpy(handle.head.f_handle, handleAt + sizeof(file_handle),
                       handle.head.handle_bytes);
                // The name ends at a NUL and may be followed by padding; strnlen stops at the
                // first NUL and never looks beyond the event.
                const QByteArray entry(name, static_cast<int>(strnlen(name, end - name)));
                // A handle is unique only within its file system, so the key joins the file system
                // id, the handle type and the handle bytes.
                QByteArray key(reinterpret_cast<const char*>(fsid), sizeof fsid);
                key.append(reinterpret_cast<const char*>(&handle.head.handle_type),
                           sizeof handle.head.handle_type);
                key.append(reinterpret_cast<const char*>(handle.head.f_handle),
                           static_cast<int>(handle.head.handle_bytes));
                QByteArray where;
                if (!lastHandle.isEmpty() && key == lastHandle) {
                    where = lastFolder;
                } else {
                    const int mountFd = mountFor(fsid);
                    if (mountFd >= 0) {
                        // Opening fails when the folder no longer exists, which leaves the path
                        // empty. O_PATH is enough, as only the descriptor's link is read.
                        ov2posix::Descriptor folder(open_by_handle_at(
                            mountFd, &handle.head, O_PATH | O_DIRECTORY | O_CLOEXEC));
                        if (folder.valid()) where = pathOfDescriptor(folder.get());
                    }
                    // A failed lookup is not remembered, so the next event from that folder asks
                    // the kernel again.
                    lastHandle = where.isEmpty() ? QByteArray() : key;
                    lastFolder = where;
                }
                // The root already ends in a slash: "/" and "a" give "/a", while "/srv/in" and "a"
                // give "/srv/in/a".
                if (!where.isEmpty())
                    event.path = where == "/" ? "/" + entry : where + '/' + entry;
                if (event.folder) lastHandle.clear();
                break;
            }
            info += header.len;
        }
        out->push_back(std::move(event));
    }
    return true;
}

void WatchGroup::wake() { wakeUp(wakeFd); }

namespace {

// Moves a permission group to the highest free descriptor number. When a
// process dies the kernel releases its files from the highest number down,
// and releasing any other notification group first waits for every open in
// progress, among them those that wait for this group's answer: they would
// wait for good (both seen here). Released first, the group lets every
// waiting open proceed before any other is taken down.
int highestDescriptor(int fd) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fd;
    // A limit of 1024 gives top 1023, and the loop tries 1023 down to 768. The cap keeps a huge
    // limit from asking for a descriptor table of that size.
    const int top = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
    for (int want = top; want > fd && want > top - 256; --want) {
        // Only EBADF says that the number is free.
        if (fcntl(want, F_GETFD) != -1 || errno != EBADF) continue;
        // F_DUPFD_CLOEXEC takes the lowest free number from want upwards, so any other result
        // means that want was taken after the check.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, want);
        if (moved < 0) break;
        if (moved != want) {  // taken meanwhile by another thread
            ::close(moved);
            continue;
        }
        ::close(fd);
        return moved;
    }
    // Without a finite limit or a free number in that range, the group goes on working under the
    // number it had.
    return fd;
}

}  // namespace

std::unique_ptr<GuardGroup> GuardGroup::open(QString* why) {
    int fd = -1, wakeFd = -1;
    if (!openGroup(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                   O_RDONLY | O_CLOEXEC | O_LARGEFILE, &fd, &wakeFd, why))
        return nullptr;
    // Moved before any mark is set or any other thread knows the group, so nobody can be using the
    // old number.
    return std::unique_ptr<GuardGroup>(new GuardGroup(highestDescriptor(fd), wakeFd));
}

GuardGroup::~GuardGroup() {
    ::close(fd);
    ::close(wakeFd);
}

bool GuardGroup::markFolder(const QByteArray& folder, QString* why) {
    return changeMark(FAN_MARK_ADD, folder, why);
}

bool GuardGroup::unmarkFolder(const QByteArray& folder, QString* why) {
    return changeMark(FAN_MARK_REMOVE, folder, why);
}

// Adding and removing must name the same mask bits, which is why both go through here.
// FAN_EVENT_ON_CHILD extends the mark to the files directly inside, and FAN_MARK_ONLYDIR makes the
// call fail for a path that is not a directory.
bool GuardGroup::changeMark(unsigned action, const QByteArray& folder, QString* why) {
    if (fanotify_mark(fd, action | FAN_MARK_ONLYDIR, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      folder.constData()) != 0) {
        *why = ov2posix::errorText(
            QStringLiteral("fanotify_mark ") + QString::fromLocal8Bit(folder), errno);
        return false;
    }
    return true;
}

bool GuardGroup::read(std::vector<AccessRequest>* out, int timeoutMs) {
    const int ready = waitFor(fd, wakeFd, timeoutMs);
    if (ready <= 0) return ready == 0;
    // The kernel opens one descriptor per request, so the buffer also limits how many a single
    // read can open: at 24 bytes a record, 682.
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    const ssize_t length = readEvents(fd, buffer, sizeof buffer);
    if (length < 0) return false;
    ssize_t left = length;
    for (auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(meta, left);
         meta = FAN_EVENT_NEXT(meta, left)) {
        if (meta->vers != FANOTIFY_METADATA_VERSION) return false;
        // A record without a descriptor, such as a queue overflow, holds no open that could be
        // answered.
        if (meta->fd < 0) continue;
        AccessRequest request;
        // From here the request owns the descriptor.
        request.file = ov2posix::Descriptor(meta->fd);
        request.pid = meta->pid;
        request.path = pathOfDescriptor(meta->fd);
        out->push_back(std::move(request));
    }
    return true;
}

// The kernel finds the waiting open by the descriptor's number, so request.file must still be open
// here. False means that the answer was not taken.
bool GuardGroup::answer(const AccessRequest& request, bool allow) {
    fanotify_response response{};
    response.fd = request.file.get();
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    ssize_t n;
    do {
        n = ::write(fd, &response, sizeof response);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof response);
}

// The null path makes the mark apply to the file behind the descriptor itself, even if its name
// has since gone to another file.
bool GuardGroup::ignoreOpensOf(const AccessRequest& request, QString* why) {
    // Not FAN_MARK_IGNORED_SURV_MODIFY: a write to the file ends it.
    if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, request.file.get(),
                      nullptr) != 0) {
        *why = ov2posix::errorText(QStringLiteral("fanotify_mark ignore"), errno);
        return false;
    }
    return true;
}

// The path is looked up now, while the mark sits on the file: after a rename only the new name
// reaches it.
bool GuardGroup::stopIgnoring(const QByteArray& path) {
    return fanotify_mark(fd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, AT_FDCWD,
                         path.constData()) == 0;
}

void GuardGroup::wake() { wakeUp(wakeFd); }

}  // namespace ov2fanotify
