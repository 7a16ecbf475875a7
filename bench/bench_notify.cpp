// What notifications cost a scan (the real service binary, driven over its
// socket like any client, engine clamd):
//
//   bench_notify SERVICE BINDIR WORKDIR CLEAN_FILES MIXED_FILES THREADS
//     Two generated trees: CLEAN_FILES small clean files, and MIXED_FILES of
//     which half are EICAR copies. For each tree, full scans in rounds taken
//     in turns (BENCH_ROUNDS, default 5, each round both runs, the order
//     swapped every round): notifications off (no `notify`, the baseline)
//     against `notify` with a syslog receiver and a webhook, both read by a
//     small python3 receiver in this run (a datagram socket at the service's
//     /dev/log and an HTTP server on 127.0.0.1 answering 200). The events
//     the outbox holds are written whether or not there are receivers; what
//     the receivers add is the delivery thread and its reads of the outbox.
//     Each figure is the median of its rounds; beside them the events each
//     scan wrote (t_event, read with sqlite3), the messages each receiver got
//     and when, the service's CPU and that of its delivery thread, and the
//     records' commits. Since those commits, each waiting for the disk, are
//     what a scan with findings spends its time on, each mixed round also
//     times commits of one row in the sqlite3 shell beside the records: the
//     outbox's share of the scan is about its events times one commit.
//     BINDIR holds the clamdscan wrapper of the private daemon (first on
//     PATH); the daemon's configuration is WORKDIR/clamd/clamd.conf.
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "benchservice.h"

namespace {

using bench::kEicar;
using bench::Service;
using bench::writeFile;

const int kPerFolder = 100;
const int kRounds = qEnvironmentVariableIsSet("BENCH_ROUNDS")
                        ? std::max(1, qEnvironmentVariableIntValue("BENCH_ROUNDS"))
                        : 5;
// Past the burst's quiet time (1.5 s), so a burst is told before the next run.
const int kSettleMs = 2500;

QString filePath(const QString& root, int i) {
    return root + QString("/d%1/f%2.txt").arg(i / kPerFolder, 4, 10, QChar('0')).arg(i);
}

QByteArray cleanContent(int i) {
    QByteArray text = QByteArray("file ") + QByteArray::number(i) + " of the tree ";
    return text.repeated(512 / text.size() + 1).left(512);
}

// Every other file of the mixed tree is infected; the quarantine takes those
// away, so each run writes them again first (clean ones are left as they are).
bool writeTree(const QString& root, int files, bool mixed, bool infectedOnly) {
    for (int i = 0; i < files; ++i) {
        const bool infected = mixed && i % 2 == 1;
        if (infectedOnly && !infected) continue;
        if (i % kPerFolder == 0 && !QDir().mkpath(QFileInfo(filePath(root, i)).path()))
            return false;
        if (!writeFile(filePath(root, i), infected ? kEicar : cleanContent(i))) return false;
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QString list(const std::vector<double>& v, const char* format = " %.3f") {
    QString text;
    for (double x : v) text += QString::asprintf(format, x);
    return text;
}

// CPU seconds (user and system) of a process's /proc stat file.
double statCpu(const QString& statPath) {
    QFile f(statPath);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    // The fields after the command name, which may hold blanks: state is field 3.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    return (fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double processCpu(qint64 pid) { return statCpu(QStringLiteral("/proc/%1/stat").arg(pid)); }

// CPU seconds of the service's delivery thread (named av-notify), 0 when it
// does not run.
double deliveryCpu(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    double cpu = 0;
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + '/' + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "av-notify")
            cpu += statCpu(tasks + '/' + tid + "/stat");
    }
    return cpu;
}

// Seconds the whole machine has stalled on `resource` ("cpu" or "io") so far,
// in the sense `kind` ("some": at least one task waited) of
// /proc/pressure; 0 where the kernel does not keep it. The machine is shared:
// a slow round shows here whether others held the processors or the disk.
double pressure(const char* resource, const char* kind) {
    QFile f(QStringLiteral("/proc/pressure/") + resource);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(kind)) return line.mid(line.indexOf("total=") + 6).toLongLong() / 1e6;
    return 0;
}

// One query of the records with the sqlite3 shell, read-only, beside the
// service's own connection; its first line.
QString sqlite(const QString& database, const QString& query) {
    QProcess p;
    p.start("sqlite3", {"-readonly", "-cmd", ".timeout 5000", database, query});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The records' file change counter (bytes 24 to 27 of an SQLite database,
// big-endian), which every write transaction moves on by one in the rollback
// journal mode the service uses: the commits made between two readings.
quint32 changeCounter(const QString& database) {
    QFile f(database);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(24)) return 0;
    const QByteArray b = f.read(4);
    if (b.size() != 4) return 0;
    return quint32(quint8(b[0])) << 24 | quint32(quint8(b[1])) << 16 | quint32(quint8(b[2])) << 8 |
           quint32(quint8(b[3]));
}

// Seconds for one commit of one small row, each its own transaction as the
// outbox's are, by the sqlite3 shell in a database of its own in `folder`
// (the records' file system, SQLite's defaults as the service has them): the
// mean of `count` commits.
double commitSeconds(const QString& folder, int count) {
    const QString database = folder + "/commit-probe.db";
    QFile::remove(database);
    QByteArray script = "CREATE TABLE t_probe (no INTEGER PRIMARY KEY, text TEXT);\n";
    for (int i = 0; i < count; ++i)
        script +=
            "INSERT INTO t_probe (text) VALUES ('an event of about the size of a "
            "finding, its path, virus and quarantine record');\n";
    writeFile(folder + "/commit-probe.sql", script);
    QProcess p;
    p.setStandardInputFile(folder + "/commit-probe.sql");
    QElapsedTimer clock;
    clock.start();
    p.start("sqlite3", {database});
    p.waitForFinished(600000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    QFile::remove(database);
    return seconds / (count + 1);
}

// The receivers' other end: a python3 program that reads the syslog datagrams
// at `socketPath` and answers POSTs on 127.0.0.1 with 200, printing a line per
// message ("syslog BYTES" or "webhook BYTES COUNT") as it comes.
const char kReceiverProgram[] = R"(
import http.server, json, os, socket, sys, threading
path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
out = threading.Lock()
def say(line):
    with out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            count = json.loads(body).get("count", 1)
        except ValueError:
            count = -1
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        say("webhook %d %d" % (len(body), count))
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hook)
threading.Thread(target=server.serve_forever, daemon=True).start()
say("ready %d" % server.server_address[1])
while True:
    say("syslog %d" % len(sock.recv(1 << 16)))
)";

class Receivers {
public:
    explicit Receivers(const QString& socketPath) {
        QDir().mkpath(QFileInfo(socketPath).path());
        process.start("python3", {"-c", kReceiverProgram, socketPath});
        QElapsedTimer clock;
        clock.start();
        while (port == 0 && clock.elapsed() < 15000) {
            process.waitForReadyRead(100);
            pump();
        }
    }
    ~Receivers() {
        process.kill();
        process.waitForFinished(5000);
    }
    void pump() {
        // Without an event loop, the pipe is read only when asked to wait on it.
        while (process.waitForReadyRead(0)) buffered += process.readAllStandardOutput();
        buffered += process.readAllStandardOutput();
        int end;
        while ((end = buffered.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = buffered.left(end).split(' ');
            buffered.remove(0, end + 1);
            if (words.value(0) == "ready") port = words.value(1).toInt();
            if (words.value(0) == "syslog") ++syslog;
            if (words.value(0) == "webhook") {
                ++webhook;
                webhookCount = std::max(webhookCount, words.value(2).toInt());
            }
        }
    }
    void reset() {
        pump();
        syslog = webhook = webhookCount = 0;
    }
    int port = 0;
    int syslog = 0, webhook = 0;
    int webhookCount = 0;  // the largest count one webhook message carried

private:
    QProcess process;
    QByteArray buffered;
};

struct Run {
    double seconds = 0;
    double cpu = 0;                    // the service's, over the scan
    double deliveryCpu = 0;            // its delivery thread's, over the scan
    double deliveryCpuAll = 0;         // the same until the run's messages were told
    int events = 0;                    // written to the outbox by the scan
    int commits = 0;                   // write transactions of the records during the scan
    double clamdCpu = 0;               // the daemon's CPU over the scan
    double cpuStall = 0, ioStall = 0;  // the machine's (pressure "some"), over the scan
    QString kinds;                     // of those events, "kind count" each
    int total = 0, infected = 0;       // the scan's log
    int syslog = 0, webhook = 0, webhookCount = 0;
    double toldAfter = -1;  // seconds from the scan's end until both receivers had everything
};

struct Bench {
    Service& svc;
    Receivers& receivers;
    const qint64 clamdPid;
    const QString database;
    const QString tree;
    const int files;
    const bool mixed;
    // Seconds of one commit measured beside each round (mixed tree only).
    std::vector<double> commitProbes = {};

    // One full scan with notifications off or on; `round` names the receivers
    // afresh each round, so each starts at the events there are now and is
    // never told those written while notifications were off.
    bool run(bool notify, int round, Run* r) {
        QJsonValue receiversSetting;  // null: the key removed, notifications off
        QStringList names;
        if (notify) {
            names << QString("bench-syslog-%1").arg(round) << QString("bench-hook-%1").arg(round);
            receiversSetting = QJsonArray{
                QJsonObject{{"type", "syslog"}, {"name", names[0]}},
                QJsonObject{{"type", "webhook"},
                            {"name", names[1]},
                            {"url", QString("http://127.0.0.1:%1/hook").arg(receivers.port)}}};
        }
        if (!svc.settings(QJsonObject{{"notify", receiversSetting}})) return false;
        if (mixed && !writeTree(tree, files, true, true)) return false;
        const qint64 before =
            sqlite(database, "SELECT IFNULL(MAX(evt_no), 0) FROM t_event").toLongLong();
        receivers.reset();
        const quint32 commitsBefore = changeCounter(database);
        const double cpuBefore = processCpu(svc.pid());
        const double deliveryBefore = deliveryCpu(svc.pid());
        const double clamdBefore = processCpu(clamdPid);
        const double cpuStallBefore = pressure("cpu", "some");
        const double ioStallBefore = pressure("io", "some");
        r->seconds = svc.scan(
            tree, 5, [this](const QJsonObject&) { svc.takeOutput(); }, "full");
        if (r->seconds < 0) return false;
        r->cpu = processCpu(svc.pid()) - cpuBefore;
        r->deliveryCpu = deliveryCpu(svc.pid()) - deliveryBefore;
        r->commits = int(changeCounter(database) - commitsBefore);
        r->clamdCpu = processCpu(clamdPid) - clamdBefore;
        r->cpuStall = pressure("cpu", "some") - cpuStallBefore;
        r->ioStall = pressure("io", "some") - ioStallBefore;
        QElapsedTimer sinceEnd;
        sinceEnd.start();
        const QJsonObject log = svc.lastLog();
        r->total = log.value("total").toInt();
        r->infected = log.value("infectes").toInt();
        const QString where = QString(" FROM t_event WHERE evt_no > %1").arg(before);
        r->events = sqlite(database, "SELECT COUNT(*)" + where).toInt();
        r->kinds = sqlite(database,
                          "SELECT group_concat(kind || ' ' || cnt, ', ') FROM (SELECT "
                          "evt_kind AS kind, COUNT(*) AS cnt" +
                              where + " GROUP BY evt_kind)");
        // Until the receivers have had every event of the run (a burst is told
        // once quiet for 1.5 s), then to the same pause after every run.
        const QString told =
            QString(
                "SELECT COUNT(*) FROM t_eventreceiver WHERE rcv_name IN ('%1') AND "
                "rcv_delivered >= (SELECT IFNULL(MAX(evt_no), 0) FROM t_event)")
                .arg(names.join("', '"));
        while (notify && sinceEnd.elapsed() < 20000) {
            receivers.pump();
            if (r->events == 0 || sqlite(database, told).toInt() == names.size()) {
                r->toldAfter = r->events == 0 ? 0 : sinceEnd.nsecsElapsed() / 1e9;
                break;
            }
            QThread::msleep(20);
        }
        while (sinceEnd.elapsed() < kSettleMs) {
            svc.takeOutput();
            QThread::msleep(20);
        }
        receivers.pump();
        r->deliveryCpuAll = deliveryCpu(svc.pid()) - deliveryBefore;
        r->syslog = receivers.syslog;
        r->webhook = receivers.webhook;
        r->webhookCount = receivers.webhookCount;
        return true;
    }

    // Rounds in turns, the order swapped each round; prints the rounds and
    // one RESULT line: `name` ON OFF RATIO.
    bool rounds(const char* name) {
        std::vector<Run> off, on;
        for (int i = 0; i < kRounds; ++i) {
            for (int k = 0; k < 2; ++k) {
                const bool notify = (i + k) % 2 == 1;
                Run r;
                if (!run(notify, i, &r)) return false;
                (notify ? on : off).push_back(r);
            }
            if (mixed) commitProbes.push_back(commitSeconds(QFileInfo(database).path(), 500));
        }
        auto column = [](const std::vector<Run>& runs, double Run::*field) {
            std::vector<double> values;
            for (const Run& r : runs) values.push_back(r.*field);
            return values;
        };
        for (const std::vector<Run>* runs : {&off, &on}) {
            const bool notify = runs == &on;
            printf("%s, notifications %s: %.3f s median of%s s\n", name,
                   notify ? "on (syslog + webhook)" : "off", median(column(*runs, &Run::seconds)),
                   qPrintable(list(column(*runs, &Run::seconds))));
            printf("  service CPU%s s; clamd CPU%s s; machine stalled on CPU%s s, on the disk%s s",
                   qPrintable(list(column(*runs, &Run::cpu), " %.2f")),
                   qPrintable(list(column(*runs, &Run::clamdCpu), " %.2f")),
                   qPrintable(list(column(*runs, &Run::cpuStall), " %.2f")),
                   qPrintable(list(column(*runs, &Run::ioStall), " %.2f")));
            if (notify)
                printf("; delivery thread CPU over the scan%s s, until told%s s",
                       qPrintable(list(column(*runs, &Run::deliveryCpu))),
                       qPrintable(list(column(*runs, &Run::deliveryCpuAll))));
            printf("\n");
            for (size_t i = 0; i < runs->size(); ++i) {
                const Run& r = (*runs)[i];
                printf(
                    "  round %zu: log total %d, infected %d; records commits %d; events written "
                    "%d (%s)",
                    i + 1, r.total, r.infected, r.commits, r.events,
                    r.kinds.isEmpty() ? "none" : qPrintable(r.kinds));
                if (notify)
                    printf(
                        "; messages: syslog %d, webhook %d (largest count %d), told %.2f s "
                        "after the scan's end",
                        r.syslog, r.webhook, r.webhookCount, r.toldAfter);
                printf("\n");
            }
        }
        std::vector<double> paired;
        for (int i = 0; i < kRounds; ++i)
            paired.push_back(on[size_t(i)].seconds / off[size_t(i)].seconds);
        const double a = median(column(off, &Run::seconds));
        const double b = median(column(on, &Run::seconds));
        printf("  ratio within each round:%s; median %.3f\n", qPrintable(list(paired)),
               median(paired));
        printf("RESULT %s %.3f %.3f %.3fx\n", name, b, a, b / a);
        // Events and messages of the middle round of each (they differ only
        // when a round went wrong, which the rounds above show).
        const Run& mOff = off[size_t(kRounds / 2)];
        const Run& mOn = on[size_t(kRounds / 2)];
        printf("RESULT %s-events %d %d\n", name, mOn.events, mOff.events);
        printf("RESULT %s-messages %d %d %d\n", name, mOn.syslog, mOn.webhook, mOn.webhookCount);
        if (!commitProbes.empty()) {
            // Where the time of a scan with findings goes: each finding's
            // records are commits of their own, one file after another on
            // the records' connection, and each commit waits for the disk.
            const double commit = median(commitProbes);
            std::vector<double> ms;
            for (double x : commitProbes) ms.push_back(x * 1e3);
            printf(
                "  one commit of one row (sqlite3 shell, records' file system): %.2f ms median "
                "of%s ms\n",
                commit * 1e3, qPrintable(list(ms, " %.2f")));
            printf(
                "  notifications off: %d commits x %.2f ms = %.3f s of the %.3f s scan; the "
                "outbox's %d of them %.3f s\n",
                mOff.commits, commit * 1e3, mOff.commits * commit, a, mOff.events,
                mOff.events * commit);
            printf("RESULT %s-outbox-commits %.3f %.3f %.3fx\n", name, mOff.events * commit, a,
                   mOff.events * commit / a);
        }
        fflush(stdout);
        bool ok = true;
        for (const std::vector<Run>* runs : {&off, &on})
            for (const Run& r : *runs)
                ok = ok && r.total == files && r.infected == (mixed ? files / 2 : 0);
        return ok;
    }
};

int measure(const QString& service, const QString& bindir, const QString& work, int cleanFiles,
            int mixedFiles, int threads) {
    const QString clean = work + "/clean";
    const QString mixed = work + "/mixed";
    QProcess::execute("rm", {"-rf", clean, mixed});
    if (!writeTree(clean, cleanFiles, false, false) || !writeTree(mixed, mixedFiles, true, false))
        return 2;
    Receivers receivers(work + "/svc/sysroot/dev/log");
    if (receivers.port == 0) {
        fprintf(stderr, "the python3 receiver did not start\n");
        return 2;
    }
    Service svc(service, work + "/svc", bindir, work + "/clamd/clamd.conf");
    if (!svc.ok) return 2;
    QDir().mkpath(work + "/q");
    if (!svc.settings(QJsonObject{{"isolation", work + "/q"},
                                  {"threads", threads},
                                  {"engine", "clamd"},
                                  {"notify", QJsonValue()}}))
        return 2;
    printf(
        "clean tree %d files, mixed tree %d files (%d EICAR), threads %d, rounds %d, "
        "signatures: test set (EICAR only)\n",
        cleanFiles, mixedFiles, mixedFiles / 2, threads, kRounds);
    fflush(stdout);
    // One run of each tree first, unmeasured: the daemon's cache of clean
    // files and the page cache are then the same for every measured run.
    const QString database = work + "/svc/records.db";
    QFile pidFile(work + "/clamd/clamd.pid");
    pidFile.open(QIODevice::ReadOnly);
    const qint64 clamdPid = pidFile.readAll().trimmed().toLongLong();
    Bench cleanBench{svc, receivers, clamdPid, database, clean, cleanFiles, false};
    Bench mixedBench{svc, receivers, clamdPid, database, mixed, mixedFiles, true};
    Run warm;
    if (!cleanBench.run(false, -1, &warm) || !mixedBench.run(false, -1, &warm)) return 2;
    const bool cleanOk = cleanBench.rounds("clean");
    const bool mixedOk = mixedBench.rounds("mixed");
    return cleanOk && mixedOk ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 7)
        return measure(args[1], args[2], args[3], args[4].toInt(), args[5].toInt(),
                       args[6].toInt());
    fprintf(stderr, "usage: bench_notify SERVICE BINDIR WORKDIR CLEAN_FILES MIXED_FILES THREADS\n");
    return 2;
}
