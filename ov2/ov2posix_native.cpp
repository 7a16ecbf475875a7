#include "ov2posix_native.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>

#include "ov2posix_fd.h"

extern char** environ;

namespace ov2posix {

namespace {

NativeStat::Kind kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return NativeStat::Directory;
    if (S_ISREG(mode)) return NativeStat::Regular;
    if (S_ISLNK(mode)) return NativeStat::Link;
    return NativeStat::Other;
}

NativeStat fromStat(const struct stat& st) {
    NativeStat s;
    s.kind = kindOf(st.st_mode);
    s.device = (unsigned long long)st.st_dev;
    s.inode = (unsigned long long)st.st_ino;
    s.size = (long long)st.st_size;
    s.mode = (unsigned)st.st_mode;
    s.mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctimeNs = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

}  // namespace

NativeStat::Kind kindOfDirent(const struct dirent* entry, int dirFd) {
    switch (entry->d_type) {
        case DT_DIR:
            return NativeStat::Directory;
        case DT_REG:
            return NativeStat::Regular;
        case DT_LNK:
            return NativeStat::Link;
        case DT_UNKNOWN:
            break;
        default:
            return NativeStat::Other;
    }
    // Some file systems do not fill d_type: ask without following a link.
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return NativeStat::Other;
    return kindOf(st.st_mode);
}

NativeStat statNative(const QByteArray& path, bool followLink) {
    struct stat st;
    int rc = followLink ? ::stat(path.constData(), &st) : ::lstat(path.constData(), &st);
    if (rc != 0 && errno == ENAMETOOLONG) {
        // Too long for one call: the folder is reached a component at a time,
        // following links on the way as the call would have.
        int err = 0;
        const int slash = path.lastIndexOf('/');
        const Descriptor folder = openFolderPath(
            slash <= 0 ? QByteArray(slash == 0 ? "/" : ".") : path.left(slash), true, &err);
        const QByteArray name = path.mid(slash + 1);
        rc = !folder.valid() ? -1
                             : ::fstatat(folder.get(), name.isEmpty() ? "." : name.constData(), &st,
                                         followLink ? 0 : AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0) return NativeStat();
    return fromStat(st);
}

NativeFileSystem fileSystemNative(const QByteArray& path) {
    NativeFileSystem fs;
    // O_PATH opens even an entry the caller may not read, and a link as itself.
    const int fd = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fs;
    struct stat st;
    struct statfs sfs;
    if (::fstat(fd, &st) == 0 && ::fstatfs(fd, &sfs) == 0) {
        fs.known = true;
        fs.device = (unsigned long long)st.st_dev;
        // The magic numbers are 32 bits; a 32-bit long holds some as negative.
        fs.type = (unsigned long long)(unsigned int)sfs.f_type;
    }
    ::close(fd);
    return fs;
}

bool listDirectoryNative(const QByteArray& path, bool followLink, NativeStat* self,
                         const std::function<bool(const NativeEntry&)>& visit) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    int fd = ::open(path.constData(), flags);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    if (self) *self = fromStat(st);
    DIR* dir = ::fdopendir(fd);  // owns fd from here on
    if (!dir) {
        ::close(fd);
        return false;
    }
    NativeEntry item;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        item.name = QByteArray(name);
        item.kind = kindOfDirent(entry, ::dirfd(dir));
        if (!visit(item)) break;
    }
    ::closedir(dir);
    return true;
}

int renameNoReplace(const QByteArray& from, const QByteArray& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(),
                  1u /* RENAME_NOREPLACE */) == 0)
        return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
#endif
    // File systems without RENAME_NOREPLACE: a hard link fails atomically when
    // the name is taken; the old name goes once the new one holds the file.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return 0;
    }
    const int linkErr = errno;
    if (linkErr == EEXIST) return EEXIST;
    if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != EXDEV) return linkErr;
    // No hard links either (FAT and the like): check, then rename. Callers that
    // share a target directory serialize their moves for this case.
    struct stat st;
    if (::lstat(to.constData(), &st) == 0) return EEXIST;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

namespace {

// Reads what is available on a non-blocking descriptor; false at end of stream.
bool drain(int fd, QByteArray& into) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, int(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Waits up to timeoutMs for the child to end; true when it has been reaped.
bool reap(pid_t pid, int timeoutMs, int* status) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // not ours to wait for any more
        if (clock.elapsed() >= timeoutMs) return false;
        QThread::msleep(5);
    }
}

}  // namespace

NativeChild runChildNative(const QByteArray& program, const QList<QByteArray>& arguments,
                           int finishMs, int stepMs, const std::function<bool()>& keepWaiting) {
    NativeChild child;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        child.startErrno = errno;
        return child;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        child.startErrno = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return child;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& a : arguments) argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        child.startErrno = rc;
        child.err = program + QByteArray(": ") + QByteArray(strerror(rc));
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return child;
    }
    child.started = true;
    ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    // The end of the program is seen on a pidfd where the kernel has one, so the
    // wait ends the moment the program does; else by looking every millisecond
    // once its output is closed.
    int pidFd = -1;
#ifdef SYS_pidfd_open
    pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
#endif
    QElapsedTimer clock;
    clock.start();
    qint64 nextStep = stepMs;
    bool outOpen = true;
    bool errOpen = true;
    bool exited = false;
    int status = 0;
    bool endEarly = false;
    QElapsedTimer afterExit;
    while (true) {
        if (!exited) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) {
                exited = true;
                afterExit.start();
            }
        }
        // Output may still be in the pipes after the end; a grandchild that keeps
        // them open gets a short grace, not our whole time-out.
        if (exited && ((!outOpen && !errOpen) || afterExit.elapsed() > 500)) break;
        qint64 wait = 100;
        if (!exited) {
            const qint64 now = clock.elapsed();
            if (now >= finishMs) {
                endEarly = true;
                break;
            }
            if (stepMs > 0 && now >= nextStep) {
                nextStep = now + stepMs;
                if (keepWaiting && !keepWaiting()) {
                    endEarly = true;
                    break;
                }
            }
            wait = std::min<qint64>(wait, finishMs - now);
            if (stepMs > 0) wait = std::min<qint64>(wait, nextStep - now);
            if (pidFd < 0 && !outOpen && !errOpen) wait = 1;
        }
        pollfd fds[3];
        int count = 0;
        if (outOpen) fds[count++] = pollfd{outPipe[0], POLLIN, 0};
        if (errOpen) fds[count++] = pollfd{errPipe[0], POLLIN, 0};
        if (!exited && pidFd >= 0) fds[count++] = pollfd{pidFd, POLLIN, 0};
        if (count > 0) {
            ::poll(fds, nfds_t(count), int(std::max<qint64>(wait, 1)));
        } else {
            QThread::msleep(unsigned(std::max<qint64>(wait, 1)));
        }
        if (outOpen) outOpen = drain(outPipe[0], child.out);
        if (errOpen) errOpen = drain(errPipe[0], child.err);
    }
    if (pidFd >= 0) ::close(pidFd);

    if (endEarly) {
        ::kill(pid, SIGTERM);
        if (!reap(pid, 2000, &status)) {
            ::kill(pid, SIGKILL);
            reap(pid, 60000, &status);
        }
    } else {
        child.finished = true;
        child.normalExit = WIFEXITED(status);
        child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (outOpen) drain(outPipe[0], child.out);
    if (errOpen) drain(errPipe[0], child.err);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return child;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int terminalColumns(int fd) {
    struct winsize size;
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return int(size.ws_col);
}

}  // namespace ov2posix
