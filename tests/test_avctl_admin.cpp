// The admin's avctl commands against the real service: settings changed one
// key at a time and checked before saving, raw method calls passed on byte for
// byte, English beside the service's codes and messages, English usage for
// every method, and --json for scripts.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>

#include "avctlrun.h"
#include "ov2file.h"
#include "ov2rpcclient.h"
#include "ov2rpcpacket.h"
#include "recordsfixture.h"
#include "settings/settingkeys.h"

namespace {

using ClientRun = AvctlRun;

class AvctlAdmin : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(QDir().mkpath(dir.file("q1")));
        ASSERT_TRUE(QDir().mkpath(dir.file("work/q2")));
        // systemctl answers "inactive" and refuses every change: no test here
        // may touch the machine's clamav-daemon.
        ASSERT_TRUE(QDir().mkpath(dir.file("bin")));
        ASSERT_TRUE(OV2File::saveBinary("#!/bin/sh\nexit 3\n", dir.file("bin/systemctl")));
        QFile(dir.file("bin/systemctl")).setPermissions(QFileDevice::ReadOwner |
                                                        QFileDevice::ExeOwner);
        settingsText = "{\"isolation\":\"" + dir.file("q1").toUtf8() +
                       "\",\"threads\":2,\"custom\":\"kept\",\"schedule\":{\"interval\":1,"
                       "\"hour\":2}}";
        ASSERT_TRUE(OV2File::saveBinary(settingsText, dir.file("settings.json")));
        service.environment().insert("PATH",
                                     dir.file("bin") + ":" + qEnvironmentVariable("PATH"));
        ASSERT_TRUE(service.start(serviceConfig(dir, 0))) << service.output().toStdString();
    }
    void TearDown() override { service.signalAndWait(SIGTERM); }

    ClientRun avctl(const QStringList& arguments, const QString& cwd = QString()) {
        return runAvctl(QStringList{"--socket", dir.file("av.sock")} + arguments,
                        QProcessEnvironment::systemEnvironment(), cwd);
    }

    QJsonObject savedSettings() { return OV2File::readJsonObject(dir.file("settings.json")); }

    // The JSON text of the service's reply to one request, read off the socket
    // by hand.
    QByteArray rawReply(const QJsonObject& request) {
        QLocalSocket socket;
        socket.connectToServer(dir.file("av.sock"));
        if (!socket.waitForConnected(10000)) return "not connected";
        OV2RpcPacket packet;
        packet.object = request;
        socket.write(packet.toDatagram());
        QByteArray bytes;
        qint64 length = -1;
        while (length < 0 || bytes.size() < length) {
            if (!socket.waitForReadyRead(30000)) return "no reply";
            bytes += socket.readAll();
            if (length < 0) length = OV2RpcPacket::declaredLength(bytes);
        }
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.constData());
        const int json = h[5] | h[6] << 8 | h[7] << 16 | h[8] << 24;
        return bytes.mid(OV2RpcPacket::kHeaderSize, json);
    }

    ShortTempDir dir;
    ServiceProcess service{dir.path()};
    QByteArray settingsText;
};

TEST_F(AvctlAdmin, SetRefusesBadValuesBeforeSavingAnything) {
    const QString missing = dir.file("no-such-folder");
    const struct {
        QStringList args;
        const char* complaint;
    } cases[] = {
        {{"threads=0"}, "threads: a whole number from 1 to 64"},
        {{"threads=abc"}, "threads: a whole number"},
        {{"threads=65"}, "threads: a whole number"},
        {{"daemon=maybe"}, "daemon: 1 or 0"},
        {{"engine=turbo"}, "engine: clamdscan or clamd"},
        {{"isolation=" + missing}, "is not an existing folder"},
        {{"schedule={\"interval\":9}"}, "interval must be a whole number from 0 to 3"},
        {{"schedule=[1]"}, "schedule: a JSON object"},
        {{"schedule={\"interval\":1,\"mode\":\"fast\"}"}, "mode must be \"full\" or \"changed\""},
        {{"schedules={\"interval\":1}"}, "schedules: a JSON array"},
        {{"schedules=[1]"}, "each schedule is a JSON object"},
        {{"schedules=[{\"interval\":5,\"mode\":\"changed\"}]"}, "interval must be a whole number"},
        {{"colour=blue"}, "colour: no such setting"},
        {{"threads"}, "threads: write KEY=VALUE"},
        // One bad value keeps the good one from being saved too.
        {{"threads=4", "isolation=" + missing}, "is not an existing folder"},
    };
    for (const auto& c : cases) {
        const ClientRun run = avctl(QStringList{"set"} + c.args);
        const std::string label = c.args.join(' ').toStdString();
        EXPECT_EQ(run.exitCode, 2) << label;
        EXPECT_TRUE(run.err.contains(c.complaint)) << label << ": " << run.all();
        EXPECT_TRUE(run.err.contains("nothing saved")) << label;
        EXPECT_EQ(OV2File::readAll(dir.file("settings.json")), settingsText) << label;
    }
}

TEST_F(AvctlAdmin, SetChangesOnlyTheNamedKeysAndSaysWhatApplies) {
    const QJsonObject before = avctl({"--json", "settings"}).json().value("results").toObject();
    ASSERT_EQ(before.value("threads").toInt(), 2);

    // A relative folder is the caller's, as the shell means it.
    const ClientRun run = avctl({"set", "threads=4", "isolation=q2", "fresh=off"}, dir.file("work"));
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains("threads = 4: in force for the next scan")) << run.all();
    EXPECT_TRUE(run.out.contains("isolation = " + dir.file("work/q2").toUtf8() + ": scans"))
        << run.all();
    EXPECT_TRUE(run.out.contains("fresh = 0: daily signature update off")) << run.all();

    const QJsonObject saved = savedSettings();
    EXPECT_EQ(saved.value("threads").toInt(), 4);
    EXPECT_EQ(saved.value("isolation").toString(), dir.file("work/q2"));
    EXPECT_EQ(saved.value("fresh").toInt(), 0);
    EXPECT_EQ(saved.value("custom").toString(), "kept");
    EXPECT_EQ(saved.value("schedule"), before.value("schedule"));
    // `daemon` is saved as the service found it (not dropped, which would stop
    // the daemon); whether a clamd runs is up to the machine.
    EXPECT_TRUE(saved.value("daemon").isDouble());

    const ClientRun shown = avctl({"settings"});
    EXPECT_EQ(shown.exitCode, 0);
    // Keys and values in aligned columns, whatever the longest key.
    EXPECT_TRUE(shown.out.contains(QRegularExpression("\nthreads +4 "))) << shown.all();
    EXPECT_TRUE(shown.out.contains(QRegularExpression("\ncustom +kept"))) << shown.all();
}

// Each key says what its change does, and a webhook's secret is never shown.
TEST_F(AvctlAdmin, SetSaysWhatEachKeyDoesAndNeverShowsASecret) {
    const struct {
        const char* arg;
        const char* said;
    } cases[] = {
        {"window=01:00-07:00", "window = 01:00-07:00: scheduled scans run within these hours"},
        {"window=off", "window = (not set): scheduled scans run at any time"},
        {"priority=idle", "priority = idle: used from the next scan"},
        {"staledays=4", "staledays = 4: signatures older than that many days are an event"},
        {"metricsport=0", "metricsport = 0: the metrics follow it from now on"},
        {"notify=[{\"type\":\"webhook\",\"url\":\"https://127.0.0.1:9/h\","
         "\"secret\":\"s3cr3t-value\",\"name\":\"ops\"}]",
         "notify: ops in force now"},
        {"notify=[]", "notify: no receiver"},
    };
    for (const auto& c : cases) {
        const ClientRun run = avctl({"set", c.arg});
        EXPECT_EQ(run.exitCode, 0) << c.arg << "\n" << run.all();
        EXPECT_TRUE(run.out.contains(c.said)) << c.arg << "\n" << run.all();
        EXPECT_EQ(run.all().find("s3cr3t"), std::string::npos) << run.all();
    }
}

// `schedules` and `engine` are keys beyond the base set: they live beside the
// settings file, outlive a whole save of the base keys (as the web back end
// makes it), and `set` and `settings` cover them as the others.
TEST_F(AvctlAdmin, SetSavesAFrequentChangedOnlyScheduleBesideARarerFullOne) {
    const ClientRun run =
        avctl({"set", "schedule={\"interval\":3,\"day\":1,\"hour\":2,\"minute\":0}",
               "schedules=[{\"interval\":1,\"hour\":2,\"minute\":30,\"mode\":\"changed\"}]",
               "engine=clamd"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains("engine = clamd: used from the next scan")) << run.all();
    EXPECT_EQ(savedSettings().value("schedule").toObject().value("interval").toInt(), 3);
    const QJsonObject extended = OV2File::readJsonObject(dir.file("settings.json.ext"));
    EXPECT_EQ(extended.value("engine").toString(), "clamd");
    const QJsonArray more = extended.value("schedules").toArray();
    ASSERT_EQ(more.size(), 1) << QJsonDocument(extended).toJson().toStdString() << run.all();
    EXPECT_EQ(more[0].toObject().value("mode").toString(), "changed");

    // A whole save of the base keys, as the web back end makes it.
    ClientRun saved = avctl({"clamav_settings_save",
                             "{\"isolation\":\"" + dir.file("q1") + "\",\"threads\":3}"});
    ASSERT_EQ(saved.exitCode, 0) << saved.all();
    const QJsonObject loaded = avctl({"--json", "settings"}).json().value("results").toObject();
    EXPECT_EQ(loaded.value("threads").toInt(), 3);
    EXPECT_EQ(loaded.value("engine").toString(), "clamd");
    EXPECT_EQ(loaded.value("schedules").toArray(), more);
    EXPECT_FALSE(loaded.contains("schedule")) << "a base key the save left out";
    ClientRun shown = avctl({"settings"});
    EXPECT_TRUE(shown.out.contains(QRegularExpression("\nengine +clamd +# how files reach")))
        << shown.all();
    EXPECT_TRUE(
        shown.out.contains(QRegularExpression("\nschedules +\\[\\{.*\"changed\".*# further")))
        << shown.all();

    // off removes a key beyond the base set; the others stay.
    ASSERT_EQ(avctl({"set", "schedules=off"}).exitCode, 0);
    EXPECT_EQ(OV2File::readJsonObject(dir.file("settings.json.ext")),
              (QJsonObject{{"engine", "clamd"}}));
    shown = avctl({"settings"});
    EXPECT_TRUE(shown.out.contains(QRegularExpression("\nschedules +\\(not set\\)")))
        << shown.all();
}

TEST_F(AvctlAdmin, RawCallsPassTheReplyOnAndExplainTheCodeOnStderr) {
    const struct {
        QString method;
        QString params;
        int exitCode;
        const char* explanation;  // on stderr; "" for none
    } cases[] = {
        // A reply that depends on nothing outside this service (a settings load
        // reports whether any clamd process runs on the machine, which other
        // tests start and stop meanwhile).
        {"help_interfaces", "", 0, ""},
        {"clamav_mission_create", "{}", 1,
         "avctl: error 9995 (missing or invalid parameter) [缺少参数: path]"},
        {"no_such_method", "", 1,
         "avctl: error 9885 (no such method) [被调用的方法不存在: no_such_method]"},
    };
    for (const auto& c : cases) {
        QStringList args{c.method};
        QJsonObject request{{"cmd", c.method}};
        if (!c.params.isEmpty()) {
            args << c.params;
            request.insert("params", QJsonDocument::fromJson(c.params.toUtf8()).object());
        }
        const ClientRun run = avctl(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.method.toStdString();
        EXPECT_EQ(run.raw, rawReply(request) + "\n") << c.method.toStdString();
        EXPECT_EQ(run.err.trimmed(), QString::fromUtf8(c.explanation)) << c.method.toStdString();
    }

    // Named commands explain a failure the same way.
    const ClientRun run = avctl({"mission-add", dir.file("nothing-here")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.trimmed(), "avctl: error 9994 (not found) [选定的文件或文件夹不存在]");
}

TEST_F(AvctlAdmin, HelpDescribesEveryMethodInEnglish) {
    OV2RpcClient client;
    QJsonObject reply;
    ASSERT_TRUE(client.connectTo(dir.file("av.sock")));
    ASSERT_TRUE(client.call("help_interfaces", QJsonObject(), reply));
    const QJsonObject methods = reply.value("results").toObject();
    ASSERT_GE(methods.size(), 19);

    // Every method the service offers has an English heading line and an example.
    const ClientRun all = avctl({"help"});
    ASSERT_EQ(all.exitCode, 0) << all.all();
    const QStringList lines = all.out.split('\n');
    for (const QString& name : methods.keys()) {
        const auto heading = std::find_if(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(name + "  ");
        });
        ASSERT_NE(heading, lines.end()) << name.toStdString();
        EXPECT_FALSE(heading->contains("no English description")) << heading->toStdString();
        EXPECT_TRUE(lines.contains("    example: avctl " + name) ||
                    lines.filter(QRegularExpression("^    example: avctl " + name + " '")).size() == 1)
            << name.toStdString();
    }

    const ClientRun one = avctl({"help", "clamav_mission_create"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_TRUE(one.out.contains("      path     string  ")) << one.all();
    EXPECT_TRUE(one.out.contains("      exclude  array of strings  ")) << one.all();
    EXPECT_TRUE(one.out.contains("example: avctl clamav_mission_create "
                                 "'{\"path\":\"/srv/share/photos\",\"exclude\":[\"*.iso\"]}'"))
        << one.all();
    EXPECT_EQ(avctl({"help", "clamav_nothing"}).exitCode, 2);
}

// The client keeps its own table of keys, to check values before it sends
// them: every key the service takes is in it, named in `set`'s help, and
// offered by the shell completion after `set`.
TEST(AvctlKeys, EveryKeyTheServiceTakesIsOfferedBySetItsHelpAndItsCompletion) {
    QStringList service;
    for (const char* key : settingkeys::kBaseKeys) service << key;
    service += settingkeys::extendedKeyNames();

    const AvctlRun keys = runAvctl({"--list-keys"});
    ASSERT_EQ(keys.exitCode, 0) << keys.all();
    QStringList listed = keys.out.split('\n', Qt::SkipEmptyParts);
    listed.sort();
    QStringList expected = service;
    expected.sort();
    EXPECT_EQ(listed.join(' ').toStdString(), expected.join(' ').toStdString());

    const AvctlRun help = runAvctl({"--help"});
    const QStringList setLine = help.out.split('\n').filter(QRegularExpression("^  set KEY="));
    ASSERT_EQ(setLine.size(), 1) << help.all();
    for (const QString& key : service)
        EXPECT_TRUE(setLine.first().contains(QRegularExpression("[(, ]" + key + "[,)]")))
            << key.toStdString();

    QProcess bash;
    bash.start("bash",
               {"-c",
                "source \"$1\"; COMP_WORDS=(\"$2\" set ''); COMP_CWORD=2; _avctl; "
                "printf '%s\\n' \"${COMPREPLY[@]}\"",
                "bash", QStringLiteral(QVCLAMAV_SOURCE_DIR "/packaging/avctl.bash-completion"),
                QStringLiteral(QVCLAMAV_AVCTL_BIN)});
    ASSERT_TRUE(bash.waitForFinished(60000));
    QStringList offered =
        QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    offered.sort();
    QStringList withEquals;
    for (const QString& key : expected) withEquals << key + '=';
    EXPECT_EQ(offered.join(' ').toStdString(), withEquals.join(' ').toStdString())
        << bash.readAllStandardError().toStdString();
}

TEST_F(AvctlAdmin, JsonPrintsTheRepliesForScripts) {
    const QStringList commands[] = {{"settings"},      {"set", "threads=3"}, {"missions"},
                                    {"quarantine"},    {"logs"},             {"reduce"},
                                    {"help"},          {"help", "clamav_scan_stop"}};
    for (const QStringList& command : commands) {
        const ClientRun run = avctl(QStringList{"--json"} + command);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(run.raw, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << command.join(' ').toStdString()
                                                         << ": " << run.all();
        EXPECT_TRUE(doc.isObject() && !doc.object().isEmpty()) << command.join(' ').toStdString();
    }
    EXPECT_EQ(avctl({"--json", "settings"}).json().value("results").toObject().value("threads"),
              3);
}

}  // namespace

// avctl set notify= names the receivers (a bad address saves nothing);
// notify-test tells how each fared (exit 1 when one failed); events lists what
// was told, with whom it reached.
TEST_F(AvctlAdmin, NotifyReceiversAreSetTestedAndTheirEventsListed) {
    EXPECT_EQ(avctl({"events"}).out, "no events\n");
    ClientRun bad = avctl({"set", "notify=[{\"type\":\"mail\",\"to\":[\"a@b.org, c@d.org\"]}]"});
    EXPECT_EQ(bad.exitCode, 2) << bad.all();
    EXPECT_TRUE(bad.err.contains("not a plain mail address")) << bad.all();
    EXPECT_FALSE(savedSettings().contains("notify"));
    EXPECT_FALSE(OV2File::readJsonObject(dir.file("settings.json.ext")).contains("notify"));

    // A receiver that cannot be reached: port 9 of this host answers nothing.
    ClientRun set = avctl({"set", "notify=[{\"type\":\"webhook\",\"url\":\"http://127.0.0.1:9/hook\","
                                  "\"name\":\"ops\"}]"});
    ASSERT_EQ(set.exitCode, 0) << set.all();
    ClientRun test = avctl({"notify-test"});
    EXPECT_EQ(test.exitCode, 1) << test.all();
    EXPECT_TRUE(test.out.startsWith("ops: failed: ")) << test.all();
    ClientRun off = avctl({"set", "notify=off"});
    ASSERT_EQ(off.exitCode, 0) << off.all();
    EXPECT_EQ(avctl({"notify-test"}).out,
              "no receivers (avctl set notify='[...]' names them)\n");
}
