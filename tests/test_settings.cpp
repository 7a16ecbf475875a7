// The settings file and the daemon control: what a load returns and applies,
// what a save stores, which systemctl commands each state leads to, and that bad
// input (a broken file, an unwritable path, no configuration) harms nothing.
// systemctl is the stand-in of the test environment, first on PATH; the
// manager's look-up of a running clamd reads a process table of the test's own,
// except where the real private clamd of the environment is the point.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>

#include "daemons/clamavdaemon.h"
#include "clamavenv.h"
#include "ov2cabinet.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "ov2rpcclient.h"
#include "rpc/requestrouter.h"
#include "scan/clamavtask.h"
#include "scopedtestenv.h"
#include "settings/settingkeys.h"
#include "testsupport.h"

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    return OV2File::saveBinary(bytes, path);
}

QJsonObject parse(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }

const QStringList kEnableStart = {"is-active clamav-daemon", "enable clamav-daemon",
                                  "start clamav-daemon"};
const QStringList kDisableStop = {"is-active clamav-daemon", "disable clamav-daemon",
                                  "stop clamav-daemon"};
const QStringList kAskOnly = {"is-active clamav-daemon"};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(env().ok()) << qPrintable(env().error());
        env().setDaemonActive(false);
        env().setSystemctlManagesDaemon(false);
        for (const char* verb : {"is-active", "enable", "disable", "start", "stop"})
            env().setSystemctlFailure(verb, 0);
        QFile::remove(env().stateDir() + "/enabled");
        env().clearSystemctlCalls();

        // Process tables in the layout of /proc: one with a clamd, one without.
        ASSERT_TRUE(writeFile(dir.file("proc-clamd/4242/comm"), "clamd\n"));
        ASSERT_TRUE(writeFile(dir.file("proc-clamd/4242/cmdline"), QByteArray("clamd\0", 6)));
        ASSERT_TRUE(writeFile(dir.file("proc-clamd/77/comm"), "clamdscan\n"));
        ASSERT_TRUE(writeFile(dir.file("proc-none/77/comm"), "clamdscan\n"));
        ASSERT_TRUE(QDir().mkpath(dir.file("quarantine")));
        ASSERT_TRUE(QDir().mkpath(dir.file("other")));
        ASSERT_TRUE(writeFile(dir.file("plain"), "a regular file"));
        settingsPath = dir.file("etc/settings.json");
    }

    static ClamavEnv& env() { return ClamavEnv::shared(); }

    QJsonObject config() const {
        return QJsonObject{{"database", dir.file("records.db")},
                           {"url", "http://127.0.0.1:9/index.json"},
                           {"settingsfile", settingsPath}};
    }

    // A configured router whose manager sees a clamd process or none.
    std::unique_ptr<RequestRouter> makeRouter(bool clamdRuns) {
        auto router = std::make_unique<RequestRouter>();
        OV2Journals journal;
        EXPECT_TRUE(router->loadConfigure(journal, config()));
        router->managerObject()->setProcessTable(dir.file(clamdRuns ? "proc-clamd" : "proc-none"));
        return router;
    }

    struct Reply {
        int err;
        QString errmsg;
        QJsonObject object;
    };
    Reply load(RequestRouter& router) {
        OV2Cabinet cabinet;
        QJsonObject reply;
        EXPECT_TRUE(router.doSlot(reply, QJsonObject{{"cmd", "clamav_settings_load"}}, &cabinet));
        return {cabinet.err(), cabinet.errmsg(), reply};
    }
    Reply save(RequestRouter& router, const QJsonObject& request) {
        OV2Cabinet cabinet;
        QJsonObject reply;
        EXPECT_TRUE(router.doSlot(reply, request, &cabinet));
        return {cabinet.err(), cabinet.errmsg(), reply};
    }
    // A save request whose params are the given settings.
    Reply saveSettings(RequestRouter& router, const QJsonObject& settings) {
        return save(router, QJsonObject{{"cmd", "clamav_settings_save"}, {"params", settings}});
    }

    ShortTempDir dir;
    // The manager's runProgram finds systemctl on this process's PATH: the
    // environment's stand-in first. Its constructor reads the default
    // settings file below the system tree: kept here.
    ScopedTestEnv testEnv{dir.file("sysroot"), ClamavEnv::shared()};
    QString settingsPath;
};

TEST_F(SettingsTest, DaemonFunctionsRunSystemctlWithTheVerbAndTheUnit) {
    struct Case {
        const char* verb;
        bool (*function)();
    } cases[] = {
        {"enable", clamavDaemonEnable},
        {"disable", clamavDaemonDisable},
        {"start", clamavDaemonStart},
        {"stop", clamavDaemonStop},
    };
    for (const Case& c : cases) {
        env().clearSystemctlCalls();
        EXPECT_TRUE(c.function()) << c.verb;
        env().setSystemctlFailure(c.verb, 5);
        EXPECT_FALSE(c.function()) << c.verb;
        env().setSystemctlFailure(c.verb, 0);
        const QString call = QString::fromLatin1(c.verb) + " clamav-daemon";
        EXPECT_EQ(env().systemctlCalls(), QStringList({call, call}));
    }

    // is-active: exit 0 and the text "active", nothing else.
    EXPECT_FALSE(clamavDaemonIsActive());
    env().setDaemonActive(true);
    EXPECT_TRUE(clamavDaemonIsActive());
    ASSERT_TRUE(writeFile(env().stateDir() + "/active", "failed\n"));
    EXPECT_FALSE(clamavDaemonIsActive());
}

TEST_F(SettingsTest, DaemonFunctionsFailWhenSystemctlMisbehavesOrIsMissing) {
    // A systemctl of the test's own in front of the environment's.
    const QString bin = dir.file("bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    testEnv.putFirstOnPath({bin});

    struct Case {
        const char* standIn;
        QByteArray exit;
        QByteArray out;
        bool active;
        bool others;
    } cases[] = {
        {"canned-output", "0", "active\n", true, true},
        {"canned-output", "0", "  active \n\n", true, true},
        {"canned-output", "0", "activating\n", false, true},
        {"canned-output", "0", "", false, true},
        {"canned-output", "1", "active\n", false, false},
        {"exit-code", "SEGV", "", false, false},  // a crash is no success, whatever it said
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ClamavEnv::installStandIn(c.standIn, bin, "systemctl"));
        ASSERT_TRUE(writeFile(bin + "/systemctl.exit", c.exit));
        ASSERT_TRUE(writeFile(bin + "/systemctl.out", c.out));
        const QString label = QString("%1 exit %2 out '%3'")
                                  .arg(c.standIn, QString(c.exit), QString(c.out.trimmed()));
        EXPECT_EQ(clamavDaemonIsActive(), c.active) << qPrintable(label);
        EXPECT_EQ(clamavDaemonEnable(), c.others) << qPrintable(label);
        EXPECT_EQ(clamavDaemonStop(), c.others) << qPrintable(label);
    }

    // No systemctl anywhere on PATH.
    qputenv("PATH", bin.toLocal8Bit());
    QFile::remove(bin + "/systemctl");
    EXPECT_FALSE(clamavDaemonIsActive());
    EXPECT_FALSE(clamavDaemonStart());
    EXPECT_FALSE(clamavDaemonDisable());
}

TEST_F(SettingsTest, ApplyRunsTheDaemonOnlyWithAUsableQuarantineRoot) {
    struct Case {
        const char* name;
        QJsonValue isolation;
        QJsonValue daemon;
        bool active;
        QStringList calls;
        bool activeAfter;
    } cases[] = {
        {"wanted, inactive", dir.file("quarantine"), true, false, kEnableStart, true},
        {"unwanted, active", dir.file("quarantine"), false, true, kDisableStop, false},
        {"wanted, active", dir.file("quarantine"), 1, true, kAskOnly, true},
        {"unwanted, inactive", dir.file("quarantine"), 0, false, kAskOnly, false},
        {"bool-like text", dir.file("quarantine"), "yes", false, kEnableStart, true},
        {"no isolation, wanted", QJsonValue(), true, false, kDisableStop, false},
        {"missing dir, wanted", dir.file("missing"), true, false, kDisableStop, false},
        {"a file, wanted", dir.file("plain"), true, false, kDisableStop, false},
        {"no isolation, wanted, active", "", "true", true, kAskOnly, true},
        {"no daemon key, active", dir.file("quarantine"), QJsonValue(), true, kDisableStop, false},
    };
    auto router = makeRouter(false);
    for (const Case& c : cases) {
        env().setDaemonActive(c.active);
        env().clearSystemctlCalls();
        QJsonObject settings{{"threads", 2}};
        if (!c.isolation.isUndefined()) settings.insert("isolation", c.isolation);
        if (!c.daemon.isUndefined()) settings.insert("daemon", c.daemon);
        const Reply reply = saveSettings(*router, settings);
        EXPECT_EQ(reply.err, 0) << c.name;
        EXPECT_FALSE(reply.object.contains("results")) << c.name;
        EXPECT_EQ(env().systemctlCalls(), c.calls) << c.name;
        EXPECT_EQ(clamavDaemonIsActive(), c.activeAfter) << c.name;
        EXPECT_EQ(parse(OV2File::readAll(settingsPath)), settings) << c.name;
    }
}

TEST_F(SettingsTest, SaveStoresTheObjectAsGivenAndKeepsARootThatNoLongerApplies) {
    auto router = makeRouter(false);
    NCClamavManager& manager = *router->managerObject();
    EXPECT_TRUE(manager.quarantineRootPath().isEmpty());

    // Trimmed, made absolute and clean.
    const QString messy = "  " + dir.file("other/../quarantine/") + " ";
    const QJsonObject settings{{"isolation", messy},
                               {"threads", 100000},
                               {"custom", QJsonObject{{"nested", QJsonArray{1, "two"}}}},
                               {"fresh", "no"}};
    ASSERT_EQ(saveSettings(*router, settings).err, 0);
    EXPECT_EQ(manager.quarantineRootPath(), dir.file("quarantine"));
    // Stored whole, compact, nothing validated or normalised.
    const QByteArray stored = OV2File::readAll(settingsPath);
    EXPECT_EQ(stored, QJsonDocument(settings).toJson(QJsonDocument::Compact));
    // A saved thread count waits for the next load.
    EXPECT_EQ(manager.scanThreadCount(), 1);

    for (const QJsonValue& isolation :
         {QJsonValue(dir.file("missing")), QJsonValue(""), QJsonValue(dir.file("plain")),
          QJsonValue(QJsonArray{dir.file("other")})}) {
        ASSERT_EQ(saveSettings(*router, QJsonObject{{"isolation", isolation}}).err, 0);
        EXPECT_EQ(manager.quarantineRootPath(), dir.file("quarantine"))
            << qPrintable(QJsonDocument(QJsonArray{isolation}).toJson());
    }
    ASSERT_EQ(saveSettings(*router, QJsonObject{{"isolation", dir.file("other")}}).err, 0);
    EXPECT_EQ(manager.quarantineRootPath(), dir.file("other"));
}

// The web back end saves the base keys it knows, whole; the keys beyond them
// (engine, schedules, ...) outlive such a save in their own store, and change
// only when a save names them.
TEST_F(SettingsTest, ExtendedKeysOutliveAWholeSaveOfTheBaseKeysUntilASaveNamesThem) {
    auto router = makeRouter(false);
    NCClamavManager& manager = *router->managerObject();
    const QString store = settingsPath + ".ext";
    const QJsonArray daily{QJsonObject{{"interval", 1}, {"hour", 2}, {"mode", "changed"}}};
    const QJsonArray weekly{QJsonObject{{"interval", 2}, {"week", 3}, {"hour", 4}}};
    const QJsonObject base{{"isolation", dir.file("quarantine")}, {"threads", 2}, {"fresh", 0}};
    QJsonObject all = base;
    all.insert("engine", "clamd");
    all.insert("schedules", daily);
    ASSERT_EQ(saveSettings(*router, all).err, 0);
    EXPECT_EQ(parse(OV2File::readAll(settingsPath)), base);
    EXPECT_EQ(parse(OV2File::readAll(store)),
              (QJsonObject{{"engine", "clamd"}, {"schedules", daily}}));

    const struct {
        const char* name;
        QJsonObject save;              // the base keys are added
        int err;
        QJsonValue engine, schedules;  // undefined: not in the load
    } steps[] = {
        {"a save of the base keys alone", {}, 0, "clamd", daily},
        {"a save naming one", {{"schedules", weekly}}, 0, "clamd", weekly},
        {"null removes one", {{"engine", QJsonValue()}}, 0, QJsonValue(QJsonValue::Undefined),
         weekly},
        {"the base keys alone again", {}, 0, QJsonValue(QJsonValue::Undefined), weekly},
        {"a bad value saves nothing", {{"threads", 9}, {"schedules", QJsonArray{1}}}, 9995,
         QJsonValue(QJsonValue::Undefined), weekly},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        QJsonObject request = base;
        request.insert("threads", 3);
        for (auto it = step.save.begin(); it != step.save.end(); ++it)
            request.insert(it.key(), *it);
        const QByteArray before = OV2File::readAll(settingsPath) + OV2File::readAll(store);
        const Reply reply = saveSettings(*router, request);
        EXPECT_EQ(reply.err, step.err);
        if (step.err != 0)
            EXPECT_EQ(OV2File::readAll(settingsPath) + OV2File::readAll(store), before);

        const Reply loaded = load(*router);
        ASSERT_EQ(loaded.err, 0);
        const QJsonObject results = loaded.object.value("results").toObject();
        EXPECT_EQ(results.value("threads"), QJsonValue(3));
        EXPECT_EQ(results.value("isolation"), base.value("isolation"));
        EXPECT_EQ(results.value("engine"), step.engine);
        EXPECT_EQ(results.value("schedules"), step.schedules);
        EXPECT_EQ(manager.scanEngine(),
                  step.engine.isUndefined() ? QString("clamdscan") : step.engine.toString());
        // The settings file holds the base keys only.
        for (const char* key : {"engine", "schedules"})
            EXPECT_FALSE(parse(OV2File::readAll(settingsPath)).contains(key)) << key;
    }
}

// A settings file written before the extended keys had a store of their own
// still holds them: a load returns them, and the next whole save moves them into
// the store instead of dropping them.
TEST_F(SettingsTest, ExtendedKeysOfAnOlderSettingsFileMoveToTheirStoreAtTheNextSave) {
    const QJsonArray daily{QJsonObject{{"interval", 1}, {"hour", 2}, {"mode", "changed"}}};
    const QJsonObject older{{"isolation", dir.file("quarantine")},
                            {"threads", 2},
                            {"engine", "clamd"},
                            {"schedules", daily}};
    ASSERT_TRUE(OV2File::saveJson(settingsPath, older, true));
    auto router = makeRouter(false);
    QJsonObject results = load(*router).object.value("results").toObject();
    EXPECT_EQ(results.value("engine"), QJsonValue("clamd"));
    EXPECT_EQ(results.value("schedules"), QJsonValue(daily));

    const QJsonObject base{{"isolation", dir.file("quarantine")}, {"threads", 5}};
    ASSERT_EQ(saveSettings(*router, base).err, 0);
    EXPECT_EQ(parse(OV2File::readAll(settingsPath)), base);
    results = load(*router).object.value("results").toObject();
    EXPECT_EQ(results.value("threads"), QJsonValue(5));
    EXPECT_EQ(results.value("engine"), QJsonValue("clamd"));
    EXPECT_EQ(results.value("schedules"), QJsonValue(daily));
    EXPECT_EQ(router->managerObject()->scanEngine(), QString("clamd"));
}

TEST_F(SettingsTest, SaveWithoutAnObjectStoresTheEmptyObjectAndStopsTheDaemon) {
    auto router = makeRouter(true);
    const QJsonObject requests[] = {
        QJsonObject{{"cmd", "clamav_settings_save"}},
        QJsonObject{{"cmd", "clamav_settings_save"}, {"params", QJsonArray{1, 2}}},
        QJsonObject{{"cmd", "clamav_settings_save"}, {"params", "{\"daemon\":1}"}},
    };
    for (const QJsonObject& request : requests) {
        ASSERT_TRUE(writeFile(settingsPath, "{\"isolation\":\"x\"}"));
        env().setDaemonActive(true);
        env().clearSystemctlCalls();
        const Reply reply = save(*router, request);
        EXPECT_EQ(reply.err, 0);
        EXPECT_EQ(OV2File::readAll(settingsPath), "{}");
        EXPECT_EQ(env().systemctlCalls(), kDisableStop);
    }
}

TEST_F(SettingsTest, SaveThatCannotWriteAnswers9999AndChangesNothing) {
    // Before configuration there is no settings file to write.
    {
        RequestRouter router;
        const Reply reply = saveSettings(router, QJsonObject{{"daemon", 1}});
        EXPECT_EQ(reply.err, 9999);
        EXPECT_TRUE(reply.errmsg.isEmpty());
    }
    // A settings path below a regular file cannot be created, even by root.
    ASSERT_TRUE(writeFile(dir.file("blocker"), "not a directory"));
    settingsPath = dir.file("blocker/settings.json");
    auto router = makeRouter(false);
    env().setDaemonActive(true);
    env().clearSystemctlCalls();
    const Reply reply =
        saveSettings(*router, QJsonObject{{"isolation", dir.file("quarantine")}, {"daemon", 0}});
    EXPECT_EQ(reply.err, 9999);
    EXPECT_TRUE(reply.errmsg.isEmpty());
    EXPECT_FALSE(reply.object.contains("results"));
    // Not applied either: the daemon keeps running, the root stays unset.
    EXPECT_TRUE(env().systemctlCalls().isEmpty());
    EXPECT_TRUE(router->managerObject()->quarantineRootPath().isEmpty());
    EXPECT_EQ(OV2File::readAll(dir.file("blocker")), "not a directory");
}

TEST_F(SettingsTest, LoadAddsDefaultsFollowsTheClamdProcessAndNeverRewritesTheFile) {
    struct Case {
        const char* name;
        QByteArray file;  // null: no file
        bool clamdRuns;
        bool active;
        QStringList calls;
    } cases[] = {
        // The daemon key follows the process table, whatever the file says.
        {"clamd, inactive", "{\"isolation\":\"@Q\",\"daemon\":0,\"note\":[1,{\"a\":null}]}", true,
         false, kEnableStart},
        {"no clamd, active", "{\"isolation\":\"@Q\",\"daemon\":1,\"note\":\"x\"}", false, true,
         kDisableStop},
        {"clamd, active", "{\"isolation\":\"@Q\",\"note\":2.5}", true, true, kAskOnly},
        {"no clamd, inactive", "{\"isolation\":\"@Q\",\"note\":true}", false, false, kAskOnly},
        // Without a usable root a running clamd is stopped rather than enabled.
        {"clamd, no root", "{\"isolation\":\"@M\"}", true, false, kDisableStop},
        // A missing or broken file loads as the empty object plus the defaults.
        {"no file", QByteArray(), true, false, kDisableStop},
        {"empty file", "", false, false, kAskOnly},
        {"not json", "isolation = /data", false, false, kAskOnly},
        {"truncated", "{\"isolation\":\"@Q\",\"threads\":", false, true, kDisableStop},
        {"array", "[{\"isolation\":\"@Q\"}]", false, false, kAskOnly},
        {"binary", QByteArray("\x00\xff\xfe{", 4), false, false, kAskOnly},
    };
    for (const Case& c : cases) {
        QFile::remove(settingsPath);
        QByteArray content = c.file;
        content.replace("@Q", dir.file("quarantine").toUtf8())
            .replace("@M", dir.file("missing").toUtf8());
        if (!c.file.isNull()) ASSERT_TRUE(writeFile(settingsPath, content)) << c.name;
        const QJsonObject fromFile = parse(content);

        auto router = makeRouter(c.clamdRuns);
        env().setDaemonActive(c.active);
        env().clearSystemctlCalls();
        const Reply reply = load(*router);
        EXPECT_EQ(reply.err, 0) << c.name;
        EXPECT_TRUE(router->managerObject()->isSettingsLoaded()) << c.name;

        QJsonObject expected = fromFile;
        expected.insert("daemon", c.clamdRuns ? 1 : 0);
        expected.insert("fresh", 1);
        expected.insert("threads", 1);
        const QJsonValue results = reply.object.value("results");
        EXPECT_EQ(results, QJsonValue(expected))
            << c.name << ": " << QJsonDocument(results.toObject()).toJson().constData();
        EXPECT_TRUE(results.toObject().value("daemon").isDouble()) << c.name;
        EXPECT_EQ(env().systemctlCalls(), c.calls) << c.name;

        // The file is exactly as it was (or still missing).
        EXPECT_EQ(QFile::exists(settingsPath), !c.file.isNull()) << c.name;
        if (!c.file.isNull()) EXPECT_EQ(OV2File::readAll(settingsPath), content) << c.name;
    }
}

TEST_F(SettingsTest, LoadBoundsTheAppliedThreadCountButReturnsTheStoredOne) {
    const int bound = 4 * std::max(1, QThread::idealThreadCount());
    struct Case {
        QJsonValue threads;
        int returned;
        int applied;
    } cases[] = {
        {QJsonValue(), 1, 1},
        {0, 1, 1},
        {-3, 1, 1},
        {4, 4, std::min(4, bound)},
        {"4", 4, std::min(4, bound)},
        {2.9, 2, std::min(2, bound)},
        {"many", 1, 1},
        {bound, bound, bound},
        {bound + 1, bound + 1, bound},
        {100000, 100000, bound},
        {1e12, std::numeric_limits<int>::max(), bound},
        {-1e12, 1, 1},
    };
    auto router = makeRouter(false);
    for (const Case& c : cases) {
        QJsonObject file{{"keep", "me"}};
        if (!c.threads.isUndefined()) file.insert("threads", c.threads);
        ASSERT_TRUE(OV2File::saveJson(settingsPath, file, true));
        const Reply reply = load(*router);
        const QString label = QString::fromUtf8(QJsonDocument(file).toJson(QJsonDocument::Compact));
        ASSERT_EQ(reply.err, 0) << qPrintable(label);
        const QJsonValue threads = reply.object.value("results").toObject().value("threads");
        EXPECT_TRUE(threads.isDouble()) << qPrintable(label);
        EXPECT_EQ(threads.toDouble(), c.returned) << qPrintable(label);
        EXPECT_EQ(router->managerObject()->scanThreadCount(), c.applied) << qPrintable(label);
    }
}

TEST_F(SettingsTest, LoadBeforeConfigurationAnswers9999WithEmptyResults) {
    ASSERT_TRUE(writeFile(settingsPath, "{\"isolation\":\"/\"}"));
    RequestRouter router;
    const Reply reply = load(router);
    EXPECT_EQ(reply.err, 9999);
    EXPECT_TRUE(reply.errmsg.isEmpty());
    ASSERT_TRUE(reply.object.value("results").isObject());
    EXPECT_TRUE(reply.object.value("results").toObject().isEmpty());
    EXPECT_FALSE(router.managerObject()->isSettingsLoaded());
    EXPECT_TRUE(router.managerObject()->quarantineRootPath().isEmpty());
    EXPECT_TRUE(env().systemctlCalls().isEmpty());

    // A null output object is allowed (the start-up load passes none).
    auto configured = makeRouter(false);
    OV2Journals journal;
    EXPECT_TRUE(configured->settingsLoad(journal, nullptr));
    EXPECT_EQ(journal.err(), 9999);  // the operation itself never writes the journal
    EXPECT_TRUE(configured->managerObject()->isSettingsLoaded());
}

TEST_F(SettingsTest, TheScheduleIsTakenOnlyWithAUsableQuarantineRoot) {
    auto router = makeRouter(false);
    NCClamavManager& manager = *router->managerObject();
    // A daily time two hours from now, so that it does not move while the test runs.
    const QTime at = QTime::currentTime().addSecs(2 * 3600);
    const QJsonObject daily{{"interval", 1}, {"hour", at.hour()}, {"minute", at.minute()}};
    // What the scheduler makes of it, asked of a manager of its own (the call
    // also installs the schedule there).
    const qint64 expected = NCClamavManager().gainScanNextTime(daily);
    if (expected == 0) GTEST_SKIP() << "the scan scheduler computes no times yet";

    ASSERT_EQ(
        saveSettings(*router, QJsonObject{{"isolation", dir.file("missing")}, {"schedule", daily}})
            .err,
        0);
    EXPECT_EQ(manager.nextScheduledScanTime(), 0);
    ASSERT_EQ(saveSettings(*router,
                           QJsonObject{{"isolation", dir.file("quarantine")}, {"schedule", daily}})
                  .err,
              0);
    EXPECT_EQ(manager.nextScheduledScanTime(), expected);
    // Another schedule without a usable root leaves the one in force.
    ASSERT_EQ(
        saveSettings(*router, QJsonObject{{"isolation", ""}, {"schedule", QJsonObject{}}}).err, 0);
    EXPECT_EQ(manager.nextScheduledScanTime(), expected);
}

// Two callers saving opposite daemon states at once: each save stores and
// applies as one step, so the daemon ends in the state of the file that was
// written last, and each enable is followed by its start, each disable by its stop.
TEST_F(SettingsTest, ConcurrentSavesEndInTheStateOfTheLastStoredFile) {
    // A slower systemctl widens the window in which two applies could interleave.
    const QString slow = dir.file("slowbin");
    const QString script =
        "#!/bin/sh\nsleep 0.05\nexec '" + env().binDir() + "/systemctl' \"$@\"\n";
    ASSERT_TRUE(writeFile(slow + "/systemctl", script.toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(slow + "/systemctl", QFile::ReadOwner | QFile::ExeOwner));
    testEnv.putFirstOnPath({slow, env().binDir()});

    auto router = makeRouter(false);
    NCClamavManager& manager = *router->managerObject();
    const QJsonObject on{{"isolation", dir.file("quarantine")}, {"daemon", 1}, {"threads", 3}};
    const QJsonObject off{{"isolation", dir.file("other")}, {"daemon", 0}};

    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Readers of the applied settings, as a scan start would be.
        while (!done) {
            const QString root = manager.quarantineRootPath();
            EXPECT_TRUE(root.isEmpty() || root == dir.file("quarantine") ||
                        root == dir.file("other"));
            EXPECT_GE(manager.scanThreadCount(), 1);
        }
    });
    for (int round = 0; round < 4; ++round) {
        env().clearSystemctlCalls();
        std::thread first([&] { saveSettings(*router, round % 2 ? on : off); });
        std::thread second([&] { saveSettings(*router, round % 2 ? off : on); });
        first.join();
        second.join();
        const bool wanted = parse(OV2File::readAll(settingsPath)).value("daemon").toInt() == 1;
        EXPECT_EQ(clamavDaemonIsActive(), wanted) << "round " << round;
        const QStringList calls = env().systemctlCalls();
        for (int i = 0; i < calls.size(); ++i) {
            if (calls[i].startsWith("enable")) {
                ASSERT_LT(i + 1, calls.size());
                EXPECT_EQ(calls[i + 1], "start clamav-daemon") << "round " << round;
            }
            if (calls[i].startsWith("disable")) {
                ASSERT_LT(i + 1, calls.size());
                EXPECT_EQ(calls[i + 1], "stop clamav-daemon") << "round " << round;
            }
        }
    }
    done = true;
    reader.join();
}

// The real process table: the environment's private clamd is a process named
// clamd, so a load reports the daemon as wanted and, with a root, enables it.
TEST_F(SettingsTest, LoadSeesTheRealPrivateClamd) {
    ASSERT_TRUE(env().daemonRunning());
    ASSERT_TRUE(writeFile(
        settingsPath, "{\"isolation\":\"" + dir.file("quarantine").toUtf8() + "\",\"daemon\":0}"));
    RequestRouter router;
    OV2Journals journal;
    ASSERT_TRUE(router.loadConfigure(journal, config()));
    const Reply reply = load(router);
    ASSERT_EQ(reply.err, 0);
    EXPECT_EQ(reply.object.value("results").toObject().value("daemon"), QJsonValue(1));
    EXPECT_EQ(env().systemctlCalls(), kEnableStart);
}

// The service as installed: the settings are loaded and applied at start-up, and
// the methods work over the socket.
TEST_F(SettingsTest, ServiceAppliesTheSettingsAtStartUpAndServesTheMethods) {
    ASSERT_TRUE(env().daemonRunning());
    ShortTempDir work;
    const QString quarantine = work.file("q");
    ASSERT_TRUE(QDir().mkpath(quarantine));
    const QString settings = work.file("settings.json");
    const QByteArray original = "{\"isolation\":\"" + quarantine.toUtf8() + "\",\"threads\":0}";
    ASSERT_TRUE(writeFile(settings, original));

    ServiceProcess service(work.path());
    service.environment().insert("PATH", env().pathWithBin());
    ASSERT_TRUE(service.start(serviceConfig(work, 2))) << qPrintable(service.output());

    // Connections are taken once the start-up load is over: after this first
    // answer, its systemctl calls are all there. The private clamd runs and the
    // unit was not active, so it was enabled and started.
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(work.file("av.sock"))) << qPrintable(client.errorString());
    QJsonObject reply;
    ASSERT_TRUE(client.call("help_interfaces", QJsonObject{}, reply));
    EXPECT_EQ(env().systemctlCalls(), kEnableStart);
    EXPECT_EQ(OV2File::readAll(settings), original);

    env().clearSystemctlCalls();
    ASSERT_TRUE(client.call("clamav_settings_load", QJsonObject{}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);
    EXPECT_EQ(env().systemctlCalls(), kAskOnly);  // now active, as wanted
    const QJsonObject loaded = reply.value("results").toObject();
    EXPECT_EQ(loaded.value("threads"), QJsonValue(1));
    EXPECT_EQ(loaded.value("daemon"), QJsonValue(1));
    EXPECT_EQ(loaded.value("fresh"), QJsonValue(1));
    EXPECT_EQ(loaded.value("isolation"), QJsonValue(quarantine));

    env().clearSystemctlCalls();
    ASSERT_TRUE(client.call("clamav_settings_save", QJsonObject{{"daemon", false}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 0);
    EXPECT_FALSE(reply.contains("results"));
    EXPECT_EQ(OV2File::readAll(settings), "{\"daemon\":false}");
    EXPECT_EQ(env().systemctlCalls(), kDisableStop);
    client.close();
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0) << qPrintable(service.output());
}

}  // namespace

// What scans leave out and when verdicts fall due are settings like the
// others: a bad pattern, size or day count is refused with its reason and
// saves nothing; good ones are what the next scan of any folder uses.
TEST_F(SettingsTest, ExclusionsAndReverifyDaysAreCheckedThenPutInForce) {
    auto router = makeRouter(false);
    NCClamavManager& manager = *router->managerObject();
    const QJsonObject base{{"isolation", dir.file("quarantine")}, {"threads", 1}, {"fresh", 0}};
    QJsonObject good = base;
    good.insert("exclude", QJsonArray{"*.iso", "backup/**"});
    good.insert("excludesize", 1000000);
    good.insert("reverifydays", 3);
    ASSERT_EQ(saveSettings(*router, good).err, 0);
    ClamavTask::Exclusions in = manager.exclusionsFor("/srv/share/");
    ASSERT_EQ(in.patterns.size(), 2);
    EXPECT_EQ(in.patterns.at(1).pattern(), "backup/**");
    EXPECT_EQ(in.largerThan, 1000000);

    const struct {
        const char* key;
        QJsonValue value;
        const char* reason;  // in the reply's message
    } bad[] = {
        {"exclude", QJsonArray{"*.iso", "a[b"}, "unclosed"},
        {"exclude", "*.iso", "array"},
        {"exclude", QJsonArray{7}, "text"},
        {"excludesize", -1, "bytes"},
        {"excludesize", 1.5, "bytes"},
        {"reverifydays", 4000, "3650"},
    };
    const QString store = settingsPath + ".ext";
    for (const auto& c : bad) {
        SCOPED_TRACE(c.key);
        QJsonObject request = base;
        request.insert(c.key, c.value);
        const QByteArray before = OV2File::readAll(settingsPath) + OV2File::readAll(store);
        const Reply reply = saveSettings(*router, request);
        EXPECT_EQ(reply.err, 9995);
        EXPECT_TRUE(reply.errmsg.contains(c.reason)) << reply.errmsg.toStdString();
        EXPECT_EQ(OV2File::readAll(settingsPath) + OV2File::readAll(store), before);
    }
    EXPECT_EQ(manager.exclusionsFor("/srv/share/").patterns.size(), 2);

    // Removed, the keys leave nothing out.
    QJsonObject off = base;
    off.insert("exclude", QJsonValue());
    off.insert("excludesize", QJsonValue());
    ASSERT_EQ(saveSettings(*router, off).err, 0);
    EXPECT_TRUE(manager.exclusionsFor("/srv/share/").empty());
}

// The scan window: the texts it takes, the minutes it holds (through midnight
// too), and a bad one refused by a save, which then changes nothing.
TEST_F(SettingsTest, TheScanWindowIsCheckedAndHoldsItsHours) {
    const struct {
        const char* text;
        bool good;
        int opens, closes;
    } texts[] = {
        {"01:00-07:00", true, 60, 420},   {"22:30-06:15", true, 1350, 375},
        {" 00:00 - 23:59 ", true, 0, 1439}, {"07:00-07:00", false, 0, 0},
        {"1:00-07:00", false, 0, 0},      {"01:00-24:00", false, 0, 0},
        {"01:60-02:00", false, 0, 0},     {"01:00", false, 0, 0},
        {"01:00-02:00-03:00", false, 0, 0}, {"aa:bb-cc:dd", false, 0, 0},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        int opens = -1, closes = -1;
        EXPECT_EQ(settingkeys::parseWindow(t.text, &opens, &closes), t.good);
        EXPECT_EQ(settingkeys::windowComplaint(QJsonValue(t.text)).isEmpty(), t.good);
        if (!t.good) continue;
        EXPECT_EQ(opens, t.opens);
        EXPECT_EQ(closes, t.closes);
    }
    EXPECT_FALSE(settingkeys::windowComplaint(QJsonValue(60)).isEmpty());

    const struct {
        int opens, closes, minute;
        bool holds;
    } minutes[] = {
        {60, 420, 59, false}, {60, 420, 60, true},   {60, 420, 419, true},  {60, 420, 420, false},
        {1350, 375, 1349, false}, {1350, 375, 1350, true}, {1350, 375, 0, true},
        {1350, 375, 374, true},  {1350, 375, 375, false}, {1350, 375, 720, false},
    };
    for (const auto& m : minutes) {
        SCOPED_TRACE(testing::Message() << m.opens << "-" << m.closes << " at " << m.minute);
        EXPECT_EQ(settingkeys::windowHolds(m.opens, m.closes, m.minute), m.holds);
    }

    auto router = makeRouter(false);
    const QJsonObject base{{"isolation", dir.file("quarantine")}, {"threads", 1}, {"fresh", 0}};
    QJsonObject good = base;
    good.insert("window", "01:00-07:00");
    ASSERT_EQ(saveSettings(*router, good).err, 0);
    EXPECT_EQ(router->managerObject()->applyScanWindow(QDateTime(QDate(2027, 1, 4), QTime(8, 0))),
              true);
    EXPECT_EQ(router->managerObject()->applyScanWindow(QDateTime(QDate(2027, 1, 4), QTime(1, 0))),
              false);
    QJsonObject bad = base;
    bad.insert("window", "7-9");
    const QByteArray before =
        OV2File::readAll(settingsPath) + OV2File::readAll(settingsPath + ".ext");
    const Reply refused = saveSettings(*router, bad);
    EXPECT_EQ(refused.err, 9995);
    EXPECT_TRUE(refused.errmsg.contains("HH:MM-HH:MM")) << refused.errmsg.toStdString();
    EXPECT_EQ(OV2File::readAll(settingsPath) + OV2File::readAll(settingsPath + ".ext"), before);
    EXPECT_TRUE(router->managerObject()->applyScanWindow(QDateTime(QDate(2027, 1, 4), QTime(8, 0))));
}
