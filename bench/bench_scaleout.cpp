// A full pass over a given tree on several daemons, through the real service
// binary driven over its socket like any client, against
// `clamdscan --multiscan --fdpass` on the first daemon, in the same run:
//
//   bench_scaleout SERVICE BINDIR WORKDIR CLAMDCONF TREE POOL...
//
// Each POOL is a comma-separated list of `clamddaemons` endpoints; the first
// daemon of the first pool is the one the baseline asks (through BINDIR's
// clamdscan wrapper and CLAMDCONF). One service per pool, all started before
// the first pass. Every round: the baseline, then one pass of each pool's
// service over TREE. For each pass: files per second, the ratio against the
// round's baseline, the CPU the daemons and the service used (in cores: CPU
// seconds over the pass's seconds, from /proc/PID/stat), the most threads a
// daemon had while the pass ran, the daemons' resident memory summed, the
// load average when the pass began and the cores other processes of the
// machine kept busy meanwhile (from /proc/stat; on a shared machine they take
// cores from the pass).
//
// BENCH_BASELINE=first takes the first pool's pass of each round as the
// baseline instead of multiscan (daemons on TCP stand for other hosts, which
// a multiscan by descriptor cannot reach).
// BENCH_DAEMONS ("ENDPOINT=PID ...") names each endpoint's daemon process,
// for its CPU, threads and memory. BENCH_REPEAT=N rounds (default 2).
// BENCH_THREADS_PER_DAEMON=N scanning threads of the service per daemon of the
// pool (default 12, a daemon's MaxThreads here). TREE.manifest (written
// by bench/make-tree.py) gives the file count and the infected files, which
// the service moves into its quarantine and which are put back after a pass.
//
// The daemons should run with `DisableCache yes`: each remembers the digest of
// every clean file, and a second pass over the same tree would otherwise cost
// it a lookup instead of a scan.
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <cstdio>
#include <memory>

#include "benchservice.h"

namespace {

using bench::Service;
using bench::statusKb;

struct Manifest {
    int files = 0;
    QStringList infected;  // paths below the tree
};

Manifest readManifest(const QString& tree) {
    Manifest m;
    QFile f(tree + ".manifest");
    if (!f.open(QIODevice::ReadOnly)) return m;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 3) continue;
        ++m.files;
        if (parts[0] == "eicar") m.infected.append(QString::fromUtf8(parts[2]));
    }
    return m;
}

// utime + stime of a process, in clock ticks.
long long ticksOf(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() < 13 ? 0 : fields[11].toLongLong() + fields[12].toLongLong();
}

// Busy time of the whole machine (every process, all cores), in clock ticks:
// what others ran beside the pass shows in it.
long long machineTicks() {
    QFile f("/proc/stat");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> f1 = f.readLine().simplified().split(' ');
    long long busy = 0;
    // cpu user nice system idle iowait irq softirq steal
    for (int i : {1, 2, 3, 6, 7, 8})
        if (i < f1.size()) busy += f1[i].toLongLong();
    return busy;
}

double loadNow() {
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').first().toDouble() : 0;
}

int threadsOf(qint64 pid) {
    return int(QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

struct Pass {
    double seconds = 0;
    double daemonCores = 0;
    double serviceCores = 0;
    int maxThreads = 0;  // the most of any one daemon
    qint64 rssKb = 0;    // the daemons', summed
    double otherCores = 0;  // the machine's busy cores less the daemons' and the service's
    double load = 0;        // 1-minute load average when the pass began
};

struct Sampler {
    QList<qint64> pids;
    QList<long long> before;
    long long serviceBefore = 0;
    qint64 service = 0;
    int maxThreads = 0;
    long long machineBefore = 0;
    double load = 0;
    void start(qint64 servicePid) {
        load = loadNow();
        machineBefore = machineTicks();
        service = servicePid;
        serviceBefore = service ? ticksOf(service) : 0;
        before.clear();
        for (qint64 p : pids) before.append(ticksOf(p));
        maxThreads = 0;
        sample();
    }
    void sample() {
        for (qint64 p : pids) maxThreads = std::max(maxThreads, threadsOf(p));
    }
    Pass finish(double seconds) {
        sample();
        const double tick = double(sysconf(_SC_CLK_TCK));
        Pass r;
        r.seconds = seconds;
        for (int i = 0; i < pids.size(); ++i) {
            r.daemonCores += (ticksOf(pids[i]) - before[i]) / tick / seconds;
            r.rssKb += std::max<qint64>(0, statusKb(pids[i], "VmRSS"));
        }
        if (service) r.serviceCores = (ticksOf(service) - serviceBefore) / tick / seconds;
        r.maxThreads = maxThreads;
        r.load = load;
        r.otherCores = (machineTicks() - machineBefore) / tick / seconds - r.daemonCores -
                       r.serviceCores;
        return r;
    }
};

double multiscan(const QString& bindir, const QString& tree, int infected, Sampler& sampler) {
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", bindir + ':' + env.value("PATH"));
    run.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    sampler.start(0);
    run.start(bindir + "/clamdscan", {"--multiscan", "--fdpass", tree});
    while (!run.waitForFinished(200)) sampler.sample();
    const double seconds = clock.nsecsElapsed() / 1e9;
    const QByteArray out = run.readAllStandardOutput();
    if (run.exitCode() != 1 || !out.contains("Infected files: " + QByteArray::number(infected)))
        fprintf(stderr, "multiscan did not report %d infected files: %s\n", infected,
                out.right(400).constData());
    return seconds;
}

// Puts back each infected file the pass moved away.
bool restore(const QString& tree, const QString& saved, const QStringList& infected) {
    for (const QString& rel : infected) {
        if (QFileInfo::exists(tree + '/' + rel)) continue;
        if (!QFile::copy(saved + '/' + QString(rel).replace('/', '_'), tree + '/' + rel)) return false;
    }
    return true;
}

void printPass(const char* what, int round, int daemons, double rate, double baseRate,
               const Pass& p, const QJsonObject& log) {
    printf("%-10s %5d %7d %10.0f %10.0f %7.3f %8.2f %8.2f %8d %9.0f %7.2f %7.1f  (%d / %d)\n",
           what, round, daemons, rate, baseRate, baseRate > 0 ? rate / baseRate : 0.0,
           p.daemonCores, p.serviceCores, p.maxThreads, p.rssKb / 1024.0, p.load, p.otherCores,
           log.value("total").toInt(),
           log.value("infectes").toInt());
    fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 7) {
        fprintf(stderr, "usage: bench_scaleout SERVICE BINDIR WORKDIR CLAMDCONF TREE POOL...\n");
        return 64;
    }
    const QString service = args[1], bindir = args[2], work = args[3], clamdConf = args[4];
    const QString tree = QDir(args[5]).absolutePath();
    const Manifest manifest = readManifest(tree);
    if (manifest.files == 0) {
        fprintf(stderr, "no %s.manifest (bench/make-tree.py writes it)\n", qPrintable(tree));
        return 64;
    }
    QMap<QString, qint64> pidOf;
    for (const QByteArray& pair : qgetenv("BENCH_DAEMONS").simplified().split(' ')) {
        const int eq = pair.lastIndexOf('=');
        if (eq > 0) pidOf.insert(QString::fromUtf8(pair.left(eq)), pair.mid(eq + 1).toLongLong());
    }
    const int repeats = std::max(1, qEnvironmentVariableIsSet("BENCH_REPEAT")
                                        ? qEnvironmentVariableIntValue("BENCH_REPEAT")
                                        : 2);
    const int perDaemon = qEnvironmentVariableIsSet("BENCH_THREADS_PER_DAEMON")
                              ? std::max(1, qEnvironmentVariableIntValue("BENCH_THREADS_PER_DAEMON"))
                              : 12;

    const QString saved = work + "/infected-saved";
    QDir().mkpath(saved);
    for (const QString& rel : manifest.infected)
        QFile::copy(tree + '/' + rel, saved + '/' + QString(rel).replace('/', '_'));

    struct Pool {
        QStringList endpoints;
        std::unique_ptr<Service> svc;
        Sampler sampler;
    };
    std::vector<Pool> pools;
    for (int i = 6; i < args.size(); ++i) {
        Pool p;
        p.endpoints = args[i].split(',', Qt::SkipEmptyParts);
        QJsonArray list;
        for (const QString& e : p.endpoints) {
            list.append(e);
            if (pidOf.contains(e)) p.sampler.pids.append(pidOf.value(e));
        }
        p.svc = std::make_unique<Service>(service, work + QString("/svc%1").arg(i - 6), bindir,
                                          clamdConf,
                                          QJsonObject{{"scanengine", "clamd"}, {"clamddaemons", list}});
        if (!p.svc->ok) return 2;
        pools.push_back(std::move(p));
    }
    Sampler base;
    if (!pools.empty() && !pools[0].sampler.pids.isEmpty()) base.pids = {pools[0].sampler.pids[0]};

    printf("tree %s: %d files, %d infected; %d round(s), %d service threads per daemon\n",
           qPrintable(tree), manifest.files, int(manifest.infected.size()), repeats, perDaemon);
    printf("%-10s %5s %7s %10s %10s %7s %8s %8s %8s %9s %7s %7s  %s\n", "what", "round",
           "daemons", "f/s", "base f/s", "ratio", "d-cores", "s-cores", "threads", "RSS MB",
           "load", "others", "(log: total / infected)");
    const bool firstPool = qgetenv("BENCH_BASELINE") == "first";
    for (int round = 1; round <= repeats; ++round) {
        double baseRate = 0;
        if (!firstPool) {
            const double baseSeconds = multiscan(bindir, tree, int(manifest.infected.size()), base);
            const Pass b = base.finish(baseSeconds);
            baseRate = manifest.files / baseSeconds;
            printPass("multiscan", round, 1, baseRate, baseRate, b, QJsonObject());
        }
        for (size_t i = 0; i < pools.size(); ++i) {
            Pool& p = pools[i];
            const QString quarantine = work + QString("/q-%1-%2").arg(i).arg(round);
            QDir().mkpath(quarantine);
            if (!p.svc->settings(QJsonObject{{"isolation", quarantine},
                                             {"threads", perDaemon * int(p.endpoints.size())}}))
                return 2;
            QElapsedTimer clock;
            clock.start();
            p.sampler.start(p.svc->pid());
            const double seconds = p.svc->scan(tree, 20, [&](const QJsonObject&) {
                p.sampler.sample();
                p.svc->takeOutput();
            });
            if (seconds <= 0) return 2;
            const Pass r = p.sampler.finish(seconds);
            if (firstPool && i == 0) baseRate = manifest.files / seconds;
            printPass("service", round, int(p.endpoints.size()), manifest.files / seconds,
                      baseRate, r, p.svc->lastLog());
            if (!restore(tree, saved, manifest.infected)) {
                fprintf(stderr, "could not put the infected files back\n");
                return 2;
            }
        }
    }
    return 0;
}
