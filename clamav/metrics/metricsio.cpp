/*
 * Opens a listening TCP socket, takes connections from it, waits on a set of descriptors and
 * replaces a file whole. listenTcp gives the descriptor that acceptClient and boundAddress work
 * on, and a caller can put it in one waitAny list with its clients and a WakePipe's read end. A
 * wake from another thread then ends the wait, and drain has to follow, or the next wait returns
 * at once. No state is kept here between calls except a WakePipe's two descriptors; sockets
 * returned belong to the caller, who closes them.
 */
#include "metricsio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cstring>

#include "ov2posix.h"

namespace metricsio {

namespace {

// A socket address for an IPv4 or IPv6 literal; false when `address` is neither.
bool socketAddress(const QString& address, int port, sockaddr_storage* out, socklen_t* size) {
    // Clears the fields not set below, such as the IPv6 scope and flow label, which bind would
    // otherwise read as garbage.
    std::memset(out, 0, sizeof *out);
    const QByteArray text = address.toLatin1();
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(quint16(port));
        *size = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(quint16(port));
        *size = sizeof *v6;
        return true;
    }
    return false;
}

QString where(const QString& address, int port) {
    return (address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']')
                                               : address) +
           QLatin1Char(':') + QString::number(port);
}

}  // namespace

int listenTcp(const QString& address, int port, QString* why) {
    sockaddr_storage addr;
    socklen_t size = 0;
    if (!socketAddress(address, port, &addr, &size)) {
        *why = QStringLiteral("metrics: %1 is no IP address to listen on").arg(address);
        return -1;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = ov2posix::errorText(QStringLiteral("metrics: socket"), errno);
        return -1;
    }
    // Both options count only when set before bind.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 address listens on IPv6 alone: "::1" must not take 127.0.0.1 too.
    if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // listen is tried only once bind has succeeded, so errno belongs to whichever call failed; the
    // text is made before close, which may change errno.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 16) != 0) {
        *why = ov2posix::errorText(QStringLiteral("metrics: listen on ") + where(address, port),
                                   errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool boundAddress(int fd, QString* address, int* port) {
    sockaddr_storage addr;
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    *address = QString::fromLatin1(text);
    return true;
}

int acceptClient(int listenFd) {
    // A signal only repeats the call; -1 stands for an empty queue and for other errors alike,
    // with errno telling which.
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        return fd;
    }
}

WakePipe::WakePipe() {
    int ends[2];
    // On failure both ends stay -1: valid() is false, wake does nothing and the destructor closes
    // nothing.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    readEnd = ends[0];
    writeEnd = ends[1];
}

WakePipe::~WakePipe() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
}

void WakePipe::wake() {
    if (writeEnd < 0) return;
    const char byte = 1;
    // EAGAIN: the pipe is full of wake-ups already.
    while (::write(writeEnd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void WakePipe::drain() {
    // Reads until the pipe is empty: 100 pending bytes go as 64 and 36, and the third read fails
    // with EAGAIN. The read end must stay non-blocking, or that last read would hang.
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

int waitAny(std::vector<Watch>& watches, int timeoutMs) {
    std::vector<pollfd> fds(watches.size());
    for (size_t i = 0; i < watches.size(); ++i) {
        fds[i].fd = watches[i].fd;
        // poll skips a negative descriptor, so a Watch left at fd -1 never becomes ready.
        fds[i].events = short((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int ready;
    do {
        ready = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    for (size_t i = 0; i < watches.size(); ++i) {
        // A hang-up or error is passed on in the directions asked for, so the caller's next read
        // or write meets it. Both flags are rewritten on every call, also after a time-out.
        const bool broken = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
        watches[i].readable = (fds[i].revents & POLLIN) || (broken && watches[i].read);
        watches[i].writable = (fds[i].revents & POLLOUT) || (broken && watches[i].write);
    }
    return ready;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, unsigned mode, QString* why) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    const QString shown = QFile::decodeName(temporary);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.constData(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by a write that was cut short, or planted: the name itself
        // goes (unlink never follows a link), then it is made anew.
        ::unlink(temporary.constData());
        // Still O_EXCL: if the name has appeared again meanwhile, this fails instead of opening
        // someone else's file.
        fd = ::open(temporary.constData(), flags, mode);
    }
    if (fd < 0) {
        *why = ov2posix::errorText(QStringLiteral("metrics file ") + shown, errno);
        return false;
    }
    // Only for use while fd is open; errno is turned into text before close and unlink can
    // overwrite it.
    auto fail = [&](const QString& step) {
        *why = ov2posix::errorText(step + QStringLiteral(" ") + shown, errno);
        ::close(fd);
        ::unlink(temporary.constData());
        return false;
    };
    // open's mode is cut by the umask: 0644 under umask 077 would leave 0600.
    if (::fchmod(fd, mode) != 0) return fail(QStringLiteral("metrics file: chmod"));
    qint64 done = 0;
    // A write may take only part: after 4096 of 10000 bytes the next starts at offset 4096 with
    // 5904 left. Empty data skips the loop and yields an empty file.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(QStringLiteral("metrics file: write"));
        done += n;
    }
    // Synced before the rename, or a crash could leave the new name on disk without its content.
    if (::fsync(fd) != 0) return fail(QStringLiteral("metrics file: fsync"));
    // Not through fail, which would close the descriptor again, and by then its number may belong
    // to another thread's file.
    if (::close(fd) != 0) {
        *why = ov2posix::errorText(QStringLiteral("metrics file: close ") + shown, errno);
        ::unlink(temporary.constData());
        return false;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        *why = ov2posix::errorText(QStringLiteral("metrics file: rename to ") + path, errno);
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

}  // namespace metricsio
