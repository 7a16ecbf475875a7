#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "ov2dbsqlite.h"
#include "ov2file.h"
#include "ov2localserver.h"

void ensureCoreApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "qvclamav-test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // lives until the test process ends
}

ShortTempDir::ShortTempDir() : dir(QStringLiteral("/tmp/qvt-XXXXXX")) {}

ServerThread::ServerThread(const QString& socketName,
                           const std::function<void(OV2LocalServer&)>& setup) {
    ensureCoreApplication();
    // A plain thread with an event loop of its own. Every hand-over between the
    // test thread and it (thread start, the promise, the stop flag, the join) is
    // synchronisation a thread sanitizer can see; Qt's cross-thread event
    // posting is not, so the loop polls the stop flag instead of being sent a quit.
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    thread = std::thread([this, socketName, setup, &started] {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (stopping.load(std::memory_order_acquire)) loop.quit();
        });
        poll.start(20);
        srv = new OV2LocalServer(nullptr);
        if (setup) setup(*srv);
        bool listening = srv->start(socketName);
        started.set_value(listening);
        if (listening) loop.exec();
        delete srv;  // waits for its connection threads
    });
    ok = result.get();
}

ServerThread::~ServerThread() {
    stopping.store(true, std::memory_order_release);
    thread.join();
}

QJsonObject serviceConfig(const ShortTempDir& dir, int debugLevel) {
    return QJsonObject{{"localagentid", dir.file("av.sock")},
                       {"database", dir.file("records.db")},
                       {"url", "http://127.0.0.1:9/index.json"},
                       {"settingsfile", dir.file("settings.json")},
                       {"debuglevel", debugLevel}};
}

ServiceProcess::ServiceProcess(const QString& dir)
    : workDir(dir), env(QProcessEnvironment::systemEnvironment()) {
    env.insert(QStringLiteral("QVCLAMAV_SYSROOT"), dir + QStringLiteral("/sysroot"));
    // The service applies its settings through systemctl at start: never let a
    // test reach the machine's real one. This stand-in records its calls and
    // reports the unit inactive; tests that need more put their own first.
    const QString bin = dir + QStringLiteral("/default-bin");
    QDir().mkpath(bin);
    OV2File::saveBinary(
        "#!/bin/sh\necho \"$*\" >>\"$(dirname \"$0\")/systemctl.calls\"\n"
        "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexit 0\n",
        bin + QStringLiteral("/systemctl"));
    QFile::setPermissions(bin + QStringLiteral("/systemctl"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
}

ServiceProcess::~ServiceProcess() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool ServiceProcess::start(const QJsonObject& config, int timeoutMs) {
    configPath = workDir + QStringLiteral("/config.json");
    OV2File::saveJson(configPath, config, false);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    writeToNewFile();
    process.start(QStringLiteral(QVCLAMAV_SERVICE_BIN), {QStringLiteral("--cfg"), configPath});
    if (!process.waitForStarted(30000)) return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (output().contains(QStringLiteral("LocalSocketId: "))) return true;
        if (process.state() == QProcess::NotRunning) return false;
        QThread::msleep(20);
    }
    return false;
}

int ServiceProcess::runToEnd(const QStringList& arguments, int timeoutMs) {
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    writeToNewFile();
    process.start(QStringLiteral(QVCLAMAV_SERVICE_BIN), arguments);
    if (!process.waitForFinished(timeoutMs)) return -1000;
    output();
    return process.exitCode();
}

int ServiceProcess::signalAndWait(int sig, int timeoutMs) {
    if (process.state() == QProcess::NotRunning) return process.exitCode();
    ::kill(pid_t(process.processId()), sig);
    if (!process.waitForFinished(timeoutMs)) return -1;
    output();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

bool ServiceProcess::running() const { return process.state() != QProcess::NotRunning; }
qint64 ServiceProcess::pid() const { return process.processId(); }

void ServiceProcess::writeToNewFile() {
    // Into a file, not a pipe: a test that reads the output only now and then
    // must never leave the service blocked on a full pipe while it talks to
    // it. Each run writes a file of its own; what earlier runs wrote stays in
    // `collected`.
    collected = output().toUtf8();
    static std::atomic<int> runs{0};
    outputFile = workDir + QStringLiteral("/service-%1.out").arg(++runs);
    process.setStandardOutputFile(outputFile, QIODevice::Truncate);
}

QString ServiceProcess::output() {
    if (outputFile.isEmpty()) return QString::fromUtf8(collected);
    return QString::fromUtf8(collected + OV2File::readAll(outputFile));
}

QString sourcePath(const QString& relative) {
    return QDir(QStringLiteral(QVCLAMAV_SOURCE_DIR)).absoluteFilePath(relative);
}

bool waitFor(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        if (condition()) return true;
        QThread::msleep(10);
    }
    return condition();
}

bool endsWithin(int seconds, const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread watchdog([&ended, seconds] {
        if (ended.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            fprintf(stderr, "FAILED: a scan did not end within %d s\n", seconds);
            std::abort();
        }
    });
    work();
    done.set_value();
    watchdog.join();
    return true;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

int beginPathRequest(OV2DBSqlite& database, const QString& path, int total) {
    int changes = 0, id = 0;
    const bool written = database.call(
        changes, id, "summary_append",
        QJsonObject{{"caption", "PATH"}, {"type", 2}, {"step", 1}, {"path", path}, {"total", total}});
    EXPECT_TRUE(written) << database.lastError().toStdString();
    return written ? id : 0;
}
