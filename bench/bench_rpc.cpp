// Round trip and idle cost of the local transport.
//
//   bench_rpc SERVICE_BIN [SECONDS]
//
// Round trip: one cheap request (an unknown method, answered 9885 through the
// whole dispatch) sent back to back on 1 and on 16 connections against the
// service, and, side by side in the same run, against a minimal AF_UNIX server
// of this program's own that answers the same framing with a fixed reply.
// Prints requests per second, median and 99th percentile latency, and the ratio.
//
// The baseline server runs as a process of its own (this program started again
// with --serve-baseline), as the service does: every round trip then crosses
// between two processes on both sides. The same server run as threads of this
// process is printed beside it for reference only; there client and server
// switch within one address space, which no caller of the service does, and
// that alone made it 1.5 to 2 times faster on 16 connections.
//
// Idle cost: CPU seconds the service uses while 100 connections stay open and
// silent for 10 seconds (from /proc/PID/stat).
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "ov2file.h"
#include "ov2posix.h"
#include "ov2rpcclient.h"
#include "ov2rpcpacket.h"

namespace {

struct Figures {
    double rps = 0;
    double p50us = 0;
    double p99us = 0;
};

// Each connection sends requests back to back for `seconds`.
Figures load(const QString& socket, int connections, double seconds) {
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::thread> threads;
    std::atomic<long> total{0};
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            OV2RpcClient client;
            if (!client.connectTo(socket)) return;
            QJsonObject request{{"cmd", "bench_no_such_method"}};
            QJsonObject reply;
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < seconds * 1000) {
                qint64 t0 = clock.nsecsElapsed();
                if (!client.call(request, reply, 10000)) break;
                latencies[c].push_back((clock.nsecsElapsed() - t0) / 1000.0);
                ++total;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.rps = total / seconds;
    if (!all.empty()) {
        f.p50us = all[all.size() / 2];
        f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return f;
}

// The baseline: accepts connections, one thread each, and answers every whole
// datagram with the same fixed reply datagram. No dispatch, no journal.
void baselineServer(const QString& path, std::atomic<bool>& stop) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    QByteArray p = path.toLocal8Bit();
    memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1024);
    OV2RpcPacket fixed;
    fixed.object = QJsonObject{{"err", 9885}, {"errmsg", "no such method"}};
    const QByteArray answer = fixed.toDatagram();
    while (!stop) {
        if (ov2posix::waitReadable(fd, 100) <= 0) continue;
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        std::thread([conn, answer] {
            QByteArray buffer;
            char chunk[65536];
            for (;;) {
                qint64 n = ov2posix::readSome(conn, chunk, sizeof chunk);
                if (n <= 0) break;
                buffer.append(chunk, int(n));
                OV2RpcPacket packet;
                while (packet.fromDatagram(buffer) == OV2RpcPacket::Taken)
                    ov2posix::writeAll(conn, answer, 30000);
            }
            ::close(conn);
        }).detach();
    }
    ::close(fd);
}

double cpuSeconds(qint64 pid) {
    QByteArray stat = OV2File::readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char* argv[]) {
    // Internal: the bare server alone in a process of its own.
    if (argc == 3 && strcmp(argv[1], "--serve-baseline") == 0) {
        std::atomic<bool> never{false};
        baselineServer(QString::fromLocal8Bit(argv[2]), never);
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: bench_rpc SERVICE_BIN [SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 2 ? atof(argv[2]) : 3.0;
    QTemporaryDir dir(QStringLiteral("/tmp/qvb-XXXXXX"));
    const QString serviceSocket = dir.filePath("svc.sock");
    const QString baselineSocket = dir.filePath("base.sock");
    OV2File::saveJson(dir.filePath("config.json"),
                      QJsonObject{{"localagentid", serviceSocket},
                                  {"database", dir.filePath("db/records.db")},
                                  {"url", "http://127.0.0.1:9/i.json"},
                                  {"settingsfile", dir.filePath("settings.json")}},
                      false);
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QVCLAMAV_SYSROOT", dir.filePath("sysroot"));
    service.setProcessEnvironment(env);
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(QString::fromLocal8Bit(argv[1]), {"--cfg", dir.filePath("config.json")});
    while (!service.readAll().contains("LocalSocketId") && service.waitForReadyRead(5000)) {
    }

    QProcess baseline;
    baseline.start(QCoreApplication::applicationFilePath(), {"--serve-baseline", baselineSocket});
    std::atomic<bool> stop{false};
    const QString inProcessSocket = dir.filePath("inprocess.sock");
    std::thread inProcess([&] { baselineServer(inProcessSocket, stop); });
    for (int i = 0; i < 100 && !(QFile::exists(baselineSocket) && QFile::exists(inProcessSocket));
         ++i)
        QThread::msleep(20);

    printf("%-28s %12s %10s %10s %12s %10s %10s %8s %14s\n", "round trip", "ours req/s", "p50 us",
           "p99 us", "base req/s", "p50 us", "p99 us", "ratio", "in-proc req/s");
    for (int connections : {1, 16}) {
        Figures ours = load(serviceSocket, connections, seconds);
        Figures base = load(baselineSocket, connections, seconds);
        Figures inProc = load(inProcessSocket, connections, seconds);
        printf("%-28s %12.0f %10.1f %10.1f %12.0f %10.1f %10.1f %8.2f %14.0f\n",
               QStringLiteral("%1 connection(s)").arg(connections).toUtf8().constData(), ours.rps,
               ours.p50us, ours.p99us, base.rps, base.p50us, base.p99us,
               base.rps > 0 ? ours.rps / base.rps : 0.0, inProc.rps);
    }

    // Idle cost: 100 silent connections for 10 seconds.
    std::vector<std::unique_ptr<OV2RpcClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(new OV2RpcClient);
        idle.back()->connectTo(serviceSocket);
    }
    QThread::msleep(500);
    double before = cpuSeconds(service.processId());
    QThread::sleep(10);
    double after = cpuSeconds(service.processId());
    printf("idle: 100 connections for 10 s: %.3f CPU seconds (%.2f%% of one core)\n",
           after - before, (after - before) / 10.0 * 100.0);
    idle.clear();

    stop = true;
    inProcess.join();
    baseline.kill();
    baseline.waitForFinished(5000);
    ::kill(pid_t(service.processId()), SIGTERM);
    service.waitForFinished(10000);
    return 0;
}
