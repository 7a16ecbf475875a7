// Scans that yield to the machine's users: the settings key `priority` and how
// a run's priority is decided from it; the pacer's spacing from pressure
// figures (fake files, a clock of the test's own, the load average where no
// pressure is kept); an idle run's files paced by a fake pressure file that a
// thread of the test keeps advancing, and a cancel during a paced wait; and
// the service's own scan threads, and the scanner program they start, at the
// idle I/O class and nice 19 for an idle run and as the service otherwise,
// looked at in /proc while a scripted scanner holds the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "avctlrun.h"
#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2threadpriority.h"
#include "proofsupport.h"
#include "recordsfixture.h"
#include "routercall.h"
#include "rpc/requestrouter.h"
#include "scan/clamavtask.h"
#include "scan/scanpacer.h"
#include "scan/scanqueue.h"
#include "scopedtestenv.h"
#include "settings/settingkeys.h"
#include "taskbed.h"
#include "testsupport.h"

namespace {

using proof::waitFor;

// What a thread runs at, read from outside it: field 19 of its stat line and
// ioprio_get on its tid. False when the thread has gone.
struct Priority {
    int nice = 0;
    int ioClass = 0;
};
bool priorityOf(qint64 pid, const QString& tid, Priority* out) {
    const QByteArray stat = proof::readFile(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    const int close = stat.lastIndexOf(')');
    if (close < 0) return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 17) return false;
    out->nice = fields.at(16).toInt();
    const long prio = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid.toInt());
    if (prio < 0) return false;
    out->ioClass = int(prio >> 13);
    return true;
}

// The threads of `pid` named `name`, with what each runs at.
QList<Priority> threadsNamed(qint64 pid, const QString& name) {
    QList<Priority> found;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (proof::readFile(tasks + '/' + tid + "/comm").trimmed() != name.toUtf8()) continue;
        Priority p;
        if (priorityOf(pid, tid, &p)) found << p;
    }
    return found;
}

// A pressure file as the kernel writes it, with the given stall totals (µs).
QByteArray pressure(qint64 someUs, qint64 fullUs = 0) {
    return QStringLiteral("some avg10=0.00 avg60=0.00 avg300=0.00 total=%1\n"
                          "full avg10=0.00 avg60=0.00 avg300=0.00 total=%2\n")
        .arg(someUs)
        .arg(fullUs)
        .toUtf8();
}

// ---------------------------------------------------------------------------
// The setting and the decision.

class PrioritySetting : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(proof::writeScript(work.file("bin/systemctl"),
                                       "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\n"));
        ASSERT_TRUE(QDir().mkpath(work.file("quarantine")));
        router = routerIn(work.path());
        ASSERT_TRUE(router);
    }
    void TearDown() override { router.reset(); }
    NCClamavManager& manager() { return *router->managerObject(); }
    QJsonObject save(const QJsonValue& priority) {
        QJsonObject params{{"isolation", work.file("quarantine")}, {"threads", 1}, {"fresh", 0}};
        if (!priority.isUndefined()) params.insert("priority", priority);
        return callRouter(*router, "clamav_settings_save", params);
    }
    QByteArray stored() {
        return proof::readFile(work.file("settings.json")) +
               proof::readFile(work.file("settings.json.ext"));
    }

    ShortTempDir work;
    // The systemctl stand-in first on PATH.
    ScopedTestEnv testEnv{work.file("sysroot"), work.file("bin")};
    std::unique_ptr<RequestRouter> router;
};

// Only "normal" and "idle" are taken; anything else is refused with the
// reason and saves nothing, and the priority in force stays. Each value in
// force, and the key removed, decides the priority of a full, a changed-only
// and a scheduled full run.
TEST_F(PrioritySetting, OnlyNormalOrIdleIsSavedAndEachDecidesARunsPriority) {
    const ScanRequest full{1, "/srv/share", ScanMode::Full};
    const ScanRequest changed{2, "/srv/share", ScanMode::Changed};
    const ScanRequest scheduled{3, "/srv/share", ScanMode::Full, true};

    const struct {
        const char* name;
        QJsonValue value;  // undefined: not sent; null: removed
        ScanPriority full, changed, scheduled;
    } good[] = {
        {"not set", QJsonValue(QJsonValue::Undefined), ScanPriority::Normal, ScanPriority::Idle,
         ScanPriority::Idle},
        {"idle", "idle", ScanPriority::Idle, ScanPriority::Idle, ScanPriority::Idle},
        {"normal", "normal", ScanPriority::Normal, ScanPriority::Normal, ScanPriority::Normal},
        {"removed", QJsonValue(), ScanPriority::Normal, ScanPriority::Idle, ScanPriority::Idle},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = save(c.value);
        ASSERT_EQ(reply.value("err").toInt(), 0) << proof::text(reply);
        EXPECT_EQ(manager().priorityFor(full), c.full);
        EXPECT_EQ(manager().priorityFor(changed), c.changed);
        EXPECT_EQ(manager().priorityFor(scheduled), c.scheduled);
    }

    ASSERT_EQ(save("idle").value("err").toInt(), 0);
    const QJsonValue bad[] = {"low", "IDLE", "", " idle", 1, true, QJsonArray{"idle"},
                              QJsonObject{{"priority", "idle"}}};
    for (const QJsonValue& value : bad) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString());
        const QByteArray before = stored();
        const QJsonObject reply = save(value);
        EXPECT_EQ(reply.value("err").toInt(), 9995);
        EXPECT_TRUE(reply.value("errmsg").toString().contains("priority: normal or idle"))
            << proof::text(reply);
        EXPECT_EQ(stored(), before) << "nothing saved";
        EXPECT_EQ(manager().priorityFor(full), ScanPriority::Idle) << "the value in force stays";
    }
}

// ---------------------------------------------------------------------------
// The pacer on figures of the test's own.

class PacerFigures : public ::testing::Test {
protected:
    ScanPacer::Sources sources() {
        ScanPacer::Sources s;
        s.ioPressure = dir.file("io");
        s.cpuPressure = dir.file("cpu");
        s.loadAverage = dir.file("loadavg");
        s.cores = 4;
        return s;
    }
    void writeTotals(qint64 ioUs, qint64 cpuUs) {
        ASSERT_TRUE(proof::writeFile(dir.file("io"), pressure(ioUs)));
        ASSERT_TRUE(proof::writeFile(dir.file("cpu"), pressure(cpuUs)));
    }
    ScanPacer::Clock clock() {
        return [this] { return nowMs.load(); };
    }
    ShortTempDir dir;
    std::atomic<qint64> nowMs{1000000};
};

// The spacing follows the share of the last second stalled on I/O or on the
// processors, whichever is larger: none at or below the quiet share (what a
// yielding run alone may cause), the most at or above the busy one, between
// in proportion; a counter that goes back reads as no pressure.
TEST_F(PacerFigures, SpacingGrowsWithTheLargerStallShareBetweenQuietAndBusy) {
    const ScanPacer::Thresholds t;
    const int most = t.mostSpacingMs;
    const struct {
        const char* name;
        double io, cpu;  // percent of the second
        int low, high;   // the spacing expected, inclusive
    } cases[] = {
        {"no pressure", 0, 0, 0, 0},
        {"at quiet", t.ioQuiet, t.cpuQuiet, 0, 0},
        {"below quiet", t.ioQuiet - 5, t.cpuQuiet - 5, 0, 0},
        {"io at busy", t.ioBusy, 0, most, most},
        {"cpu at busy", 0, t.cpuBusy, most, most},
        {"both saturated", 100, 100, most, most},
        {"io half way", (t.ioQuiet + t.ioBusy) / 2, 0, most / 2 - 1, most / 2 + 1},
        {"the larger decides", (t.ioQuiet + t.ioBusy) / 2, t.cpuBusy, most, most},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeTotals(5000000, 7000000);
        ScanPacer pacer(sources(), t, clock());
        EXPECT_EQ(pacer.reading().spacingMs, 0) << "one sample tells no rate";
        nowMs += 1000;
        writeTotals(5000000 + qint64(c.io * 10000), 7000000 + qint64(c.cpu * 10000));
        const ScanPacer::Reading r = pacer.reading();
        EXPECT_NEAR(r.ioPercent, c.io, 0.01);
        EXPECT_NEAR(r.cpuPercent, c.cpu, 0.01);
        EXPECT_GE(r.spacingMs, c.low);
        EXPECT_LE(r.spacingMs, c.high);
        EXPECT_TRUE(pacer.readError().isEmpty()) << proof::text(pacer.readError());
    }

    // A second of full stall reaches the most; a second without any ends it.
    writeTotals(0, 0);
    ScanPacer pacer(sources(), t, clock());
    pacer.reading();
    nowMs += 1000;
    writeTotals(1000000, 0);
    EXPECT_EQ(pacer.reading().spacingMs, most);
    for (int step = 1; step <= 4; ++step) {
        nowMs += ScanPacer::kSampleMs;
        const int spacing = pacer.reading().spacingMs;
        if (step < 4) EXPECT_GT(spacing, 0) << "the last second still holds stalls";
        else EXPECT_EQ(spacing, 0) << "a second without stalls";
    }
}

// Where the kernel keeps no pressure figures, the load average per core; with
// neither, nothing is held back and the run's trace can say why.
TEST_F(PacerFigures, WithoutPressureFilesTheLoadAveragePerCoreDecides) {
    const ScanPacer::Thresholds t;
    const struct {
        const char* name;
        double perCore;
        int low, high;
    } cases[] = {
        {"quiet", t.loadQuiet - 0.2, 0, 0},
        {"busy", t.loadBusy, t.mostSpacingMs, t.mostSpacingMs},
        {"half way", (t.loadQuiet + t.loadBusy) / 2, t.mostSpacingMs / 2 - 1,
         t.mostSpacingMs / 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(proof::writeFile(
            dir.file("loadavg"),
            QByteArray::number(c.perCore * 4, 'f', 4) + " 0.50 0.40 2/300 12345\n"));
        ScanPacer pacer(sources(), t, clock());
        const ScanPacer::Reading r = pacer.reading();
        EXPECT_NEAR(r.loadPerCore, c.perCore, 0.001);
        EXPECT_GE(r.spacingMs, c.low);
        EXPECT_LE(r.spacingMs, c.high);
        EXPECT_TRUE(pacer.readError().isEmpty());
    }
    QFile::remove(dir.file("loadavg"));
    ScanPacer blind(sources(), t, clock());
    EXPECT_EQ(blind.reading().spacingMs, 0);
    EXPECT_TRUE(blind.readError().contains("loadavg")) << proof::text(blind.readError());
}

// The system's figures are fixed paths: QVCLAMAV_SYSROOT moves them.
TEST(PacerSources, TheSystemFiguresFollowTheSystemRoot) {
    const ScanPacer::Sources s = [] {
        ScopedTestEnv moved("/tmp/root-of-test");
        return ScanPacer::systemSources();
    }();
    EXPECT_EQ(s.ioPressure, "/tmp/root-of-test/proc/pressure/io");
    EXPECT_EQ(s.cpuPressure, "/tmp/root-of-test/proc/pressure/cpu");
    EXPECT_EQ(s.loadAverage, "/tmp/root-of-test/proc/loadavg");
    EXPECT_EQ(s.cores, int(sysconf(_SC_NPROCESSORS_ONLN)));
}

// ---------------------------------------------------------------------------
// A run paced by a fake pressure file.

// Keeps the io pressure file's total growing by `share` of the time passed,
// as the kernel's does, on a thread of its own.
class PressureWriter {
public:
    PressureWriter(const QString& path, double share) : path(path), share(share) {
        proof::writeFile(path, pressure(0));
        thread = std::thread([this] {
            QElapsedTimer clock;
            clock.start();
            while (!done) {
                // Replaced in one step, as the kernel's file never goes missing.
                proof::writeFile(this->path + ".new",
                                 pressure(qint64(clock.nsecsElapsed() / 1000 * this->share)));
                ::rename(QFile::encodeName(this->path + ".new").constData(),
                         QFile::encodeName(this->path).constData());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PressureWriter() {
        done = true;
        thread.join();
    }

private:
    const QString path;
    const double share;
    std::atomic<bool> done{false};
    std::thread thread;
};

// The pacer's clock in these runs: steady milliseconds, the last one read
// kept per thread. An invoker reads nothing of the pacer's between its granted
// turn and its file, so on entering the engine this is the moment its turn was
// granted, free of however long the machine then kept the thread waiting.
thread_local qint64 lastPacerMs = -1;
qint64 pacerClock() {
    lastPacerMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    return lastPacerMs;
}

// Scans nothing; notes when each file's turn was granted.
class StartsEngine : public ScanEngine {
public:
    ScanOutcome scanFile(const QByteArray&, const QByteArray&, const std::atomic<bool>&) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            turns.push_back(lastPacerMs);
        }
        ++calls;
        ScanOutcome outcome;
        outcome.kind = ScanOutcome::Clean;
        outcome.exitCode = 0;
        return outcome;
    }
    // Between consecutive turns, in the order they were granted.
    std::vector<qint64> gapsMs() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<qint64> sorted = turns;
        std::sort(sorted.begin(), sorted.end());
        std::vector<qint64> gaps;
        for (size_t i = 1; i < sorted.size(); ++i) gaps.push_back(sorted[i] - sorted[i - 1]);
        return gaps;
    }
    std::atomic<int> calls{0};

private:
    std::mutex mutex;
    std::vector<qint64> turns;  // guarded by mutex
};

class PacedRun : public TaskBed {
protected:
    // An idle task over `files` files whose pacer reads the fake files below
    // dir/figures and spaces files by `mostMs` at most; `pacer` borrows it.
    std::unique_ptr<ClamavTask> idleTask(int files, int threads, int mostMs,
                                         std::shared_ptr<StartsEngine> engine,
                                         ScanPacer** pacer) {
        for (int i = 0; i < files; ++i)
            EXPECT_TRUE(proof::writeFile(tree + QStringLiteral("/f%1.txt").arg(i), "text"));
        const int id = beginPathRequest(manager->database(), tree);
        auto task = std::make_unique<ClamavTask>(&progress, &manager->database(), threads, id,
                                                 tree, QDir(root), engine);
        ScanPacer::Sources s;
        s.ioPressure = dir.file("figures/io");
        s.cpuPressure = dir.file("figures/cpu");
        s.loadAverage = dir.file("figures/loadavg");
        EXPECT_TRUE(proof::writeFile(s.cpuPressure, pressure(0)));
        ScanPacer::Thresholds t;
        t.mostSpacingMs = mostMs;
        auto own = std::make_unique<ScanPacer>(s, t, pacerClock);
        *pacer = own.get();
        task->setPriority(ScanPriority::Idle, std::move(own));
        return task;
    }
};

// Under full I/O pressure every file of the run waits its turn, the spacing
// the most, whichever of the invokers takes it, and files still go on at that
// pace; without pressure none waits at all.
TEST_F(PacedRun, PressureSpacesTheFilesToTheMostAndNoneLeavesThemUnpaced) {
    const int kMost = 150;
    const int kFiles = 8;
    const struct {
        const char* name;
        double share;
        int spacing;
    } cases[] = {{"full pressure", 1.0, kMost}, {"no pressure", 0.0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree).removeRecursively();
        QDir().mkpath(tree);
        PressureWriter writer(dir.file("figures/io"), c.share);
        auto engine = std::make_shared<StartsEngine>();
        ScanPacer* pacer = nullptr;
        auto task = idleTask(kFiles, 3, kMost, engine, &pacer);
        // The figures known before the first file, as they are a second into a run.
        ASSERT_TRUE(waitFor([&] {
            const ScanPacer::Reading r = pacer->reading();
            return r.ioPercent >= 0 && r.spacingMs == c.spacing;
        })) << pacer->reading().ioPercent;
        progress.begin(task->requestId(), tree, ScanMode::Full);
        task->run();
        EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
        EXPECT_EQ(engine->calls, kFiles);
        const std::vector<qint64> gaps = engine->gapsMs();
        qint64 sum = 0;
        for (qint64 gap : gaps) {
            if (c.spacing > 0) EXPECT_GE(gap, c.spacing);
            sum += gap;
        }
        if (c.spacing > 0) {
            EXPECT_GT(pacer->totalWaitedMs(), 0);
            EXPECT_GT(progress.sample().pacedMs, 0) << "the progress shows the wait";
            // At least a file per second goes on however busy the machine is.
            EXPECT_LT(sum / qint64(gaps.size()), 1000);
        } else {
            EXPECT_EQ(pacer->totalWaitedMs(), 0);
            EXPECT_EQ(progress.sample().pacedMs, 0);
        }
    }
}

// A cancel while an invoker waits for a turn a minute away ends the run at
// once, and the file it waited with is never scanned.
TEST_F(PacedRun, ACancelDuringAPacedWaitEndsTheRunAtOnce) {
    PressureWriter writer(dir.file("figures/io"), 1.0);
    auto engine = std::make_shared<StartsEngine>();
    ScanPacer* pacer = nullptr;
    auto task = idleTask(4, 1, 60000, engine, &pacer);
    ASSERT_TRUE(waitFor([&] { return pacer->reading().spacingMs == 60000; }));
    progress.begin(task->requestId(), tree, ScanMode::Full);
    std::thread running([&] { task->run(); });
    // The first file goes at once; the next waits a minute for its turn.
    ASSERT_TRUE(waitFor([&] { return engine->calls == 1; }));
    QElapsedTimer sinceCancel;
    sinceCancel.start();
    task->cancel();
    running.join();
    EXPECT_LT(sinceCancel.elapsed(), 5000) << "far sooner than the turn";
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Cancelled);
    EXPECT_EQ(engine->calls, 1);
    EXPECT_EQ(task->filesScannedCount(), 1);
}

// ---------------------------------------------------------------------------
// The service's scan threads, looked at while a scripted scanner holds a run.

// A clamdscan that holds a file whose name contains "hold" until NAME.open
// exists, having written its pid to NAME.held; it finds every file clean.
const char kHoldingScanner[] = R"(
[ "$1" = --version ] && { echo 'ClamAV 0.0-scripted'; exit 0; }
for a; do f=$a; done
case ${f##*/} in
*hold*) echo $$ >"$0.pid"; mv "$0.pid" "$0.held"
        while [ ! -e "$0.open" ]; do sleep 0.02; done;;
esac
printf '%s: OK\n\nInfected files: 0\n' "$f"
)";

class ServiceThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(QDir().mkpath(dir.file("quarantine")));
        ASSERT_TRUE(proof::writeScript(dir.file("bin/clamdscan"), kHoldingScanner));
        ASSERT_TRUE(proof::writeScript(dir.file("bin/systemctl"),
                                       "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\n"));
        ASSERT_TRUE(OV2File::saveJson(
            dir.file("settings.json"),
            QJsonObject{{"isolation", dir.file("quarantine")}, {"threads", 1}, {"fresh", 0}},
            true));
        service.environment().insert("PATH",
                                     dir.file("bin") + ':' + qEnvironmentVariable("PATH"));
        service.environment().insert("QVCLAMAV_SYSROOT", dir.file("sysroot"));
        ASSERT_TRUE(service.start(serviceConfig(dir, 0))) << service.output().toStdString();
    }
    void TearDown() override {
        proof::writeFile(dir.file("bin/clamdscan.open"), "");
        service.signalAndWait(SIGTERM);
    }
    AvctlRun avctl(const QStringList& arguments) {
        return runAvctl(QStringList{"--socket", dir.file("av.sock")} + arguments);
    }
    QJsonObject call(const QString& method, const QJsonObject& params = QJsonObject()) {
        return proof::rpc(dir.file("av.sock"), method, params);
    }
    QJsonObject running() {
        return call("clamav_scan_running").value("results").toObject();
    }

    ShortTempDir dir;
    ServiceProcess service{dir.path()};
};

// The walk and the invoker of an idle run, and the scanner program the
// invoker starts, run at the idle I/O class and nice 19, and the progress
// shows the run is paced; those of a normal run run as the service's main
// thread does. Each value of the setting, and none, for a full and a
// changed-only run. The hold keeps the invoker on its first file and the walk
// stopped at the full queue, so both are there to be looked at.
TEST_F(ServiceThreads, AnIdleRunsThreadsAndItsScannerRunAtIdleClassAndNice19) {
    const AvctlRun refused = avctl({"set", "priority=low"});
    EXPECT_EQ(refused.exitCode, 2) << refused.all();
    EXPECT_TRUE(refused.err.contains("avctl: priority: normal or idle")) << refused.all();
    EXPECT_TRUE(refused.err.contains("nothing saved")) << refused.all();
    EXPECT_TRUE(avctl({"settings"}).out.contains("priority")) << "the key describes itself";

    ASSERT_TRUE(QDir().mkpath(dir.file("share/many")));
    for (int i = 0; i < ClamavTask::kQueueLimit + 50; ++i)
        ASSERT_TRUE(proof::writeFile(dir.file(QStringLiteral("share/many/%1").arg(i)), ""));

    Priority main;
    ASSERT_TRUE(priorityOf(service.pid(), QString::number(service.pid()), &main));
    const struct {
        const char* setting;  // for avctl set; "off" removes the key
        const char* mode;
        bool idle;
    } cases[] = {
        {"idle", "full", true},
        {"off", "changed", true},
        {"off", "full", false},
        {"normal", "changed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + ", " + c.mode);
        // Changed since the last run found it clean, so a changed-only run scans it.
        ASSERT_TRUE(proof::writeFile(dir.file("share/hold.txt"), "held by " + QByteArray(c.mode) +
                                                                    " " + c.setting));
        const AvctlRun set = avctl({"set", QStringLiteral("priority=%1").arg(c.setting)});
        ASSERT_EQ(set.exitCode, 0) << set.all();
        const QJsonObject started = call(
            "clamav_scan_start",
            QJsonObject{{"type", "path"}, {"path", dir.file("share")}, {"mode", c.mode}});
        ASSERT_EQ(started.value("err").toInt(), 0) << proof::text(started);
        ASSERT_TRUE(waitFor([&] { return QFile::exists(dir.file("bin/clamdscan.held")); }));
        ASSERT_TRUE(waitFor([&] { return !threadsNamed(service.pid(), "scan-walk").isEmpty(); }));

        const QList<Priority> invokers = threadsNamed(service.pid(), "scan-invoker");
        const QList<Priority> walks = threadsNamed(service.pid(), "scan-walk");
        ASSERT_EQ(invokers.size(), 1);
        ASSERT_EQ(walks.size(), 1);
        const qint64 scanner = proof::readFile(dir.file("bin/clamdscan.held")).trimmed().toLongLong();
        Priority program;
        ASSERT_TRUE(priorityOf(scanner, QString::number(scanner), &program));
        for (const Priority& p : {invokers.first(), walks.first(), program}) {
            if (c.idle) {
                EXPECT_EQ(p.nice, 19);
                EXPECT_EQ(p.ioClass, ov2threadpriority::kIoIdle);
            } else {
                EXPECT_EQ(p.nice, main.nice);
                EXPECT_EQ(p.ioClass, main.ioClass);
            }
        }
        const QJsonObject progress = running();
        EXPECT_EQ(progress.value("running").toInt(), 1) << proof::text(progress);
        EXPECT_EQ(progress.contains("paced"), c.idle) << proof::text(progress);
        // No figures below the test's system root: nothing waits.
        if (c.idle) EXPECT_EQ(progress.value("paced").toInt(-1), 0);

        ASSERT_EQ(call("clamav_scan_stop").value("err").toInt(), 0);
        ASSERT_TRUE(proof::writeFile(dir.file("bin/clamdscan.open"), ""));
        ASSERT_TRUE(waitFor([&] { return running().value("running").toInt(-1) == 0; }));
        QFile::remove(dir.file("bin/clamdscan.open"));
        QFile::remove(dir.file("bin/clamdscan.held"));
    }
    EXPECT_TRUE(threadsNamed(service.pid(), "scan-walk").isEmpty());
}

}  // namespace
