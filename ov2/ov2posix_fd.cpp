/*
 * Opens files and folders as descriptors and then lists, examines, copies, renames and removes
 * entries by name relative to an open folder. Openers hand back a Descriptor that closes itself,
 * or an invalid one with *err set; operations that return int give 0 or an errno value, and the
 * stat calls report failure as kind Missing. The folder openers build on one another:
 * openFolderBeneath reaches its root through openFolderPath, then goes down with openSubfolder. No
 * state is kept between calls beyond the open descriptors, whose offsets the kernel holds.
 */
#include "ov2posix_fd.h"
#include "ov2posix_native.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QList>
#include <utility>
#include <vector>

namespace ov2posix {

namespace {

FileStatus fromStat(const struct stat& st) {
    FileStatus s;
    if (S_ISDIR(st.st_mode))
        s.kind = NativeStat::Directory;
    else if (S_ISREG(st.st_mode))
        s.kind = NativeStat::Regular;
    else if (S_ISLNK(st.st_mode))
        s.kind = NativeStat::Link;
    else
        s.kind = NativeStat::Other;
    s.device = (unsigned long long)st.st_dev;
    s.inode = (unsigned long long)st.st_ino;
    // The mask drops the file type, which kind already holds: st_mode 0104755 becomes 04755, a
    // value copyInto can pass to fchmod.
    s.mode = unsigned(st.st_mode & 07777);
    s.uid = unsigned(st.st_uid);
    s.gid = unsigned(st.st_gid);
    s.size = (long long)st.st_size;
    s.accessSec = (long long)st.st_atim.tv_sec;
    s.accessNsec = (long long)st.st_atim.tv_nsec;
    s.modifySec = (long long)st.st_mtim.tv_sec;
    s.modifyNsec = (long long)st.st_mtim.tv_nsec;
    return s;
}

// Returns 0 once every byte is written, else an errno value. A short write moves data forward and
// the loop goes on with the rest.
int writeFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        size -= size_t(n);
    }
    return 0;
}

// Reads at an explicit offset, so the source's own position neither matters nor moves. With full
// reads, a 600 KiB file arrives as 262144, 262144 and 90112 bytes, then a read of 0 ends the copy.
int copyContent(int source, int target) {
    std::vector<char> buffer(256 * 1024);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        const int rc = writeFully(target, buffer.data(), size_t(n));
        if (rc != 0) return rc;
        offset += n;
    }
}

}  // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor and then lose its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor openToRead(const QByteArray& path, int* err) {
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // *err is written only on failure, so test the Descriptor, not *err.
    if (fd < 0) *err = errno;
    return Descriptor(fd);
}

Descriptor openDirectory(const QByteArray& path, int* err) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *err = errno;
    return Descriptor(fd);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int openAtRetrying(int dirFd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Descriptor openFolderPath(const QByteArray& path, bool followLast, int* err) {
    const int lastFlags = kFolderFlags | (followLast ? 0 : O_NOFOLLOW);
    if (path.isEmpty()) {
        *err = ENOENT;
        return Descriptor();
    }
    // PATH_MAX counts the terminating null byte, so a path of exactly PATH_MAX bytes already takes
    // the slow way below.
    if (path.size() < PATH_MAX) {
        const int fd = openAtRetrying(AT_FDCWD, path.constData(), lastFlags);
        if (fd < 0) *err = errno;
        return Descriptor(fd);
    }
    Descriptor folder(openAtRetrying(AT_FDCWD, path.startsWith('/') ? "/" : ".", kFolderFlags));
    if (!folder.valid()) {
        *err = errno;
        return folder;
    }
    // Trailing slashes leave empty parts, which must go so that lastFlags falls on the real last
    // component: "/a/b//" ends at "b". Empty parts elsewhere are skipped in the loop.
    QList<QByteArray> parts = path.split('/');
    while (!parts.isEmpty() && parts.last().isEmpty()) parts.removeLast();
    for (int i = 0; i < parts.size(); ++i) {
        if (parts[i].isEmpty()) continue;
        const int next = openAtRetrying(folder.get(), parts[i].constData(),
                                        i + 1 == parts.size() ? lastFlags : kFolderFlags);
        if (next < 0) {
            *err = errno;
            return Descriptor();
        }
        // The assignment closes the parent, which is no longer needed once the child is open, so a
        // deep path never holds more than two descriptors here.
        folder = Descriptor(next);
    }
    return folder;
}

Descriptor openFolderBeneath(const QByteArray& root, const QByteArray& dir, int* err) {
    // A matching prefix is not enough: with root "/data/a", the folder "/data/ab" has 'b' where a
    // '/' must stand and is refused. The size test comes first, so at() stays within dir.
    const bool below = dir.startsWith(root) && (dir.size() == root.size() || root.endsWith('/') ||
                                                dir.at(root.size()) == '/');
    if (root.isEmpty() || !below) {
        *err = EINVAL;
        return Descriptor();
    }
    Descriptor folder = openFolderPath(root, false, err);
    if (!folder.valid()) return folder;
    // Skips the separator unless root already ends in one: "/data/a/b" leaves "b", and "/x/y"
    // under "/" leaves "x/y". When dir equals root nothing is left.
    const QByteArray rest = dir.mid(root.size() + (root.endsWith('/') ? 0 : 1));
    if (rest.isEmpty()) return folder;
    for (const QByteArray& part : rest.split('/')) {
        // O_NOFOLLOW does not stop "..", which is a real folder and would lead back above root.
        if (part.isEmpty() || part == "." || part == "..") {
            *err = EINVAL;
            return Descriptor();
        }
        Descriptor next = openSubfolder(folder.get(), part, err);
        if (!next.valid()) return next;
        folder = std::move(next);
    }
    return folder;
}

Descriptor openSubfolder(int dirFd, const QByteArray& name, int* err) {
    const int fd = openAtRetrying(dirFd, name.constData(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) *err = errno;
    return Descriptor(fd);
}

Descriptor openParentFolder(int dirFd, int* err) {
    const int fd = openAtRetrying(dirFd, "..", kFolderFlags);
    if (fd < 0) *err = errno;
    return Descriptor(fd);
}

Descriptor openToReadAt(int dirFd, const QByteArray& name, int* err) {
    const int fd = openAtRetrying(dirFd, name.constData(),
                                  O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) *err = errno;
    return Descriptor(fd);
}

bool listFolder(int dirFd, const std::function<bool(const NativeEntry&)>& visit, int* err) {
    // A descriptor of its own, so the listing's position is not the caller's.
    const int own = openAtRetrying(dirFd, ".", kFolderFlags);
    if (own < 0) {
        *err = errno;
        return false;
    }
    DIR* dir = ::fdopendir(own);  // owns `own` from here on
    if (!dir) {
        *err = errno;
        ::close(own);
        return false;
    }
    NativeEntry item;
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                *err = errno;
                ok = false;
            }
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        item.name = QByteArray(name);
        item.kind = kindOfDirent(entry, ::dirfd(dir));
        // A stop asked for by visit is not an error: ok stays true. The item is reused for the
        // next entry, so visit must copy what it keeps.
        if (!visit(item)) break;
    }
    ::closedir(dir);
    return ok;
}

void rewindDescriptor(int fd) { ::lseek(fd, 0, SEEK_SET); }

FileStatus statDescriptor(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return FileStatus();
    return fromStat(st);
}

FileStatus statAt(int dirFd, const QByteArray& name) {
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileStatus();
    return fromStat(st);
}

int renameAtNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, fromDir, from.constData(), toDir, to.constData(),
                  1u /* RENAME_NOREPLACE */) == 0)
        return 0;
    const int err = errno;
    // These three errors mean the flag or call may be unsupported, so the link is tried; others,
    // such as EEXIST or EXDEV, are final.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
#endif
    // Without RENAME_NOREPLACE: a hard link fails atomically on a taken name,
    // and the old name goes once the new one holds the file.
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0) {
        ::unlinkat(fromDir, from.constData(), 0);
        return 0;
    }
    return errno;
}

int copyInto(int source, const FileStatus& status, int dirFd, const QByteArray& name) {
    int fd;
    do {
        // O_EXCL guarantees a new file, so the removal on failure below cannot hit an older one.
        // Mode 0600 keeps the content private until the final mode is set.
        fd = ::openat(dirFd, name.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    Descriptor target(fd);

    int rc = copyContent(source, fd);
    if (rc == 0) {
        unsigned mode = status.mode;
        // The owner is set before the mode because a change of owner can clear the set-id bits. If
        // it fails, 04755 becomes 0755.
        if (::fchown(fd, uid_t(status.uid), gid_t(status.gid)) != 0) {
            // Not ours to give away: the copy stays the caller's, without set-id bits.
            mode &= ~unsigned(S_ISUID | S_ISGID);
        }
        if (::fchmod(fd, mode_t(mode)) != 0) rc = errno;
    }
    if (rc == 0) {
        // Times are set after the content, since each write would renew the modification time.
        const struct timespec times[2] = {{time_t(status.accessSec), long(status.accessNsec)},
                                          {time_t(status.modifySec), long(status.modifyNsec)}};
        if (::futimens(fd, times) != 0) rc = errno;
    }
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (rc != 0) ::unlinkat(dirFd, name.constData(), 0);
    return rc;
}

int checkWritableDirectory(const QByteArray& path) {
    struct stat st;
    if (::stat(path.constData(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Creating an entry needs search permission as well as write permission on the folder.
    // access() judges by the real user and group ids, not the effective ones.
    return ::access(path.constData(), W_OK | X_OK) == 0 ? 0 : errno;
}

int unlinkAt(int dirFd, const QByteArray& name) {
    return ::unlinkat(dirFd, name.constData(), 0) == 0 ? 0 : errno;
}

int syncDescriptor(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace ov2posix
