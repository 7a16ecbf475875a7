/*
 * Runs avctl through QProcess, either in one blocking call or as a process that a test starts,
 * watches, signals and finishes. No event loop is needed, since QProcess's blocking waits move
 * output and state along. Both ways end in an AvctlRun, whose exit code stays -1 unless a normal
 * exit was seen.
 */
#include "avctlrun.h"

#include <signal.h>

#include <QElapsedTimer>
#include <QJsonDocument>

namespace {
const int kRunCapMs = 600000;
}

// Output that is not a JSON object gives an empty object, not an error.
QJsonObject AvctlRun::json() const { return QJsonDocument::fromJson(raw).object(); }

std::string AvctlRun::all() const { return (out + err).toStdString(); }

AvctlRun runAvctl(const QStringList& arguments, const QProcessEnvironment& env,
                  const QString& cwd) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.start(QStringLiteral(QVCLAMAV_AVCTL_BIN), arguments);
    AvctlRun run;
    if (!p.waitForFinished(kRunCapMs)) {
        p.kill();
        p.waitForFinished(5000);
        run.err = QStringLiteral("avctl did not end in time\n");
    } else if (p.exitStatus() == QProcess::NormalExit) {
        run.exitCode = p.exitCode();
    }
    run.raw = p.readAllStandardOutput();
    run.out = QString::fromUtf8(run.raw);
    // Appended, so that a timeout message set above stays in front of avctl's own text.
    run.err += QString::fromUtf8(p.readAllStandardError());
    return run;
}

AvctlProcess::~AvctlProcess() {
    if (running()) {
        process.kill();
        process.waitForFinished(10000);
    }
}

bool AvctlProcess::start(const QStringList& arguments, const QProcessEnvironment& env) {
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QVCLAMAV_AVCTL_BIN), arguments);
    return process.waitForStarted(30000);
}

// Reading empties QProcess's buffers, so the bytes are kept here for later searches and for
// finish().
void AvctlProcess::collect() {
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
}

QString AvctlProcess::output() const { return QString::fromUtf8(out + err); }

bool AvctlProcess::waitForText(const QString& text, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Collected before the running check, so text printed just before avctl ended is still
        // found.
        collect();
        if (output().contains(text)) return true;
        if (!running() || timer.elapsed() > timeoutMs) return false;
        process.waitForReadyRead(100);
    }
}

void AvctlProcess::signal(int sig) {
    // After the end processId() is 0, and kill(0, sig) would signal the test's own process group.
    if (running()) ::kill(pid_t(process.processId()), sig);
}

AvctlRun AvctlProcess::finish(int timeoutMs) {
    AvctlRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        err += "avctl did not end in time\n";
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    collect();
    run.raw = out;
    run.out = QString::fromUtf8(out);
    run.err = QString::fromUtf8(err);
    return run;
}
