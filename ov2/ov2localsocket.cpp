#include "ov2localsocket.h"

#include <thread>

#include "ov2localserver.h"
#include "ov2posix.h"
#include "ov2rpcpacket.h"

namespace {
constexpr int kReplyWriteTimeoutMs = 30000;
constexpr qint64 kReadChunk = 64 * 1024;
}  // namespace

OV2LocalSocket::OV2LocalSocket(OV2LocalServer* srv, quintptr fd, bool* flag)
    : server(srv), descriptor(int(fd)), debuggingFlag(flag) {
    environment.insert(QStringLiteral("protocol"), 128);
    running = true;
    stopRequested = false;
    std::thread([this] {
        ov2posix::setThreadName("ov2-conn");
        run();
        delete this;
    }).detach();
}

OV2LocalSocket::~OV2LocalSocket() = default;

void OV2LocalSocket::run() {
    running = true;
    stopRequested = false;
    char chunk[kReadChunk];
    while (!stopRequested) {
        // Blocks until bytes arrive or the peer hangs up: an idle connection costs nothing.
        if (ov2posix::waitReadable(descriptor, -1) < 0) break;
        qint64 n = ov2posix::readSome(descriptor, chunk, kReadChunk);
        if (n <= 0) break;  // peer closed, or the server shut us down
        buffer.append(chunk, int(n));
        if (!takeRequests()) break;
    }
    running = false;
    // Leave before closing: once closed, the descriptor number may be handed to
    // a new connection at once, which must not be taken off the list by us.
    server->leave(descriptor);
    ov2posix::closeDescriptor(descriptor);
}

bool OV2LocalSocket::takeRequests() {
    while (!stopRequested) {
        qint64 declared = OV2RpcPacket::declaredLength(buffer);
        if (declared > kMaxDatagramBytes) return false;
        OV2RpcPacket packet;
        int result = packet.fromDatagram(buffer);
        // Keep-alives are dropped and the pass goes on, so a request that arrived
        // whole behind one is answered now rather than when the next bytes come.
        if (result == OV2RpcPacket::KeepAlive) continue;
        // An incomplete datagram waits for more bytes; bytes that are no datagram
        // stay at the front and the connection answers nothing more.
        if (result != OV2RpcPacket::Taken) return true;
        if (packet.object.isEmpty()) continue;  // "{}" is a keep-alive too
        if (!answer(packet.object)) return false;
    }
    return true;
}

bool OV2LocalSocket::answer(const QJsonObject& request) {
    OV2RpcPacket reply;
    reply.object.insert(QStringLiteral("err"), 9999);
    environment.reset(9999, QString(), QJsonArray());
    environment.begin();
    server->doCall(reply.object, request, &environment);
    const bool detailed = debuggingFlag ? *debuggingFlag : false;
    environment.toRetObject(reply.object, detailed);
    return ov2posix::writeAll(descriptor, reply.toDatagram(), kReplyWriteTimeoutMs);
}
