/*
 * Relays local socket connections to a service and replaces the readable texts in its replies. For
 * each accepted client, serve opens a connection to the service and runs two pumps: passRequests
 * copies bytes on a thread of its own, while rewordReplies decodes packets, passes their objects
 * through reword and encodes them again. When one pump ends, it shuts down the socket the other is
 * reading, so both finish together. The connections share one table of replacements, so the same
 * text gets the same replacement throughout, and stop() wakes blocked threads by shutting down the
 * sockets in openFds.
 */
#include "rewordingproxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <cerrno>
#include <cstring>

#include "ov2posix.h"
#include "ov2rpcpacket.h"

namespace {
const int kWriteMs = 60000;
const int kConnectMs = 10000;
}  // namespace

RewordingProxy::RewordingProxy(const QString& servicePath, const QString& listenPath)
    : servicePath(servicePath), listenPath(listenPath) {}

RewordingProxy::~RewordingProxy() { stop(); }

const QSet<QString>& RewordingProxy::machineKeys() {
    static const QSet<QString> keys{
        // Where: paths and names of files and folders.
        QStringLiteral("path"), QStringLiteral("file"), QStringLiteral("currfile"),
        QStringLiteral("filename"), QStringLiteral("quarantined"), QStringLiteral("caption"),
        // What was found, and the words of the contract.
        QStringLiteral("virus"), QStringLiteral("outcome"), QStringLiteral("ending"),
        QStringLiteral("mode"),
        // When.
        QStringLiteral("time"), QStringLiteral("starttime"), QStringLiteral("endtime"),
        QStringLiteral("lastscantime"), QStringLiteral("since")};
    return keys;
}

// Array elements are judged by the key of their array, so the strings in {"file": ["a", "b"]} stay
// as they are, while objects inside an array are judged by their own keys.
QJsonValue RewordingProxy::rewordValue(const QString& key, const QJsonValue& value) {
    if (value.isObject()) return reword(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& v : value.toArray()) out.append(rewordValue(key, v));
        return out;
    }
    if (!value.isString() || machineKeys().contains(key)) return value;
    const QString original = value.toString();
    if (original.isEmpty()) return value;
    // Taken only after the recursive branches have returned, because this mutex cannot be locked
    // twice by one thread. Lookup and insertion share the lock, so two connections cannot give one
    // text two numbers.
    std::lock_guard<std::mutex> guard(lock);
    auto it = byOriginal.constFind(original);
    if (it != byOriginal.constEnd()) return *it;
    // Entries are never removed, so size + 1 is a fresh number: the first text gets 1, the next
    // different one 2, and a repeat of the first gets 1 again.
    const QString replacement = QStringLiteral("改写的说明%1。").arg(byOriginal.size() + 1);
    byOriginal.insert(original, replacement);
    byReplacement.insert(replacement, original);
    return replacement;
}

QJsonObject RewordingProxy::reword(const QJsonObject& object) {
    QJsonObject reply = object;
    // Runs on a copy and before the values are visited, so texts that the edit adds are reworded
    // too. No lock is held, so with several connections the function may be called from several
    // threads at once.
    if (edit) edit(reply);
    QJsonObject out;
    for (auto it = reply.begin(); it != reply.end(); ++it)
        out.insert(it.key(), rewordValue(it.key(), it.value()));
    return out;
}

QHash<QString, QString> RewordingProxy::replaced() const {
    std::lock_guard<std::mutex> guard(lock);
    return byReplacement;
}

bool RewordingProxy::start(QString* error) {
    const QByteArray path = QFile::encodeName(listenPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused as well, to leave room for the terminating zero that the zeroed address
    // provides.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("socket path too long: ") + listenPath;
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        *error = ov2posix::errorText(QStringLiteral("listen ") + listenPath, errno);
        return false;
    }
    acceptor = std::thread([this] { acceptConnections(); });
    return true;
}

void RewordingProxy::stop() {
    if (listener < 0) return;
    // Must be set before the shutdown, so that the accept loop takes its failed accept as the end
    // and not as an error to retry.
    stopping = true;
    // Wakes the accept; then every pump blocked on a connection.
    ov2posix::shutdownSocket(listener);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int fd : openFds) ov2posix::shutdownSocket(fd);
        // With the acceptor joined, no connection can be added after this swap. The joins happen
        // outside the lock because serve needs it to finish.
        running.swap(connections);
    }
    for (std::thread& t : running) t.join();
    ov2posix::closeDescriptor(listener);
    listener = -1;
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail.
    QFile::remove(listenPath);
}

void RewordingProxy::acceptConnections() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // An interrupted call or a client that gave up while queued does not end the proxy;
            // other errors do.
            if (!stopping && (errno == EINTR || errno == ECONNABORTED)) continue;
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            ov2posix::closeDescriptor(fd);
            return;
        }
        openFds.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

void RewordingProxy::serve(int clientFd) {
    int err = 0;
    const int serviceFd = ov2posix::connectLocal(QFile::encodeName(servicePath), kConnectMs, &err);
    if (serviceFd >= 0) {
        {
            std::lock_guard<std::mutex> guard(lock);
            openFds.push_back(serviceFd);
            // stop() may have gone through openFds while the connection to the service was still
            // being made; this descriptor was not in the list then, so it is shut here.
            if (stopping) ov2posix::shutdownSocket(serviceFd);
        }
        std::thread requests([&] { passRequests(clientFd, serviceFd); });
        rewordReplies(serviceFd, clientFd);
        requests.join();
    }
    std::lock_guard<std::mutex> guard(lock);
    // Both pumps have ended by now. Removing and closing under one lock keeps stop() from shutting
    // down a descriptor number that has since been reused.
    for (int fd : {clientFd, serviceFd}) {
        if (fd < 0) continue;
        for (auto it = openFds.begin(); it != openFds.end(); ++it)
            if (*it == fd) {
                openFds.erase(it);
                break;
            }
        ov2posix::closeDescriptor(fd);
    }
}

void RewordingProxy::passRequests(int clientFd, int serviceFd) {
    char chunk[65536];
    while (ov2posix::waitReadable(clientFd, -1) > 0) {
        const qint64 n = ov2posix::readSome(clientFd, chunk, sizeof chunk);
        if (n <= 0 || !ov2posix::writeAll(serviceFd, QByteArray(chunk, int(n)), kWriteMs)) break;
    }
    // The client has gone: so does the service's connection, and the other pump.
    ov2posix::shutdownSocket(serviceFd);
}

void RewordingProxy::rewordReplies(int serviceFd, int clientFd) {
    QByteArray buffer;
    char chunk[65536];
    bool ok = true;
    while (ok && ov2posix::waitReadable(serviceFd, -1) > 0) {
        const qint64 n = ov2posix::readSome(serviceFd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, int(n));
        // One read can bring several replies or part of one, so decoding repeats until the buffer
        // is empty or holds an incomplete packet, which waits for the next read.
        for (;;) {
            OV2RpcPacket packet;
            const qint64 declared = OV2RpcPacket::declaredLength(buffer);
            if (declared > buffer.size()) break;
            const int result = packet.fromDatagram(buffer);
            if (result == OV2RpcPacket::NeedMore) break;
            QByteArray out;
            if (result == OV2RpcPacket::KeepAlive) {
                out = PACKET_KEEPALIVE;
            } else if (result == OV2RpcPacket::Taken) {
                packet.object = reword(packet.object);
                out = packet.toDatagram();
            } else {
                // Not a datagram: passed on as it is, for the client to refuse.
                out.swap(buffer);
            }
            ok = ov2posix::writeAll(clientFd, out, kWriteMs);
            if (!ok || buffer.isEmpty()) break;
        }
    }
    // Wakes passRequests, which waits on the client without a time limit; otherwise the join in
    // serve could block for as long as the client stayed connected.
    ov2posix::shutdownSocket(clientFd);
}
