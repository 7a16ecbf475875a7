// The local socket server against real client connections: framing on the wire,
// ordering, journal reset per request, hostile bytes, limits and clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>

#include "ov2file.h"
#include "ov2localserver.h"
#include "ov2rpcclient.h"
#include "ov2rpcpacket.h"
#include "ov2todorouter.h"
#include "testsupport.h"

namespace {

class WireRouter : public OV2TodoRouter {
    Q_OBJECT
public slots:
    void echo(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject) {
        retObject->insert(QStringLiteral("results"), cmdObject.value(QStringLiteral("params")));
        envObject->setErr(0, QString());
    }
    void traced(QJsonObject* retObject, QJsonObject, OV2Cabinet* envObject) {
        envObject->add(QStringLiteral("WireRouter::traced"), QStringLiteral("step"), true,
                       QStringLiteral("fine"));
        envObject->setErr(0, QString());
    }
    void failing(QJsonObject*, QJsonObject, OV2Cabinet* envObject) {
        envObject->setErr(9975, QStringLiteral("删除日志失败: disk"));
    }
    void silent(QJsonObject*, QJsonObject, OV2Cabinet*) {}
    void slow(QJsonObject*, QJsonObject, OV2Cabinet* envObject) {
        QThread::msleep(300);
        envObject->setErr(0, QString());
    }
};

QByteArray datagram(const QJsonObject& object) {
    OV2RpcPacket p;
    p.object = object;
    return p.toDatagram();
}

QJsonObject echoRequest(int n) {
    return QJsonObject{{"cmd", "echo"}, {"params", QJsonObject{{"n", n}}}};
}

int threadCount() {
    QByteArray status = OV2File::readAll(QStringLiteral("/proc/self/status"));
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    return -1;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (condition()) return true;
        QThread::msleep(10);
    }
    return condition();
}

class LocalServerTest : public ::testing::Test {
protected:
    void start(bool debugging = false, int maxConnections = 0) {
        socketPath = dir.file(QStringLiteral("run/av.sock"));
        server.reset(new ServerThread(socketPath, [&](OV2LocalServer& s) {
            s.add(&router);
            s.debugging = debugging;
            if (maxConnections > 0) s.setMaxConnections(maxConnections);
        }));
        ASSERT_TRUE(server->started());
    }
    void connect(OV2RpcClient& client) { ASSERT_TRUE(client.connectTo(socketPath)); }

    ShortTempDir dir;
    WireRouter router;
    QString socketPath;
    std::unique_ptr<ServerThread> server;
};

TEST_F(LocalServerTest, AnswersEachRequestOnceAndInOrder) {
    start();
    OV2RpcClient client;
    connect(client);
    // Two requests in one write, then one split into single bytes.
    ASSERT_TRUE(client.sendRaw(datagram(echoRequest(1)) + datagram(echoRequest(2))));
    QByteArray split = datagram(echoRequest(3));
    for (char byte : split) {
        ASSERT_TRUE(client.sendRaw(QByteArray(1, byte)));
        QThread::usleep(200);
    }
    for (int n = 1; n <= 3; ++n) {
        QJsonObject reply;
        ASSERT_TRUE(client.readReply(reply, 5000)) << n;
        EXPECT_EQ(reply.value("err").toInt(), 0);
        EXPECT_EQ(reply.value("results").toObject().value("n").toInt(), n);
        EXPECT_FALSE(reply.contains("errmsg"));
        EXPECT_FALSE(reply.contains("elapsed"));
    }
    QJsonObject extra;
    EXPECT_FALSE(client.readReply(extra, 200));  // exactly one reply each
}

TEST_F(LocalServerTest, EveryRequestStartsFromAFreshJournal) {
    start();
    OV2RpcClient client;
    connect(client);
    QJsonObject reply;
    ASSERT_TRUE(client.call(QJsonObject{{"cmd", "failing"}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9975);
    EXPECT_EQ(reply.value("errmsg").toString(), QStringLiteral("删除日志失败: disk"));
    ASSERT_TRUE(client.call(QJsonObject{{"cmd", "silent"}}, reply));
    EXPECT_EQ(reply, (QJsonObject{{"err", 9999}}));
    ASSERT_TRUE(client.call(QJsonObject{{"cmd", "nope"}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9885);
    EXPECT_EQ(reply.value("errmsg").toString(), QStringLiteral("被调用的方法不存在: nope"));
}

TEST_F(LocalServerTest, DebuggingAddsElapsedAndJournals) {
    start(true);
    OV2RpcClient client;
    connect(client);
    QJsonObject reply;
    ASSERT_TRUE(client.call(echoRequest(1), reply));
    EXPECT_TRUE(reply.contains("elapsed"));
    EXPECT_FALSE(reply.contains("journals"));
    ASSERT_TRUE(client.call(QJsonObject{{"cmd", "traced"}}, reply));
    QJsonArray journals = reply.value("journals").toArray();
    ASSERT_EQ(journals.size(), 1);
    EXPECT_EQ(journals.at(0).toObject().value("msg").toString(), "fine");
}

TEST_F(LocalServerTest, KeepAlivesAreNotAnsweredAndDoNotHoldRequestsBack) {
    start();
    OV2RpcClient client;
    connect(client);
    QJsonObject reply;
    QByteArray emptyObject = PACKET_MARK + QByteArray("\x01\x01\x02\0\0\0\0\0\0\0\xff\xff\xff{}", 15);
    ASSERT_TRUE(client.sendRaw(PACKET_KEEPALIVE));
    ASSERT_TRUE(client.sendRaw(emptyObject));  // "{}" counts as a keep-alive
    ASSERT_TRUE(client.sendRaw(PACKET_KEEPALIVE + PACKET_KEEPALIVE));
    EXPECT_FALSE(client.readReply(reply, 300));
    // Requests behind keep-alives in the same write are answered at once, in order.
    ASSERT_TRUE(client.sendRaw(PACKET_KEEPALIVE + datagram(echoRequest(7)) + PACKET_KEEPALIVE +
                               datagram(echoRequest(8))));
    for (int n : {7, 8}) {
        ASSERT_TRUE(client.readReply(reply, 5000));
        EXPECT_EQ(reply.value("results").toObject().value("n").toInt(), n);
    }
    EXPECT_FALSE(client.readReply(reply, 200));
}

TEST_F(LocalServerTest, GarbageSilencesOnlyItsOwnConnection) {
    start();
    OV2RpcClient bad, good;
    connect(bad);
    connect(good);
    QJsonObject reply;
    ASSERT_TRUE(bad.sendRaw(QByteArray("abcd") + datagram(echoRequest(1))));
    EXPECT_FALSE(bad.readReply(reply, 300));
    // A datagram whose JSON text does not parse blocks the same way.
    OV2RpcClient broken;
    connect(broken);
    QByteArray unparsable = datagram(echoRequest(1));
    unparsable[16] = '[';
    ASSERT_TRUE(broken.sendRaw(unparsable + datagram(echoRequest(2))));
    EXPECT_FALSE(broken.readReply(reply, 300));
    ASSERT_TRUE(good.call(echoRequest(9), reply));
    EXPECT_EQ(reply.value("results").toObject().value("n").toInt(), 9);
}

TEST_F(LocalServerTest, OversizedDeclarationEndsTheConnection) {
    start();
    OV2RpcClient hog, other;
    connect(hog);
    connect(other);
    QByteArray header = PACKET_MARK + QByteArray("\x01\x01", 2);
    header += QByteArray("\xff\xff\xff\x7f", 4);  // J near 2 GiB
    header += QByteArray("\x00\x00\x00\x00", 4);
    header += QByteArray("\xff\xff\xff", 3);
    ASSERT_TRUE(hog.sendRaw(header + "{"));
    EXPECT_TRUE(hog.waitClosed(5000));
    QJsonObject reply;
    ASSERT_TRUE(other.call(echoRequest(1), reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);
}

TEST_F(LocalServerTest, ConnectionsBeyondTheCapAreClosed) {
    start(false, 3);
    std::vector<std::unique_ptr<OV2RpcClient>> clients;
    QJsonObject reply;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new OV2RpcClient);
        connect(*clients.back());
        ASSERT_TRUE(clients.back()->call(echoRequest(i), reply));
    }
    OV2RpcClient extra;
    connect(extra);  // the kernel accepts; the server closes it at once
    EXPECT_TRUE(extra.waitClosed(5000));
    clients.front()->close();
    ASSERT_TRUE(waitFor([&] { return server->server()->activeConnections() == 2; }));
    OV2RpcClient again;
    connect(again);
    ASSERT_TRUE(again.call(echoRequest(5), reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);
}

TEST_F(LocalServerTest, PeersThatVanishCostNothingAfterwards) {
    start();
    // Warm up so that pools and notifiers of the process exist before counting.
    {
        OV2RpcClient c;
        connect(c);
        QJsonObject reply;
        ASSERT_TRUE(c.call(echoRequest(0), reply));
    }
    ASSERT_TRUE(waitFor([&] { return server->server()->activeConnections() == 0; }));
    const int threadsBefore = threadCount();
    for (int i = 0; i < 200; ++i) {
        OV2RpcClient c;
        connect(c);
        switch (i % 3) {
            case 0: {  // a whole request and reply
                QJsonObject reply;
                ASSERT_TRUE(c.call(echoRequest(i), reply));
                break;
            }
            case 1:  // half a request, then gone
                ASSERT_TRUE(c.sendRaw(datagram(echoRequest(i)).left(20)));
                break;
            default:  // a request whose reply nobody reads
                ASSERT_TRUE(c.sendRaw(datagram(QJsonObject{{"cmd", "slow"}})));
                break;
        }
    }
    ASSERT_TRUE(waitFor([&] { return server->server()->activeConnections() == 0; }, 10000));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }));
    OV2RpcClient after;
    connect(after);
    QJsonObject reply;
    ASSERT_TRUE(after.call(echoRequest(1), reply));
}

TEST(LocalServerStart, ReplacesLeftoverSocketAndCreatesDirectory) {
    ShortTempDir dir;
    WireRouter router;
    QString path = dir.file(QStringLiteral("a/b/av.sock"));
    {
        ServerThread first(path, [&](OV2LocalServer& s) { s.add(&router); });
        ASSERT_TRUE(first.started());
        struct stat st;
        ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);  // owner and group only
    }
    // A stale file of that name is left over from an earlier run.
    QFile::remove(path);
    ASSERT_TRUE(OV2File::saveBinary("stale", path));
    ServerThread second(path, [&](OV2LocalServer& s) { s.add(&router); });
    ASSERT_TRUE(second.started());
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(path));
    QJsonObject reply;
    ASSERT_TRUE(client.call(echoRequest(4), reply));
    EXPECT_EQ(reply.value("results").toObject().value("n").toInt(), 4);
}

TEST(LocalServerStart, WorldAccessOnlyWhenAskedAndUnknownGroupRefused) {
    ShortTempDir dir;
    QString open = dir.file(QStringLiteral("open.sock"));
    {
        ServerThread s(open, [](OV2LocalServer& srv) { srv.setAccess(QString(), true); });
        ASSERT_TRUE(s.started());
        struct stat st;
        ASSERT_EQ(::stat(open.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    ServerThread grouped(dir.file(QStringLiteral("g.sock")), [](OV2LocalServer& srv) {
        srv.setAccess(QStringLiteral("no-such-group-here"), false);
    });
    EXPECT_FALSE(grouped.started());
    ServerThread rootGroup(dir.file(QStringLiteral("r.sock")),
                           [](OV2LocalServer& srv) { srv.setAccess(QStringLiteral("root"), false); });
    EXPECT_TRUE(rootGroup.started());
}

}  // namespace

#include "test_localserver.moc"
