// The service's description of itself: help_interfaces through the local
// server's root router with the real antivirus router registered, the help
// request answered by every antivirus method without doing any work, and the
// avctl help command against the running service.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "avctlrun.h"
#include "clamavenv.h"
#include "ov2localserver.h"
#include "rpc/methodtable.h"
#include "rpc/requestrouter.h"
#include "scopedtestenv.h"
#include "testsupport.h"

// Readable failure messages for the Qt values compared below.
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

const char* const kDocumentedMethods[] = {
    "clamav_fresh_start",        "clamav_fresh_stop",         "clamav_fresh_auto",
    "clamav_mission_alload",     "clamav_mission_create",     "clamav_mission_remove",
    "clamav_log_alload",         "clamav_log_remove",         "clamav_quarantined_alload",
    "clamav_quarantined_reduce", "clamav_quarantined_remove", "clamav_quarantined_restore",
    "clamav_scan_running",       "clamav_scan_start",         "clamav_scan_stop",
};
const char* const kUndocumentedMethods[] = {
    "clamav_fresh_running",
    "clamav_settings_load",
    "clamav_settings_save",
};

QJsonObject documented(const char* name) {
    return QJsonObject{{"cmd", name},
                       {"comment", ""},
                       {"params-comment", QStringLiteral("本接口没有参数")},
                       {"token-comment", QStringLiteral("允许不传token，但已登录时建议传入")}};
}

QJsonObject undocumented(const char* name) {
    return QJsonObject{{"cmd", name}, {"comment", QStringLiteral("<<此接口没有提供使用说明>>")}};
}

// The methods whose usage describes, beside the form callers have always
// read, the parameters added to them later and what their results hold.
struct Added {
    const char* method;
    QStringList options;  // the parameters under "options" and "options-comment"
    bool results;         // "results-comment"
};
const Added kAdded[] = {
    {"clamav_scan_start", {"mode"}, true},
    {"clamav_scan_stop", {"ids"}, false},
    {"clamav_mission_create", {"exclude"}, false},
};

// The usage of a method without the keys added to it (of those methods only).
QJsonObject withoutAddedKeys(const QString& method, QJsonObject usage) {
    for (const Added& added : kAdded)
        if (method == added.method)
            for (const char* key : {"options", "options-comment", "results-comment"})
                usage.remove(key);
    return usage;
}

const QJsonObject& helpInterfacesUsage() {
    static const QJsonObject usage{
        {"cmd", "help_interfaces"},
        {"comment", QStringLiteral("获取接口的使用说明")},
        {"params", QJsonObject{{"cmd", QStringLiteral("接口名(可选)")}}},
        {"params-comment",
         QJsonObject{{"cmd", QStringLiteral("可选的接口名, 不指定时显示所有接口的使用说明")}}}};
    return usage;
}

// The local server's root router with the antivirus router registered, as the
// service sets them up, in a system tree of the test's own.
class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        router = std::make_unique<RequestRouter>();
        server = std::make_unique<OV2LocalServer>();
        server->add(router.get());
    }
    void TearDown() override {
        server.reset();
        router.reset();
    }

    // Dispatches one request as a connection does; returns the journal's code.
    int send(const QJsonObject& request, QJsonObject& reply) {
        OV2Cabinet cabinet;
        EXPECT_TRUE(server->doCall(reply, request, &cabinet))
            << request.value("cmd").toString().toStdString();
        return cabinet.err();
    }

    ShortTempDir dir;
    ScopedTestEnv testEnv{dir.file("sys")};
    std::unique_ptr<RequestRouter> router;
    std::unique_ptr<OV2LocalServer> server;
};

}  // namespace

TEST_F(HelpTest, DescribesTheAntivirusMethodsAndItself) {
    QJsonObject expected{{"help_interfaces", helpInterfacesUsage()}};
    for (const char* name : kDocumentedMethods) expected.insert(name, documented(name));
    for (const char* name : kUndocumentedMethods) expected.insert(name, undocumented(name));
    expected.insert("clamav_log_files", QJsonObject());  // checked below by its form
    expected.insert("clamav_realtime_status", QJsonObject());  // and these
    expected.insert("clamav_events", QJsonObject());
    expected.insert("clamav_notify_test", QJsonObject());
    expected.insert("clamav_scan_pause", QJsonObject());
    expected.insert("clamav_scan_resume", QJsonObject());
    ASSERT_EQ(expected.size(), 25);

    // The request is not looked at: "help" and a "cmd" parameter change nothing.
    for (const QJsonObject& request :
         {QJsonObject{{"cmd", "help_interfaces"}},
          QJsonObject{{"cmd", "help_interfaces"},
                      {"help", 1},
                      {"params", QJsonObject{{"cmd", "clamav_scan_start"}}}}}) {
        QJsonObject reply;
        EXPECT_EQ(send(request, reply), 0);
        const QJsonObject description = reply.value("results").toObject();
        EXPECT_EQ(description.keys(), expected.keys());
        // The method added later describes its parameters, in the same form.
        const QJsonObject files = description.value("clamav_log_files").toObject();
        EXPECT_EQ(files.keys(), (QStringList{"cmd", "comment", "params", "params-comment",
                                             "token-comment"}))
            << QJsonDocument(files).toJson().toStdString();
        EXPECT_FALSE(files.value("comment").toString().isEmpty());
        EXPECT_EQ(files.value("params").toObject().keys(),
                  (QStringList{"logno", "ofpage", "page"}));
        EXPECT_EQ(files.value("params-comment").toObject().keys(),
                  (QStringList{"logno", "ofpage", "page"}));
        EXPECT_EQ(files.value("token-comment").toString(),
                  QStringLiteral("允许不传token，但已登录时建议传入"));
        // A method without parameters describes itself in Chinese all the same.
        const QJsonObject realtime = description.value("clamav_realtime_status").toObject();
        EXPECT_EQ(realtime.value("cmd").toString(), "clamav_realtime_status");
        EXPECT_TRUE(realtime.value("comment").toString().contains(QStringLiteral("实时防护")))
            << QJsonDocument(realtime).toJson().toStdString();
        EXPECT_TRUE(description.value("clamav_events").toObject().value("comment").toString().contains(
            QStringLiteral("通知事件")));
        EXPECT_TRUE(description.value("clamav_notify_test").toObject().value("comment").toString().contains(
            QStringLiteral("测试通知")));
        EXPECT_TRUE(description.value("clamav_scan_pause").toObject().value("comment").toString().contains(
            QStringLiteral("暂停")));
        EXPECT_TRUE(description.value("clamav_scan_resume").toObject().value("comment").toString().contains(
            QStringLiteral("继续")));
        const QStringList described{"clamav_log_files", "clamav_realtime_status", "clamav_events",
                                    "clamav_notify_test", "clamav_scan_pause",
                                    "clamav_scan_resume"};
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (described.contains(it.key())) continue;
            EXPECT_EQ(withoutAddedKeys(it.key(), description.value(it.key()).toObject()),
                      it->toObject())
                << it.key().toStdString() << ": "
                << QJsonDocument(description.value(it.key()).toObject()).toJson().toStdString();
        }
        // Parameters and results added later are described under keys of their
        // own, in Chinese, each parameter with its short and its long text.
        for (const Added& added : kAdded) {
            const QJsonObject usage = description.value(added.method).toObject();
            const QJsonObject options = usage.value("options").toObject();
            const QJsonObject comments = usage.value("options-comment").toObject();
            EXPECT_EQ(options.keys(), added.options) << added.method;
            EXPECT_EQ(comments.keys(), added.options) << added.method;
            for (const QString& option : added.options) {
                EXPECT_FALSE(options.value(option).toString().isEmpty()) << added.method;
                EXPECT_FALSE(comments.value(option).toString().isEmpty()) << added.method;
            }
            EXPECT_EQ(!usage.value("results-comment").toString().isEmpty(), added.results)
                << added.method;
        }
    }
}

TEST_F(HelpTest, HelpRequestGivesTheUsageObjectAndDoesNoWork) {
    NCClamavManager* manager = router->managerObject();
    for (const char* name : kDocumentedMethods) {
        QJsonObject reply;
        // Parameters that would make the method act if it ran.
        const QJsonObject request{
            {"cmd", name},
            {"help", false},
            {"params", QJsonObject{{"path", dir.path()}, {"hour", 3}, {"msnnos", QJsonArray{1}}}}};
        EXPECT_EQ(send(request, reply), 9999) << name;
        EXPECT_EQ(withoutAddedKeys(name, reply), (QJsonObject{{"comment", ""}})) << name;
    }
    for (const char* name : kUndocumentedMethods) {
        QJsonObject reply;
        EXPECT_EQ(send(QJsonObject{{"cmd", name}, {"help", 1}}, reply), 9999) << name;
        EXPECT_EQ(reply, QJsonObject()) << name;
    }
    EXPECT_FALSE(manager->isScanActive());
    EXPECT_FALSE(manager->isFreshRunning());
    QDateTime due;
    EXPECT_FALSE(manager->updater().dailyArmed(&due));
    EXPECT_FALSE(QFile::exists(dir.file("sys/vorn/etc/clamav/settings.json")));
}

// help_interfaces describes exactly the methods dispatch answers, and each of
// them as its row of the method table says: a method added beyond the fixed
// ones describes itself and every parameter.
TEST_F(HelpTest, EveryMethodDispatchAnswersIsDescribedFromItsRow) {
    QJsonObject reply;
    ASSERT_EQ(send(QJsonObject{{"cmd", "help_interfaces"}}, reply), 0);
    const QJsonObject description = reply.value("results").toObject();
    QStringList answered = server->rootRouter.methodNames();
    answered.sort();
    EXPECT_EQ(answered, description.keys());

    QStringList rows{"help_interfaces"};
    for (const methodtable::Method& row : methodtable::kMethods) {
        const QString name = QString::fromUtf8(row.name);
        rows << name;
        const QJsonObject usage = description.value(name).toObject();
        EXPECT_EQ(usage.value("cmd").toString(), name);
        EXPECT_TRUE(usage.value("comment").isString()) << row.name;
        // What a help request answers is what help_interfaces shows.
        QJsonObject help;
        EXPECT_EQ(send(QJsonObject{{"cmd", name}, {"help", 1}}, help), 9999) << row.name;
        for (auto it = help.begin(); it != help.end(); ++it)
            EXPECT_EQ(usage.value(it.key()), it.value())
                << row.name << " " << it.key().toStdString();
        if (row.flags & methodtable::kFixedUsage) continue;
        EXPECT_FALSE(usage.value("comment").toString().isEmpty()) << row.name;
        const QJsonObject params = usage.value("params").toObject();
        const QJsonObject comments = usage.value("params-comment").toObject();
        for (const methodtable::Param& param : row.params) {
            if (!param.name) break;
            EXPECT_FALSE(params.value(param.name).toString().isEmpty())
                << row.name << " " << param.name;
            EXPECT_FALSE(comments.value(param.name).toString().isEmpty())
                << row.name << " " << param.name;
        }
    }
    rows.sort();
    EXPECT_EQ(rows, answered);
}

TEST(HelpCommand, AvctlPrintsTheDescription) {
    ShortTempDir dir;
    ServiceProcess service(dir.path());
    // Settings are applied at start-up: the daemon control must reach the stand-ins.
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    service.environment().insert("PATH", env.pathWithBin());
    ASSERT_TRUE(service.start(serviceConfig(dir))) << service.output().toStdString();
    auto avctl = [&](const QStringList& args, QString* out, QString* err) {
        const AvctlRun run = runAvctl(QStringList{"--socket", dir.file("av.sock")} + args);
        *out = run.out;
        *err = run.err;
        return run.exitCode;
    };
    QString out, err;

    ASSERT_EQ(avctl({"help"}, &out, &err), 0) << err.toStdString();
    QStringList heads;  // the unindented lines: one per method, in English
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith(' ')) heads << line;
    ASSERT_EQ(heads.size(), 25) << out.toStdString();
    EXPECT_TRUE(heads.first().startsWith(QStringLiteral("help_interfaces  describe every method")))
        << heads.first().toStdString();
    // Every row of the method table, in its order, each with its English line.
    QStringList rows{"help_interfaces"};
    for (const methodtable::Method& row : methodtable::kMethods)
        rows << QString::fromUtf8(row.name);
    QStringList shown;
    for (const QString& head : heads) {
        shown << head.section(QStringLiteral("  "), 0, 0);
        EXPECT_FALSE(head.contains("no English description")) << head.toStdString();
    }
    EXPECT_EQ(shown, rows);

    ASSERT_EQ(avctl({"help", "clamav_fresh_stop"}, &out, &err), 0) << err.toStdString();
    EXPECT_EQ(out, QStringLiteral("clamav_fresh_stop  stop the running signature update, waiting "
                                  "up to 15 s\n"
                                  "    parameters: none\n"
                                  "    example: avctl clamav_fresh_stop\n"));

    ASSERT_EQ(avctl({"--json", "help", "clamav_settings_load"}, &out, &err), 0);
    EXPECT_EQ(QJsonDocument::fromJson(out.toUtf8()).object(), undocumented("clamav_settings_load"));

    EXPECT_EQ(avctl({"help", "clamav_no_such"}, &out, &err), 2);
    EXPECT_TRUE(err.contains("clamav_no_such")) << err.toStdString();
    EXPECT_EQ(avctl({"help", "a", "b"}, &out, &err), 2);
}
