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
//   bench_changed record SERVICE BINDIR WORKDIR ENTRIES
//     ENTRIES entries in the record of clean files (made in the database while
//     the service is down, with paths of a NAS-like length below one folder),
//     then a changed-only scan of that folder, which loads them: the database
//     file's growth, the service's resident memory growth over the scan (peak
//     minus before) and the seconds the scan took.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <cstdio>

#include "benchservice.h"
#include "ov2dbsqlite.h"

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

int rescan(const QString& service, const QString& bindir, const QString& work, int files,
           int threads) {
    const QString tree = work + "/tree";
    if (!makeTree(tree, files)) return 2;
    Service svc(service, work + "/svc", bindir, work + "/clamd/clamd.conf");
    if (!svc.ok) return 2;
    QDir().mkpath(work + "/q");
    if (!svc.settings(QJsonObject{{"isolation", work + "/q"},
                                  {"threads", threads},
                                  {"engine", "clamd"}}))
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
    const double unchanged = svc.scan(tree, 2, nullptr, "changed");
    const QJsonObject unchangedLog = svc.lastLog();
    const double walk =
        timed("find", {tree, "-type", "f", "-printf", "%C@\\n"}, QString());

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

    printf("files %d, threads %d\n", files, threads);
    printf("full scan (records every file)        %8.3f s  (log total %d, unchanged %d)\n", full,
           fullLog.value("total").toInt(), fullLog.value("unchanged").toInt());
    printf("clamdscan --multiscan --fdpass        %8.3f s\n", multiscan);
    printf("changed-only rescan, nothing changed  %8.3f s  (log total %d, unchanged %d)\n",
           unchanged, unchangedLog.value("total").toInt(),
           unchangedLog.value("unchanged").toInt());
    printf("walk alone: find -printf %%C@          %8.3f s\n", walk);
    printf("full scan of the %d rewritten files alone %8.3f s\n", rewritten, onlyScan);
    printf("changed-only rescan, 1%% rewritten     %8.3f s  (log total %d, unchanged %d)\n",
           changed, changedLog.value("total").toInt(), changedLog.value("unchanged").toInt());
    printf("RESULT unchanged-vs-multiscan %.3f %.3f %.4fx (%.1f times faster)\n", unchanged,
           multiscan, unchanged / multiscan, multiscan / unchanged);
    printf("RESULT unchanged-vs-find %.3f %.3f %.2fx\n", unchanged, walk, unchanged / walk);
    printf("RESULT onepercent-vs-walk-plus-scan %.3f %.3f %.2fx\n", changed, unchanged + onlyScan,
           changed / (unchanged + onlyScan));
    fflush(stdout);
    return unchangedLog.value("unchanged").toInt() == files ? 0 : 1;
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
    fprintf(stderr,
            "usage: bench_changed rescan SERVICE BINDIR WORKDIR FILES THREADS\n"
            "       bench_changed record SERVICE BINDIR WORKDIR ENTRIES\n");
    return 2;
}
