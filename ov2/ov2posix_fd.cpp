#include "ov2posix_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

int writeFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        size -= size_t(n);
    }
    return 0;
}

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
    if (fd < 0) *err = errno;
    return Descriptor(fd);
}

Descriptor openDirectory(const QByteArray& path, int* err) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *err = errno;
    return Descriptor(fd);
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
        fd = ::openat(dirFd, name.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    Descriptor target(fd);

    int rc = copyContent(source, fd);
    if (rc == 0) {
        unsigned mode = status.mode;
        if (::fchown(fd, uid_t(status.uid), gid_t(status.gid)) != 0) {
            // Not ours to give away: the copy stays the caller's, without set-id bits.
            mode &= ~unsigned(S_ISUID | S_ISGID);
        }
        if (::fchmod(fd, mode_t(mode)) != 0) rc = errno;
    }
    if (rc == 0) {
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
    return ::access(path.constData(), W_OK | X_OK) == 0 ? 0 : errno;
}

int unlinkAt(int dirFd, const QByteArray& name) {
    return ::unlinkat(dirFd, name.constData(), 0) == 0 ? 0 : errno;
}

int syncDescriptor(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace ov2posix
