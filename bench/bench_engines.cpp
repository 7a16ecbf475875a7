// The two scan engines side by side, through the real service binary driven
// over its socket like any client, against one private daemon:
//
//   bench_engines SERVICE BINDIR WORKDIR CLAMDCONF THREADS FILES...
//
// For each FILES value a tree of that many small files (20 of them EICAR
// copies) and a copy of it. For each engine ("clamdscan": one clamdscan per
// file; "clamd": the daemon's own protocol), in the same run: the baseline
// `clamdscan --multiscan --fdpass COPY` on the same daemon, then a full pass of
// the service over the tree (the start request until the pass has ended) with
// `threads` THREADS. Prints files per second of each, their ratio (engine /
// multiscan; 1.0 or more means the engine keeps up with the daemon's own
// directory scan), and the service's CPU time per file from /proc/PID/stat: its
// own threads, and its own plus the scanner processes it ran and reaped.
//
// BENCH_ENGINES (space-separated names) chooses the engines; both by default.
// BENCH_REPEAT=N measures every pair N times.
// BENCH_FILE_BYTES=N makes the clean files N bytes long (default 512).
// BENCH_POOL (space-separated endpoints, see the configuration key
// `clamddaemons`) measures the scale-out instead: the engine "clamd" through a
// service with the local daemon alone against one with those daemons.
//
// BINDIR holds the clamdscan wrapper of the private daemon (first on PATH);
// CLAMDCONF is that daemon's configuration, which the service reads as its
// /etc/clamav/clamd.conf (through QVCLAMAV_SYSROOT).
#include <unistd.h>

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

#include "benchservice.h"

namespace {

using bench::kEicar;
using bench::Service;
using bench::writeFile;

const int kInfected = 20;
const int kPerFolder = 100;
// Size of each clean file (BENCH_FILE_BYTES, default 512): larger files make
// the daemon's reading, not the hand-over of a file, what a pass waits for.
int fileBytes = 512;

QString folderOf(const QString& root, int index) {
    return root + QString("/d%1").arg(index / kPerFolder, 4, 10, QChar('0'));
}

// `files` files in folders of 100: texts of fileBytes bytes, and EICAR copies as the
// first file of the first 20 folders (spread over the tree when it is small).
bool makeTree(const QString& root, int files) {
    QProcess::execute("rm", {"-rf", root});
    const int folders = (files + kPerFolder - 1) / kPerFolder;
    const int stride = std::max(1, folders / kInfected);
    int infected = 0;
    for (int i = 0; i < files; ++i) {
        const QString dir = folderOf(root, i);
        if (i % kPerFolder == 0 && !QDir().mkpath(dir)) return false;
        const int folder = i / kPerFolder;
        if (i % kPerFolder == 0 && folder % stride == 0 && infected < kInfected) {
            ++infected;
            if (!writeFile(dir + "/eicar.com", kEicar)) return false;
            continue;
        }
        QByteArray text = "file " + QByteArray::number(i) + " ";
        text = text.repeated(fileBytes / text.size() + 1).left(fileBytes);
        if (!writeFile(dir + QString("/t%1.txt").arg(i), text)) return false;
    }
    // The tree's pages go to disk now, not while the first pass reads it.
    QProcess::execute("sync", {});
    return infected == kInfected;
}

// The EICAR copies a pass moved into the quarantine, put back in place.
bool restoreInfected(const QString& root, int files) {
    const int folders = (files + kPerFolder - 1) / kPerFolder;
    const int stride = std::max(1, folders / kInfected);
    int infected = 0;
    for (int folder = 0; folder < folders && infected < kInfected; folder += stride, ++infected)
        if (!writeFile(folderOf(root, folder * kPerFolder) + "/eicar.com", kEicar)) return false;
    return true;
}

struct CpuTicks {
    long long own = 0;       // utime + stime
    long long children = 0;  // cutime + cstime: reaped child processes
};

CpuTicks cpuOf(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    CpuTicks t;
    if (!f.open(QIODevice::ReadOnly)) return t;
    const QByteArray stat = f.readAll();
    // Fields after the command name in parentheses: state is field 3.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15) return t;
    t.own = fields[11].toLongLong() + fields[12].toLongLong();       // fields 14, 15
    t.children = fields[13].toLongLong() + fields[14].toLongLong();  // fields 16, 17
    return t;
}

double multiscan(const QString& bindir, const QString& copy) {
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", bindir + ':' + env.value("PATH"));
    run.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    run.start(bindir + "/clamdscan", {"--multiscan", "--fdpass", copy});
    run.waitForFinished(3600000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const QByteArray out = run.readAllStandardOutput();
    if (run.exitCode() != 1 || !out.contains("Infected files: " + QByteArray::number(kInfected)))
        fprintf(stderr, "multiscan did not report %d infected files: %s\n", kInfected,
                out.right(400).constData());
    return seconds;
}

int run(const QString& service, const QString& bindir, const QString& work,
        const QString& clamdConf, int threads, const QList<int>& sizes) {
    // BENCH_ENGINES="clamd" measures one engine alone (one clamdscan per file
    // takes minutes on a large tree).
    QList<QByteArray> engines = qgetenv("BENCH_ENGINES").simplified().split(' ');
    engines.removeAll(QByteArray());
    if (engines.isEmpty()) engines = {"clamdscan", "clamd"};
    // BENCH_REPEAT=N measures each pair N times (on a busy machine the spread
    // between pairs shows how far one pair can be trusted).
    const int repeats = std::max(1, qEnvironmentVariableIntValue("BENCH_REPEAT"));
    Service svc(service, work + "/svc", bindir, clamdConf);
    if (!svc.ok) return 2;
    const double tick = double(sysconf(_SC_CLK_TCK));
    printf("%-8s %-10s %12s %14s %8s %14s %18s %s\n", "files", "engine", "engine f/s",
           "multiscan f/s", "ratio", "CPU ms/file", "CPU+children ms/f", "(log: total / infected)");
    for (int files : sizes) {
        const QString tree = work + "/tree";
        const QString copy = work + "/copy";
        if (!makeTree(tree, files) || !makeTree(copy, files)) return 2;
        for (int round = 0; round < repeats; ++round)
        for (const QByteArray& engineName : engines) {
            const char* engine = engineName.constData();
            const QString quarantine =
                work + "/q-" + engine + QString::number(files) + "-" + QString::number(round);
            QDir().mkpath(quarantine);
            QJsonObject loaded;
            if (!svc.settings(
                    QJsonObject{
                        {"isolation", quarantine}, {"threads", threads}, {"engine", engine}},
                    &loaded) ||
                loaded.value("engine").toString() != QLatin1String(engine)) {
                fprintf(stderr, "the service did not take the engine setting %s\n", engine);
                return 2;
            }
            if (!restoreInfected(tree, files)) return 2;
            // Baseline and engine side by side, on the same daemon, in this run.
            const double baseSeconds = multiscan(bindir, copy);
            const CpuTicks before = cpuOf(svc.pid());
            const double seconds = svc.scan(tree, 5);
            const CpuTicks after = cpuOf(svc.pid());
            if (seconds <= 0) return 2;
            const QJsonObject log = svc.lastLog();
            const double rate = files / seconds;
            const double baseRate = files / baseSeconds;
            const double ownMs = (after.own - before.own) / tick * 1000.0 / files;
            const double allMs =
                (after.own + after.children - before.own - before.children) / tick * 1000.0 / files;
            printf("%-8d %-10s %12.0f %14.0f %8.3f %14.4f %18.4f (%d / %d)\n", files, engine, rate,
                   baseRate, rate / baseRate, ownMs, allMs, log.value("total").toInt(),
                   log.value("infectes").toInt());
            fflush(stdout);
        }
        QProcess::execute("rm", {"-rf", tree, copy});
    }
    return 0;
}

// Scale-out: the engine "clamd" through one service with the local daemon
// alone, and through another with the daemons `pool` names, on the same tree
// in the same run, passes alternating; files per second of each and their
// ratio, and the service's CPU time per file.
int runPool(const QString& service, const QString& bindir, const QString& work,
            const QString& clamdConf, int threads, const QJsonArray& pool, const QList<int>& sizes) {
    Service one(service, work + "/svc-one", bindir, clamdConf, {{"scanengine", "clamd"}});
    Service many(service, work + "/svc-pool", bindir, clamdConf,
                 {{"scanengine", "clamd"}, {"clamddaemons", pool}});
    if (!one.ok || !many.ok) return 2;
    const double tick = double(sysconf(_SC_CLK_TCK));
    printf("%-8s %-6s %12s %12s %8s %14s %14s %s\n", "files", "pass", "one f/s", "pool f/s",
           "ratio", "one CPU ms/f", "pool CPU ms/f", "(logs: total / infected)");
    for (int files : sizes) {
        const QString tree = work + "/tree";
        if (!makeTree(tree, files)) return 2;
        for (int pass = 1; pass <= 2; ++pass) {
            double rate[2] = {0, 0};
            double cpuMs[2] = {0, 0};
            QJsonObject log[2];
            Service* services[2] = {&one, &many};
            for (int i = 0; i < 2; ++i) {
                Service& svc = *services[i];
                const QString quarantine =
                    work + QString("/q-%1-%2-%3").arg(i).arg(files).arg(pass);
                QDir().mkpath(quarantine);
                if (!svc.settings(QJsonObject{{"isolation", quarantine}, {"threads", threads}}))
                    return 2;
                if (!restoreInfected(tree, files)) return 2;
                const CpuTicks before = cpuOf(svc.pid());
                const double seconds = svc.scan(tree, 5);
                const CpuTicks after = cpuOf(svc.pid());
                if (seconds <= 0) return 2;
                rate[i] = files / seconds;
                cpuMs[i] = (after.own - before.own) / tick * 1000.0 / files;
                log[i] = svc.lastLog();
            }
            printf("%-8d %-6d %12.0f %12.0f %8.3f %14.4f %14.4f (%d / %d, %d / %d)\n", files, pass,
                   rate[0], rate[1], rate[1] / rate[0], cpuMs[0], cpuMs[1],
                   log[0].value("total").toInt(), log[0].value("infectes").toInt(),
                   log[1].value("total").toInt(), log[1].value("infectes").toInt());
            fflush(stdout);
        }
        QProcess::execute("rm", {"-rf", tree});
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (qEnvironmentVariableIsSet("BENCH_FILE_BYTES"))
        fileBytes = std::max(1, qEnvironmentVariableIntValue("BENCH_FILE_BYTES"));
    // BENCH_POOL (endpoints separated by spaces) measures the scale-out instead.
    const QList<QByteArray> pool = qgetenv("BENCH_POOL").simplified().split(' ');
    if (args.size() < 7) {
        fprintf(stderr, "usage: bench_engines SERVICE BINDIR WORKDIR CLAMDCONF THREADS FILES...\n");
        return 64;
    }
    QList<int> sizes;
    for (const QString& s : args.mid(6)) {
        sizes.append(s.toInt());
        if (sizes.last() < kInfected * kPerFolder) {
            fprintf(stderr,
                    "a tree needs at least %d files (one infected file in each of %d "
                    "folders of %d)\n",
                    kInfected * kPerFolder, kInfected, kPerFolder);
            return 64;
        }
    }
    if (!pool.value(0).isEmpty()) {
        QJsonArray endpoints;
        for (const QByteArray& e : pool) endpoints.append(QString::fromUtf8(e));
        return runPool(args[1], args[2], args[3], args[4], args[5].toInt(), endpoints, sizes);
    }
    return run(args[1], args[2], args[3], args[4], args[5].toInt(), sizes);
}
