// Download of a large signature file from a local server.
//
//   bench_download SERVICE_BIN [MIB] [ROUNDS]
//
// A file of MIB MiB (default 200) is served over HTTP on 127.0.0.1 by a small
// sendfile(2) server of this program's own. Side by side in the same run, each
// round (default 3) downloads it with:
//   - the `curl` command line (the baseline),
//   - curlHttpDownloading with a progress callback, in this process,
//   - the service itself: an update run of the real service binary whose index
//     lists the file (started with clamav_fresh_start and watched with
//     clamav_fresh_running), with stand-ins for freshclam and the other tools.
// Prints the median throughput of each with its ratio to curl, the service's
// whole run time (download, MD5 check of the download, rename, stand-in
// freshclam), and the service's peak resident memory (VmHWM) against its idle
// resident memory: the file must go to disk, not into memory.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "benchservice.h"
#include "ov2http.h"
#include "ov2rpcclient.h"

namespace {

// A static file server: one request per connection, one thread per connection.
class FileServer {
public:
    // The socket is listening and the port is known before the constructor returns, so url() can
    // be used at once.
    explicit FileServer(const QString& dir) : root(dir) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it
        // back into the same structure.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("file server");
            std::exit(1);
        }
        port = ntohs(addr.sin_port);
        // Started last, since the loop uses the listening descriptor.
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~FileServer() {
        // The flag goes up before the shutdown, which on Linux makes a blocked accept fail; the
        // loop then sees the flag and ends, and join can return.
        stopping = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        acceptor.join();
    }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    }

private:
    void acceptLoop() {
        while (!stopping) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) continue;
            // Detached threads are not joined by the destructor, and they read root through this,
            // so the server must outlive its transfers.
            std::thread([this, client] { serve(client); }).detach();
        }
    }
    void serve(int client) {
        QByteArray request;
        char buf[4096];
        // Reads up to the blank line that ends the request head; a single read may return only
        // part of it. A client that closes early ends the loop as well.
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, int(n));
        }
        // The request line "GET /big.cvd HTTP/1.1" splits into three words, of which the second is
        // the path below root.
        const QList<QByteArray> words = request.left(request.indexOf('\r')).split(' ');
        const QString path = words.size() > 1 ? QString::fromUtf8(words.at(1)) : QString();
        // A path containing ".." is not opened; its -1 leads to the same 404 as a missing file.
        const int file =
            path.contains("..") ? -1 : ::open(QFile::encodeName(root + path), O_RDONLY);
        struct stat st {};
        if (file < 0 || ::fstat(file, &st) != 0) {
            // The size of the array includes the terminating zero, which must not be sent, hence
            // the - 1 below.
            const char answer[] =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(client, answer, sizeof answer - 1);
        } else {
            const QByteArray head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(qint64(st.st_size)) +
                "\r\nConnection: close\r\n\r\n";
            (void)!::write(client, head.constData(), size_t(head.size()));
            // sendfile advances offset by what it sent, which can be less than asked for, so the
            // loop goes on from there. An error, such as a client that has gone, ends it.
            off_t offset = 0;
            while (offset < st.st_size)
                if (::sendfile(client, file, &offset, size_t(st.st_size - offset)) <= 0) break;
        }
        // Checked apart from the branch above, because the file may be open although fstat failed.
        if (file >= 0) ::close(file);
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    QString root;
    int fd = -1;
    quint16 port = 0;
    // Atomic, because the destroying thread writes it while the accept thread reads it.
    std::atomic<bool> stopping{false};
    std::thread acceptor;
};

// Creates missing parent folders and replaces an old file. False means that the file could not be
// opened or took fewer bytes than given.
bool writeText(const QString& path, const QByteArray& text, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return false;
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup);
    return true;
}

// MIB MiB of pseudo-random bytes; returns the MD5.
QString makeBigFile(const QString& path, int mib) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QCryptographicHash md5(QCryptographicHash::Md5);
    // One MiB at a time, so the memory used here does not grow with the file.
    QByteArray chunk(1 << 20, '\0');
    // The start value must not be 0, since the shifts and XORs below would then yield only zeros.
    // Being fixed, it gives the same bytes and MD5 for a given size in every run.
    quint64 x = 88172645463325252ull;
    for (int i = 0; i < mib; ++i) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (int w = 0; w < chunk.size() / 8; ++w) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[w] = x;
        }
        f.write(chunk);
        // Hashed from the chunk just written, so the file need not be read again.
        md5.addData(chunk);
    }
    return QString::fromLatin1(md5.result().toHex());
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it gives the upper
// of the two middle values: four rounds give the third smallest. Empty input gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_download SERVICE_BIN [MIB] [ROUNDS]\n");
        return 64;
    }
    const QString serviceBin = args.at(1);
    // toInt gives 0 for text that is not a number, which is raised to 1 here; the same holds for
    // the rounds.
    const int mib = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 200;
    const int rounds = args.size() > 3 ? std::max(1, args.at(3).toInt()) : 3;
    // Decimal megabytes for the MB/s figures: 200 MiB are 209.7152 MB.
    const double megabytes = mib * 1048576.0 / 1e6;

    QTemporaryDir tmp(QStringLiteral("/tmp/qvbench-XXXXXX"));
    const QString mirror = tmp.filePath("mirror"), out = tmp.filePath("out");
    QDir().mkpath(mirror);
    QDir().mkpath(out);
    const QString md5 = makeBigFile(mirror + "/big.cvd", mib);
    // Files are opened per request, so index.json can be written later, once the port for its
    // links is known.
    FileServer server(mirror);

    // The service's world: redirected fixed paths, stand-in tools, its index.
    const QString sysroot = tmp.filePath("sys"), bin = tmp.filePath("bin"), db = tmp.filePath("db");
    QDir().mkpath(sysroot + "/tmp");
    QDir().mkpath(db);
    for (const char* tool : {"freshclam", "killall", "chown", "clamdscan", "systemctl"})
        writeText(bin + "/" + tool, "#!/bin/sh\nexit 0\n", true);
    // Names the folder in which the downloaded big.cvd is expected; the checks after each run look
    // there.
    writeText(sysroot + "/etc/clamav/clamd.conf", ("DatabaseDirectory " + db + "\n").toUtf8());
    writeText(sysroot + "/vorn/etc/clamav/config.json",
              QJsonDocument(QJsonObject{{"url", server.url("/index.json")}}).toJson());
    // Lists the one file with the size and MD5 of what was generated. The size is multiplied as
    // double, because an int would overflow from 2048 MiB on.
    writeText(mirror + "/index.json",
              QJsonDocument(
                  QJsonObject{{"url", server.url("/")},
                              {"items", QJsonArray{QJsonObject{{"file", "big.cvd"},
                                                               {"size", double(mib) * 1048576.0},
                                                               {"md5", md5}}}}})
                  .toJson());
    const QString socket = tmp.filePath("av.sock");
    // Socket, database and settings all lie in the temporary directory, so the run keeps its
    // records apart from an installed service.
    writeText(tmp.filePath("config.json"),
              QJsonDocument(QJsonObject{{"localagentid", socket},
                                        {"database", tmp.filePath("records.db")},
                                        {"url", server.url("/index.json")},
                                        {"settingsfile", tmp.filePath("settings.json")}})
                  .toJson());
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QVCLAMAV_SYSROOT", sysroot);
    env.insert("PATH", bin + ":" + env.value("PATH"));
    service.setProcessEnvironment(env);
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(serviceBin, {"--cfg", tmp.filePath("config.json")});
    QByteArray serviceOut;
    // The service prints this text only after its server has started, so a connect can succeed
    // from then on. Output may arrive in pieces and is therefore collected; the 15 s apply to each
    // wait, not to the whole start.
    while (!serviceOut.contains("LocalSocketId: ") && service.waitForReadyRead(15000))
        serviceOut += service.readAll();
    if (!serviceOut.contains("LocalSocketId: ")) {
        std::fprintf(stderr, "service did not start: %s\n", serviceOut.constData());
        return 1;
    }
    OV2RpcClient client;
    if (!client.connectTo(socket)) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(client.errorString()));
        return 1;
    }
    const qint64 pid = service.processId();
    // Taken before the first update, as the base for the peak printed at the end.
    const qint64 idleRssKb = bench::statusKb(pid, "VmRSS");

    std::vector<double> curlRates, libRates, serviceRates, serviceRuns;
    qint64 peakKb = 0;
    // The three ways take turns within each round, so a change in machine load does not fall on
    // one of them alone.
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        // curl command line.
        QFile::remove(out + "/curl.cvd");
        t.start();
        const int curlExit =
            QProcess::execute("curl", {"-s", "-o", out + "/curl.cvd", server.url("/big.cvd")});
        const double curlSec = t.nsecsElapsed() / 1e9;
        // Without -f, curl exits with 0 even on a 404, so the size of the file is compared too.
        if (curlExit != 0 || QFileInfo(out + "/curl.cvd").size() != qint64(mib) * 1048576) {
            std::fprintf(stderr, "curl failed (%d)\n", curlExit);
            return 1;
        }
        curlRates.push_back(megabytes / curlSec);

        // curlHttpDownloading with a progress callback.
        std::atomic<qint64> received{0};
        QFile::remove(out + "/lib.cvd");
        t.start();
        const bool ok = curlHttpDownloading(
            out + "/lib.cvd", server.url("/big.cvd"),
            [&](unsigned long bytes) {
                // The callback is given the bytes of each step, not a running total; the check
                // below relies on their sum being the file size.
                received += qint64(bytes);
                return true;
            },
            600);
        const double libSec = t.nsecsElapsed() / 1e9;
        if (!ok || received != qint64(mib) * 1048576) {
            std::fprintf(stderr, "curlHttpDownloading failed\n");
            return 1;
        }
        libRates.push_back(megabytes / libSec);

        // The service's update run (the file in the database is removed first so
        // that it is downloaded again).
        QFile::remove(db + "/big.cvd");
        QJsonObject reply;
        t.start();
        if (!client.call("clamav_fresh_start", QJsonObject(), reply) ||
            reply.value("err").toInt() != 0) {
            std::fprintf(stderr, "clamav_fresh_start failed\n");
            return 1;
        }
        // 0 means that the end of the download has not been seen yet.
        double downloadSec = 0;
        for (;;) {
            if (!client.call("clamav_fresh_running", QJsonObject(), reply)) return 1;
            const QJsonObject figures = reply.value("results").toObject();
            // Keeps the first moment at which the position reaches the total. The test for a total
            // above 0 is needed because 0 of 0, before the size is known, would count as finished.
            if (downloadSec == 0 && figures.value("total").toDouble() > 0 &&
                figures.value("position").toDouble() >= figures.value("total").toDouble())
                downloadSec = t.nsecsElapsed() / 1e9;
            // A nonzero err ends the polling. Whether the run went well is judged below from the
            // results in this same last reply, so it must not be overwritten before.
            if (reply.value("err").toInt() != 0) break;
            // The pause limits the precision: at 2000 MB/s, 200 MiB take about 105 ms, so 5 ms are
            // some 5 percent.
            QThread::msleep(5);
        }
        const double runSec = t.nsecsElapsed() / 1e9;
        if (reply.value("results").toObject().value("success").toInt() != 1 ||
            QFileInfo(db + "/big.cvd").size() != qint64(mib) * 1048576) {
            std::fprintf(stderr, "service update failed: %s\n",
                         QJsonDocument(reply).toJson(QJsonDocument::Compact).constData());
            return 1;
        }
        // The run can end between two polls without a finished position being seen; the whole run
        // time then stands in, which gives a lower rate.
        if (downloadSec == 0) downloadSec = runSec;
        serviceRates.push_back(megabytes / downloadSec);
        serviceRuns.push_back(runSec);
        // VmHWM is the kernel's peak for the process so far. It has to be read while the service
        // still runs, since its status entry goes away with it.
        peakKb = std::max(peakKb, bench::statusKb(pid, "VmHWM"));
    }
    service.kill();
    // Waits for the process to be gone before the temporary directory it uses is removed on
    // return.
    service.waitForFinished(5000);

    const double curlMb = median(curlRates);
    std::printf("download of %d MiB from 127.0.0.1, median of %d rounds\n", mib, rounds);
    std::printf("  curl command line (baseline)     %8.0f MB/s\n", curlMb);
    std::printf("  curlHttpDownloading + progress    %8.0f MB/s  ratio %.2f\n", median(libRates),
                median(libRates) / curlMb);
    std::printf("  service update run, download      %8.0f MB/s  ratio %.2f (5 ms polling)\n",
                median(serviceRates), median(serviceRates) / curlMb);
    std::printf(
        "  service update run, whole         %8.2f s (download, MD5 check, rename, "
        "stand-in freshclam)\n",
        median(serviceRuns));
    // Growth from idle to peak close to the size of the file would show that the download was held
    // in memory.
    std::printf("  service resident memory: idle %.1f MB, peak %.1f MB (file %d MiB)\n",
                idleRssKb / 1024.0, peakKb / 1024.0, mib);
    return 0;
}
