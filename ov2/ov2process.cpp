/*
 * Runs external programs, waits until they end or a time-out or callback stops them, and hands
 * back one result struct. The QString entry points all end in runWatched, which drives a QProcess:
 * start, write the input, wait in steps, stop the program if refused, then collect the output. A
 * fixed finish time-out is one step followed by a callback that answers false. The byte-argument
 * entry point uses no QProcess; it copies the outcome of the posix_spawn runner.
 */
#include "ov2process.h"

#include <QProcess>

#include "ov2posix_native.h"

namespace {

OV2ProcessResult runWatched(const QString& program, const QStringList& arguments,
                            const QByteArray& input, int startMs, int stepMs,
                            const std::function<bool()>& keepWaiting) {
    OV2ProcessResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments, QIODevice::ReadWrite);
    result.started = process.waitForStarted(startMs);
    // A program that cannot be found also ends here; finished stays false and exitCode -1, so
    // succeeded() is false.
    if (!result.started) {
        result.err = process.readAllStandardError();
        return result;
    }
    // The input goes in whole before the wait (the QProcess buffers it and
    // writes as the program reads); then the program sees its end.
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    for (;;) {
        if (process.waitForFinished(stepMs)) {
            result.finished = true;
            break;
        }
        if (process.state() == QProcess::NotRunning) {  // ended between the checks
            result.finished = true;
            break;
        }
        // An empty keepWaiting waits without limit, as the loop has no total time-out.
        if (keepWaiting && !keepWaiting()) break;
    }
    // finished stays false even when SIGTERM works at once, so normalExit and exitCode keep their
    // defaults. Stopping can add about 7 s: 2 s, then 5 s after the kill.
    if (!result.finished) {
        process.terminate();
        if (!process.waitForFinished(2000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    } else {
        result.normalExit = process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
    }
    // Read on both paths, so a stopped program still returns what it had written.
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

}  // namespace

OV2ProcessResult runProgramWatched(const QString& program, const QStringList& arguments,
                                   int startMs, int stepMs,
                                   const std::function<bool()>& keepWaiting) {
    return runWatched(program, arguments, QByteArray(), startMs, stepMs, keepWaiting);
}

OV2ProcessResult runProgramWithInput(const QString& program, const QStringList& arguments,
                                     const QByteArray& input, int startMs, int finishMs) {
    return runWatched(program, arguments, input, startMs, finishMs, [] { return false; });
}

OV2ProcessResult runProgram(const QString& program, const QStringList& arguments, int startMs,
                            int finishMs) {
    // One wait of the whole time-out; a program still running then is ended.
    return runProgramWatched(program, arguments, startMs, finishMs, [] { return false; });
}

OV2ProcessResult runProgramNative(const QByteArray& program, const QList<QByteArray>& arguments,
                                  int finishMs, int stepMs,
                                  const std::function<bool()>& keepWaiting) {
    ov2posix::NativeChild child =
        ov2posix::runChildNative(program, arguments, finishMs, stepMs, keepWaiting);
    // startErrno is not copied; after a failed spawn its text is already in err.
    OV2ProcessResult result;
    result.started = child.started;
    result.finished = child.finished;
    result.normalExit = child.normalExit;
    result.exitCode = child.exitCode;
    result.out = child.out;
    result.err = child.err;
    return result;
}
