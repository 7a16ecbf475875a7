/*
 * Wraps system calls so that callers get a plain result: a byte count, a flag, a descriptor, or an
 * error value or text. The socket waits share one pattern: try the call without blocking, go into
 * poll when there is no room, then try again, and repeat when a signal interrupts. Connecting
 * builds on one helper that turns a non-blocking connect into a bounded wait, and the descriptor
 * it yields stays non-blocking for the read and write functions. The signal pipe is the only state
 * kept between calls; it has to exist before a forwarding handler can run, and its bytes are then
 * taken one at a time.
 */
#include "ov2posix.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <grp.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netdb.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>

namespace ov2posix {

QString errorText(const QString& context, int err) {
    return context + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(err));
}

// The events poll reports are not looked at, so a hang-up or socket error also gives 1 and the
// following recv tells which it was. Each interruption starts the full timeout again.
int waitReadable(int fd, int timeoutMs) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        return r == 0 ? 0 : 1;
    }
}

qint64 readSome(int fd, char* data, qint64 size) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size_t(size), 0);
        if (n < 0 && errno == EINTR) continue;
        return qint64(n);
    }
}

// One clock covers the whole call: with timeoutMs 1000 and 300 ms gone, the next poll waits at
// most 700. On false a leading part of the data may already be sent, so the stream can end in the
// middle of a message.
bool writeAll(int fd, const QByteArray& data, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        // MSG_DONTWAIT keeps send from blocking even on a blocking descriptor; otherwise the time
        // limit would not hold.
        ssize_t n = ::send(fd, p, size_t(left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int remaining = timeoutMs - int(clock.elapsed());
            if (remaining <= 0) return false;
            pollfd pf{fd, POLLOUT, 0};
            int r = ::poll(&pf, 1, remaining);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
            // After a poll that timed out, send gets one last try before the check of the
            // remaining time gives up.
            continue;
        }
        return false;  // EPIPE, ECONNRESET, ...: the peer has gone
    }
    return true;
}

qint64 readNow(int fd, char* data, qint64 size) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size_t(size), MSG_DONTWAIT);
        if (n >= 0) return qint64(n);
        if (errno == EINTR) continue;
        // An empty socket needs a value of its own, because 0 already means end of stream.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : -1;
    }
}

qint64 sendSome(int fd, const char* data, qint64 size) {
    for (;;) {
        ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return qint64(n);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

int waitReady(int fd, bool read, bool write, int timeoutMs) {
    pollfd p{fd, short((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        int ready = 0;
        // poll reports these three events even when they were not asked for, so a hang-up ends the
        // wait with read and write both false. Adding kReadable sends a reading caller on to recv,
        // which delivers bytes still queued and then the end of stream; hang-up with data gives 1
        // | 4 = 5.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ready |= kHungUp | (read ? kReadable : 0);
        if (p.revents & POLLIN) ready |= kReadable;
        if (p.revents & POLLOUT) ready |= kWritable;
        return ready;
    }
}

bool setListenBacklog(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

void limitHeapArenas(int arenas) {
#ifdef __GLIBC__
    ::mallopt(M_ARENA_MAX, arenas);
#else
    (void)arenas;
#endif
}

void releaseFreeHeap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

long raiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // The structure already holds the raised value here, so a refused change must be read
        // back: with soft 1024 and hard 4096 it would otherwise report 4096 while 1024 stays in
        // force.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Infinity is tested first because it is the largest unsigned value on Linux, and the cast to
    // long would make it -1, the error result.
    return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : long(limit.rlim_cur);
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }
void closeDescriptor(int fd) { ::close(fd); }

namespace {
// Read end, then write end; -1 until installed. Global because a signal handler receives only the
// signal number.
int signalPipe[2] = {-1, -1};

// Saves errno because the handler can interrupt code that is about to read it, and write may
// change it. The pipe is non-blocking, so when it is full the write fails and the signal is
// dropped instead of hanging the interrupted thread.
extern "C" void forwardSignal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// An empty handler differs from SIG_IGN across exec: a caught signal returns to its default there,
// an ignored one stays ignored.
extern "C" void swallowSignal(int) {}

void installHandler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Restarts calls such as a blocking read after the handler, but poll still fails with EINTR,
    // so the loops around it remain necessary.
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}
}  // namespace

// The pipe comes before the handlers, which write to it. A later call reuses the same pipe, and a
// signal in both lists ends up forwarded because that loop runs last.
int installSignalPipe(std::initializer_list<int> forwarded, std::initializer_list<int> ignored) {
    if (signalPipe[0] < 0) {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    }
    for (int sig : ignored) installHandler(sig, swallowSignal);
    for (int sig : forwarded) installHandler(sig, forwardSignal);
    return signalPipe[0];
}

// Takes one byte per call, so call it until it returns 0 to empty the pipe; the non-blocking read
// end makes that last call return at once.
int takeSignal(int pipeReadFd) {
    unsigned char byte = 0;
    ssize_t n = ::read(pipeReadFd, &byte, 1);
    return n == 1 ? int(byte) : 0;
}

bool chownToGroup(const QString& path, const QString& group, QString* error) {
    QByteArray name = group.toLocal8Bit();
    struct group grp;
    struct group* found = nullptr;
    char buf[16384];
    int rc = ::getgrnam_r(name.constData(), &grp, buf, sizeof buf, &found);
    if (rc != 0 || !found) {
        if (error) *error = QStringLiteral("unknown group: ") + group;
        return false;
    }
    // A uid of -1 tells chown to leave the owner as it is.
    if (::chown(path.toLocal8Bit().constData(), uid_t(-1), found->gr_gid) != 0) {
        if (error) *error = errorText(QStringLiteral("chown ") + path, errno);
        return false;
    }
    return true;
}

bool chmodPath(const QString& path, unsigned mode, QString* error) {
    if (::chmod(path.toLocal8Bit().constData(), mode_t(mode)) != 0) {
        if (error) *error = errorText(QStringLiteral("chmod ") + path, errno);
        return false;
    }
    return true;
}

bool renameReplacing(const QString& from, const QString& to, QString* error) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (error) *error = errorText(QStringLiteral("rename ") + from, errno);
        return false;
    }
    return true;
}

void setThreadName(const char* name) {
    // Linux accepts 16 bytes including the terminator and refuses longer names, so a 20-character
    // name is cut to its first 15. strncpy adds no terminator when it cuts, hence the explicit
    // one.
    char shortName[16];
    strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

namespace {

// Connects `fd` (non-blocking) to `address`, waiting at most timeoutMs for a
// connection in progress (a TCP handshake, or a local listener whose backlog is
// full); 0 or the errno value.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
    int rc;
    do {
        rc = ::connect(fd, address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (errno != EAGAIN && errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // Starts as the time-out result and is replaced only when poll reports an event; SO_ERROR then
    // gives the outcome of the attempt, 0 for success.
    int soError = ETIMEDOUT;
    socklen_t size = sizeof soError;
    if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size);
    return soError;
}

}  // namespace

int connectLocal(const QByteArray& path, int timeoutMs, int* err) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating zero, which the memset supplies: with Linux's
    // 108-byte sun_path, 107 bytes fit and 108 are refused. An empty path gets the same error.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path) {
        *err = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    const int failure =
        connectWithin(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeoutMs);
    if (failure != 0) {
        *err = failure;
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTcp(const QByteArray& host, int port, int timeoutMs, int* err) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (host.isEmpty() || port <= 0 || port > 65535 ||
        ::getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found) {
        *err = EHOSTUNREACH;
        return -1;
    }
    int last = ECONNREFUSED;
    int fd = -1;
    // Stops at the first address that connects; a failed one resets fd to -1 so the loop goes on.
    // The time limit applies per address, so three silent addresses at 2000 ms can take 6000, plus
    // the name lookup. On failure the caller gets the error of the last address tried.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        last = connectWithin(fd, a->ai_addr, a->ai_addrlen, timeoutMs);
        if (last != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) *err = last;
    return fd;
}

qint64 readAt(int fd, char* data, qint64 size, qint64 offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, size_t(size), off_t(offset));
        if (n >= 0 || errno != EINTR) return qint64(n);
    }
}

// The kernel gives the receiver its own descriptor for the same open file, so passedFd stays the
// caller's to close. The data byte is needed because a stream socket does not carry a control
// message without data.
bool sendDescriptor(int socketFd, int passedFd, int timeoutMs, int* err) {
    char byte = 0;
    iovec data{&byte, 1};
    // The union aligns the byte buffer for cmsghdr. CMSG_SPACE includes the trailing padding and
    // sizes the buffer, while CMSG_LEN leaves it out and goes into the header.
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &passedFd, sizeof(int));

    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const ssize_t n = ::sendmsg(socketFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        // With a single byte the message goes out whole or not at all, so a retry never has to
        // resume a partial send or pass the descriptor twice.
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int remaining = timeoutMs - int(clock.elapsed());
            if (remaining <= 0) {
                *err = ETIMEDOUT;
                return false;
            }
            pollfd p{socketFd, POLLOUT, 0};
            const int r = ::poll(&p, 1, remaining);
            if (r < 0 && errno != EINTR) {
                *err = errno;
                return false;
            }
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                *err = EPIPE;
                return false;
            }
            continue;
        }
        *err = n < 0 ? errno : EIO;
        return false;
    }
}

}  // namespace ov2posix
