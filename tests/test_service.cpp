// The service binary as its users start it: configuration, start-up output,
// signals, exit status, and the avctl client against it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include "ov2file.h"
#include "avctlrun.h"
#include "testsupport.h"

namespace {

using ClientRun = AvctlRun;

// Runs the real client and keeps its exit code, stdout and stderr. Without an env argument it
// inherits this process's environment.
ClientRun avctl(const QStringList& arguments, const QProcessEnvironment& env =
                                                   QProcessEnvironment::systemEnvironment()) {
    return runAvctl(arguments, env);
}

// The socket, database and settings file lie in the caller's own temporary directory, so two tests
// cannot meet on the same path. The padded appname is deliberate input, so keep its spaces.
QJsonObject goodConfig(const ShortTempDir& dir) {
    return QJsonObject{{"appname", "  qvclamav "},
                       {"localagentid", dir.file("run/av.sock")},
                       {"database", dir.file("db/records.db")},
                       {"url", "http://127.0.0.1:9/index.json"},
                       {"settingsfile", dir.file("settings.json")},
                       {"debuglevel", 2}};
}

TEST(Service, ServesUntilSigtermAndShrugsOffHupAndPipe) {
    ShortTempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.start(goodConfig(dir))) << service.output().toStdString();
    EXPECT_TRUE(service.output().contains("LocalSocketId: " + dir.file("run/av.sock")));

    ClientRun help = avctl({"--socket", dir.file("run/av.sock"), "help_interfaces"});
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(help.out.toUtf8()).object().contains("results"));
    // This call finds the socket through the service's configuration file instead of --socket. An
    // answer that carries an error gives exit status 1 and still prints its JSON on stdout; status
    // 2 is for a call that got no usable answer.
    ClientRun unknown = avctl({"--cfg", service.configPath, "clamav_no_such", "{\"a\":1}"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(QJsonDocument::fromJson(unknown.out.toUtf8()).object().value("err").toInt(), 9885);

    // Taken after the first client calls, so the later comparison covers only the two signals and
    // the help request that follows them.
    const QString before = service.output();
    ::kill(pid_t(service.pid()), SIGHUP);
    ::kill(pid_t(service.pid()), SIGPIPE);
    // An answer after the signals: they were taken, and changed nothing.
    help = avctl({"--socket", dir.file("run/av.sock"), "help_interfaces"});
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_TRUE(service.running());
    // Equality of the whole output means that neither the signals nor the second help request may
    // print a line, even at debuglevel 2.
    EXPECT_EQ(service.output(), before);

    // Status 0 needs a handler that ends the program normally: the default action of SIGTERM would
    // kill the process instead.
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
    EXPECT_TRUE(service.output().contains("Wait for quit ..."));
}

TEST(Service, SigintAlsoEndsWithStatusZero) {
    ShortTempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.start(goodConfig(dir)));
    EXPECT_EQ(service.signalAndWait(SIGINT), 0);
    EXPECT_TRUE(service.output().contains("Wait for quit ..."));
}

TEST(Service, RefusesToStartWithoutAUsableConfiguration) {
    struct Case {
        const char* name;
        QByteArray content;  // empty name of file: not written
        // Tells a missing file from an empty one, since both cases have the same content.
        bool write;
    } cases[] = {
        {"missing", "", false},
        {"empty", "", true},
        {"not json", "socket = x", true},
        {"array", "[1,2]", true},
        {"no socket", "{\"database\":\"x.db\",\"url\":\"http://h/\"}", true},
    };
    for (const Case& c : cases) {
        ShortTempDir dir;
        QString cfg = dir.file("config.json");
        if (c.write) ASSERT_TRUE(OV2File::saveBinary(c.content, cfg));
        ServiceProcess service(dir.path());
        // An exit status keeps only its low eight bits, so 255 is also what -1 turns into.
        EXPECT_EQ(service.runToEnd({"--cfg", cfg}), 255) << c.name;
        EXPECT_FALSE(service.output().contains("LocalSocketId")) << c.name;
    }
}

TEST(Service, ARefusedDatabaseStopsStartUpWithTheReasonPrinted) {
    ShortTempDir dir;
    QJsonObject config = goodConfig(dir);
    {
        // First start creates the database; then it is made a version it cannot read.
        ServiceProcess first(dir.path());
        ASSERT_TRUE(first.start(config));
        // The first service must have exited before sqlite3 edits the file, so that two processes
        // do not work on the database at once.
        EXPECT_EQ(first.signalAndWait(SIGTERM), 0);
    }
    QProcess sqlite;
    sqlite.start("sqlite3", {dir.file("db/records.db"),
                             "UPDATE sys_configure SET cfg_value='2' WHERE cfg_key='Database.Version'"});
    ASSERT_TRUE(sqlite.waitForFinished(10000));
    ASSERT_EQ(sqlite.exitCode(), 0);
    // Read after the version was changed, so the comparison at the end shows that the refused
    // start wrote nothing to the database.
    const QByteArray before = OV2File::readAll(dir.file("db/records.db"));

    ServiceProcess second(dir.path());
    EXPECT_FALSE(second.start(config));
    // A running service answers SIGTERM with 0, as above; 255 shows that this one ended through
    // its own failure.
    EXPECT_EQ(second.signalAndWait(SIGTERM), 255);
    const QString out = second.output();
    // The 2 at the end of the message is the value the UPDATE stored.
    EXPECT_TRUE(out.contains(QStringLiteral("数据库当前版本号不兼容: 2"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("装载应用环境配置文失败")));
    EXPECT_TRUE(out.contains("\"err\": 9999"));  // the journal of the failed configuration
    EXPECT_EQ(OV2File::readAll(dir.file("db/records.db")), before);
}

TEST(Service, HelpOptionPrintsUsageAndExits) {
    ShortTempDir dir;
    ServiceProcess service(dir.path());
    EXPECT_EQ(service.runToEnd({"--help"}), 0);
    EXPECT_TRUE(service.output().contains("--cfg <filepath>"));
    EXPECT_TRUE(service.output().contains(QStringLiteral("指定配置文件")));
}

TEST(Avctl, ExitStatusTellsWhyItFailed) {
    ShortTempDir dir;
    EXPECT_EQ(avctl({"--socket", dir.file("nothing.sock"), "help_interfaces"}).exitCode, 2);
    EXPECT_EQ(avctl({"--cfg", dir.file("missing.json"), "help_interfaces"}).exitCode, 2);
    EXPECT_EQ(avctl({}).exitCode, 2);
    // "[1]" is valid JSON but an array. Nothing listens on x.sock either, which would also give 2,
    // so only the message proves that the parameters were refused.
    ClientRun badParams = avctl({"--socket", dir.file("x.sock"), "m", "[1]"});
    EXPECT_EQ(badParams.exitCode, 2);
    EXPECT_TRUE(badParams.err.contains("JSON object"));
    ClientRun help = avctl({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--socket", "--cfg", "--timeout", "Exit status"})
        EXPECT_TRUE(help.out.contains(option)) << option;
}

TEST(Avctl, ReplyThatIsNotADatagramExits2) {
    ShortTempDir dir;
    // A server of the test's own that answers with bytes that are no datagram.
    QString path = dir.file("fake.sock");
    QProcess fake;
    // With -c, sys.argv[1] is the first argument after the script, here the socket path. The
    // script serves one connection, reads the request before it replies, and then ends.
    fake.start("python3", {"-c",
                           "import socket,sys\n"
                           "s=socket.socket(socket.AF_UNIX)\n"
                           "s.bind(sys.argv[1]); s.listen(1); print('ready', flush=True)\n"
                           "c,_=s.accept(); c.recv(65536); c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n')\n"
                           "c.close()\n",
                           path});
    ASSERT_TRUE(fake.waitForReadyRead(60000));  // "ready" comes after listen()
    ClientRun run = avctl({"--socket", path, "help_interfaces"});
    EXPECT_EQ(run.exitCode, 2);
    // Lets the script end by itself; destroying a QProcess that still runs would kill it.
    fake.waitForFinished(60000);
}

}  // namespace
