// Helpers shared by the tests: a Qt core application for in-process tests, a
// local server running on a thread of its own, and the service binary started
// as a child process with a configuration of the test's own.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class OV2DBSqlite;
class OV2LocalServer;
class OV2TodoRouter;

// Creates the process's QCoreApplication once (in-process tests need one).
void ensureCoreApplication();

// Waits for a condition that the code under test brings about, looking every
// 10 ms; false when it still does not hold after `limitMs`. Never a measure
// of speed: the cap only keeps a broken build from hanging.
bool waitFor(const std::function<bool()>& condition, int limitMs = 60000);

// Runs `work` and returns true once it has ended. A hang ends the test binary
// after `seconds` with a message, instead of leaving it to the ctest time-out.
bool endsWithin(int seconds, const std::function<void()>& work);

// A port on 127.0.0.1 that nothing listens on at the moment it is asked.
int freePort();

// The begun row of a path request in t_summary, as the scan queue writes one
// before its task runs: its number, the summaryNo a ClamavTask is made with;
// 0 (and a test failure) when it could not be written.
int beginPathRequest(OV2DBSqlite& database, const QString& path, int total = 0);

// A short temporary directory under /tmp (socket paths must stay under 108 bytes).
class ShortTempDir {
public:
    ShortTempDir();
    QString path() const { return dir.path(); }
    QString file(const QString& name) const { return dir.filePath(name); }

private:
    QTemporaryDir dir;
};

// An OV2LocalServer living on a thread with its own event loop, so the test
// thread can act as the client.
class ServerThread {
public:
    // `setup` runs on the server thread after the server is built, before start().
    ServerThread(const QString& socketName, const std::function<void(OV2LocalServer&)>& setup);
    ~ServerThread();  // destroys the server on its thread (waits for connections)
    bool started() const { return ok; }
    OV2LocalServer* server() const { return srv; }

private:
    std::thread thread;
    std::atomic<bool> stopping{false};  // set by the destructor; the loop polls it
    OV2LocalServer* srv = nullptr;      // owned; lives on `thread`
    bool ok = false;
};

// The configuration of a service whose files all lie in `dir`: its socket
// dir/av.sock, its records dir/records.db and its settings dir/settings.json,
// with no update server behind its url.
QJsonObject serviceConfig(const ShortTempDir& dir, int debugLevel = 0);

// The service binary run as a child process.
class ServiceProcess {
public:
    explicit ServiceProcess(const QString& workDir);
    ~ServiceProcess();  // kills the service if it still runs

    QProcessEnvironment& environment() { return env; }
    // The waits below end as soon as what they wait for happens; their caps
    // only keep a broken build from hanging, and are generous enough for a
    // sanitizer build on a machine at full load.
    // Writes `config` to workDir/config.json and starts the service with --cfg.
    // Waits for the "LocalSocketId: " line (true) or the process's end (false).
    bool start(const QJsonObject& config, int timeoutMs = 60000);
    // Runs the service with the given arguments to its end; returns its exit code.
    int runToEnd(const QStringList& arguments, int timeoutMs = 60000);
    // Sends a signal and waits for the end; returns the exit code (-1 if still running).
    int signalAndWait(int sig, int timeoutMs = 60000);
    bool running() const;
    qint64 pid() const;
    QString output();  // everything the service wrote on stdout and stderr so far

    QString workDir;
    QString configPath;

private:
    QProcessEnvironment env;
    QProcess process;
    void writeToNewFile();
    // What earlier runs wrote, and the file the last one writes to.
    QByteArray collected;
    QString outputFile;
};

// Path of a file in the source tree, for scripts and fixtures.
QString sourcePath(const QString& relative);
