// The real ClamAV tools for tests: a private clamd in a temporary directory and
// a directory of stand-in programs to put first on PATH (see
// scripts/testenv/README.md for the mechanism).
//
//   ClamavEnv& env = ClamavEnv::shared();          // one daemon per test process
//   ASSERT_TRUE(env.ok()) << qPrintable(env.error());
//   service.environment().insert("PATH", env.pathWithBin());
//   QString file = ClamavEnv::writeEicar(dir);
//
// A test that stops the daemon or changes the systemctl stand-in's state in a
// way other tests would notice makes its own ClamavEnv instead.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class ClamavEnv {
public:
    // Creates a temporary directory under /tmp, starts the private clamd there
    // and writes the bin directory. Check ok() afterwards.
    ClamavEnv();
    // Stops the daemon by its pid and waits until its process is gone.
    ~ClamavEnv();
    ClamavEnv(const ClamavEnv&) = delete;
    ClamavEnv& operator=(const ClamavEnv&) = delete;

    // One environment for the whole test process, started on first use and
    // stopped when the process exits.
    static ClamavEnv& shared();

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    QString dir() const { return root.path(); }
    QString binDir() const { return dir() + "/bin"; }
    QString pathWithBin() const;              // binDir() + ':' + the current PATH
    QProcessEnvironment environment() const;  // this process's, with pathWithBin()
    QString clamdDir() const { return dir() + "/clamd"; }
    QString clamdConf() const { return clamdDir() + "/clamd.conf"; }
    QString clamdSocket() const;  // the LocalSocket of clamdConf()
    // Copies clamdConf() to SYSROOT/etc/clamav/clamd.conf, where the service
    // (its fixed paths below QVCLAMAV_SYSROOT) reads its daemon's configuration.
    bool copyConfInto(const QString& sysroot) const;
    QString signatureDir() const { return clamdDir() + "/db"; }

    // The daemon.
    qint64 daemonPid() const;  // 0 when it does not run
    bool daemonRunning() const { return daemonPid() > 0; }
    bool startDaemon();  // after stop(); false and error() on failure
    void stop();         // by pid; returns once no process entry is left

    // The systemctl stand-in (state directory: stateDir()).
    QString stateDir() const { return dir() + "/state"; }
    QStringList systemctlCalls() const;  // one entry per call: the arguments joined by spaces
    void clearSystemctlCalls();
    void setDaemonActive(bool active);                            // what is-active answers
    void setSystemctlFailure(const QString& verb, int exitCode);  // 0 removes the failure
    // When on, the stand-in's start/stop/restart really start and stop this
    // environment's clamd, and is-active reports whether it runs.
    void setSystemctlManagesDaemon(bool on);

    // The freshclam wrapper reads freshClamConf(); without that file it refuses.
    QString freshclamConf() const { return binDir() + "/freshclam.conf"; }
    // Writes a configuration for an offline run against a private mirror on
    // 127.0.0.1:port. The bytecode database is excluded unless asked for
    // (no stand-in can be built for it); `extraLines` are appended.
    bool writeFreshclamConf(const QString& databaseDir, int port,
                            const QStringList& extraLines = {});
    QStringList freshclamCalls() const;
    QStringList killallCalls() const;

    // Source-tree locations.
    static QString scriptsDir();                           // <source>/scripts/testenv
    static QString standInPath(const QString& standIn);    // hang, exit-code, canned-output
    static QString cannedOutputPath(const QString& name);  // stand-ins/outputs/<name>
    // Copies a stand-in into `dir` under the name `asName` (for example a
    // "hang" installed as "clamdscan"). Its settings files are then
    // dir/asName.exit, .out, .err; see the stand-in's header.
    static bool installStandIn(const QString& standIn, const QString& dir, const QString& asName);
    // Runs scripts/testenv/<script> with `arguments` (through sh); returns its
    // exit code, or -1 when it did not start or end normally within a minute.
    static int runScript(const QString& script, const QStringList& arguments,
                         QString* output = nullptr);

    // The 68-byte EICAR test file, and what the private daemon calls it.
    static QByteArray eicar();
    static QString eicarVirusName() { return QStringLiteral("Test.EICAR.Custom.UNOFFICIAL"); }
    // Writes the EICAR file as dir/name; returns its path (empty on failure).
    static QString writeEicar(const QString& dir,
                              const QString& name = QStringLiteral("eicar.com"));

private:
    QStringList readLines(const QString& path) const;
    void fail(const QString& message);

    QTemporaryDir root;
    QString error_;
};
