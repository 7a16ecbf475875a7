// The blocking client of the local socket (OV2RpcClient), against a peer of the
// test's own that writes raw bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ov2posix.h"
#include "ov2rpcclient.h"
#include "ov2rpcpacket.h"
#include "testsupport.h"

namespace {

// A listening socket at `path` and the one connection it accepts.
class RawPeer {
public:
    explicit RawPeer(const QString& path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray bytes = path.toLocal8Bit();
        std::memcpy(addr.sun_path, bytes.constData(), size_t(bytes.size()));
        listening = listener >= 0 &&
                    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(listener, 1) == 0;
    }
    ~RawPeer() {
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }
    bool accept() {
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
    int fd() const { return peer; }
    bool listening = false;

private:
    int listener = -1;
    int peer = -1;
};

}  // namespace

// A reply of 32 MiB arriving a few KiB at a time (the peer's send buffer is
// as small as the kernel allows): the client appends each piece and parses
// once, so its work grows with the size of the reply. A client that copied or
// parsed what it held on every read would move some 8,000 x 16 MiB here and
// take minutes; the cap is generous for a sanitizer build at full load.
TEST(RpcClient, ReadsALargeReplyDeliveredInSmallPiecesInLinearTime) {
    ShortTempDir work;
    const QString path = work.file("peer.sock");
    RawPeer peer(path);
    ASSERT_TRUE(peer.listening);
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(path)) << client.errorString().toStdString();
    ASSERT_TRUE(peer.accept());
    const int small = 4096;
    ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    const int blobBytes = 32 * 1024 * 1024;
    const QByteArray json = "{\"err\":0,\"blob\":\"" + QByteArray(blobBytes, 'x') + "\"}";
    QByteArray header("\x00\x6F\x76\x01\x01", 5);
    for (quint32 length : {quint32(json.size()), 0u})
        for (int i = 0; i < 4; ++i) header.append(char((length >> (8 * i)) & 0xFF));
    header.append("\xFF\xFF\xFF", 3);
    // A keep-alive first: the client skips it and goes on reading.
    const QByteArray bytes = QByteArray("\x00\x6B\x61\x00", 4) + header + json;
    std::thread writer([&] {
        for (int at = 0; at < bytes.size(); at += small)
            if (!ov2posix::writeAll(peer.fd(), bytes.mid(at, small), 120000)) return;
    });

    QElapsedTimer clock;
    clock.start();
    QJsonObject reply;
    const bool read = client.readReply(reply, 60000);
    const qint64 ms = clock.elapsed();
    if (!read) client.close();  // the writer then fails at once
    writer.join();
    std::printf("a reply of %d bytes read in %lld ms\n", int(bytes.size()), ms);
    ASSERT_TRUE(read) << client.errorString().toStdString();
    EXPECT_EQ(reply.value("err").toInt(-1), 0);
    EXPECT_EQ(reply.value("blob").toString().size(), blobBytes);
    EXPECT_EQ(client.lastReplyText(), json);
}
