// A scan through a signature update, against the same scan without one, through
// the real service binary driven over its socket, with a pool of two private
// daemons that load one database directory:
//
//   bench_reload SERVICE BINDIR WORKDIR MIRRORDIR MIRRORURL SETA SETB CLAMD1 CLAMD2 THREADS FILES
//
// Passes alternate in the same run: a full scan of a tree of FILES small files
// with no update (the baseline), then the same scan with an update started
// right after it, whose index names the other signature set (SETA, SETB in
// turn), so every update changes the databases and both daemons reload. Prints
// files per second of each pass and their ratio (with update / without), how
// long each daemon's reload took (the service's own figures are not exposed:
// the time from the update's start to its end is printed), and the highest sum
// of the daemons' resident memory during each pass. Last, the baseline of the
// memory: both daemons told to reload at once (`clamdscan --reload` on each),
// the highest sum while they do.
//
// CLAMD1 and CLAMD2 are the daemons' configuration files; CLAMD1 is also the
// service's /etc/clamav/clamd.conf. BINDIR comes first on PATH (freshclam there
// reports nothing and exits 0: no official database is made here).
// BENCH_REPEAT=N runs N pairs of passes (default 2).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <cstdio>

#include "benchservice.h"

namespace {

using bench::Service;
using bench::statusKb;
using bench::writeFile;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

qint64 pidOf(const QString& clamdConf) {
    return readAll(QFileInfo(clamdConf).absolutePath() + "/clamd.pid").trimmed().toLongLong();
}

// The mirror serves `set`: its files, and an index naming them with size and MD5.
void serveSet(const QString& mirror, const QString& set, const QString& url) {
    for (const QString& old : QDir(mirror).entryList(QDir::Files)) QFile::remove(mirror + '/' + old);
    QJsonArray items;
    for (const QString& name : QDir(set).entryList(QDir::Files)) {
        const QByteArray content = readAll(set + '/' + name);
        writeFile(mirror + '/' + name, content);
        items.append(QJsonObject{
            {"file", name},
            {"size", double(content.size())},
            {"md5", QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())}});
    }
    writeFile(mirror + "/index.json",
              QJsonDocument(QJsonObject{{"url", url + "/"}, {"items", items}}).toJson());
}

bool makeTree(const QString& root, int files) {
    QProcess::execute("rm", {"-rf", root});
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QString("/d%1").arg(i / 100, 4, 10, QChar('0'));
        if (i % 100 == 0 && !QDir().mkpath(folder)) return false;
        if (!writeFile(folder + QString("/f%1.txt").arg(i), QByteArray(512, 'a' + i % 26)))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() != 12) {
        fprintf(stderr,
                "usage: bench_reload SERVICE BINDIR WORKDIR MIRRORDIR MIRRORURL SETA SETB CLAMD1 "
                "CLAMD2 THREADS FILES\n");
        return 64;
    }
    const QString service = a[1], binDir = a[2], work = a[3], mirror = a[4], url = a[5];
    const QString sets[2] = {a[6], a[7]};
    const QString confs[2] = {a[8], a[9]};
    const int threads = a[10].toInt(), files = a[11].toInt();
    const int repeat = qMax(1, qEnvironmentVariableIntValue("BENCH_REPEAT") ?: 2);
    const QString tree = work + "/tree";
    if (!makeTree(tree, files)) return 1;
    QJsonArray pool;
    for (const QString& conf : confs) {
        const QByteArray text = readAll(conf);
        const int at = text.indexOf("LocalSocket ");
        const QByteArray socket = text.mid(at + 12, text.indexOf('\n', at) - at - 12).trimmed();
        pool.append(QJsonObject{{"address", "unix:" + QString::fromUtf8(socket)}, {"config", conf}});
    }
    Service svc(service, work + "/svc", binDir, confs[0],
                QJsonObject{{"scanengine", "clamd"}, {"clamddaemons", pool}, {"url", url + "/index.json"}});
    if (!svc.ok) return 1;
    // The update reads its index address from the service's fixed path.
    QDir().mkpath(work + "/svc/sysroot/vorn/etc/clamav");
    writeFile(work + "/svc/sysroot/vorn/etc/clamav/config.json",
              QJsonDocument(QJsonObject{{"url", url + "/index.json"}}).toJson());
    if (!QDir().mkpath(work + "/quarantine") ||
        !svc.settings(QJsonObject{{"isolation", work + "/quarantine"}, {"threads", threads}})) {
        fprintf(stderr, "settings refused\n");
        return 1;
    }
    const qint64 pids[2] = {pidOf(confs[0]), pidOf(confs[1])};
    auto rssSum = [&] { return statusKb(pids[0], "VmRSS") + statusKb(pids[1], "VmRSS"); };
    printf("%-14s %8s %12s %10s %14s %s\n", "pass", "files", "files/s", "ratio", "peak RSS MiB",
           "update");
    int next = 1;  // the set the next update brings (the daemons start with SETA)
    for (int r = 0; r < repeat; ++r) {
        qint64 peak = 0;
        const double plain = svc.scan(tree, 50, [&](const QJsonObject&) { peak = qMax(peak, rssSum()); });
        const double plainRate = files / plain;
        printf("%-14s %8d %12.0f %10s %14.0f\n", "no update", files, plainRate, "1.00", peak / 1024.0);
        svc.takeOutput();

        serveSet(mirror, sets[next], url);
        next = 1 - next;
        peak = 0;
        QElapsedTimer updating;
        bool started = false, ended = false;
        qint64 updateMs = -1;
        QJsonObject reply;
        const double during = svc.scan(tree, 50, [&](const QJsonObject&) {
            peak = qMax(peak, rssSum());
            if (!started) {
                started = svc.call("clamav_fresh_start", QJsonObject(), reply) &&
                          reply.value("err").toInt() == 0;
                updating.start();
            } else if (!ended && svc.call("clamav_fresh_running", QJsonObject(), reply) &&
                       reply.value("err").toInt() != 0) {
                ended = true;
                updateMs = updating.elapsed();
            }
        });
        // The update may outlast the scan: wait for its outcome.
        while (started && svc.call("clamav_fresh_running", QJsonObject(), reply) &&
               reply.value("err").toInt() == 0) {
            peak = qMax(peak, rssSum());
            QThread::msleep(50);
        }
        if (updateMs < 0 && started) updateMs = updating.elapsed();
        const QJsonObject figures = reply.value("results").toObject();
        printf("%-14s %8d %12.0f %10.2f %14.0f %s in %lld ms%s%s\n", "during update", files,
               files / during, (files / during) / plainRate, peak / 1024.0,
               figures.value("success").toInt() ? "succeeded" : "FAILED", updateMs,
               ended ? "" : " (after the scan)",
               figures.value("lasterror").toString().isEmpty()
                   ? ""
                   : (": " + figures.value("lasterror").toString()).toUtf8().constData());
        svc.takeOutput();
    }

    // The memory baseline: both daemons reload at once.
    serveSet(mirror, sets[next], url);
    for (int i = 0; i < 2; ++i) {
        const QString db = QFileInfo(confs[0]).absolutePath() + "/db";
        for (const QString& name : QDir(sets[next]).entryList(QDir::Files)) {
            QFile::remove(db + "/" + name + ".new");
            QFile::copy(sets[next] + "/" + name, db + "/" + name + ".new");
            ::rename(QFile::encodeName(db + "/" + name + ".new").constData(),
                     QFile::encodeName(db + "/" + name).constData());
        }
        break;  // one directory for both
    }
    const QByteArray logs[2] = {readAll(QFileInfo(confs[0]).absolutePath() + "/clamd.log"),
                                readAll(QFileInfo(confs[1]).absolutePath() + "/clamd.log")};
    for (const QString& conf : confs)
        QProcess::startDetached("clamdscan", {"--config-file=" + conf, "--reload"});
    qint64 peak = 0;
    QElapsedTimer clock;
    clock.start();
    int active = 0;
    while (active < 2 && clock.elapsed() < 120000) {
        peak = qMax(peak, rssSum());
        active = 0;
        for (int i = 0; i < 2; ++i)
            if (readAll(QFileInfo(confs[i]).absolutePath() + "/clamd.log")
                    .mid(logs[i].size())
                    .contains("Activating the newly loaded database"))
                ++active;
        QThread::msleep(20);
    }
    printf("%-14s %8s %12s %10s %14.0f both at once, in %lld ms\n", "reload at once", "-", "-", "-",
           peak / 1024.0, clock.elapsed());
    return 0;
}
