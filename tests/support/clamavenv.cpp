#include "clamavenv.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

namespace {

qint64 readPidFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toLongLong();
}

QByteArray procFile(qint64 pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

// A process entry (a zombie too) with this pid and name exists.
bool present(qint64 pid, const QByteArray& name) {
    return pid > 0 && procFile(pid, "comm").trimmed() == name;
}

// The process exists and has not ended.
bool alive(qint64 pid) {
    const QByteArray stat = procFile(pid, "stat");
    const int close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

bool writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

}  // namespace

ClamavEnv::ClamavEnv() : root(QStringLiteral("/tmp/qvce-XXXXXX")) {
    if (!root.isValid()) {
        fail(QStringLiteral("cannot create a temporary directory under /tmp"));
        return;
    }
    QDir().mkpath(stateDir());
    // A clamd started later by the systemctl stand-in also ends with this process.
    writeText(stateDir() + "/owner", QByteArray::number(qint64(::getpid())));
    QString out;
    if (runScript("make-bindir.sh", {binDir(), clamdDir(), stateDir(), freshclamConf()}, &out) !=
        0) {
        fail("make-bindir.sh failed: " + out);
        return;
    }
    startDaemon();
}

ClamavEnv::~ClamavEnv() {
    stop();
    // Removed here rather than by QTemporaryDir, which warns when a removal
    // fails: the shared environment ends at process exit, after Qt's own
    // globals are gone, and a warning printed then crashes the process.
    if (root.isValid()) {
        root.setAutoRemove(false);
        QDir(root.path()).removeRecursively();
    }
}

ClamavEnv& ClamavEnv::shared() {
    static ClamavEnv env;
    return env;
}

void ClamavEnv::fail(const QString& message) {
    if (error_.isEmpty()) error_ = message;
}

QString ClamavEnv::pathWithBin() const {
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    return path.isEmpty() ? binDir() : binDir() + ':' + path;
}

QProcessEnvironment ClamavEnv::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), pathWithBin());
    return env;
}

QString ClamavEnv::clamdSocket() const {
    for (const QString& line : readLines(clamdConf())) {
        if (line.startsWith(QLatin1String("LocalSocket ")))
            return line.mid(int(strlen("LocalSocket "))).trimmed();
    }
    return QString();
}

qint64 ClamavEnv::daemonPid() const {
    const qint64 pid = readPidFile(clamdDir() + "/clamd.pid");
    return present(pid, "clamd") && alive(pid) ? pid : 0;
}

bool ClamavEnv::startDaemon() {
    if (!root.isValid()) return false;
    QString out;
    const int code = runScript("clamd-private.sh",
                               {"start", clamdDir(), QString::number(qint64(::getpid()))}, &out);
    if (code != 0) {
        fail(QStringLiteral("clamd-private.sh start failed (%1): %2").arg(code).arg(out));
        return false;
    }
    return true;
}

void ClamavEnv::stop() {
    if (!root.isValid()) return;
    const qint64 pid = readPidFile(clamdDir() + "/clamd.pid");
    const qint64 supervisor = readPidFile(clamdDir() + "/supervisor.pid");
    // The pid files may be old and their numbers handed to another test's
    // processes since: only those that name this directory are ours.
    const QByteArray ownDir = QFile::encodeName(clamdDir());
    auto ours = [&] {
        return present(pid, "clamd") && procFile(pid, "cmdline").contains(ownDir);
    };
    auto ourSupervisor = [&] {
        const QByteArray cmdline = procFile(supervisor, "cmdline");
        return supervisor > 0 && alive(supervisor) && cmdline.contains("supervise") &&
               cmdline.contains(ownDir);
    };
    // The supervisor passes SIGTERM on to clamd, reaps it and exits, so that no
    // dead "clamd" entry stays behind; without it, signal clamd itself.
    if (ourSupervisor())
        ::kill(pid_t(supervisor), SIGTERM);
    else if (ours())
        ::kill(pid_t(pid), SIGTERM);
    // clamd ends in well under two seconds; escalate after 15 s, give up after 30 s.
    for (int i = 0; ours() && i < 1500; ++i) {
        if (i == 750) ::kill(pid_t(pid), SIGKILL);
        QThread::msleep(20);
    }
    // The supervisor still writes into the directory after clamd's end (it
    // notes the end and removes its pid file): wait for it too, so that nothing
    // writes there once this returns.
    for (int i = 0; ourSupervisor() && i < 1500; ++i)
        QThread::msleep(20);
    const QString socket = clamdSocket();
    if (!socket.isEmpty()) QFile::remove(socket);
    QFile::remove(clamdDir() + "/clamd.pid");
    QFile::remove(clamdDir() + "/supervisor.pid");
    const QStringList sockDir = readLines(clamdDir() + "/sockdir");
    if (!sockDir.isEmpty() && sockDir.first().startsWith(QLatin1String("/tmp/qvclamd.")))
        QDir(sockDir.first()).removeRecursively();
    QFile::remove(clamdDir() + "/sockdir");
}

QStringList ClamavEnv::readLines(const QString& path) const {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

QStringList ClamavEnv::systemctlCalls() const { return readLines(stateDir() + "/calls.log"); }

void ClamavEnv::clearSystemctlCalls() { QFile::remove(stateDir() + "/calls.log"); }

void ClamavEnv::setDaemonActive(bool active) {
    if (active)
        writeText(stateDir() + "/active", "active\n");
    else
        QFile::remove(stateDir() + "/active");
}

void ClamavEnv::setSystemctlFailure(const QString& verb, int exitCode) {
    const QString path = stateDir() + "/fail-" + verb;
    if (exitCode == 0)
        QFile::remove(path);
    else
        writeText(path, QByteArray::number(exitCode) + '\n');
}

void ClamavEnv::setSystemctlManagesDaemon(bool on) {
    if (on)
        writeText(stateDir() + "/manage-clamd", QByteArray());
    else
        QFile::remove(stateDir() + "/manage-clamd");
}

bool ClamavEnv::writeFreshclamConf(const QString& databaseDir, int port,
                                   const QStringList& extraLines) {
    QStringList lines = {
        "DatabaseDirectory " + QFileInfo(databaseDir).absoluteFilePath(),
        "DatabaseOwner root",
        "LogTime yes",
        "Foreground yes",
        QStringLiteral("PrivateMirror http://127.0.0.1:%1").arg(port),
        "MaxAttempts 1",
    };
    bool bytecodeWanted = false;
    for (const QString& line : extraLines)
        bytecodeWanted = bytecodeWanted || line.contains(QLatin1String("bytecode"));
    if (!bytecodeWanted) lines << "ExcludeDatabase bytecode";
    lines << extraLines;
    return writeText(freshclamConf(), (lines.join('\n') + '\n').toUtf8());
}

QStringList ClamavEnv::freshclamCalls() const { return readLines(stateDir() + "/freshclam.calls"); }

QStringList ClamavEnv::killallCalls() const { return readLines(stateDir() + "/killall.calls"); }

QString ClamavEnv::scriptsDir() { return QStringLiteral(QVCLAMAV_SOURCE_DIR "/scripts/testenv"); }

QString ClamavEnv::standInPath(const QString& standIn) {
    return scriptsDir() + "/stand-ins/" + standIn;
}

QString ClamavEnv::cannedOutputPath(const QString& name) {
    return scriptsDir() + "/stand-ins/outputs/" + name;
}

bool ClamavEnv::installStandIn(const QString& standIn, const QString& dir, const QString& asName) {
    const QString target = dir + '/' + asName;
    QDir().mkpath(dir);
    QFile::remove(target);
    if (!QFile::copy(standInPath(standIn), target)) return false;
    return QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                             QFile::ExeOther);
}

int ClamavEnv::runScript(const QString& script, const QStringList& arguments, QString* output) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("sh"), QStringList{scriptsDir() + '/' + script} + arguments);
    const bool finished = p.waitForStarted(10000) && p.waitForFinished(60000);
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QByteArray ClamavEnv::eicar() {
    // Kept apart in the source and the binary: '#' stands for '$' until run time.
    QByteArray e("X5O!P%@AP[4\\PZX54(P^)7CC)7}#");
    e += "EICAR-STANDARD-ANTIVIRUS-";
    e += "TEST-FILE!#H+H*";
    e.replace('#', '$');
    return e;
}

QString ClamavEnv::writeEicar(const QString& dir, const QString& name) {
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    return writeText(path, eicar()) ? path : QString();
}

bool ClamavEnv::copyConfInto(const QString& sysroot) const {
    const QString conf = sysroot + QStringLiteral("/etc/clamav/clamd.conf");
    if (!QDir().mkpath(QFileInfo(conf).absolutePath())) return false;
    QFile::remove(conf);
    return QFile::copy(clamdConf(), conf);
}
