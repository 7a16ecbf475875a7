#include "ov2process.h"

#include <QProcess>

OV2ProcessResult runProgram(const QString& program, const QStringList& arguments, int startMs,
                            int finishMs) {
    OV2ProcessResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments, QIODevice::ReadWrite);
    result.started = process.waitForStarted(startMs);
    if (!result.started) {
        result.err = process.readAllStandardError();
        return result;
    }
    process.closeWriteChannel();
    result.finished = process.waitForFinished(finishMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    } else {
        result.normalExit = process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
