// Real-time protection through the service (the real service binary, driven
// over its socket like any client), every figure beside its baseline measured
// in the same run on the same file system:
//
//   bench_realtime SERVICE BINDIR WORKDIR FILES THREADS REPS STORMS OPENS
//
//   unpack  `tar -xf` of FILES small files (1 KB to 64 KB, 50 of them holding
//           the EICAR test string) into a fresh folder below a watched folder
//           mission against the same into a fresh folder that no mission
//           holds, REPS times each, alternating. After each watched unpack it
//           waits, uncounted, until the service has caught up (nothing
//           queued, every file scanned, the 50 in the quarantine) and reports
//           that wait apart. Then, for reference, the unwatched unpack with
//           real-time protection on against off: the service marks whole file
//           systems, so the unwatched side pays for its reports too.
//   storm   the same files written by this program, one after another as fast
//           as it can (STORMS times into each side, alternating), recording
//           when each infected file was closed; a thread of its own sees it
//           leave its folder (inotify) on its way into the quarantine.
//   opens   OPENS opens (and closes) of a file known clean in a blocking
//           folder against the same in the unwatched folder, interleaved in
//           rounds, each timed alone.
//
// Prints the figures, and lines "RESULT name ours baseline ratio" for
// bench/run-realtime.sh. Exit status 0 when every measurement ran (whatever
// the figures), 1 when the service did not do what was asked of it, 2 when
// nothing could be measured.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchservice.h"

namespace {

using bench::Service;

constexpr int kInfected = 50;
constexpr int kPerFolder = 100;

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
double nowSec() { return nowNs() / 1e9; }

void sleepMs(int ms) {
    const timespec ts{ms / 1000, long(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Runs a program to its end; its exit status (-1 when it could not start).
int runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void removeTree(const std::string& path) {
    runProgram({"rm", "-rf", path});
    // The next measurement starts without this one's writes still going out.
    sync();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank: the smallest value with at least fraction p of them at or below it.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(std::ceil(p * double(v.size())));
    rank = std::max<size_t>(1, std::min(rank, v.size()));
    return v[rank - 1];
}

std::string fixed(double v, int decimals) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

// ---- the files: sizes spread evenly on a log scale from 1 KB to 64 KB,
// contents of pseudo-random bytes, 50 spread through them infected.

struct Mix {
    int files = 0;
    std::vector<int> sizes;
    std::vector<int> infectedSlot;  // per file: its number among the infected, or -1
    std::vector<int> infected;      // the files' numbers
    std::string pool;               // the bytes the clean files are cut from
    std::vector<std::string> infectedContent;
    std::vector<size_t> offsets;

    std::string folder(int i) const {
        char name[32];
        snprintf(name, sizeof name, "d%04d", i / kPerFolder);
        return name;
    }
    std::string relative(int i) const {
        char name[48];
        if (infectedSlot[i] >= 0)
            snprintf(name, sizeof name, "d%04d/eicar-%06d.com", i / kPerFolder, i);
        else
            snprintf(name, sizeof name, "d%04d/f%06d.dat", i / kPerFolder, i);
        return name;
    }
    std::string leaf(int i) const {
        const std::string r = relative(i);
        return r.substr(r.find('/') + 1);
    }
    const char* data(int i) const {
        return infectedSlot[i] >= 0 ? infectedContent[size_t(infectedSlot[i])].data()
                                    : pool.data() + offsets[size_t(i)];
    }
    qint64 bytes() const {
        qint64 total = 0;
        for (int s : sizes) total += s;
        return total;
    }
};

Mix makeMix(int files) {
    Mix mix;
    mix.files = files;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const size_t poolSize = (size_t(1) << 20) + 65536;
    mix.pool.resize(poolSize);
    for (size_t i = 0; i < poolSize; i += 8) {
        const uint64_t r = next();
        memcpy(&mix.pool[i], &r, std::min<size_t>(8, poolSize - i));
    }
    mix.infectedSlot.assign(size_t(files), -1);
    for (int k = 0; k < kInfected; ++k) {
        const int i = int((int64_t(k) * files) / kInfected + files / (2 * kInfected));
        mix.infectedSlot[size_t(i)] = k;
        mix.infected.push_back(i);
    }
    const std::string eicar = bench::kEicar.toStdString();
    for (int i = 0; i < files; ++i) {
        const double u = double(next() % 1000000) / 1000000.0;
        const int size = int(std::lround(1024.0 * std::pow(64.0, u)));
        mix.sizes.push_back(size);
        mix.offsets.push_back(size_t(next() % (poolSize - 65536)));
        if (mix.infectedSlot[size_t(i)] >= 0) {
            // The test string first, then bytes to the file's size: the
            // signature matches anywhere, the size stays that of the mix.
            std::string content = eicar;
            if (size > int(content.size()))
                content.append(mix.pool, mix.offsets.back(), size_t(size) - content.size());
            mix.sizes.back() = int(content.size());
            mix.infectedContent.push_back(content);
        }
    }
    return mix;
}

bool makeFolders(const std::string& root, const Mix& mix) {
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
    for (int i = 0; i < mix.files; i += kPerFolder)
        if (mkdir((root + "/" + mix.folder(i)).c_str(), 0755) != 0 && errno != EEXIST) return false;
    return true;
}

// Writes every file below `root` (its folders made already), one after another.
// `closedNs`, when given, gets the moment each infected file's close returned.
bool writeFiles(const std::string& root, const Mix& mix, std::vector<int64_t>* closedNs) {
    if (closedNs) closedNs->assign(kInfected, 0);
    std::string path;
    for (int i = 0; i < mix.files; ++i) {
        path = root + "/" + mix.relative(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const size_t size = size_t(mix.sizes[size_t(i)]);
        const bool whole = write(fd, mix.data(i), size) == ssize_t(size);
        if (close(fd) != 0 || !whole) return false;
        if (closedNs && mix.infectedSlot[size_t(i)] >= 0)
            (*closedNs)[size_t(mix.infectedSlot[size_t(i)])] = nowNs();
    }
    return true;
}

// Sees each infected file leave its folder (moved away or deleted): inotify on
// the folders that hold them, read on a thread of its own.
class Vanishing {
public:
    bool start(const std::string& root, const Mix& mix) {
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0 || wake < 0) return false;
        seen = std::vector<std::atomic<int64_t>>(kInfected);
        for (auto& s : seen) s = 0;
        std::map<std::string, int> folders;
        for (int i : mix.infected) {
            const std::string folder = mix.folder(i);
            if (!folders.count(folder)) {
                const int wd = inotify_add_watch(fd, (root + "/" + folder).c_str(),
                                                 IN_MOVED_FROM | IN_DELETE);
                if (wd < 0) return false;
                folders[folder] = wd;
            }
            byName[{folders[folder], mix.leaf(i)}] = mix.infectedSlot[size_t(i)];
        }
        reader = std::thread([this] { run(); });
        return true;
    }
    ~Vanishing() {
        if (reader.joinable()) {
            const uint64_t one = 1;
            (void)!write(wake, &one, sizeof one);
            reader.join();
        }
        if (fd >= 0) close(fd);
        if (wake >= 0) close(wake);
    }
    int count() const { return gone.load(); }
    int64_t when(int slot) const { return seen[size_t(slot)].load(); }
    // Waits until all have gone or `capSeconds` have passed.
    void waitAll(double capSeconds) const {
        const double end = nowSec() + capSeconds;
        while (gone.load() < kInfected && nowSec() < end) sleepMs(1);
    }

private:
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            const int64_t t = nowNs();
            if (n <= 0) continue;
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                memcpy(&event, buffer + at, sizeof event);
                const std::string name = event.len ? std::string(buffer + at + sizeof event) : "";
                at += ssize_t(sizeof event + event.len);
                const auto it = byName.find({event.wd, name});
                if (it == byName.end()) continue;
                int64_t expected = 0;
                if (seen[size_t(it->second)].compare_exchange_strong(expected, t)) ++gone;
            }
        }
    }

    int fd = -1;
    int wake = -1;
    std::map<std::pair<int, std::string>, int> byName;  // (watch, name) to infected number
    std::vector<std::atomic<int64_t>> seen;
    std::atomic<int> gone{0};
    std::thread reader;
};

// The least a blocking open can cost: a process of its own that holds opens in
// one folder the way the service does (a permission mark on the folder for
// its files) and lets each proceed at once, reading nothing about the file.
class MinimalResponder {
public:
    bool start(const std::string& folder) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        child = fork();
        if (child < 0) return false;
        if (child == 0) {
            // Only system calls from here on: the parent has threads.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
            const bool marked = fd >= 0 && fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR,
                                                         FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                                         AT_FDCWD, folder.c_str()) == 0;
            const char answer = marked ? 1 : 0;
            (void)!write(ready[1], &answer, 1);
            if (!marked) _exit(1);
            alignas(fanotify_event_metadata) char buffer[4096];
            for (;;) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) _exit(0);
                for (auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
                     FAN_EVENT_OK(meta, n); meta = FAN_EVENT_NEXT(meta, n)) {
                    if (meta->fd < 0) continue;
                    const fanotify_response response{meta->fd, FAN_ALLOW};
                    (void)!write(fd, &response, sizeof response);
                    close(meta->fd);
                }
            }
        }
        close(ready[1]);
        char answer = 0;
        const bool ok = read(ready[0], &answer, 1) == 1 && answer == 1;
        close(ready[0]);
        return ok;
    }
    ~MinimalResponder() {
        if (child <= 0) return;
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }

private:
    pid_t child = -1;
};

// ---- CPU: the machine's busy time, the service's and the daemon's.

double processCpu(qint64 pid) {
    if (pid <= 0) return 0;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return 0;
    char buffer[1024];
    const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    const char* p = strrchr(buffer, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Seconds of CPU the machine has spent busy (everything but idle and waiting
// for the disk) and, of them, taken by the hypervisor (steal).
std::pair<double, double> machineBusy() {
    FILE* f = fopen("/proc/stat", "re");
    if (!f) return {0, 0};
    unsigned long long v[8] = {};
    const int got = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                           &v[3], &v[4], &v[5], &v[6], &v[7]);
    fclose(f);
    if (got < 8) return {0, 0};
    const double tick = double(sysconf(_SC_CLK_TCK));
    return {double(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick, double(v[7]) / tick};
}

struct Cpu {
    double wall = 0, machine = 0, steal = 0, service = 0, daemon = 0;
    void add(const Cpu& d) {
        wall += d.wall;
        machine += d.machine;
        steal += d.steal;
        service += d.service;
        daemon += d.daemon;
    }
};

class CpuMeter {
public:
    CpuMeter(qint64 service, qint64 daemon) : servicePid(service), daemonPid(daemon) {}
    Cpu now() const {
        const std::pair<double, double> busy = machineBusy();
        return {nowSec(), busy.first, busy.second, processCpu(servicePid), processCpu(daemonPid)};
    }
    static Cpu since(const Cpu& a, const Cpu& b) {
        return {b.wall - a.wall, b.machine - a.machine, b.steal - a.steal, b.service - a.service,
                b.daemon - a.daemon};
    }
    static std::string describe(const Cpu& d) {
        const double w = d.wall > 0 ? d.wall : 1;
        return "machine busy " + fixed(d.machine / w, 2) + " cores (service " +
               fixed(d.service / w, 2) + ", clamd " + fixed(d.daemon / w, 2) + ", steal " +
               fixed(d.steal / w, 2) + ") over " + fixed(d.wall, 2) + " s";
    }

private:
    qint64 servicePid, daemonPid;
};

std::string loadAverage() {
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly)) return "?";
    return f.readAll().trimmed().toStdString();
}

// ---- the service

struct Bench {
    Service& svc;
    QString quarantine;
    int threads = 1;
    QStringList blocking;
    QByteArray output;  // what the service printed

    void drain() { output += svc.takeOutput(); }

    QJsonObject status() {
        drain();
        QJsonObject reply;
        if (!svc.call("clamav_realtime_status", QJsonObject(), reply, 10000) ||
            reply.value("err").toInt() != 0)
            return QJsonObject();
        return reply.value("results").toObject();
    }
    static qint64 num(const QJsonObject& s, const char* key) {
        return qint64(s.value(QLatin1String(key)).toDouble(-1));
    }
    int quarantined() {
        QJsonObject reply;
        if (!svc.call("clamav_quarantined_alload", QJsonObject{{"page", 1}, {"ofpage", 1}}, reply,
                      10000))
            return -1;
        // An empty quarantine answers without a count.
        return reply.value("results").toObject().value("reccount").toInt(0);
    }
    bool realtime(bool on) {
        QJsonObject values{{"isolation", quarantine},
                           {"threads", threads},
                           {"engine", "clamd"},
                           {"realtime", on ? 1 : 0},
                           {"realtimeblock", QJsonArray::fromStringList(blocking)}};
        if (!svc.settings(values)) return false;
        // The settings are in force once the status says so.
        const double end = nowSec() + 30;
        while (nowSec() < end) {
            const QJsonObject s = status();
            if (num(s, "enabled") == (on ? 1 : 0) && num(s, "watching") == (on ? 1 : 0))
                return true;
            sleepMs(10);
        }
        return false;
    }
};

struct CatchUp {
    double seconds = -1;  // from the end of the writing to caught up; -1: not within the cap
    qint64 scanned = 0, events = 0, overflows = 0, errors = 0, maxQueued = 0;
    qint64 maxOldestMs = 0;
    int quarantined = 0;
    bool complete = false;  // every file scanned
};

// Waits until nothing is queued, `infected` more files are in the quarantine
// and `files` more scanned (or the count of scanned files has stood still for
// 3 s with nothing queued). Times from `since`.
CatchUp waitCaughtUp(Bench& b, const QJsonObject& before, int quarantineBefore, int files,
                     int infected, double since, double capSeconds) {
    CatchUp c;
    qint64 lastScanned = -1;
    double lastChange = since;
    for (;;) {
        const QJsonObject s = b.status();
        const double t = nowSec();
        if (s.isEmpty()) {
            if (t - since > capSeconds) return c;
            sleepMs(10);
            continue;
        }
        const qint64 queued = Bench::num(s, "queued");
        c.scanned = Bench::num(s, "scanned") - Bench::num(before, "scanned");
        c.events = Bench::num(s, "events") - Bench::num(before, "events");
        c.overflows = Bench::num(s, "overflows") - Bench::num(before, "overflows");
        c.errors = Bench::num(s, "errors") - Bench::num(before, "errors");
        c.maxQueued = std::max(c.maxQueued, queued);
        c.maxOldestMs = std::max(c.maxOldestMs, Bench::num(s, "oldestqueued"));
        if (c.scanned != lastScanned) {
            lastScanned = c.scanned;
            lastChange = t;
        }
        const bool infectedSeen =
            Bench::num(s, "infected") - Bench::num(before, "infected") >= infected;
        if (queued == 0 && infectedSeen) {
            c.quarantined = b.quarantined() - quarantineBefore;
            if (c.quarantined >= infected && c.scanned >= files) {
                c.complete = true;
                c.seconds = t - since;
                return c;
            }
            if (c.quarantined >= infected && t - lastChange > 3) {
                c.seconds = lastChange - since;
                return c;
            }
        }
        if (t - since > capSeconds) return c;
        sleepMs(10);
    }
}

std::string describe(const CatchUp& c, int files) {
    std::string s = "caught up " + (c.seconds < 0 ? std::string("NOT within the cap")
                                                  : fixed(c.seconds, 3) + " s") +
                    " after the writing ended: scanned " + std::to_string(c.scanned) + " of " +
                    std::to_string(files) + ", events " + std::to_string(c.events) +
                    ", quarantined " + std::to_string(c.quarantined) + ", errors " +
                    std::to_string(c.errors) + ", overflows " + std::to_string(c.overflows) +
                    ", most queued seen " + std::to_string(c.maxQueued) + " (oldest " +
                    std::to_string(c.maxOldestMs) + " ms)";
    return s;
}

int infectedLeft(const std::string& root, const Mix& mix) {
    int left = 0;
    struct stat st;
    for (int i : mix.infected)
        if (stat((root + "/" + mix.relative(i)).c_str(), &st) == 0) ++left;
    return left;
}

double timedUnpack(const std::string& archive, const std::string& target, int* status) {
    mkdir(target.c_str(), 0755);
    const double t0 = nowSec();
    *status = runProgram({"tar", "-xf", archive, "-C", target});
    return nowSec() - t0;
}

void result(const char* name, double ours, double base, int decimals) {
    if (base > 0)
        printf("RESULT %s %s %s %.3fx\n", name, fixed(ours, decimals).c_str(),
               fixed(base, decimals).c_str(), ours / base);
    else
        printf("RESULT %s %s - -\n", name, fixed(ours, decimals).c_str());
}

qint64 daemonPid(const QString& work) {
    QFile f(work + "/clamd/clamd.pid");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toLongLong();
}

int run(const QString& serviceBinary, const QString& bindir, const QString& workDir, int files,
        int threads, int reps, int storms, int opens) {
    const std::string work = QDir(workDir).absolutePath().toStdString();
    const std::string src = work + "/src", archive = work + "/tree.tar";
    const std::string share = work + "/share";
    const std::string watched = share + "/watched", plain = share + "/plain",
                      block = share + "/block", minimal = share + "/minimal";
    const std::string quarantine = work + "/quarantine";
    for (const std::string& d : {share, watched, plain, block, minimal, quarantine})
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return 2;

    const Mix mix = makeMix(files);
    if (!makeFolders(src, mix) || !writeFiles(src, mix, nullptr)) {
        fprintf(stderr, "could not write the files in %s\n", src.c_str());
        return 2;
    }
    if (runProgram({"tar", "--sort=name", "-cf", archive, "-C", src, "."}) != 0) return 2;
    removeTree(src);
    printf("files %d (%.1f MB, %d infected), sizes 1-64 KB on a log scale (median %.1f KB), "
           "%d folders of %d\n",
           files, mix.bytes() / 1048576.0, kInfected,
           median(std::vector<double>(mix.sizes.begin(), mix.sizes.end())) / 1024.0,
           (files + kPerFolder - 1) / kPerFolder, kPerFolder);

    Service svc(serviceBinary, QString::fromStdString(work + "/svc"), bindir,
                workDir + "/clamd/clamd.conf", QJsonObject{{"scanengine", "clamd"}});
    if (!svc.ok) return 2;
    Bench b{svc, QString::fromStdString(quarantine), threads,
            QStringList{QString::fromStdString(block)}, QByteArray()};
    QJsonObject reply;
    for (const std::string& mission : {watched, block}) {
        if (!svc.call("clamav_mission_create",
                      QJsonObject{{"path", QString::fromStdString(mission)}}, reply) ||
            reply.value("err").toInt() != 0) {
            fprintf(stderr, "mission-add %s: %s\n", mission.c_str(),
                    QJsonDocument(reply).toJson(QJsonDocument::Compact).constData());
            return 2;
        }
    }
    const bool on = b.realtime(true);
    const QJsonObject first = b.status();
    printf("status: %s\n", QJsonDocument(first).toJson(QJsonDocument::Compact).constData());
    if (!on) {
        QJsonObject raw;
        svc.call("clamav_realtime_status", QJsonObject(), raw, 10000);
        fprintf(stderr,
                "real-time protection is not in force (wanted enabled 1, watching 1, blocking "
                "%s): %s\n",
                block.c_str(), QJsonDocument(raw).toJson(QJsonDocument::Compact).constData());
        b.drain();
        fprintf(stderr, "service output:\n%s\n", b.output.constData());
        return 1;
    }
    if (!first.value("blocking").toArray().contains(QString::fromStdString(block)))
        printf("NOTE: %s is not among the blocking folders (blockreason: %s)\n", block.c_str(),
               qPrintable(first.value("blockreason").toString()));

    const CpuMeter meter(svc.pid(), daemonPid(workDir));
    bool faults = false;

    // ---- 1. tar -xf, watched against unwatched
    printf("\n-- unpack: tar -xf of %d files, %d times each side, alternating\n", files, reps);
    printf("load before: %s\n", loadAverage().c_str());
    int status = 0;
    {
        // Warm-up: the archive in the page cache, the first writes' costs paid.
        timedUnpack(archive, plain + "/warm", &status);
        removeTree(plain + "/warm");
    }
    std::vector<double> unwatchedTimes, watchedTimes, catchUps;
    Cpu unwatchedCpu, watchedCpu;
    for (int r = 0; r < reps; ++r) {
        const std::string u = plain + "/tar-" + std::to_string(r);
        Cpu c0 = meter.now();
        const double tu = timedUnpack(archive, u, &status);
        Cpu d = CpuMeter::since(c0, meter.now());
        unwatchedCpu.add(d);
        if (status != 0) fprintf(stderr, "tar into %s: exit %d\n", u.c_str(), status);
        unwatchedTimes.push_back(tu);
        printf("  %d unwatched %.3f s: %s\n", r + 1, tu, CpuMeter::describe(d).c_str());
        removeTree(u);

        const std::string w = watched + "/tar-" + std::to_string(r);
        const QJsonObject before = b.status();
        const int qBefore = b.quarantined();
        c0 = meter.now();
        const double tw = timedUnpack(archive, w, &status);
        const double ended = nowSec();
        const Cpu unpackCpu = CpuMeter::since(c0, meter.now());
        if (status != 0) fprintf(stderr, "tar into %s: exit %d\n", w.c_str(), status);
        const CatchUp c = waitCaughtUp(b, before, qBefore, files, kInfected, ended, 600);
        d = CpuMeter::since(c0, meter.now());
        watchedCpu.add(d);
        watchedTimes.push_back(tw);
        if (c.seconds >= 0) catchUps.push_back(c.seconds);
        const int left = infectedLeft(w, mix);
        printf("  %d watched   %.3f s: %s\n", r + 1, tw, CpuMeter::describe(unpackCpu).c_str());
        printf("    %s; infected left in place %d; with the catch-up: %s\n",
               describe(c, files).c_str(), left, CpuMeter::describe(d).c_str());
        if (!c.complete || left > 0) faults = true;
        removeTree(w);
    }
    printf("load after: %s\n", loadAverage().c_str());
    const double scannedPerRun = double(files) * reps;
    printf("service CPU per file on arrival (unpack and catch-up, less the unwatched unpack's): "
           "%.3f ms; clamd %.3f ms\n",
           (watchedCpu.service - unwatchedCpu.service) * 1000 / scannedPerRun,
           (watchedCpu.daemon - unwatchedCpu.daemon) * 1000 / scannedPerRun);

    // The unwatched side with real-time protection off, for reference.
    printf("\n-- unpack into the unwatched folder: real-time protection on vs off, %d times each\n",
           reps);
    std::vector<double> offTimes, onTimes;
    for (int r = 0; r < reps; ++r) {
        if (!b.realtime(false)) {
            fprintf(stderr, "real-time protection did not stop\n");
            faults = true;
            break;
        }
        const std::string off = plain + "/off-" + std::to_string(r);
        Cpu c0 = meter.now();
        offTimes.push_back(timedUnpack(archive, off, &status));
        printf("  %d off %.3f s: %s\n", r + 1, offTimes.back(),
               CpuMeter::describe(CpuMeter::since(c0, meter.now())).c_str());
        removeTree(off);
        if (!b.realtime(true)) {
            fprintf(stderr, "real-time protection did not start again\n");
            faults = true;
            break;
        }
        const std::string onPath = plain + "/on-" + std::to_string(r);
        c0 = meter.now();
        onTimes.push_back(timedUnpack(archive, onPath, &status));
        printf("  %d on  %.3f s: %s\n", r + 1, onTimes.back(),
               CpuMeter::describe(CpuMeter::since(c0, meter.now())).c_str());
        removeTree(onPath);
    }

    // ---- 2. close to quarantine under a storm of this program's own writes
    printf("\n-- storm: %d files written one after another, %d times each side; close to "
           "quarantine of the %d infected\n",
           files, storms, kInfected);
    printf("load before: %s\n", loadAverage().c_str());
    std::vector<double> stormUnwatched, stormWatched, latenciesMs, stormCatchUps, arrivalRates;
    int neverGone = 0;
    for (int s = 0; s < storms; ++s) {
        const std::string u = plain + "/storm-" + std::to_string(s);
        if (!makeFolders(u, mix)) return 2;
        double t0 = nowSec();
        if (!writeFiles(u, mix, nullptr)) return 2;
        stormUnwatched.push_back(nowSec() - t0);
        removeTree(u);

        const std::string w = watched + "/storm-" + std::to_string(s);
        if (!makeFolders(w, mix)) return 2;
        Vanishing vanishing;
        if (!vanishing.start(w, mix)) {
            fprintf(stderr, "inotify: %s\n", strerror(errno));
            return 2;
        }
        const QJsonObject before = b.status();
        const int qBefore = b.quarantined();
        std::vector<int64_t> closed;
        const Cpu c0 = meter.now();
        t0 = nowSec();
        if (!writeFiles(w, mix, &closed)) return 2;
        const double ended = nowSec();
        stormWatched.push_back(ended - t0);
        // What was left to scan when the writing ended, for the rate of the
        // scanning that followed.
        const qint64 scannedAtEnd = Bench::num(b.status(), "scanned") - Bench::num(before, "scanned");
        vanishing.waitAll(120);
        const CatchUp c = waitCaughtUp(b, before, qBefore, files, kInfected, ended, 600);
        if (c.complete && c.seconds > 0)
            arrivalRates.push_back(double(files - scannedAtEnd) / c.seconds);
        const Cpu d = CpuMeter::since(c0, meter.now());
        if (c.seconds >= 0) stormCatchUps.push_back(c.seconds);
        std::vector<double> these;
        for (int k = 0; k < kInfected; ++k) {
            const int64_t gone = vanishing.when(k);
            if (gone == 0) {
                ++neverGone;
                continue;
            }
            these.push_back((gone - closed[size_t(k)]) / 1e6);
        }
        latenciesMs.insert(latenciesMs.end(), these.begin(), these.end());
        printf("  %d unwatched %.3f s, watched %.3f s; close to quarantine: %d of %d gone, "
               "median %.1f ms, largest %.1f ms\n",
               s + 1, stormUnwatched.back(), stormWatched.back(), vanishing.count(), kInfected,
               median(these), these.empty() ? 0.0 : *std::max_element(these.begin(), these.end()));
        printf("    %s; %lld scanned by the end of the writing, %.0f files/s after it; %s\n",
               describe(c, files).c_str(), scannedAtEnd,
               arrivalRates.empty() ? 0.0 : arrivalRates.back(), CpuMeter::describe(d).c_str());
        if (!c.complete || vanishing.count() < kInfected) faults = true;
        removeTree(w);
    }
    // The rate the arrivals were scanned at, against a full scan of the same
    // files by the same service and daemon.
    double fullScanRate = 0;
    {
        const std::string tree = plain + "/scanned";
        timedUnpack(archive, tree, &status);
        sleepMs(300);
        const double seconds = svc.scan(QString::fromStdString(tree), 10, nullptr, "full");
        const QJsonObject log = svc.lastLog();
        if (seconds > 0) fullScanRate = files / seconds;
        printf("  full scan of the same files in the unwatched folder: %.3f s, %.0f files/s "
               "(log total %d, infected %d)\n",
               seconds, fullScanRate, log.value("total").toInt(), log.value("infectes").toInt());
        removeTree(tree);
    }
    printf("load after: %s\n", loadAverage().c_str());

    // ---- 3. opens of a file known clean: blocking folder against unwatched
    printf("\n-- opens of a file known clean: blocking folder vs unwatched (and, for reference, "
           "a folder held by a minimal responder), %d each, interleaved in rounds\n",
           opens);
    const std::string known = block + "/known.dat", other = plain + "/known.dat",
                      least = minimal + "/known.dat";
    const int knownSize = 16384;
    const QJsonObject beforeWrite = b.status();
    double t0 = nowSec();
    const int wfd = open(known.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const double createOpen = nowSec() - t0;
    if (wfd < 0 || write(wfd, mix.pool.data(), knownSize) != knownSize || close(wfd) != 0)
        return 2;
    for (const std::string& path : {other, least})
        if (!bench::writeFile(QString::fromStdString(path), QByteArray(mix.pool.data(), knownSize)))
            return 2;
    MinimalResponder responder;
    const bool withMinimal = responder.start(minimal);
    if (!withMinimal) printf("NOTE: no minimal responder (fanotify: %s)\n", strerror(errno));
    printf("  creating %s took %.3f ms to open (a new file is not known clean)\n",
           known.c_str(), createOpen * 1000);
    // Known clean once scanned after it settled: wait for the count to rise
    // and stand still, then check that an open is let through as known clean.
    double knownAfter = -1;
    {
        const double written = nowSec();
        qint64 lastScanned = -1;
        double lastChange = written;
        while (nowSec() - written < 60) {
            const QJsonObject s = b.status();
            const qint64 scanned = Bench::num(s, "scanned") - Bench::num(beforeWrite, "scanned");
            if (scanned != lastScanned) {
                lastScanned = scanned;
                lastChange = nowSec();
            }
            if (scanned >= 1 && Bench::num(s, "queued") == 0 && nowSec() - lastChange > 0.5) {
                const QJsonObject a = b.status();
                const int fd = open(known.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) close(fd);
                const QJsonObject z = b.status();
                if (Bench::num(z, "knownclean") > Bench::num(a, "knownclean")) {
                    knownAfter = lastChange - written;
                    break;
                }
            }
            sleepMs(10);
        }
    }
    if (knownAfter < 0) {
        const QJsonObject s = b.status();
        printf("NOTE: an open of %s was never let through as known clean (status %s)\n",
               known.c_str(), QJsonDocument(s).toJson(QJsonDocument::Compact).constData());
        faults = true;
    } else {
        printf("  known clean %.3f s after it was written\n", knownAfter);
    }
    auto openClose = [](const char* path, std::vector<double>* out, int count) {
        for (int i = 0; i < count; ++i) {
            const int64_t a = nowNs();
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
            const int64_t z = nowNs();
            if (out) out->push_back((z - a) / 1e3);
        }
    };
    openClose(known.c_str(), nullptr, 1000);
    openClose(other.c_str(), nullptr, 1000);
    if (withMinimal) openClose(least.c_str(), nullptr, 1000);
    const QJsonObject beforeOpens = b.status();
    const Cpu o0 = meter.now();
    std::vector<double> blockUs, plainUs, minimalUs;
    const int rounds = 20;
    for (int r = 0; r < rounds; ++r) {
        const int count = opens / rounds + (r < opens % rounds ? 1 : 0);
        if (r % 2 == 0) {
            openClose(known.c_str(), &blockUs, count);
            openClose(other.c_str(), &plainUs, count);
        } else {
            openClose(other.c_str(), &plainUs, count);
            openClose(known.c_str(), &blockUs, count);
        }
        if (withMinimal) openClose(least.c_str(), &minimalUs, count);
    }
    const Cpu od = CpuMeter::since(o0, meter.now());
    const QJsonObject afterOpens = b.status();
    auto delta = [&](const char* key) {
        return Bench::num(afterOpens, key) - Bench::num(beforeOpens, key);
    };
    printf("  blocking folder: p50 %.2f us, p99 %.2f us, largest %.1f us\n",
           percentile(blockUs, 0.5), percentile(blockUs, 0.99),
           *std::max_element(blockUs.begin(), blockUs.end()));
    printf("  unwatched:       p50 %.2f us, p99 %.2f us, largest %.1f us\n",
           percentile(plainUs, 0.5), percentile(plainUs, 0.99),
           *std::max_element(plainUs.begin(), plainUs.end()));
    if (withMinimal)
        printf("  minimal responder: p50 %.2f us, p99 %.2f us, largest %.1f us\n",
               percentile(minimalUs, 0.5), percentile(minimalUs, 0.99),
               *std::max_element(minimalUs.begin(), minimalUs.end()));
    printf("  status over them: opens %lld, knownclean %lld, denied %lld, deadlines %lld, "
           "ignoring %lld; %s\n",
           delta("opens"), delta("knownclean"), delta("denied"), delta("deadlines"),
           qint64(b.status().value("ignoring").toDouble()), CpuMeter::describe(od).c_str());
    // A known-clean file is left to the kernel after its first open: the
    // opens that did not reach the service are those.
    if (delta("opens") < qint64(blockUs.size()) && b.status().value("ignoring").toDouble() < 1) {
        printf("NOTE: the service held only %lld of the %zu opens in the blocking folder\n",
               delta("opens"), blockUs.size());
        faults = true;
    }
    printf("load after: %s\n", loadAverage().c_str());

    // Every infected file written should be in the quarantine once.
    {
        std::map<QString, int> perPath;
        int records = 0;
        const int total = b.quarantined();
        for (int page = 1; records < total; ++page) {
            QJsonObject listing;
            if (!svc.call("clamav_quarantined_alload", QJsonObject{{"page", page}, {"ofpage", 500}},
                          listing, 30000))
                break;
            const QJsonArray rows = listing.value("results").toObject().value("records").toArray();
            if (rows.isEmpty()) break;
            for (const QJsonValue& row : rows) {
                ++perPath[row.toObject().value("path").toString()];
                ++records;
            }
        }
        int twice = 0;
        for (const auto& entry : perPath)
            if (entry.second > 1) {
                if (twice < 5)
                    printf("NOTE: %d quarantine records for %s\n", entry.second,
                           qPrintable(entry.first));
                ++twice;
            }
        // Those of the watched unpacks and storms, and of the full scan.
        const int written = kInfected * (reps + storms + 1);
        printf("quarantine: %d records for %zu paths (%d infected files written into watched "
               "folders or scanned), %d paths more than once\n",
               records, perPath.size(), written, twice);
    }

    // ---- figures
    printf("\n");
    result("unpack-watched-vs-unwatched", median(watchedTimes), median(unwatchedTimes), 3);
    result("catch-up-after-unpack-median", median(catchUps), 0, 3);
    result("catch-up-after-unpack-largest",
           catchUps.empty() ? 0 : *std::max_element(catchUps.begin(), catchUps.end()), 0, 3);
    result("unpack-unwatched-on-vs-off", median(onTimes), median(offTimes), 3);
    result("storm-watched-vs-unwatched", median(stormWatched), median(stormUnwatched), 3);
    result("close-to-quarantine-p50-ms", percentile(latenciesMs, 0.5), 0, 1);
    result("close-to-quarantine-p99-ms", percentile(latenciesMs, 0.99), 0, 1);
    result("close-to-quarantine-largest-ms",
           latenciesMs.empty() ? 0 : *std::max_element(latenciesMs.begin(), latenciesMs.end()),
           0, 1);
    result("arrival-rate-vs-full-scan", median(arrivalRates), fullScanRate, 0);
    printf("RESULT close-to-quarantine-samples %zu (of %d; %d never left)\n", latenciesMs.size(),
           storms * kInfected, neverGone);
    result("open-known-clean-p50-us", percentile(blockUs, 0.5), percentile(plainUs, 0.5), 2);
    result("open-known-clean-p99-us", percentile(blockUs, 0.99), percentile(plainUs, 0.99), 2);
    result("open-known-clean-p99-added-us",
           percentile(blockUs, 0.99) - percentile(plainUs, 0.99), 0, 2);
    if (withMinimal) {
        result("open-known-clean-vs-minimal-p50-us", percentile(blockUs, 0.5),
               percentile(minimalUs, 0.5), 2);
        result("open-known-clean-vs-minimal-p99-us", percentile(blockUs, 0.99),
               percentile(minimalUs, 0.99), 2);
    }
    fflush(stdout);
    b.drain();
    if (faults && !b.output.isEmpty())
        fprintf(stderr, "service output:\n%s\n", b.output.right(8000).constData());
    return faults ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 9 && args[4].toInt() >= 2 * kInfected)
        return run(args[1], args[2], args[3], args[4].toInt(), args[5].toInt(), args[6].toInt(),
                   args[7].toInt(), args[8].toInt());
    fprintf(stderr,
            "usage: bench_realtime SERVICE BINDIR WORKDIR FILES THREADS REPS STORMS OPENS\n"
            "       (FILES at least %d)\n",
            2 * kInfected);
    return 2;
}
