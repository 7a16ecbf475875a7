// avctl commands for the signature update:
//   update         start an update (or follow the one that runs), show the download
//                  progress until the run ends, then whether it succeeded and,
//                  when it failed, why (the run's lasterror)
//   update stop    ask the running update to stop
// Runs on the client's main thread.
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include "avctl_commands.h"
#include "replycodes.h"

namespace avctl {
namespace {

const int kPollMs = 500;

QString progressLine(const QJsonObject& progress) {
    const qint64 total = qint64(progress.value(QStringLiteral("total")).toDouble());
    const qint64 position = qint64(progress.value(QStringLiteral("position")).toDouble());
    return QStringLiteral("download: %1% (%2 of %3 bytes)")
        .arg(progress.value(QStringLiteral("rate")).toInt())
        .arg(position)
        .arg(total);
}

int stopUpdate(CommandContext& context) {
    QJsonObject reply;
    int exitCode = kOk;
    if (!request(context, QStringLiteral("clamav_fresh_stop"), QJsonObject(), reply, &exitCode))
        return exitCode;
    if (context.json) {
        printJson(reply);
        return exitCodeFor(reply);
    }
    if (exitCodeFor(reply) != kOk) {
        printError(QStringLiteral("avctl: the update did not stop in time"));
        return kServiceError;
    }
    printLine(QStringLiteral("no update is running"));
    return kOk;
}

int runUpdate(CommandContext& context) {
    if (context.args == QStringList{QStringLiteral("stop")}) return stopUpdate(context);
    if (!context.args.isEmpty()) {
        printError(QStringLiteral("avctl: usage: update [stop]"));
        return kNoService;
    }

    QJsonObject reply;
    int exitCode = kOk;
    if (!request(context, QStringLiteral("clamav_fresh_start"), QJsonObject(), reply, &exitCode))
        return exitCode;
    const int startCode = reply.value(QStringLiteral("err")).toInt();
    if (startCode == replycodes::kAlreadyRunning) {
        if (!context.json) printLine(QStringLiteral("an update is already running; following it"));
    } else if (startCode != replycodes::kOk) {
        if (context.json) {
            printJson(reply);
        } else {
            printReplyError(reply);
        }
        return kServiceError;
    } else if (!context.json) {
        printLine(QStringLiteral("update started"));
    }

    // The service answers 0 while the run is active and 9999 once it has ended;
    // either way the reply carries the run's figures.
    QString lastLine;
    for (;;) {
        if (!request(context, QStringLiteral("clamav_fresh_running"), QJsonObject(), reply,
                     &exitCode))
            return exitCode;
        const QJsonObject progress = reply.value(QStringLiteral("results")).toObject();
        if (!context.json) {
            const QString line = progressLine(progress);
            if (progress.value(QStringLiteral("total")).toDouble() > 0 && line != lastLine) {
                printLine(line);
                lastLine = line;
            }
        }
        if (reply.value(QStringLiteral("err")).toInt() != replycodes::kOk) break;
        QThread::msleep(kPollMs);
    }

    const QJsonObject outcome = reply.value(QStringLiteral("results")).toObject();
    const bool succeeded = outcome.value(QStringLiteral("success")).toInt() == 1;
    const QString lastError = outcome.value(QStringLiteral("lasterror")).toString();
    if (context.json) {
        printJson(reply);
    } else if (succeeded) {
        printLine(QStringLiteral("update succeeded"));
    } else {
        printError(QStringLiteral("avctl: the update failed"));
        if (!lastError.isEmpty()) printError(QStringLiteral("last error: ") + lastError);
    }
    return succeeded ? kOk : kServiceError;
}

}  // namespace

AVCTL_COMMAND({"update",
               "update [stop]  update the signatures and show the progress; stop a running update",
               runUpdate});

}  // namespace avctl
