/*
 * Talks to the service over a Unix stream socket with blocking calls that take time-outs.
 * connectTo opens the socket, sendRaw writes bytes, and readReply collects bytes in `buffer` until
 * OV2RpcPacket can take a whole datagram from its front. Bytes beyond that datagram stay in
 * `buffer` for the next readReply, so replies are matched to requests by their order alone.
 */
#include "ov2rpcclient.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>

#include "ov2posix.h"
#include "ov2rpcpacket.h"

QString socketPathForName(const QString& socketName) {
    if (socketName.startsWith('/')) return socketName;
    // "a/b" is resolved against the current directory, while a bare name such as "x" goes into the
    // temporary directory, for example /tmp/x.
    if (socketName.contains('/')) return QDir::current().absoluteFilePath(socketName);
    return QDir::tempPath() + QLatin1Char('/') + socketName;
}

OV2RpcClient::~OV2RpcClient() { close(); }

bool OV2RpcClient::connectTo(const QString& socketName) {
    close();
    QByteArray path = socketPathForName(socketName).toLocal8Bit();
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // >= keeps one byte for the ending NUL: on Linux sun_path has 108 bytes, so a path of 107
    // bytes still fits.
    if (size_t(path.size()) >= sizeof addr.sun_path) {
        error = QStringLiteral("socket path too long: ") + QString::fromLocal8Bit(path);
        return false;
    }
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ov2posix::errorText(QStringLiteral("socket"), errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = ov2posix::errorText(QStringLiteral("connect ") + QString::fromLocal8Bit(path),
                                    errno);
        close();
        return false;
    }
    return true;
}

void OV2RpcClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // Leftover bytes of the old connection must not be read as the start of a reply on the next
    // one. The error text and the last reply text are kept.
    buffer.clear();
}

bool OV2RpcClient::sendRaw(const QByteArray& bytes) {
    if (fd < 0) return false;
    if (!ov2posix::writeAll(fd, bytes, 30000)) {
        error = QStringLiteral("write failed: the service closed the connection");
        return false;
    }
    return true;
}

bool OV2RpcClient::readReply(QJsonObject& reply, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    char chunk[65536];
    for (;;) {
        // A datagram is parsed only once all of it is here: until then each read
        // appends to the buffer and nothing else, so a large reply costs time in
        // proportion to its size.
        const qint64 declared = OV2RpcPacket::declaredLength(buffer);
        // A negative length means that the header is incomplete or the bytes do not start with the
        // mark; fromBytes then tells a keep-alive, a partial start and foreign bytes apart.
        if (declared < 0 || buffer.size() >= declared) {
            OV2RpcPacket packet;
            qint64 used = 0;
            const int result = packet.fromBytes(buffer.constData(), buffer.size(), &used);
            if (result == OV2RpcPacket::Taken) {
                // The JSON text follows the header; its length is bytes 5 to 8.
                const auto* h = reinterpret_cast<const unsigned char*>(buffer.constData());
                const quint32 jsonLength = quint32(h[5]) | quint32(h[6]) << 8 |
                                           quint32(h[7]) << 16 | quint32(h[8]) << 24;
                replyText = buffer.mid(OV2RpcPacket::kHeaderSize, int(jsonLength));
                reply = packet.object;
                // Removes just the datagram taken; a reply that arrived right behind it is served
                // by the next call without reading the socket.
                buffer.remove(0, int(used));
                return true;
            }
            if (result == OV2RpcPacket::KeepAlive) {
                buffer.remove(0, int(used));
                continue;
            }
            // The bytes stay in the buffer, so further calls fail the same way until close() or
            // connectTo() clears it.
            if (result == OV2RpcPacket::NotDatagram) {
                error = QStringLiteral("the reply is not a datagram");
                return false;
            }
        }
        // Counted from the start of the call, so keep-alives and partial reads do not extend the
        // time-out. A negative timeoutMs waits without limit, and 0 accepts only a reply that is
        // already buffered.
        int remaining = timeoutMs < 0 ? -1 : timeoutMs - int(clock.elapsed());
        if (timeoutMs >= 0 && remaining <= 0) {
            error = QStringLiteral("no reply in time");
            return false;
        }
        int r = ov2posix::waitReadable(fd, remaining);
        if (r <= 0) {
            error = r == 0 ? QStringLiteral("no reply in time") : QStringLiteral("poll failed");
            return false;
        }
        qint64 n = ov2posix::readSome(fd, chunk, sizeof chunk);
        if (n <= 0) {
            error = QStringLiteral("the service closed the connection");
            return false;
        }
        buffer.append(chunk, int(n));
    }
}

bool OV2RpcClient::call(const QJsonObject& request, QJsonObject& reply, int timeoutMs) {
    OV2RpcPacket packet;
    packet.object = request;
    // Nothing is awaited when sending fails. An empty request object would go out as a keep-alive,
    // not as a request.
    return sendRaw(packet.toDatagram()) && readReply(reply, timeoutMs);
}

bool OV2RpcClient::call(const QString& method, const QJsonObject& params, QJsonObject& reply,
                        int timeoutMs) {
    QJsonObject request{{QStringLiteral("cmd"), method}};
    if (!params.isEmpty()) request.insert(QStringLiteral("params"), params);
    return call(request, reply, timeoutMs);
}

// Returns true at once when there is no open socket. Seeing the end of the stream does not close
// the descriptor, so isConnected() stays true until close().
bool OV2RpcClient::waitClosed(int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    char chunk[4096];
    while (fd >= 0) {
        int remaining = timeoutMs - int(clock.elapsed());
        if (remaining <= 0) return false;
        if (ov2posix::waitReadable(fd, remaining) <= 0) return false;
        qint64 n = ov2posix::readSome(fd, chunk, sizeof chunk);
        if (n <= 0) return true;
        // Data that arrives before the end is kept, so readReply can still take it.
        buffer.append(chunk, int(n));
    }
    return true;
}
