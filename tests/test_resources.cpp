// Resource use over time: connections opened and closed one after another,
// each with one request, must leave the service's resident memory and thread
// count where they were (read from /proc/PID/status). A connection thread or
// buffer that outlived its connection would show as growth proportional to the
// number of connections. Also the service's memory under hostile and bursty
// clients (a stream of bytes after bad ones, bursts of parallel clients) and a
// burst of connects while it cannot accept.
//
// Counts: 10,000 connections in the test run; QVCLAMAV_FULL_LOAD=1 runs
// 100,000:
//
//     QVCLAMAV_FULL_LOAD=1 build/tests/test_resources
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "ov2localsocket.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "ov2rpcpacket.h"
#include "proofsupport.h"

// Under a sanitizer the allocator holds freed memory back on purpose (ASan's
// quarantine), so resident memory says nothing about leaks there; the thread
// count still does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVCLAMAV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVCLAMAV_SANITIZED 1
#endif
#endif

namespace {

using proof::text;

int connectionCount() {
    return qEnvironmentVariableIntValue("QVCLAMAV_FULL_LOAD") == 1 ? 100000 : 10000;
}

// One connection, one request of a kind chosen by its number, one reply.
QString oneConnection(const QString& socket, int n) {
    static const char* const methods[] = {"help_interfaces", "clamav_scan_running",
                                          "clamav_quarantined_alload", "clamav_log_alload",
                                          "clamav_no_such_method"};
    const char* method = methods[n % 5];
    const QJsonObject reply = proof::rpc(socket, method, QJsonObject{{"page", 1}, {"ofpage", 20}});
    const int expected = n % 5 == 4 ? 9885 : 0;
    if (reply.value("err").toInt() != expected)
        return QStringLiteral("connection %1 (%2): %3")
            .arg(n)
            .arg(method)
            .arg(QString::fromStdString(text(reply)));
    return QString();
}

struct Usage {
    qint64 rssKb, threads;
};

// The service with a configuration of the test's own in a temporary directory.
struct Service {
    ShortTempDir work;
    ServiceProcess process{work.path()};
    QString socket = work.file("av.sock");

    bool start() { return process.start(serviceConfig(work)); }
    qint64 pid() const { return process.pid(); }
    qint64 rssKb() const { return proof::procStatus(pid(), "VmRSS"); }
    qint64 threads() const { return proof::procStatus(pid(), "Threads"); }
};

QByteArray datagram(const QJsonObject& object) {
    OV2RpcPacket packet;
    packet.object = object;
    return packet.toDatagram();
}

TEST(Resources, ConnectionsOneAfterAnotherLeaveMemoryAndThreadsFlat) {
    ShortTempDir work;
    ServiceProcess service(work.path());
    const QString socket = work.file("av.sock");
    ASSERT_TRUE(service.start(serviceConfig(work))) << text(service.output());
    const qint64 pid = service.pid();

    // The thread count is back at rest once every connection thread has ended.
    auto settled = [&](qint64 restingThreads) {
        proof::waitFor([&] { return proof::procStatus(pid, "Threads") <= restingThreads; }, 5000);
        return Usage{proof::procStatus(pid, "VmRSS"), proof::procStatus(pid, "Threads")};
    };
    const qint64 resting = proof::procStatus(pid, "Threads");
    ASSERT_GT(resting, 0);

    // A first round fills the allocator's pools and SQLite's page cache, which
    // stay; growth is measured from there.
    const int total = connectionCount();
    const int warmUp = total / 10;
    for (int n = 0; n < warmUp; ++n) ASSERT_EQ(oneConnection(socket, n), QString());
    const Usage start = settled(resting);

    for (int n = warmUp; n < warmUp + total; ++n) {
        const QString wrong = oneConnection(socket, n);
        ASSERT_TRUE(wrong.isEmpty()) << text(wrong);
    }
    const Usage end = settled(resting);
    std::printf("after %d connections: RSS %lld kB -> %lld kB, threads %lld -> %lld\n", total,
                start.rssKb, end.rssKb, start.threads, end.threads);

    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(end.threads, resting);
#ifndef QVCLAMAV_SANITIZED
    EXPECT_LE(end.rssKb, start.rssKb + start.rssKb / 20) << "more than 5% growth";
#endif
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
}

// Four bytes that are no datagram, then a stream: the service reads and throws
// the bytes away (its peer's writes never stall) and closes the connection after
// its grace, holding no more than one read chunk of them meanwhile.
TEST(Resources, StreamAfterBadBytesLeavesMemoryFlat) {
    Service service;
    ASSERT_TRUE(service.start()) << text(service.process.output());
    ASSERT_EQ(proof::rpc(service.socket, "clamav_scan_running").value("err").toInt(), 0);
    const qint64 before = service.rssKb();
    // Peak resident memory from here on (the kernel resets VmHWM on "5").
    const bool peakReset =
        proof::writeFile(QStringLiteral("/proc/%1/clear_refs").arg(service.pid()), "5");

    OV2RpcClient hog;
    ASSERT_TRUE(hog.connectTo(service.socket));
    ASSERT_TRUE(hog.sendRaw("abcd"));
    const QByteArray chunk(1024 * 1024, 'z');
    qint64 streamedMb = 0, sampledPeak = 0;
    // Until 256 MiB are through or the service closes the connection after its grace.
    while (streamedMb < 256 && hog.sendRaw(chunk)) {
        if (++streamedMb % 16 == 0) sampledPeak = std::max(sampledPeak, service.rssKb());
    }
    EXPECT_TRUE(hog.waitClosed(60000));
    ASSERT_EQ(proof::rpc(service.socket, "clamav_scan_running").value("err").toInt(), 0);
    const qint64 peak =
        std::max(sampledPeak, peakReset ? proof::procStatus(service.pid(), "VmHWM") : 0);
    std::printf("stream of %lld MiB after bad bytes: RSS %lld kB before, peak %lld kB\n",
                streamedMb, before, peak);
    EXPECT_GT(streamedMb, 0);
#ifndef QVCLAMAV_SANITIZED
    EXPECT_LE(peak, before + 4 * 1024) << "more than 4 MiB held for a discarded stream";
#endif
}

// 500 connects at once while the service cannot accept (stopped): the kernel
// queues them all (the listen backlog is the connection cap), and each is
// served once the service goes on.
TEST(Resources, ConnectsQueuedWhileTheServiceIsStoppedAreAllServed) {
    const int count = 500;
    const long limit = ov2posix::raiseDescriptorLimit();  // the service inherits it
    if (limit >= 0 && limit < count + 200) GTEST_SKIP() << "descriptor limit " << limit;
    Service service;
    ASSERT_TRUE(service.start()) << text(service.process.output());
    const QByteArray path = service.socket.toLocal8Bit();
    const QByteArray request = datagram(QJsonObject{{"cmd", "clamav_scan_running"}});

    ASSERT_EQ(::kill(pid_t(service.pid()), SIGSTOP), 0);
    std::vector<ov2posix::Descriptor> clients;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        int err = 0;
        // Non-blocking, no waiting: a full backlog refuses at once (EAGAIN).
        const int fd = ov2posix::connectLocal(path, 0, &err);
        if (fd < 0) {
            ++refused;
            continue;
        }
        clients.emplace_back(fd);
        ov2posix::writeAll(fd, request, 30000);  // fits the socket's buffer
    }
    ASSERT_EQ(::kill(pid_t(service.pid()), SIGCONT), 0);
    EXPECT_EQ(refused, 0);

    int answered = 0;
    for (const ov2posix::Descriptor& client : clients) {
        QByteArray buffer;
        char bytes[4096];
        OV2RpcPacket reply;
        while (reply.fromDatagram(buffer) != OV2RpcPacket::Taken) {
            if (ov2posix::waitReadable(client.get(), 60000) <= 0) break;
            const qint64 n = ov2posix::readSome(client.get(), bytes, sizeof bytes);
            if (n <= 0) break;
            buffer.append(bytes, int(n));
        }
        if (reply.object.value("err").toInt(-1) == 0) ++answered;
    }
    EXPECT_EQ(answered, count);
}

// Peers that ask for the largest window of a log with 10,000 long paths and
// never read: each reply is some 4 MB, and without a bound every peer would
// hold a few of them (and many would be built at once). The service builds a
// listing only within its reply budget and only for a connection that holds
// no reply, so the others wait; room comes back when the connections that
// took nothing are closed after their stall time, and every peer gets its
// first reply in the end. The service's peak memory stays within the budget
// plus a margin, while every peer's reply being held would take several
// hundred megabytes.
TEST(Resources, ListingsForPeersThatDoNotReadStayWithinTheReplyBudget) {
    const int peers = 40;
    Service service;
    ASSERT_TRUE(service.start()) << text(service.process.output());
    const QString db = service.work.file("records.db");
    bool ok = false;
    proof::sqlColumn(db, "INSERT INTO t_log (log_no, log_step, log_path) VALUES (1, 9, '/data/')",
                     &ok);
    ASSERT_TRUE(ok);
    // Paths of some 3,900 bytes.
    proof::sqlColumn(db,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 10000) INSERT INTO t_logfile "
                     "(log_no, lgf_path, lgf_outcome, lgf_reason, lgf_virus) "
                     "SELECT 1, '/data/' || i || '/' || hex(zeroblob(1950)), 'error', "
                     "'read error', '' FROM n",
                     &ok);
    ASSERT_TRUE(ok);
    const QJsonObject window{{"logno", 1}, {"page", 1}, {"ofpage", 99999999}};
    const QJsonObject first = proof::rpc(service.socket, "clamav_log_files", window, 60000);
    ASSERT_EQ(first.value("err").toInt(-1), 0) << text(first.value("errmsg").toString());
    const int shown = first.value("results").toObject().value("records").toArray().size();
    EXPECT_EQ(shown, 1000);
    const qint64 before = service.rssKb();
    const bool peakReset =
        proof::writeFile(QStringLiteral("/proc/%1/clear_refs").arg(service.pid()), "5");

    const QByteArray request = datagram(QJsonObject{{"cmd", "clamav_log_files"}, {"params", window}});
    const QByteArray path = service.socket.toLocal8Bit();
    std::vector<ov2posix::Descriptor> clients;
    for (int i = 0; i < peers; ++i) {
        int err = 0;
        const int fd = ov2posix::connectLocal(path, 30000, &err);
        ASSERT_GE(fd, 0) << err;
        clients.emplace_back(fd);
        ASSERT_TRUE(ov2posix::writeAll(fd, request + request + request, 30000));
    }
    // Bytes of a reply have reached a peer (or its connection was closed).
    auto answered = [&] {
        int n = 0;
        for (const ov2posix::Descriptor& c : clients)
            if (ov2posix::waitReady(c.get(), true, false, 0) > 0) ++n;
        return n;
    };
    qint64 sampledPeak = 0;
    // Stall times of 30 s come in between: the cap is generous.
    const bool all = proof::waitFor(
        [&] {
            sampledPeak = std::max(sampledPeak, service.rssKb());
            return answered() == peers;
        },
        600000, 100);
    const qint64 peak =
        std::max(sampledPeak, peakReset ? proof::procStatus(service.pid(), "VmHWM") : 0);
    std::printf("%d peers asking %d records of ~3.9 KB thrice, not reading: RSS %lld kB "
                "before, peak %lld kB\n",
                peers, shown, before, peak);
    EXPECT_TRUE(all) << answered() << " of " << peers << " peers answered";
#ifndef QVCLAMAV_SANITIZED
    EXPECT_LE(peak - before, OV2ReplyBudget::kReplyBytes / 1024 + 48 * 1024)
        << "more than the reply budget and 48 MiB held";
#endif
    // A reading client is answered once the peers are gone.
    clients.clear();
    const QJsonObject after = proof::rpc(service.socket, "clamav_log_files", window, 60000);
    EXPECT_EQ(after.value("results").toObject().value("records").toArray().size(), shown);
}

// The memory of a burst of parallel clients is given back when they are gone
// (threads' allocator arenas are capped and trimmed), and bursts do not add up.
TEST(Resources, BurstsOfParallelClientsLeaveMemoryNearItsBaseline) {
    Service service;
    ASSERT_TRUE(service.start()) << text(service.process.output());
    const qint64 resting = service.threads();  // no connection yet
    ASSERT_EQ(proof::rpc(service.socket, "help_interfaces").value("err").toInt(), 0);
    auto settledRss = [&] {
        proof::waitFor([&] { return service.threads() <= resting; });
        return service.rssKb();
    };
    const qint64 baseline = settledRss();
    std::vector<qint64> after;
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<std::thread> clients;
        std::atomic<int> failures{0};
        for (int c = 0; c < 50; ++c) {
            clients.emplace_back([&, c] {
                static const char* const methods[] = {"help_interfaces", "clamav_scan_running",
                                                      "clamav_log_alload", "clamav_no_such"};
                OV2RpcClient client;
                if (!client.connectTo(service.socket)) {
                    ++failures;
                    return;
                }
                QJsonObject reply;
                for (int i = 0; i < 40; ++i) {
                    if (!client.call(methods[(c + i) % 4], QJsonObject{{"page", 1}, {"ofpage", 20}},
                                     reply, 60000))
                        ++failures;
                }
            });
        }
        for (std::thread& t : clients) t.join();
        ASSERT_EQ(failures.load(), 0);
        after.push_back(settledRss());
    }
    std::printf("bursts of 50 clients: RSS %lld kB at rest, then %lld, %lld, %lld kB\n", baseline,
                after[0], after[1], after[2]);
    EXPECT_EQ(service.threads(), resting);
#ifndef QVCLAMAV_SANITIZED
    EXPECT_LE(after[0], baseline + 8 * 1024) << "first burst";
    EXPECT_LE(after[1], after[0] + 2 * 1024) << "second burst";
    EXPECT_LE(after[2], after[0] + 2 * 1024) << "third burst";
#endif
}

}  // namespace
