// Benchmarks of scanning through the service (the real service binary, driven
// over its socket like any client):
//
//   bench_scan throughput SERVICE BINDIR WORKDIR THREADS...
//     A generated tree of 2,000 small files (20 of them EICAR copies). For each
//     THREADS value: a full pass through the service (start request until the
//     pass has ended) and, side by side in the same run on a copy of the same
//     tree, `clamdscan --multiscan --fdpass DIR` against the same daemon.
//     BINDIR holds the clamdscan wrapper of the private daemon (first on PATH).
//     Prints files per second of each and the ratio service / multiscan.
//
//   bench_scan walk SERVICE WORKDIR FILES THREADS
//     FILES empty files, scanned with a stand-in scanner that only sleeps, once
//     with FILES / 10 and once with FILES: the service's peak resident memory of
//     each run and their ratio (flat means the queue is bounded), and whether
//     the total reached every file.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <functional>

#include "benchservice.h"

namespace {

using bench::kEicar;
using bench::Service;
using bench::statusKb;
using bench::writeFile;

// 20 folders of 100 files: 1 EICAR copy and 99 texts of 512 bytes in each.
bool makeTree(const QString& root) {
    QProcess::execute("rm", {"-rf", root});
    for (int d = 0; d < 20; ++d) {
        const QString dir = root + QString("/d%1").arg(d, 2, 10, QChar('0'));
        if (!QDir().mkpath(dir)) return false;
        if (!writeFile(dir + "/eicar.com", kEicar)) return false;
        for (int f = 0; f < 99; ++f) {
            QByteArray text = QByteArray("file %1 of folder %2 ")
                                  .replace("%1", QByteArray::number(f))
                                  .replace("%2", QByteArray::number(d));
            text = text.repeated(512 / text.size() + 1).left(512);
            if (!writeFile(dir + QString("/t%1.txt").arg(f), text)) return false;
        }
    }
    return true;
}

int throughput(const QString& service, const QString& bindir, const QString& work,
               const QStringList& threadCounts) {
    Service svc(service, work + "/svc", bindir);
    if (!svc.ok) return 2;
    printf("%-8s %14s %14s %8s %s\n", "threads", "service f/s", "multiscan f/s", "ratio",
           "(service log: scanned / infected)");
    for (const QString& t : threadCounts) {
        const int threads = t.toInt();
        const QString tree = work + "/tree";
        const QString copy = work + "/copy";
        const QString quarantine = work + QString("/q%1").arg(threads);
        QDir().mkpath(quarantine);
        if (!makeTree(tree) || !makeTree(copy)) return 2;
        if (!svc.settings(QJsonObject{{"isolation", quarantine}, {"threads", threads}})) return 2;

        // Baseline first, then the service, on the same daemon, in this run.
        QProcess multiscan;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", bindir + ':' + env.value("PATH"));
        multiscan.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        multiscan.start(bindir + "/clamdscan", {"--multiscan", "--fdpass", copy});
        multiscan.waitForFinished(600000);
        const double baseSeconds = clock.nsecsElapsed() / 1e9;
        const QByteArray baseOut = multiscan.readAllStandardOutput();
        if (multiscan.exitCode() != 1 || !baseOut.contains("Infected files: 20"))
            fprintf(stderr, "multiscan did not report 20 infected files: %s\n",
                    baseOut.constData());

        const double seconds = svc.scan(tree, 5, nullptr);
        const QJsonObject log = svc.lastLog();
        const double serviceRate = 2000 / seconds;
        const double baseRate = 2000 / baseSeconds;
        printf("%-8d %14.0f %14.0f %8.3f (%d / %d)\n", threads, serviceRate, baseRate,
               serviceRate / baseRate, log.value("total").toInt(), log.value("infectes").toInt());
        fflush(stdout);
    }
    return 0;
}

int walk(const QString& service, const QString& work, int files, int threads) {
    // A scanner that only sleeps a little and reports the file clean.
    const QString standIns = work + "/sleeper-bin";
    QDir().mkpath(standIns);
    writeFile(standIns + "/clamdscan", "#!/bin/sh\nexec sleep 0.002\n");
    QFile::setPermissions(standIns + "/clamdscan",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    Service svc(service, work + "/svc-walk", standIns);
    if (!svc.ok) return 2;
    QDir().mkpath(work + "/walk-q");
    if (!svc.settings(QJsonObject{{"isolation", work + "/walk-q"}, {"threads", threads}})) return 2;

    printf("%-10s %10s %12s %16s %14s %s\n", "files", "seconds", "files/s", "peak RSS (kB)",
           "queue peak", "log total");
    qint64 previousPeak = 0;
    for (int count : {files / 10, files}) {
        const QString tree = work + QString("/walk%1").arg(count);
        QProcess::execute("rm", {"-rf", tree});
        const int perDir = 1000;
        for (int i = 0; i < count; ++i) {
            if (i % perDir == 0) QDir().mkpath(tree + QString("/d%1").arg(i / perDir));
            QFile f(tree + QString("/d%1/f%2").arg(i / perDir).arg(i));
            f.open(QIODevice::WriteOnly);
        }
        int queuePeak = 0;
        const double seconds = svc.scan(tree, 200, [&](const QJsonObject& progress) {
            queuePeak = std::max(queuePeak,
                                 progress.value("total").toInt() - progress.value("scans").toInt());
        });
        const qint64 peak = statusKb(svc.pid(), "VmHWM");
        const QJsonObject log = svc.lastLog();
        printf("%-10d %10.1f %12.0f %16lld %14d %d%s\n", count, seconds, count / seconds, peak,
               queuePeak, log.value("total").toInt(),
               log.value("total").toInt() == count ? " (all)" : " (MISSING FILES)");
        if (previousPeak > 0)
            printf("peak RSS ratio %d files / %d files: %.3f\n", count, files / 10,
                   double(peak) / double(previousPeak));
        previousPeak = peak;
        fflush(stdout);
        QProcess::execute("rm", {"-rf", tree});
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 6 && args[1] == "throughput")
        return throughput(args[2], args[3], args[4], args.mid(5));
    if (args.size() == 6 && args[1] == "walk")
        return walk(args[2], args[3], args[4].toInt(), args[5].toInt());
    fprintf(stderr,
            "usage: bench_scan throughput SERVICE BINDIR WORKDIR THREADS...\n"
            "       bench_scan walk SERVICE WORKDIR FILES THREADS\n");
    return 2;
}
