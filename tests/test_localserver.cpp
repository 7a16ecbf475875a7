// The local socket server against real client connections: framing on the wire,
// ordering, journal reset per request, hostile bytes, limits and clean-up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>

#include "ov2file.h"
#include "ov2localserver.h"
#include "ov2localsocket.h"
#include "ov2posix.h"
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
    // A reply of kBigReply characters; counts the calls.
    void big(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject) {
        ++bigCalls;
        retObject->insert(QStringLiteral("results"), QString(kBigReply, QLatin1Char('x')));
        retObject->insert(QStringLiteral("n"), cmdObject.value(QStringLiteral("n")));
        envObject->setErr(0, QString());
    }
    // A listing (named as one to the reply budget by the test) of
    // kListReply characters; counts the calls.
    void bigList(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject) {
        ++listCalls;
        retObject->insert(QStringLiteral("results"), QString(kListReply, QLatin1Char('x')));
        retObject->insert(QStringLiteral("n"), cmdObject.value(QStringLiteral("n")));
        envObject->setErr(0, QString());
    }
    // Stays in the method (a busy connection) until the test releases it.
    void hold(QJsonObject*, QJsonObject, OV2Cabinet* envObject) {
        std::unique_lock<std::mutex> lock(holdLock);
        ++holding;
        holdChanged.notify_all();
        holdChanged.wait(lock, [this] { return released; });
        envObject->setErr(0, QString());
    }

public:
    static constexpr int kBigReply = 256 * 1024;
    std::atomic<int> bigCalls{0};
    static constexpr int kListReply = 4 * 1024 * 1024;
    std::atomic<int> listCalls{0};

    bool waitHolding(int count) {
        std::unique_lock<std::mutex> lock(holdLock);
        return holdChanged.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return holding >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(holdLock);
        released = true;
        holdChanged.notify_all();
    }

private:
    std::mutex holdLock;
    std::condition_variable holdChanged;
    int holding = 0;        // guarded by holdLock
    bool released = false;  // guarded by holdLock
};

QByteArray datagram(const QJsonObject& object) {
    OV2RpcPacket p;
    p.object = object;
    return p.toDatagram();
}

QJsonObject echoRequest(int n) {
    return QJsonObject{{"cmd", "echo"}, {"params", QJsonObject{{"n", n}}}};
}

// A datagram around any JSON text, whether it parses or not.
QByteArray rawDatagram(const QByteArray& json) {
    QByteArray d = PACKET_MARK + QByteArray("\x01\x01", 2);
    for (quint32 v : {quint32(json.size()), 0u})
        for (int i = 0; i < 4; ++i) d.append(char((v >> (8 * i)) & 0xFF));
    return d + QByteArray("\xff\xff\xff", 3) + json;
}

int threadCount() {
    QByteArray status = OV2File::readAll(QStringLiteral("/proc/self/status"));
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    return -1;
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
    // A client that connects now is taken and answered, whatever came before.
    void expectANewcomerAnswered() {
        OV2RpcClient newcomer;
        connect(newcomer);
        QJsonObject reply;
        ASSERT_TRUE(newcomer.call(echoRequest(1), reply, 60000))
            << newcomer.errorString().toStdString();
        EXPECT_EQ(reply.value("err").toInt(), 0);
    }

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

TEST_F(LocalServerTest, GarbageSilencesItsConnectionWhichClosesAfterTheGrace) {
    start();
    const QByteArray deep = QByteArray("{\"a\":") + QByteArray(5000, '[') + QByteArray(5000, ']') + "}";
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"wrong prefix", QByteArray("abcd")},
        {"truncated JSON", rawDatagram("{\"cmd\":\"echo\"")},
        {"invalid UTF-8", rawDatagram("{\"cmd\":\"\xff\xfe\"}")},
        {"number beyond double", rawDatagram("{\"cmd\":\"echo\",\"params\":{\"n\":1e400}}")},
        {"nesting beyond the parser", rawDatagram(deep)},
    };
    // All at once, so the graces run side by side. The request behind the bad
    // bytes must never be answered.
    std::vector<std::unique_ptr<OV2RpcClient>> bad;
    QElapsedTimer clock;
    clock.start();
    for (const auto& c : cases) {
        bad.emplace_back(new OV2RpcClient);
        connect(*bad.back());
        ASSERT_TRUE(bad.back()->sendRaw(c.bytes + datagram(echoRequest(1)))) << c.name;
    }
    OV2RpcClient good;
    connect(good);
    QJsonObject reply;
    ASSERT_TRUE(good.call(echoRequest(9), reply));
    EXPECT_EQ(reply.value("results").toObject().value("n").toInt(), 9);
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_TRUE(bad[i]->waitClosed(60000)) << cases[i].name;
        EXPECT_FALSE(bad[i]->readReply(reply, 0)) << cases[i].name;
    }
    // The grace runs from the bad bytes, which the client sent after its clock started.
    EXPECT_GE(clock.elapsed(), OV2LocalSocket::kSilencedGraceMs - 100);
    ASSERT_TRUE(good.call(echoRequest(10), reply));  // the other connection goes on
}

TEST_F(LocalServerTest, ManyRequestsInOneWriteBeforeAnyReadAreAllAnsweredInOrder) {
    start();
    OV2RpcClient client;
    connect(client);
    const int count = 20000;
    QByteArray batch;
    for (int n = 0; n < count; ++n) batch += datagram(echoRequest(n));
    // The service must go on reading while the replies pile up unread.
    ASSERT_TRUE(client.sendRaw(batch)) << client.errorString().toStdString();
    for (int n = 0; n < count; ++n) {
        QJsonObject reply;
        ASSERT_TRUE(client.readReply(reply, 60000)) << n << client.errorString().toStdString();
        ASSERT_EQ(reply.value("results").toObject().value("n").toInt(-1), n);
    }
}

TEST_F(LocalServerTest, APeerThatDoesNotReadHoldsBackOnlyItsOwnRequests) {
    start();
    OV2RpcClient hog, other;
    connect(hog);
    connect(other);
    const int count = 64;  // 16 MiB of replies, four times the output bound
    QByteArray batch;
    for (int n = 0; n < count; ++n) batch += datagram(QJsonObject{{"cmd", "big"}, {"n", n}});
    ASSERT_TRUE(hog.sendRaw(batch));
    const int bound = int(OV2LocalSocket::kMaxPendingOutput / WireRouter::kBigReply);
    ASSERT_TRUE(waitFor([&] { return router.bigCalls >= bound; }, 60000));
    QJsonObject reply;
    ASSERT_TRUE(other.call(echoRequest(1), reply));
    // Room for a broken bound to show: the count must stay near the bound.
    QThread::msleep(300);
    EXPECT_LT(router.bigCalls.load(), count * 3 / 4);
    // Nothing was dropped: every reply arrives, whole and in order.
    for (int n = 0; n < count; ++n) {
        ASSERT_TRUE(hog.readReply(reply, 60000)) << n;
        ASSERT_EQ(reply.value("n").toInt(-1), n);
        ASSERT_EQ(reply.value("results").toString().size(), WireRouter::kBigReply);
    }
}

// Peers that ask for large listings and do not read: a listing is built only
// within the service-wide reply budget, so only about kReplyBytes of them are
// built however many peers ask (each peer's second request waits for its
// first reply to be taken). Other requests are still answered meanwhile, and
// once the peers read, every listing is built and arrives.
TEST_F(LocalServerTest, ListingsForPeersThatDoNotReadAreBuiltWithinTheReplyBudget) {
    OV2ReplyBudget::markListing(QStringLiteral("bigList"));
    start();
    const int peers = 40;
    std::vector<std::unique_ptr<OV2RpcClient>> clients;
    for (int i = 0; i < peers; ++i) {
        clients.emplace_back(new OV2RpcClient);
        connect(*clients.back());
        ASSERT_TRUE(clients.back()->sendRaw(datagram(QJsonObject{{"cmd", "bigList"}, {"n", 0}}) +
                                            datagram(QJsonObject{{"cmd", "bigList"}, {"n", 1}})));
    }
    const int bound = int(OV2ReplyBudget::kReplyBytes / WireRouter::kListReply);
    ASSERT_TRUE(waitFor([&] { return router.listCalls >= bound / 2; }, 60000));
    OV2RpcClient other;
    connect(other);
    QJsonObject reply;
    ASSERT_TRUE(other.call(echoRequest(1), reply, 60000));
    EXPECT_EQ(reply.value("results").toObject().value("n").toInt(), 1);
    // Room for a broken bound to show: the count must stay within it.
    QThread::msleep(300);
    EXPECT_LE(router.listCalls.load(), bound);
    // All peers read at once (a peer left unread for the stall time would lose
    // its connection).
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < peers; ++i) {
        readers.emplace_back([&, i] {
            QJsonObject r;
            for (int n = 0; n < 2; ++n) {
                // A generous cap: under a sanitizer at full load the 80 listings
                // take tens of seconds, and each peer waits its turn.
                if (!clients[size_t(i)]->readReply(r, 180000) || r.value("n").toInt(-1) != n ||
                    r.value("results").toString().size() != WireRouter::kListReply)
                    return;
                ++whole;
            }
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(whole.load(), 2 * peers);
    EXPECT_EQ(router.listCalls.load(), 2 * peers);
}

// Listings waiting for room begin in the order they first asked, so a waiter
// cannot lose the race for room every time; a place given up frees the line.
TEST(ReplyBudget, ListingsBeginInTheOrderTheyAskedAndAGivenUpPlaceFreesTheLine) {
    const qint64 full = OV2ReplyBudget::kReplyBytes;
    OV2ReplyBudget::add(full);
    quint64 first = 0, second = 0, third = 0;
    EXPECT_FALSE(OV2ReplyBudget::tryBeginListing(&first));
    EXPECT_FALSE(OV2ReplyBudget::tryBeginListing(&second));
    EXPECT_FALSE(OV2ReplyBudget::tryBeginListing(&third));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // Room for one: the later one does not get it, the first does.
    OV2ReplyBudget::take(OV2ReplyBudget::kListingReserve);
    EXPECT_FALSE(OV2ReplyBudget::tryBeginListing(&second));
    EXPECT_TRUE(OV2ReplyBudget::tryBeginListing(&first));
    EXPECT_EQ(first, 0u);
    // A newcomer asks behind those still waiting, even with room.
    OV2ReplyBudget::take(full - OV2ReplyBudget::kListingReserve);
    quint64 late = 0;
    EXPECT_FALSE(OV2ReplyBudget::tryBeginListing(&late));
    // The second gives up its place; the third is next.
    OV2ReplyBudget::abandonListing(second);
    EXPECT_FALSE(OV2ReplyBudget::tryBeginListing(&late));
    EXPECT_TRUE(OV2ReplyBudget::tryBeginListing(&third));
    EXPECT_TRUE(OV2ReplyBudget::tryBeginListing(&late));
    for (int i = 0; i < 3; ++i) OV2ReplyBudget::endListing();
    EXPECT_EQ(OV2ReplyBudget::heldBytes(), 0);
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

TEST_F(LocalServerTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
    start(false, 3);
    OV2RpcClient a, b, c;
    QJsonObject reply;
    for (OV2RpcClient* client : {&a, &b, &c}) {
        connect(*client);
        ASSERT_TRUE(client->call(echoRequest(1), reply));
    }
    ASSERT_TRUE(a.call(echoRequest(2), reply));  // now b has been idle longest
    // A thread turns idle just after its reply has gone out.
    ASSERT_TRUE(waitFor([&] { return server->server()->idleConnections() == 3; }));
    OV2RpcClient d;
    connect(d);
    EXPECT_TRUE(b.waitClosed(60000));
    for (OV2RpcClient* client : {&a, &c, &d}) {
        ASSERT_TRUE(client->call(echoRequest(3), reply));
        EXPECT_EQ(reply.value("err").toInt(), 0);
    }
}

TEST_F(LocalServerTest, AtTheCapWithEveryConnectionBusyTheNewcomerIsClosed) {
    start(false, 2);
    OV2RpcClient a, b;
    for (OV2RpcClient* client : {&a, &b}) {
        connect(*client);
        ASSERT_TRUE(client->sendRaw(datagram(QJsonObject{{"cmd", "hold"}})));
    }
    ASSERT_TRUE(router.waitHolding(2));
    OV2RpcClient extra;
    connect(extra);  // the kernel accepts; the server closes it at once
    EXPECT_TRUE(extra.waitClosed(60000));
    router.release();
    QJsonObject reply;
    for (OV2RpcClient* client : {&a, &b}) {
        ASSERT_TRUE(client->readReply(reply, 60000));
        EXPECT_EQ(reply.value("err").toInt(), 0);
    }
    ASSERT_TRUE(waitFor([&] { return server->server()->idleConnections() == 2; }));
    OV2RpcClient again;  // both idle now: one of them makes room
    connect(again);
    ASSERT_TRUE(again.call(echoRequest(5), reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);
}

TEST_F(LocalServerTest, SilencedAndSilentConnectionsDoNotKeepANewClientOut) {
    const long limit = ov2posix::raiseDescriptorLimit();
    if (limit >= 0 && limit < 1024) GTEST_SKIP() << "needs 1024 descriptors, has " << limit;
    start(false, 32);
    std::vector<std::unique_ptr<OV2RpcClient>> crowd;
    const QByteArray malformed = rawDatagram("{\"cmd\":");
    for (int i = 0; i < 700; ++i) {
        crowd.emplace_back(new OV2RpcClient);
        connect(*crowd.back());
        // The first 600 each send one malformed request, the last 100 nothing.
        // A write may fail: the service may have closed that one already.
        if (i < 600) crowd.back()->sendRaw(malformed);
    }
    expectANewcomerAnswered();
}

// An accept that finds no descriptor free makes Qt give up the listening
// socket; the server must listen again once descriptors are free.
TEST_F(LocalServerTest, ListensAgainAfterAnAcceptFailed) {
    start();
    // Every descriptor but one is taken; the client's socket takes that one, so
    // the server's accept of it finds none.
    struct Starvation {
        rlimit saved{};
        std::vector<int> fillers;
        void end() {
            for (int fd : fillers) ::close(fd);
            fillers.clear();
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
        ~Starvation() { end(); }
    } starvation;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &starvation.saved), 0);
    rlimit tight = starvation.saved;
    tight.rlim_cur = std::min<rlim_t>(tight.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    starvation.fillers.push_back(base);
    for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) starvation.fillers.push_back(fd);
    ::close(starvation.fillers.back());
    starvation.fillers.pop_back();
    OV2RpcClient starved;
    ASSERT_TRUE(starved.connectTo(socketPath)) << starved.errorString().toStdString();
    ASSERT_TRUE(waitFor([&] { return server->server()->listenerReopens() >= 1; }));
    starvation.end();
    expectANewcomerAnswered();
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
    ASSERT_TRUE(waitFor([&] { return server->server()->activeConnections() == 0; }));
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
