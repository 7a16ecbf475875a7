// Benchmarks of changed-only scans through the service (the real service
// binary, driven over its socket like any client):
//
//   bench_changed rescan SERVICE BINDIR WORKDIR FILES THREADS
//     A generated tree of FILES small files, scanned in full once by the
//     service (engine clamd, THREADS scanners) so every file is recorded clean.
//     Then, side by side in the same run on the same tree and daemon:
//       - `clamdscan --multiscan --fdpass TREE` (the baseline);
//       - a changed-only rescan of the unchanged tree;
//       - `find TREE -type f -printf %C@` (a walk that reads every file's
//         status and nothing else);
//     and with 1% of the files rewritten: a changed-only rescan, against the
//     unchanged rescan (the walk) plus a full scan of a copy of only the
//     rewritten files.
//
//   bench_changed reverify WORKDIR FILES THREADS
//     Verdicts checked again (reverifydays 7), driven in this process through
//     the scan task itself, so that its verdict clock can be set: a generated
//     tree of FILES small files scanned in full at a clock T (every file
//     recorded clean with T), then 1% of the files rewritten and a
//     changed-only run at T plus one day, against a full scan of the same
//     tree: the aim is a seventh of the full scan plus the scan of the
//     rewritten files alone (a copy of them scanned in full, measured beside
//     it). Then one changed-only run a day for the six days after, nothing
//     rewritten: each file is checked again once in the week. The daemon is
//     WORKDIR/clamd's (its configuration WORKDIR/clamd/clamd.conf).
//
//   bench_changed record SERVICE BINDIR WORKDIR ENTRIES
//     ENTRIES entries in the record of clean files (made in the database while
//     the service is down, with paths of a NAS-like length below one folder),
//     then a changed-only scan of that folder, which loads them: the database
//     file's growth, the service's resident memory growth over the scan (peak
//     minus before) and the seconds the scan took.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "benchservice.h"
#include "daemons/scanengine.h"
#include "ncclamavmanager.h"
#include "ov2dbsqlite.h"
#include "ov2journals.h"
#include "scan/clamavtask.h"
#include "scan/scanprogress.h"

namespace {

using bench::Service;
using bench::statusKb;
using bench::writeFile;

const int kPerFolder = 100;

QString filePath(const QString& root, int i) {
    return root + QString("/d%1/f%2.txt").arg(i / kPerFolder, 4, 10, QChar('0')).arg(i);
}

QByteArray content(int i, int version) {
    QByteArray text = QByteArray("file ") + QByteArray::number(i) + " version " +
                      QByteArray::number(version) + " ";
    return text.repeated(512 / text.size() + 1).left(512);
}

bool makeTree(const QString& root, int files) {
    QProcess::execute("rm", {"-rf", root});
    for (int i = 0; i < files; ++i) {
        if (i % kPerFolder == 0 && !QDir().mkpath(QFileInfo(filePath(root, i)).path()))
            return false;
        if (!writeFile(filePath(root, i), content(i, 0))) return false;
    }
    return true;
}

// CPU seconds (user and system) the process `pid` has used so far.
double processCpu(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = f.readAll();
    // The fields after the command name, which may hold blanks: state is field 3.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the children waited for so far.
double childrenCpu() {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// With BENCH_PERF_FIFO naming the control fifo of a `perf record --control
// fifo:...` wrapped around the service, the profile covers only what is
// measured between profile(true) and profile(false).
void profile(bool on) {
    static const QByteArray fifo = qgetenv("BENCH_PERF_FIFO");
    if (fifo.isEmpty()) return;
    QFile f(QString::fromLocal8Bit(fifo));
    if (f.open(QIODevice::WriteOnly)) f.write(on ? "enable\n" : "disable\n");
    f.close();
    QThread::msleep(50);  // perf reads its fifo between samples
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double timed(const QString& program, const QStringList& args, const QString& bindir,
             QByteArray* out = nullptr) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!bindir.isEmpty()) env.insert("PATH", bindir + ':' + env.value("PATH"));
    p.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    p.start(program, args);
    p.waitForFinished(3600000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const QByteArray o = p.readAllStandardOutput();
    if (out) *out = o;
    return seconds;
}

// Patterns that match nothing in the generated tree, so a rescan with them
// does the same work plus their checks.
const QJsonArray kIdlePatterns{"*.iso", "backup/**", "tmp/"};
// Rounds of the unchanged rescan and the walk alone, taken in turns; each
// figure is the median of its rounds (BENCH_ROUNDS, default 5).
const int kRounds = qEnvironmentVariableIsSet("BENCH_ROUNDS")
                        ? std::max(1, qEnvironmentVariableIntValue("BENCH_ROUNDS"))
                        : 5;

int rescan(const QString& service, const QString& bindir, const QString& work, int files,
           int threads) {
    const QString tree = work + "/tree";
    if (!makeTree(tree, files)) return 2;
    Service svc(service, work + "/svc", bindir, work + "/clamd/clamd.conf");
    if (!svc.ok) return 2;
    QDir().mkpath(work + "/q");
    // Verdicts never fall due here (reverifydays 0), so an unchanged rescan
    // skips every file: the default of 7 days would have a few files in the
    // seconds between the scans fall due and be scanned again.
    if (!svc.settings(QJsonObject{{"isolation", work + "/q"},
                                  {"threads", threads},
                                  {"engine", "clamd"},
                                  {"reverifydays", 0}}))
        return 2;
    // Files written just now are not recorded (their change time is not behind
    // the clock yet); a short pause lets them settle, as on a real share.
    QThread::msleep(100);

    const double full = svc.scan(tree, 5, nullptr, "full");
    const QJsonObject fullLog = svc.lastLog();
    QByteArray baseOut;
    const double multiscan =
        timed(bindir + "/clamdscan", {"--multiscan", "--fdpass", tree}, bindir, &baseOut);
    if (!baseOut.contains("Infected files: 0"))
        fprintf(stderr, "multiscan did not end clean: %s\n", baseOut.constData());

    // The unchanged rescan against the walk alone, in turns, without and then
    // with exclusion patterns; the service's CPU and find's beside the times.
    struct Rounds {
        std::vector<double> ours, walk, oursCpu, walkCpu;
        QJsonObject log;
    };
    auto rounds = [&](Rounds* r) {
        for (int i = 0; i < kRounds; ++i) {
            const double cpuBefore = processCpu(svc.pid());
            profile(true);
            r->ours.push_back(svc.scan(tree, 2, nullptr, "changed"));
            profile(false);
            r->oursCpu.push_back(processCpu(svc.pid()) - cpuBefore);
            r->log = svc.lastLog();
            const double childBefore = childrenCpu();
            r->walk.push_back(timed("find", {tree, "-type", "f", "-printf", "%C@\\n"}, QString()));
            r->walkCpu.push_back(childrenCpu() - childBefore);
        }
    };
    Rounds plain, patterned;
    rounds(&plain);
    if (!svc.settings(QJsonObject{{"exclude", kIdlePatterns}})) return 2;
    rounds(&patterned);
    if (!svc.settings(QJsonObject{{"exclude", QJsonValue()}})) return 2;
    // What any run costs whatever the tree: the request, its queue, the log's
    // rows, the polls that see it end. A changed-only rescan of one file.
    const QString one = work + "/one";
    QDir().mkpath(one);
    writeFile(one + "/f.txt", content(0, 0));
    QThread::msleep(100);
    svc.scan(one, 2, nullptr, "full");
    std::vector<double> runCost, findCost;
    for (int i = 0; i < kRounds; ++i) {
        runCost.push_back(svc.scan(one, 2, nullptr, "changed"));
        findCost.push_back(timed("find", {one, "-type", "f", "-printf", "%C@\\n"}, QString()));
    }
    const double unchanged = median(plain.ours);
    const double walk = median(plain.walk);
    const double unchangedPatterns = median(patterned.ours);
    const double walkPatterns = median(patterned.walk);

    // 1% rewritten, same size; a copy of only those files for their scan alone.
    const QString only = work + "/only";
    QProcess::execute("rm", {"-rf", only});
    const int step = 100;
    int rewritten = 0;
    for (int i = step / 2; i < files; i += step, ++rewritten) {
        writeFile(filePath(tree, i), content(i, 1));
        if (rewritten % kPerFolder == 0) QDir().mkpath(QFileInfo(filePath(only, rewritten)).path());
        writeFile(filePath(only, rewritten), content(i, 1));
    }
    const double onlyScan = svc.scan(only, 2, nullptr, "full");
    const double changed = svc.scan(tree, 2, nullptr, "changed");
    const QJsonObject changedLog = svc.lastLog();

    auto list = [](const std::vector<double>& v) {
        QString text;
        for (double x : v) text += QString::asprintf(" %.3f", x);
        return text;
    };
    printf("files %d, threads %d, signatures: test set (EICAR only)\n", files, threads);
    printf("full scan (records every file)        %8.3f s  (log total %d, unchanged %d)\n", full,
           fullLog.value("total").toInt(), fullLog.value("unchanged").toInt());
    printf("clamdscan --multiscan --fdpass        %8.3f s\n", multiscan);
    for (const Rounds* r : {&plain, &patterned}) {
        const bool withPatterns = r == &patterned;
        printf(
            "changed-only rescan, nothing changed%s: %.3f s median of%s s (log total %d, "
            "unchanged %d, excluded %d)\n",
            withPatterns ? ", 3 idle exclusion patterns" : "", median(r->ours),
            qPrintable(list(r->ours)), r->log.value("total").toInt(),
            r->log.value("unchanged").toInt(), r->log.value("excluded").toInt());
        // Each round's two figures were taken one right after the other: their
        // ratio moves less with the machine's load than the two medians do.
        std::vector<double> paired;
        for (size_t i = 0; i < r->ours.size(); ++i) paired.push_back(r->ours[i] / r->walk[i]);
        printf(
            "  service CPU%s s; walk alone (find -printf %%C@) %.3f s median of%s s, "
            "its CPU%s s; ratio within each round: median %.2f\n",
            qPrintable(list(r->oursCpu)), median(r->walk), qPrintable(list(r->walk)),
            qPrintable(list(r->walkCpu)), median(paired));
    }
    printf(
        "changed-only rescan of a folder of one file (the cost of any run): %.3f s median of%s "
        "s; find of it %.3f s median of%s s\n",
        median(runCost), qPrintable(list(runCost)), median(findCost), qPrintable(list(findCost)));
    printf("full scan of the %d rewritten files alone %8.3f s\n", rewritten, onlyScan);
    printf("changed-only rescan, 1%% rewritten     %8.3f s  (log total %d, unchanged %d)\n",
           changed, changedLog.value("total").toInt(), changedLog.value("unchanged").toInt());
    printf("RESULT unchanged-vs-multiscan %.3f %.3f %.4fx (%.1f times faster)\n", unchanged,
           multiscan, unchanged / multiscan, multiscan / unchanged);
    printf("RESULT unchanged-vs-find %.3f %.3f %.2fx\n", unchanged, walk, unchanged / walk);
    printf("RESULT unchanged-patterns-vs-find %.3f %.3f %.2fx\n", unchangedPatterns, walkPatterns,
           unchangedPatterns / walkPatterns);
    printf("RESULT onepercent-vs-walk-plus-scan %.3f %.3f %.2fx\n", changed, unchanged + onlyScan,
           changed / (unchanged + onlyScan));
    fflush(stdout);
    return plain.log.value("unchanged").toInt() == files &&
                   patterned.log.value("unchanged").toInt() == files
               ? 0
               : 1;
}

// One scan run of the task in this process, as the service's scan worker
// runs it, with the verdict clock given.
struct TaskRun {
    double seconds = 0;
    int found = 0, unchanged = 0, rechecked = 0, scanned = 0;
    bool completed = false;
};

TaskRun runTask(NCClamavManager& manager, const QString& path, const QString& quarantine,
                int threads, ScanMode mode, int reverifyDays, long long clock) {
    TaskRun result;
    int changes = 0, summaryNo = 0;
    if (!manager.database().call(
            changes, summaryNo, "summary_append",
            QJsonObject{{"caption", "PATH"}, {"type", 2}, {"step", 1}, {"path", path}}))
        return result;
    ScanProgress progress;
    QElapsedTimer timer;
    timer.start();
    ClamavTask task(&progress, &manager.database(), threads, summaryNo, path, QDir(quarantine),
                    makeScanEngine("clamd"));
    task.setMode(mode);
    task.setReverify(reverifyDays, [clock] { return clock; });
    task.run();
    result.seconds = timer.nsecsElapsed() / 1e9;
    result.completed = task.ending() == ClamavTask::Ending::Completed;
    result.found = task.filesFoundCount();
    result.unchanged = task.unchangedCount();
    result.rechecked = task.recheckedCount();
    result.scanned = task.filesScannedCount();
    return result;
}

int reverify(const QString& work, int files, int threads) {
    const int days = 7;
    const long long day = 86400;
    // The daemon of the calling script, through the configuration the engine reads.
    qputenv("QVCLAMAV_SYSROOT", QFile::encodeName(work + "/sysroot-reverify"));
    QDir().mkpath(work + "/sysroot-reverify/etc/clamav");
    QFile::remove(work + "/sysroot-reverify/etc/clamav/clamd.conf");
    if (!QFile::copy(work + "/clamd/clamd.conf", work + "/sysroot-reverify/etc/clamav/clamd.conf"))
        return 2;
    const QString tree = work + "/reverify-tree";
    const QString quarantine = work + "/reverify-q";
    QDir().mkpath(quarantine);
    if (!makeTree(tree, files)) return 2;
    NCClamavManager manager;
    OV2Journals journal;
    if (!manager.loadConfigure(journal, QJsonObject{{"database", work + "/reverify.db"},
                                                    {"url", "http://127.0.0.1:9/i"}}))
        return 2;
    QThread::msleep(100);  // files written just now are not recorded (see rescan)

    const long long start = (long long)time(nullptr);
    const TaskRun full = runTask(manager, tree, quarantine, threads, ScanMode::Full, days, start);
    // 1% rewritten, same size, and a copy of only those for their scan alone.
    const QString only = work + "/reverify-only";
    QProcess::execute("rm", {"-rf", only});
    int rewritten = 0;
    for (int i = 50; i < files; i += 100, ++rewritten) {
        writeFile(filePath(tree, i), content(i, 1));
        if (rewritten % kPerFolder == 0) QDir().mkpath(QFileInfo(filePath(only, rewritten)).path());
        writeFile(filePath(only, rewritten), content(i, 1));
    }
    QThread::msleep(100);
    const TaskRun onlyScan =
        runTask(manager, only, quarantine, threads, ScanMode::Full, days, start);
    std::vector<TaskRun> daily;
    for (int d = 1; d <= days; ++d)
        daily.push_back(
            runTask(manager, tree, quarantine, threads, ScanMode::Changed, days, start + d * day));

    const TaskRun& first = daily.front();
    const double aim = full.seconds / days + onlyScan.seconds;
    printf("files %d, threads %d, reverifydays %d, signatures: test set (EICAR only)\n", files,
           threads, days);
    printf("full scan at T                             %8.3f s  (found %d, completed %d)\n",
           full.seconds, full.found, full.completed);
    printf("full scan of the %d rewritten files alone %8.3f s\n", rewritten, onlyScan.seconds);
    int rechecked = 0;
    for (int d = 0; d < days; ++d) {
        const TaskRun& r = daily[size_t(d)];
        rechecked += r.rechecked;
        const QString what =
            QString("changed-only run at T + %1 day%2").arg(d + 1).arg(d ? "s" : "") +
            (d ? QString() : QString(", 1% rewritten"));
        printf("%-42s %8.3f s  (found %d, unchanged %d, rechecked %d, completed %d)\n",
               qPrintable(what), r.seconds, r.found, r.unchanged, r.rechecked, r.completed);
    }
    printf("rechecked over the %d days: %d of %d files\n", days, rechecked, files);
    printf(
        "RESULT reverify-day-vs-seventh-plus-changed %.3f %.3f %.2fx (full %.3f s / %d + %.3f "
        "s; rechecked %d, rewritten %d)\n",
        first.seconds, aim, first.seconds / aim, full.seconds, days, onlyScan.seconds,
        first.rechecked, rewritten);
    printf("RESULT reverify-day-vs-full %.3f %.3f %.3fx\n", first.seconds, full.seconds,
           first.seconds / full.seconds);
    fflush(stdout);
    bool ok = full.completed && full.found == files;
    for (const TaskRun& r : daily) ok = ok && r.completed && r.found == files;
    return ok ? 0 : 1;
}

int record(const QString& service, const QString& bindir, const QString& work, int entries) {
    const QString folder = work + "/share";
    QDir().mkpath(folder + "/d0");
    writeFile(folder + "/d0/one.txt", "one");
    QDir().mkpath(work + "/rq");
    const QString db = work + "/svc-record/records.db";
    double emptySeconds = 0;
    {
        // The first start makes the database and its tables; a changed-only
        // scan of the folder with an empty record gives the cost without them.
        Service svc(service, work + "/svc-record", bindir, work + "/clamd/clamd.conf");
        if (!svc.ok) return 2;
        if (!svc.settings(
                QJsonObject{{"isolation", work + "/rq"}, {"threads", 1}, {"engine", "clamd"}}))
            return 2;
        emptySeconds = svc.scan(folder, 2, nullptr, "changed");
    }
    const qint64 before = QFileInfo(db).size();
    {
        OV2DBSqlite records;
        if (!records.open(db)) return 2;
        int changes = 0, id = 0;
        // Paths like "<folder>/dept07/project0123/report-000123.pdf"; identities
        // of real size (a device, inode and nanosecond times of today).
        const QString sql =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            QString::number(entries) +
            ") INSERT INTO t_cleanfile (clf_path, clf_key, clf_device, clf_inode, clf_size, "
            "clf_mtime, clf_ctime, log_no) SELECT '" +
            folder +
            "/dept' || printf('%02d', i % 20) || '/project' || printf('%04d', i / 1000) || "
            "'/report-' || printf('%06d', i) || '.pdf', (i * 2654435761) % 9223372036854775807, "
            "2049, 1000000 + i, 100000 + i, 1765000000123456789 + i, 1765000000223456789 + i, 1 "
            "FROM n;";
        if (!records.exec(changes, id, sql)) {
            fprintf(stderr, "insert failed: %s\n", qPrintable(records.lastError()));
            return 2;
        }
    }
    const qint64 after = QFileInfo(db).size();

    Service svc(service, work + "/svc-record", bindir, work + "/clamd/clamd.conf");
    if (!svc.ok) return 2;
    if (!svc.settings(QJsonObject{{"isolation", work + "/rq"}, {"threads", 1}, {"engine", "clamd"}}))
        return 2;
    const qint64 rssBefore = statusKb(svc.pid(), "VmRSS");
    const qint64 peakBefore = statusKb(svc.pid(), "VmHWM");
    const double seconds = svc.scan(folder, 2, nullptr, "changed");
    const qint64 peakAfter = statusKb(svc.pid(), "VmHWM");
    printf("entries %d\n", entries);
    printf("database file growth   %10.1f MB (%.0f bytes an entry)\n",
           (after - before) / 1048576.0, double(after - before) / entries);
    printf("service RSS before     %10lld kB (peak so far %lld kB)\n", rssBefore, peakBefore);
    printf("service peak RSS after %10lld kB: growth %.1f MB (%.0f bytes an entry)\n", peakAfter,
           (peakAfter - rssBefore) / 1024.0, (peakAfter - rssBefore) * 1024.0 / entries);
    printf("changed-only scan loading them %8.3f s (%.3f s with an empty record: %.2f us an "
           "entry)\n",
           seconds, emptySeconds, (seconds - emptySeconds) * 1e6 / entries);
    printf("RESULT record-disk-bytes-per-entry %.0f\n", double(after - before) / entries);
    printf("RESULT record-rss-bytes-per-entry %.0f\n", (peakAfter - rssBefore) * 1024.0 / entries);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 7 && args[1] == "rescan")
        return rescan(args[2], args[3], args[4], args[5].toInt(), args[6].toInt());
    if (args.size() == 6 && args[1] == "record")
        return record(args[2], args[3], args[4], args[5].toInt());
    if (args.size() == 5 && args[1] == "reverify")
        return reverify(args[2], args[3].toInt(), args[4].toInt());
    fprintf(stderr,
            "usage: bench_changed rescan SERVICE BINDIR WORKDIR FILES THREADS\n"
            "       bench_changed record SERVICE BINDIR WORKDIR ENTRIES\n"
            "       bench_changed reverify WORKDIR FILES THREADS\n");
    return 2;
}
