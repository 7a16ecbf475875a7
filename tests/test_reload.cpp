// Signature updates that do not stop scanning: the daemons reload one at a
// time, each out of the pools while it reloads (DaemonReload, DaemonDrain).
// First the reload's decisions against scripted daemons through its seam (what
// each daemon answers to VERSION and RELOAD), then real private daemons: a
// pool of two sharing one database directory, and a single daemon with either
// reload mode, each scanning 20,000 files while an update through the local
// mirror brings a database large enough that each reload takes a second or
// more. The scans are held at known points (until the first daemon is out,
// until the second is) so files are certain to run during both reloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clamavenv.h"
#include "daemons/clamdengine.h"
#include "daemons/daemondrain.h"
#include "httpstub.h"
#include "ncclamavmanager.h"
#include "ov2journals.h"
#include "scan/clamavtask.h"
#include "scan/scanprogress.h"
#include "scopedtestenv.h"
#include "testsupport.h"
#include "update/daemonreload.h"

namespace {

using Result = DaemonReload::Result;

ClamdEndpoint endpointOf(const QJsonValue& entry) {
    ClamdEndpoint parsed;
    QString why;
    EXPECT_TRUE(ClamdEndpoint::parse(entry, &parsed, &why)) << qPrintable(why);
    return parsed;
}

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// --- The reload's decisions, through its seam -----------------------------------

// Daemons that answer what their script says, by name; every question is
// recorded with which daemons were out of the pools when it came.
class ScriptedDaemons {
public:
    struct Script {
        QByteArray before;  // VERSION before the reload; empty: not running
        bool refuses = false;
        // VERSION after the reload, by the number of the question (0, 1, ...).
        std::function<QByteArray(int)> after;
    };

    void add(const ClamdEndpoint& daemon, Script script) {
        scripts[daemon.name()] = std::move(script);
        names << daemon.name();
        keys << DaemonDrain::keyOf(daemon);
    }

    DaemonReload::Asker asker() {
        DaemonReload::Asker a;
        a.version = [this](const ClamdEndpoint& daemon, int, QByteArray* why) {
            std::lock_guard<std::mutex> hold(mutex);
            Script& s = scripts[daemon.name()];
            const int asked = reloaded.count(daemon.name()) ? questions[daemon.name()]++ : -1;
            note("version " + daemon.name());
            const QByteArray answer = asked < 0 ? s.before : s.after(asked);
            if (answer.isEmpty()) *why = "ERROR: no answer";
            return answer;
        };
        a.reload = [this](const ClamdEndpoint& daemon, QByteArray* why) {
            std::lock_guard<std::mutex> hold(mutex);
            note("reload " + daemon.name());
            if (scripts[daemon.name()].refuses) {
                *why = "ERROR: answered UNKNOWN COMMAND to RELOAD";
                return false;
            }
            reloaded[daemon.name()] = true;
            return true;
        };
        return a;
    }

    // Each question with the daemons out at that moment: "version tcp:...:1 [out: ...]".
    QStringList events() {
        std::lock_guard<std::mutex> hold(mutex);
        return log;
    }

private:
    void note(const QString& what) {
        QStringList out;
        for (int i = 0; i < keys.size(); ++i)
            if (DaemonDrain::shared().isOut(keys[i])) out << names[i];
        log << what + " [out: " + out.join(',') + "]";
    }

    std::mutex mutex;
    std::map<QString, Script> scripts;
    std::map<QString, bool> reloaded;
    std::map<QString, int> questions;
    QStringList names, keys;
    QStringList log;
};

// Distinct fake endpoints: nothing listens there, only the script answers.
ClamdEndpoint fakeDaemon(int n) {
    return endpointOf(QString("tcp:127.0.0.1:%1").arg(40000 + n));
}

DaemonReload::Options quickOptions() {
    DaemonReload::Options options;
    options.limitMs = 600;
    options.unseenMs = 300;
    options.pollMs = 10;
    options.downMs = 60000;
    return options;
}

// How each daemon's answers after RELOAD decide the outcome, and whether the
// update then counts as failed.
TEST(DaemonReloadDecides, WhatTheDaemonAnswersAfterReloadDecidesTheOutcome) {
    const auto same = [](int) { return QByteArray("ClamAV 1.4.6/27000/old"); };
    const struct {
        const char* name;
        ScriptedDaemons::Script script;
        Result result;
        const char* how;  // Reloaded: by what; else a word of the reason
        bool fails;
        bool leftDown;
    } cases[] = {
        {"a new version after three questions",
         {"ClamAV 1.4.6/27000/old", false,
          [](int n) { return QByteArray(n < 3 ? "ClamAV 1.4.6/27000/old" : "ClamAV 1.4.6/27001/new"); }},
         Result::Reloaded, "version", false, false},
        {"quiet while it reloads, then the same version (a blocking reload)",
         {"ClamAV 1.4.6", false, [](int n) { return n < 2 ? QByteArray() : QByteArray("ClamAV 1.4.6"); }},
         Result::Reloaded, "answered again", false, false},
        {"the same version throughout and no log to read: taken as done, not a failure",
         {"ClamAV 1.4.6/27000/old", false, same}, Result::Unconfirmed, "taken as done after 0.3 s",
         false, false},
        {"never answers again", {"ClamAV 1.4.6", false, [](int) { return QByteArray(); }},
         Result::Down, "down", true, true},
        {"refuses RELOAD", {"ClamAV 1.4.6", true, same}, Result::Refused, "UNKNOWN COMMAND", true,
         false},
        {"not running before the reload", {QByteArray(), false, same}, Result::NotRunning, "", false,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemons daemons;
        const ClamdEndpoint daemon = fakeDaemon(++n);
        daemons.add(daemon, c.script);
        const DaemonReload reload(quickOptions(), daemons.asker(), DaemonDrain::shared());
        const QList<DaemonReload::Outcome> outcomes = reload.reloadAll({daemon}, nullptr);
        ASSERT_EQ(outcomes.size(), 1);
        EXPECT_EQ(outcomes[0].result, c.result) << qPrintable(outcomes[0].how);
        EXPECT_TRUE(outcomes[0].how.contains(c.how)) << qPrintable(outcomes[0].how);
        const QString failure = DaemonReload::failureOf(outcomes);
        EXPECT_EQ(!failure.isEmpty(), c.fails) << qPrintable(failure);
        if (c.fails) EXPECT_TRUE(failure.contains(daemon.name())) << qPrintable(failure);
        // Back in the pools whatever happened; down for a while when it did not come back.
        const QString key = DaemonDrain::keyOf(daemon);
        EXPECT_FALSE(DaemonDrain::shared().isOut(key));
        EXPECT_EQ(DaemonDrain::shared().downUntil(key) > steadyMs(), c.leftDown);
        const bool reloadSent = daemons.events().filter("reload ").size() == 1;
        EXPECT_EQ(reloadSent, c.result != Result::NotRunning);
    }
}

// Three daemons, the first of which never comes back: each is asked only
// while it alone is out of the pools, and the next begins only after the one
// before is back in (or left down).
TEST(DaemonReloadDecides, OneDaemonAtATimeAndOnlyItIsOut) {
    ScriptedDaemons daemons;
    QList<ClamdEndpoint> pool;
    for (int i = 0; i < 3; ++i) {
        pool << fakeDaemon(50 + i);
        ScriptedDaemons::Script script{"ClamAV 1.4.6/1/a", false, nullptr};
        script.after = i == 0 ? std::function<QByteArray(int)>([](int) { return QByteArray(); })
                              : [](int k) { return QByteArray(k < 4 ? "ClamAV 1.4.6/1/a" : "ClamAV 1.4.6/2/b"); };
        daemons.add(pool.last(), script);
    }
    const DaemonReload reload(quickOptions(), daemons.asker(), DaemonDrain::shared());
    const QList<DaemonReload::Outcome> outcomes = reload.reloadAll(pool, nullptr);
    ASSERT_EQ(outcomes.size(), 3);
    EXPECT_EQ(outcomes[0].result, Result::Down);
    EXPECT_EQ(outcomes[1].result, Result::Reloaded);
    EXPECT_EQ(outcomes[2].result, Result::Reloaded);
    for (int i = 1; i < 3; ++i) EXPECT_GE(outcomes[i].startedMs, outcomes[i - 1].endedMs);

    // Every question after a RELOAD finds exactly the daemon asked out, and
    // the questions of one daemon are never interleaved with another's.
    const QStringList events = daemons.events();
    int current = -1;
    for (const QString& e : events) {
        int who = -1;
        for (int i = 0; i < 3; ++i)
            if (e.contains(pool[i].name() + " [")) who = i;
        ASSERT_GE(who, 0) << qPrintable(e);
        EXPECT_GE(who, current) << "back to an earlier daemon: " << qPrintable(events.join('\n'));
        current = who;
        const QString out = e.mid(e.indexOf("[out: ") + 6).chopped(1);
        if (e.startsWith("reload ") || out.size() > 0)
            EXPECT_EQ(out, pool[who].name()) << qPrintable(e);
    }
    EXPECT_FALSE(DaemonReload::failureOf(outcomes).isEmpty());
}

// Which daemons the update reloads: those whose configuration names the
// updated directory (a link to it too), and every one whose configuration
// the service cannot read; one named with another directory is left alone.
TEST(DaemonReloadDecides, EveryDaemonThatMayLoadTheDirectoryReloads) {
    ShortTempDir dir;
    const QString db = dir.file("db");
    ASSERT_TRUE(QDir().mkpath(db));
    ASSERT_TRUE(QDir().mkpath(dir.file("other")));
    ASSERT_TRUE(QFile::link(db, dir.file("link")));
    const struct {
        const char* name;
        const char* conf;  // nullptr: the entry names no configuration
        bool reloads;
    } cases[] = {
        {"its configuration names the directory", "DatabaseDirectory DB\n", true},
        {"through a link", "DatabaseDirectory LINK\n", true},
        {"another directory", "DatabaseDirectory OTHER\n", false},
        {"no DatabaseDirectory line: clamd's own default", "LogTime yes\n", false},
        {"no configuration the service can read", nullptr, true},
    };
    QList<ClamdEndpoint> daemons;
    QStringList expected;
    int n = 0;
    for (const auto& c : cases) {
        QJsonObject entry{{"address", QString("unix:%1/d%2.sock").arg(dir.path()).arg(++n)}};
        if (c.conf) {
            const QString conf = dir.file(QString("d%1.conf").arg(n));
            QString text = QString::fromLatin1(c.conf);
            text.replace("DB", db).replace("LINK", dir.file("link")).replace("OTHER", dir.file("other"));
            ASSERT_TRUE(writeFile(conf, text.toUtf8()));
            entry.insert("config", conf);
        }
        daemons << endpointOf(entry);
        if (c.reloads) expected << daemons.last().name();
    }
    QStringList chosen;
    for (const ClamdEndpoint& d : DaemonReload::sharing(daemons, db)) chosen << d.name();
    EXPECT_EQ(chosen, expected);

    // An entry's configuration must be an absolute path the service can name.
    for (const QJsonValue& config : {QJsonValue("clamd.conf"), QJsonValue(5), QJsonValue("/a\nb")}) {
        ClamdEndpoint parsed;
        QString why;
        EXPECT_FALSE(ClamdEndpoint::parse(QJsonObject{{"address", "unix:/run/c.sock"}, {"config", config}},
                                          &parsed, &why))
            << qPrintable(QJsonDocument(QJsonArray{config}).toJson());
        EXPECT_TRUE(why.contains("config")) << qPrintable(why);
    }
}

// A pool whose only daemon is out holds its file until the daemon is back
// (no failure), and taking the daemon out closes the pool's idle sessions,
// which a blocking reload would otherwise wait for.
TEST(DaemonReloadDecides, APoolHoldsItsFileWhileItsOnlyDaemonIsOut) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir dir;
    const QString file = dir.file("f.txt");
    ASSERT_TRUE(writeFile(file, "clean"));
    const ClamdEndpoint daemon = endpointOf("unix:" + env.clamdSocket());
    const QString key = DaemonDrain::keyOf(daemon);
    DaemonPool pool({daemon}, DaemonPool::Options());
    std::atomic<bool> noStop{false};
    auto scanOnce = [&] {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return ClamdReply();
        return pool.scan(f.handle(), f.size(), noStop);
    };
    ASSERT_EQ(scanOnce().kind, ClamdReply::Clean);
    ASSERT_GT(pool.sessionCount(), 0);

    ASSERT_TRUE(DaemonDrain::shared().close(key, 10000, nullptr));
    EXPECT_EQ(pool.sessionCount(), 0);
    std::atomic<bool> done{false};
    ClamdReply held;
    std::thread scanning([&] {
        held = scanOnce();
        done = true;
    });
    // Held, not failed: it stays waiting while the daemon is out.
    EXPECT_FALSE(waitFor([&] { return done.load(); }, 500));
    DaemonDrain::shared().open(key);
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    scanning.join();
    EXPECT_EQ(held.kind, ClamdReply::Clean) << held.text.constData();
}

// --- Real daemons, a running scan and an update through the local mirror -------

// Lets files through, but holds every file from number `n` on until its
// condition holds (looked at every 5 ms), and notes for each file which
// daemons were out for a reload as it began.
class HoldingEngine : public ScanEngine {
public:
    struct Hold {
        int from;
        std::function<bool()> until;
    };
    HoldingEngine(std::shared_ptr<ClamdEngine> inner, std::vector<Hold> holds,
                  const QStringList& daemonKeys)
        : inner(std::move(inner)), startedWhileOut(size_t(daemonKeys.size())),
          holds(std::move(holds)), keys(daemonKeys) {
        for (auto& count : startedWhileOut) count = 0;
    }
    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override {
        const int number = started++;
        for (const Hold& h : holds)
            if (number >= h.from && !h.until()) {
                ++holding;
                while (!h.until() && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --holding;
            }
        int out = 0;
        for (int i = 0; i < keys.size(); ++i)
            if (DaemonDrain::shared().isOut(keys[i])) {
                ++startedWhileOut[i];
                ++out;
            }
        if (out > 1) ++startedWhileSeveralOut;
        return inner->scanFile(file, moveDir, stop);
    }
    int callersPerScanner() const override { return inner->callersPerScanner(); }
    void setWalkRoot(const QByteArray& root) override { inner->setWalkRoot(root); }
    bool judgesSizeLimits() const override { return inner->judgesSizeLimits(); }
    int held() const { return holding; }

    const std::shared_ptr<ClamdEngine> inner;
    std::vector<std::atomic<int>> startedWhileOut;  // by daemon, as keys
    std::atomic<int> startedWhileSeveralOut{0};

private:
    const std::vector<Hold> holds;
    const QStringList keys;
    std::atomic<int> started{0};
    std::atomic<int> holding{0};  // files waiting at a hold now
};

// The synthetic signature set the update brings (bench/make-signatures.py at
// scale 0.3): its body signatures and hashes, 300,000 entries in 26 MB, which
// a daemon takes about 1.5 s to reload here. The logical signatures are left
// out: their PCRE parts make every small file cost the daemon several times
// more, which would only slow the scan. Written once per test process.
const QString& bigSet() {
    static const QString dir = [] {
        static ShortTempDir holder;
        const QString out = holder.file("set");
        QProcess make;
        make.start("/usr/bin/python3",
                   {sourcePath("bench/make-signatures.py"), out, "--scale", "0.3", "--seed", "7"});
        if (!make.waitForFinished(120000) || make.exitCode() != 0) return QString();
        QFile::remove(out + "/bench.ldb");
        return out;
    }();
    return dir;
}

// One world: `count` private daemons loading one database directory (the
// first daemon's; the others' is a link to it), each with `extraConf`; the
// service's fixed paths in a tree of the test's own, whose clamd.conf is the
// first daemon's; a mirror whose index names the big set; the manager
// configured with the daemons as its pool; 20,000 small files to scan.
class ReloadWorld {
public:
    static constexpr int kFiles = 20000;

    void prepare(int count, const QByteArray& extraConf) {
        ensureCoreApplication();
        ASSERT_FALSE(bigSet().isEmpty()) << "make-signatures.py failed";
        for (int i = 0; i < count; ++i) {
            daemons.push_back(std::make_unique<ClamavEnv>());
            ClamavEnv& env = *daemons.back();
            ASSERT_TRUE(env.ok()) << qPrintable(env.error());
            env.stop();
            ASSERT_TRUE(writeFile(env.clamdDir() + "/clamd.extra.conf", extraConf));
            if (i > 0) {
                ASSERT_EQ(QProcess::execute("rm", {"-rf", env.signatureDir()}), 0);
                ASSERT_TRUE(QFile::link(daemons[0]->signatureDir(), env.signatureDir()));
            }
            ASSERT_TRUE(env.startDaemon()) << qPrintable(env.error());
            const ClamdEndpoint daemon = endpointOf(QJsonObject{
                {"address", "unix:" + env.clamdSocket()}, {"config", env.clamdConf()}});
            endpoints << daemon;
            entries.append(QJsonObject{{"address", "unix:" + env.clamdSocket()},
                                       {"config", env.clamdConf()}});
            keys << DaemonDrain::keyOf(daemon);
        }
        ClamavEnv& first = *daemons[0];

        ASSERT_TRUE(first.copyConfInto(sysroot));
        // The update's tools: the real chown, the environment's killall, and a
        // freshclam that reports nothing (no official database is made here)
        // once the test lets it: the update reloads no daemon before the scan
        // is at its first hold.
        freshclamGate = dir.file("freshclam.go");
        ASSERT_TRUE(writeFile(binDir + "/freshclam",
                              "#!/bin/sh\nwhile [ ! -e '" + freshclamGate.toUtf8() +
                                  "' ]; do sleep 0.02; done\nexit 0\n"));
        ASSERT_TRUE(QFile::setPermissions(binDir + "/freshclam",
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        testEnv.putFirstOnPath({binDir, first.binDir()});

        // The mirror: every file of the big set, with its size and MD5.
        stub.serveDirectory(bigSet());
        QJsonArray items;
        newSignatures = 1;  // the daemons' own EICAR signature stays
        for (const QString& name : QDir(bigSet()).entryList(QDir::Files)) {
            const QByteArray content = readFile(bigSet() + '/' + name);
            newSignatures += content.count('\n');
            items.append(QJsonObject{
                {"file", name},
                {"size", double(content.size())},
                {"md5", QString::fromLatin1(
                            QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())}});
        }
        stub.setResponse("/index.json",
                         QJsonDocument(QJsonObject{{"url", stub.url("/")}, {"items", items}}).toJson());
        ASSERT_TRUE(writeFile(sysroot + "/vorn/etc/clamav/config.json",
                              QJsonDocument(QJsonObject{{"url", stub.url("/index.json")}}).toJson()));

        manager = std::make_unique<NCClamavManager>();
        OV2Journals journal;
        ASSERT_TRUE(manager->loadConfigure(
            journal, QJsonObject{{"database", dir.file("records.db")},
                                 {"url", stub.url("/index.json")},
                                 {"clamddaemons", entries}}));
        DaemonReload::Options options;
        options.limitMs = 60000;
        options.pollMs = 50;
        manager->updater().setReloadOptions(options);

        for (int i = 0; i < kFiles; ++i) {
            const QString path = dir.file(QString("t/d%1/f%2.txt").arg(i % 50).arg(i));
            if (i % 50 == i) ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            ASSERT_TRUE(writeFile(path, "small clean file " + QByteArray::number(i)));
        }
        ASSERT_TRUE(QDir().mkpath(dir.file("q/.qra")));
    }

    ~ReloadWorld() {
        OV2Journals journal;
        if (manager) manager->freshclamStop(journal, 30000);
        manager.reset();
    }

    std::unique_ptr<ClamavTask> makeTask(std::shared_ptr<ScanEngine> engine) {
        const int summary = beginPathRequest(manager->database(), dir.file("t"));
        return std::make_unique<ClamavTask>(&progress, &manager->database(), 2, summary,
                                            dir.file("t"), QDir(dir.file("q")), std::move(engine));
    }

    // The last reload a daemon's log shows: when it began reading and when the
    // new database became active (the log's whole seconds), and its signatures.
    struct Logged {
        QDateTime reading, active;
        int signatures = 0;
    };
    Logged lastReload(int i) const {
        Logged found;
        static const QRegularExpression line("^(\\w{3} \\w{3} +\\d+ [\\d:]{8} \\d{4}) -> (.*)$",
                                             QRegularExpression::MultilineOption);
        const QString log = QString::fromUtf8(readFile(daemons[i]->clamdDir() + "/clamd.log"));
        auto it = line.globalMatch(log);
        bool started = false;  // past the start-up's own reading
        while (it.hasNext()) {
            const auto m = it.next();
            const QDateTime at = QDateTime::fromString(m.captured(1).simplified(), "ddd MMM d HH:mm:ss yyyy");
            const QString what = m.captured(2);
            if (what.startsWith("Reading databases from")) {
                if (started) found.reading = at;
                started = true;
            } else if (what.startsWith("Database correctly reloaded (")) {
                found.signatures = what.mid(29).section(' ', 0, 0).toInt();
            } else if (what.startsWith("Activating the newly loaded database")) {
                found.active = at;
            }
        }
        return found;
    }

    // Resident memory of every daemon together, in KiB, sampled every 20 ms
    // while `running` holds; the highest sum.
    qint64 peakResidentKiB(const std::function<bool()>& running) const {
        qint64 peak = 0;
        QList<qint64> pids;
        for (const auto& env : daemons) pids << env->daemonPid();
        while (running()) {
            qint64 total = 0;
            for (qint64 pid : pids) {
                const QByteArray status = readFile(QString("/proc/%1/status").arg(pid));
                const int at = status.indexOf("VmRSS:");
                if (at >= 0) total += status.mid(at + 6, 20).trimmed().split(' ').value(0).toLongLong();
            }
            peak = std::max(peak, total);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return peak;
    }

    ShortTempDir dir;
    std::vector<std::unique_ptr<ClamavEnv>> daemons;
    QList<ClamdEndpoint> endpoints;
    QJsonArray entries;
    QStringList keys;
    int newSignatures = 0;  // what a daemon loads from the updated directory
    const QString sysroot = dir.file("sys"), binDir = dir.file("bin");
    // PATH: binDir, then the first daemon's tools, once prepare() has made them.
    ScopedTestEnv testEnv{sysroot};
    QString freshclamGate;  // made by the test: freshclam ends, the reload follows
    HttpStub stub;
    std::unique_ptr<NCClamavManager> manager;
    ScanProgress progress;
};

// The scan runs while the update reloads every daemon, held at a known point
// until each is out of the pool, so files certainly begin during each reload;
// the update and the scan both end without an error, every file answered once.
struct RunSeen {
    bool ended = false;
    ClamavTask::Ending ending = ClamavTask::Ending::Completed;
    int scanned = 0, errors = 0, notScanned = 0, answered = 0;
    QJsonObject figures;
    QList<DaemonReload::Outcome> reloads;
    std::vector<int> startedWhileOut;
    int startedWhileSeveralOut = 0;
    std::vector<int> answeredWhileOut;  // by daemon, the most seen in one time out
    int invokers = 0;
    qint64 peakKiB = 0;
};

RunSeen scanThroughAnUpdate(ReloadWorld& world) {
    RunSeen seen;
    OV2Journals journal;
    EXPECT_TRUE(world.manager->freshclamStart(journal));
    auto inner = std::make_shared<ClamdEngine>(world.endpoints);
    // From file 1,000 on, files wait until the first daemon is out; from file
    // 1,000 + 2,500 on (when there are two), until the second is; and no
    // longer than the update runs, so one that fails shows as such.
    NCClamavManager* manager = world.manager.get();
    std::vector<HoldingEngine::Hold> holds;
    for (int i = 0; i < world.keys.size(); ++i) {
        const QString key = world.keys[i];
        std::shared_ptr<std::atomic<bool>> wasOut = std::make_shared<std::atomic<bool>>(false);
        holds.push_back({1000 + 2500 * i, [key, wasOut, manager] {
                             if (DaemonDrain::shared().isOut(key)) *wasOut = true;
                             return wasOut->load() || !manager->isFreshRunning();
                         }});
    }
    auto engine = std::make_shared<HoldingEngine>(inner, holds, world.keys);
    auto task = world.makeTask(engine);
    std::thread run([&] { endsWithin(300, [&] { task->run(); }); });
    // The scan is at its first hold before the update may reload anything.
    EXPECT_TRUE(waitFor([&] { return engine->held() > 0; }));
    writeFile(world.freshclamGate, "");
    std::atomic<bool> measuring{true};
    std::thread sampler([&] { seen.peakKiB = world.peakResidentKiB([&] { return measuring.load(); }); });
    // While a daemon is out, how many files it answers: at most those already
    // in flight on it when it went out.
    seen.answeredWhileOut.assign(size_t(world.keys.size()), 0);
    std::thread watcher([&] {
        std::vector<int> since(size_t(world.keys.size()), -1);
        while (measuring) {
            const QList<int> answered = inner->answeredPerDaemon();
            for (int i = 0; i < world.keys.size(); ++i) {
                if (!DaemonDrain::shared().isOut(world.keys[i])) {
                    since[size_t(i)] = -1;
                    continue;
                }
                if (since[size_t(i)] < 0) since[size_t(i)] = answered[i];
                seen.answeredWhileOut[size_t(i)] =
                    std::max(seen.answeredWhileOut[size_t(i)], answered[i] - since[size_t(i)]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(waitFor([&] { return !world.manager->isFreshRunning(); }, 240000));
    run.join();
    measuring = false;
    sampler.join();
    watcher.join();
    seen.invokers = 2 * inner->callersPerScanner();

    seen.ended = true;
    seen.ending = task->ending();
    seen.scanned = task->filesScannedCount();
    seen.errors = task->errorCount();
    seen.notScanned = task->notScannedCount();
    for (int n : inner->answeredPerDaemon()) seen.answered += n;
    world.manager->freshclamRunning(journal, seen.figures);
    seen.reloads = world.manager->updater().lastReloads();
    for (auto& count : engine->startedWhileOut) seen.startedWhileOut.push_back(count.load());
    seen.startedWhileSeveralOut = engine->startedWhileSeveralOut;
    return seen;
}

void expectEveryFileAnswered(const RunSeen& seen) {
    // A daemon out for its reload was given no new file.
    for (int n : seen.answeredWhileOut) EXPECT_LE(n, seen.invokers);
    EXPECT_EQ(seen.ending, ClamavTask::Ending::Completed);
    EXPECT_EQ(seen.scanned, ReloadWorld::kFiles);
    EXPECT_EQ(seen.errors, 0);
    EXPECT_EQ(seen.notScanned, 0);
    EXPECT_EQ(seen.answered, ReloadWorld::kFiles) << "each file answered once";
    EXPECT_EQ(seen.figures.value("success").toInt(), 1)
        << QJsonDocument(seen.figures).toJson().toStdString();
    EXPECT_EQ(seen.figures.value("lasterror").toString(), "");
}

std::string describe(const QList<DaemonReload::Outcome>& reloads) {
    QStringList lines;
    for (const auto& o : reloads)
        lines << QString("%1: result %2 (%3) %4 ms")
                     .arg(o.daemon)
                     .arg(int(o.result))
                     .arg(o.how)
                     .arg(o.endedMs - o.startedMs);
    return lines.join('\n').toStdString();
}

TEST(ReloadDuringScan, TwoDaemonsReloadOneAfterTheOtherAndNoFileFails) {
    ReloadWorld world;
    ASSERT_NO_FATAL_FAILURE(world.prepare(2, QByteArray()));
    const RunSeen seen = scanThroughAnUpdate(world);
    expectEveryFileAnswered(seen);

    ASSERT_EQ(seen.reloads.size(), 2) << describe(seen.reloads);
    for (const auto& o : seen.reloads) EXPECT_EQ(o.result, Result::Reloaded) << describe(seen.reloads);
    EXPECT_GE(seen.reloads[1].startedMs, seen.reloads[0].endedMs) << describe(seen.reloads);
    // Files began while each daemon was out, never while both were.
    EXPECT_GT(seen.startedWhileOut[0], 0);
    EXPECT_GT(seen.startedWhileOut[1], 0);
    EXPECT_EQ(seen.startedWhileSeveralOut, 0);

    // The daemons' own logs: each loaded the new set, the second only after
    // the first had made it active (the log's whole seconds).
    const ReloadWorld::Logged first = world.lastReload(0), second = world.lastReload(1);
    EXPECT_EQ(first.signatures, world.newSignatures);
    EXPECT_EQ(second.signatures, world.newSignatures);
    ASSERT_TRUE(first.active.isValid() && second.reading.isValid());
    EXPECT_LE(first.active, second.reading);
    EXPECT_LE(first.reading, first.active);
    RecordProperty("reload_ms_first", int(seen.reloads[0].endedMs - seen.reloads[0].startedMs));
    RecordProperty("reload_ms_second", int(seen.reloads[1].endedMs - seen.reloads[1].startedMs));
    RecordProperty("peak_rss_kib_both", int(seen.peakKiB));
    std::cout << describe(seen.reloads) << "\npeak RSS of both daemons: " << seen.peakKiB
              << " KiB\n";
}

// One daemon: while it is out, the files wait in the pool; with a blocking
// reload (`ConcurrentDatabaseReload no`) it answers nothing meanwhile, with
// the default (concurrent) one it would still answer with its old engine. A
// blocking reload begins only once every worker thread of the daemon has been
// idle for its IdleTimeout (30 s by default, 2 s here), so the files wait that
// long too.
struct ReloadMode {
    const char* name;
    const char* extraConf;
};

void PrintTo(const ReloadMode& mode, std::ostream* out) { *out << mode.name; }

class OneDaemonReload : public ::testing::TestWithParam<ReloadMode> {};

TEST_P(OneDaemonReload, FilesWaitForItsReloadInsteadOfFailing) {
    ReloadWorld world;
    ASSERT_NO_FATAL_FAILURE(world.prepare(1, GetParam().extraConf));
    const RunSeen seen = scanThroughAnUpdate(world);
    expectEveryFileAnswered(seen);
    ASSERT_EQ(seen.reloads.size(), 1);
    EXPECT_EQ(seen.reloads[0].result, Result::Reloaded) << describe(seen.reloads);
    EXPECT_GT(seen.startedWhileOut[0], 0) << "files began while the daemon was out";
    EXPECT_EQ(world.lastReload(0).signatures, world.newSignatures);
    std::cout << GetParam().name << ": " << describe(seen.reloads) << "\npeak RSS: " << seen.peakKiB
              << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(
    ReloadDuringScan, OneDaemonReload,
    ::testing::Values(ReloadMode{"blocking", "ConcurrentDatabaseReload no\nIdleTimeout 2\n"},
                      ReloadMode{"concurrent", "ConcurrentDatabaseReload yes\n"}),
    [](const ::testing::TestParamInfo<ReloadMode>& info) { return std::string(info.param.name); });

}  // namespace
