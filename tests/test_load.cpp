// The service under load: many clients at once, each sending a mix of requests
// (scan progress, listings, the self-description, unknown names) in pipelined
// bursts, some connections also sending hostile bytes, while a scan of a large
// tree runs. Every well-formed request must be answered, in order, on its
// connection; the hostile bytes must cost only their own connection; and the
// scan must end with every file counted.
//
// Counts: 50 clients x 100 requests while 500 files are scanned, which keeps
// the test run short even on a machine at full load (every file is a process). QVCLAMAV_FULL_LOAD=1 runs the full load, 200 clients x
// 500 requests while 20,000 files are scanned:
//
//     QVCLAMAV_FULL_LOAD=1 build/tests/test_load
//
// The scanner is a small stand-in script (one process per file, as with the
// real clamdscan, but without the daemon's work): the real daemon adds nothing
// to what is measured here and would make the full run take minutes. It
// reports every hundredth file infected and moves it, as clamdscan does, so
// quarantine records are written while the listings read them. One file is
// held at a gate until the clients are done, so the scan is certain to run
// throughout the load (the other scanner thread goes on with the rest).
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "ov2file.h"
#include "ov2rpcpacket.h"
#include "proofsupport.h"

namespace {

using proof::text;

struct LoadCounts {
    int clients, requests, files;
};

LoadCounts loadCounts() {
    if (qEnvironmentVariableIntValue("QVCLAMAV_FULL_LOAD") == 1) return {200, 500, 20000};
    return {50, 100, 500};
}

const int kBurst = 10;           // requests written at once before their replies are read
const int kInfectedEvery = 100;  // every hundredth file is reported infected
const int kHostileEvery = 5;     // every fifth client also sends hostile bytes

QByteArray datagram(const QJsonObject& object) {
    OV2RpcPacket packet;
    packet.object = object;
    return packet.toDatagram();
}

// What one request is and how its reply is recognised.
enum class Kind { Progress, Quarantine, Logs, Missions, Help, Unknown, NoCommand };

struct Request {
    Kind kind;
    QJsonObject object;
};

Request makeRequest(int client, int index) {
    // Every third request is an unknown name carrying its own position, so a
    // reply out of order is caught by name; the rest rotate through the kinds.
    if (index % 3 == 2) {
        const QString name = QStringLiteral("clamav_no_such_%1_%2").arg(client).arg(index);
        return {Kind::Unknown, QJsonObject{{"cmd", name}}};
    }
    switch ((index / 3 + client) % 6) {
        case 0:
            return {Kind::Progress, QJsonObject{{"cmd", "clamav_scan_running"}}};
        case 1:
            return {Kind::Quarantine,
                    QJsonObject{{"cmd", "clamav_quarantined_alload"},
                                {"params", QJsonObject{{"page", 1}, {"ofpage", 5}}}}};
        case 2:
            return {Kind::Logs, QJsonObject{{"cmd", "clamav_log_alload"},
                                            {"params", QJsonObject{{"page", 1}, {"ofpage", 5}}}}};
        case 3:
            return {Kind::Missions, QJsonObject{{"cmd", "clamav_mission_alload"}}};
        case 4:
            return {Kind::Help, QJsonObject{{"cmd", "help_interfaces"}}};
        default:
            return {Kind::NoCommand, QJsonObject{{"cmd", 5}, {"params", "x"}}};
    }
}

// Empty when the reply fits the request.
QString checkReply(const Request& request, const QJsonObject& reply) {
    const int err = reply.value("err").toInt(-1);
    const QJsonObject results = reply.value("results").toObject();
    bool fits = false;
    switch (request.kind) {
        case Kind::Progress:
            fits = err == 0 && results.contains("running") && results.contains("missions");
            break;
        case Kind::Quarantine:
        case Kind::Logs:
            fits = err == 0 && (results.isEmpty() || results.value("records").isArray());
            break;
        case Kind::Missions:
            fits = err == 0;
            break;
        case Kind::Help:
            fits = err == 0 && results.contains("clamav_scan_start") &&
                   results.contains("help_interfaces");
            break;
        case Kind::Unknown:
            fits = err == 9885 && reply.value("errmsg").toString().endsWith(
                                      request.object.value("cmd").toString());
            break;
        case Kind::NoCommand:
            fits = err == 9885;
            break;
    }
    return fits ? QString()
                : QStringLiteral("request %1 got %2")
                      .arg(QString::fromUtf8(
                               QJsonDocument(request.object).toJson(QJsonDocument::Compact)),
                           QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
}

// The hostile bytes some connections send, and what must follow them.
enum class Hostile {
    KeepAlives,   // keep-alives between requests: no reply, the connection goes on
    NotAnObject,  // a datagram holding a JSON array: no reply, the connection goes on
    Garbage,      // bytes that are no datagram: no reply to anything after them
    BadJson,      // a datagram header followed by broken JSON: as Garbage
    Oversized,    // a header declaring more than the service accepts: closed
    CutHeader,    // half a header, then the client hangs up
};
const Hostile kHostileKinds[] = {Hostile::KeepAlives, Hostile::NotAnObject, Hostile::Garbage,
                                 Hostile::BadJson,    Hostile::Oversized,   Hostile::CutHeader};

// A datagram frame around raw JSON text, which need not be valid; `declared`
// is the JSON length the header announces.
QByteArray framed(const QByteArray& json, quint32 declared) {
    QByteArray d = PACKET_MARK + QByteArray("\x01\x01", 2);
    for (int i = 0; i < 4; ++i) d.append(char((declared >> (8 * i)) & 0xff));
    d.append(QByteArray(4, '\0')).append("\xff\xff\xff", 3).append(json);
    return d;
}

QByteArray hostileBytes(Hostile kind) {
    switch (kind) {
        case Hostile::KeepAlives:
            return PACKET_KEEPALIVE + PACKET_KEEPALIVE;
        case Hostile::NotAnObject:
            return framed("[1,2,3]", 7);
        case Hostile::Garbage:
            return "GET / HTTP/1.0\r\n\r\n";
        case Hostile::BadJson: {
            const QByteArray json = "{\"cmd\": \"help_interfaces\"";  // unclosed
            return framed(json, quint32(json.size()));
        }
        case Hostile::Oversized:
            return framed(QByteArray(), 0x40000000);  // 1 GiB of JSON announced
        case Hostile::CutHeader:
            return PACKET_MARK + QByteArray("\x01\x01\x10", 3);
    }
    return QByteArray();
}

// Shared results of the client threads.
struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> runningSeen{0};  // progress replies taken while the scan ran
    std::mutex lock;
    QStringList failures;  // guarded by lock; the first few only
    void fail(const QString& what) {
        std::lock_guard<std::mutex> guard(lock);
        if (failures.size() < 10) failures << what;
    }
};

// One client: its requests in bursts, each burst's replies read and checked in
// order; a hostile client also sends its bytes and checks what follows.
void runClient(const QString& socket, int client, int requests, Tally& tally) {
    OV2RpcClient rpc;
    if (!rpc.connectTo(socket))
        return tally.fail(QStringLiteral("client %1: %2").arg(client).arg(rpc.errorString()));
    const bool hostile = client % kHostileEvery == kHostileEvery - 1;
    const Hostile kind = kHostileKinds[(client / kHostileEvery) % std::size(kHostileKinds)];
    const bool ending = hostile && kind != Hostile::KeepAlives && kind != Hostile::NotAnObject;

    for (int first = 0; first < requests; first += kBurst) {
        QList<Request> burst;
        QByteArray bytes;
        for (int i = first; i < std::min(requests, first + kBurst); ++i) {
            burst << makeRequest(client, i);
            bytes += datagram(burst.last().object);
            // Hostile bytes that let the connection go on sit inside the bursts.
            if (hostile && !ending && i % 7 == 3) bytes += hostileBytes(kind);
        }
        if (!rpc.sendRaw(bytes))
            return tally.fail(
                QStringLiteral("client %1: send: %2").arg(client).arg(rpc.errorString()));
        for (const Request& request : burst) {
            QJsonObject reply;
            if (!rpc.readReply(reply, 60000))
                return tally.fail(
                    QStringLiteral("client %1: no reply: %2").arg(client).arg(rpc.errorString()));
            const QString wrong = checkReply(request, reply);
            if (!wrong.isEmpty())
                return tally.fail(QStringLiteral("client %1: ").arg(client) + wrong);
            ++tally.answered;
            if (request.kind == Kind::Progress &&
                reply.value("results").toObject().value("running").toInt() == 1)
                ++tally.runningSeen;
        }
    }
    if (!ending) return;

    // After bytes the service cannot read, the connection answers nothing more
    // (or is closed); a request sent behind them gets no reply.
    rpc.sendRaw(hostileBytes(kind));
    if (kind == Hostile::CutHeader) return;  // the client hangs up mid-header
    if (kind == Hostile::Oversized) {
        if (!rpc.waitClosed(60000))
            tally.fail(QStringLiteral("client %1: an oversized datagram left the connection open")
                           .arg(client));
        return;
    }
    rpc.sendRaw(datagram(QJsonObject{{"cmd", "help_interfaces"}}));
    QJsonObject reply;
    if (rpc.readReply(reply, 300))
        tally.fail(QStringLiteral("client %1: answered behind unreadable bytes").arg(client));
}

TEST(Load, ManyClientsMixedRequestsWhileALargeScanRuns) {
    const LoadCounts counts = loadCounts();
    ShortTempDir work;
    const QString tree = work.file("tree"), quarantine = work.file("quarantine");
    ASSERT_TRUE(QDir().mkpath(quarantine));
    int infected = 0;
    for (int i = 0; i < counts.files; ++i) {
        const bool bad = i % kInfectedEvery == kInfectedEvery / 2;
        infected += bad ? 1 : 0;
        const QString name = QStringLiteral("%1/d%2/f%3%4")
                                 .arg(tree)
                                 .arg(i / 100)
                                 .arg(i)
                                 .arg(bad ? "-infected" : i == 0 ? "-held" : "");
        ASSERT_TRUE(proof::writeFile(name, "data"));
    }
    // The stand-in scanner: clean, or (for *-infected) moved into the move
    // directory with the lines clamdscan prints; *-held waits for the gate.
    ASSERT_TRUE(proof::writeScript(work.file("bin/clamdscan"), R"(
for a; do f=$a; case $a in --move=*) m=${a#--move=};; esac; done
case $f in *-held) while [ ! -e "$0.gate" ]; do sleep 0.02; done;; esac
case $f in
*-infected)
    n=${f##*/}
    mv -- "$f" "$m/$n" || exit 2
    printf "%s: Eicar-Test-Signature FOUND\n%s: moved to '%s'\n\nInfected files: 1\n" "$f" "$f" "$m/$n"
    exit 1;;
esac
printf '%s: OK\n\nInfected files: 0\n' "$f"
)"));
    ASSERT_TRUE(OV2File::saveJson(work.file("settings.json"),
                                  QJsonObject{{"isolation", quarantine}, {"threads", 2}}, true));

    ServiceProcess service(work.path());
    service.environment().insert("PATH",
                                 work.file("bin") + ':' + service.environment().value("PATH"));
    const QString socket = work.file("av.sock");
    ASSERT_TRUE(service.start(serviceConfig(work, 2))) << text(service.output());

    QJsonObject reply = proof::rpc(socket, "clamav_scan_start", {{"type", "path"}, {"path", tree}});
    ASSERT_EQ(reply.value("err").toInt(), 0) << text(reply);

    QElapsedTimer clock;
    clock.start();
    Tally tally;
    std::vector<std::thread> clients;
    for (int c = 0; c < counts.clients; ++c)
        clients.emplace_back(runClient, socket, c, counts.requests, std::ref(tally));
    for (std::thread& t : clients) t.join();
    const qint64 loadMs = clock.elapsed();
    ASSERT_TRUE(proof::writeFile(work.file("bin/clamdscan.gate"), ""));

    EXPECT_TRUE(tally.failures.isEmpty()) << text(tally.failures.join('\n'));
    EXPECT_EQ(tally.answered.load(), counts.clients * counts.requests);
    EXPECT_GT(tally.runningSeen.load(), 0) << "the load ran after the scan had ended";

    // The scan ends with every file counted and every infected file recorded.
    ASSERT_TRUE(proof::waitFor(
        [&] {
            reply = proof::rpc(socket, "clamav_scan_running");
            return reply.value("results").toObject().value("running").toInt() == 0;
        },
        300000, 100))
        << text(reply);
    std::printf("load: %d clients x %d requests in %lld ms; scan of %d files ended after %lld ms\n",
                counts.clients, counts.requests, loadMs, counts.files, clock.elapsed());
    reply = proof::rpc(socket, "clamav_log_alload", {{"page", 1}, {"ofpage", 10}});
    const QJsonArray logs = reply.value("results").toObject().value("records").toArray();
    ASSERT_EQ(logs.size(), 1) << text(reply);
    const QJsonObject log = logs.first().toObject();
    EXPECT_EQ(log.value("step").toInt(), 9) << text(log);
    EXPECT_EQ(log.value("total").toInt(), counts.files) << text(log);
    EXPECT_EQ(log.value("infectes").toInt(), infected) << text(log);
    reply = proof::rpc(socket, "clamav_quarantined_alload", {{"page", 1}, {"ofpage", 1}});
    EXPECT_EQ(reply.value("results").toObject().value("reccount").toInt(), infected) << text(reply);
    EXPECT_EQ(proof::filesIn(quarantine + "/quarantined").size(), infected);

    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
}

}  // namespace
