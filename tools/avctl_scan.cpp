// avctl scan PATH: asks the service to scan one path and follows the scan until
// the pass ends. On a terminal it draws a progress bar (files scanned of files
// found, infected files, the current file); otherwise it prints one line a
// second. At the end it reads the scan's log and prints how it ended: exit 0
// when the scan completed, 1 when it was refused, stopped or failed.
// Runs on the client's main thread.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <cstdio>

#include "avctl_commands.h"
#include "ov2posix_native.h"
#include "scansteps.h"

namespace avctl {
namespace {

const int kBarPollMs = 250;
const int kLinePollMs = 1000;

// A file name made fit for one line of output.
QString oneLine(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return text;
}

// The logs at the end of the listing (at most `count`), or none when the
// service cannot list them.
QJsonArray lastLogs(CommandContext& context, int count) {
    QJsonObject reply;
    if (!request(context, QStringLiteral("clamav_log_alload"),
                 QJsonObject{{QStringLiteral("page"), 1}, {QStringLiteral("ofpage"), 1}}, reply,
                 nullptr) ||
        exitCodeFor(reply) != kOk)
        return QJsonArray();
    const int records = reply.value(QStringLiteral("results")).toObject().value("reccount").toInt();
    if (records <= 0) return QJsonArray();
    const int page = records > count ? records - count + 1 : 1;
    if (!request(context, QStringLiteral("clamav_log_alload"),
                 QJsonObject{{QStringLiteral("page"), page}, {QStringLiteral("ofpage"), count}},
                 reply, nullptr) ||
        exitCodeFor(reply) != kOk)
        return QJsonArray();
    return reply.value(QStringLiteral("results")).toObject().value("records").toArray();
}

int newestLogNumber(CommandContext& context) {
    const QJsonArray logs = lastLogs(context, 1);
    return logs.isEmpty() ? 0 : logs.last().toObject().value(QStringLiteral("logno")).toInt();
}

class ProgressView {
public:
    explicit ProgressView(bool bar) : bar(bar) {}

    void show(const QJsonObject& progress) {
        const int total = progress.value(QStringLiteral("total")).toInt();
        const int scans = progress.value(QStringLiteral("scans")).toInt();
        const int infected = progress.value(QStringLiteral("infectes")).toInt();
        const int percentage = progress.value(QStringLiteral("percentage")).toInt();
        const QString file = oneLine(progress.value(QStringLiteral("currfile")).toString());
        const QString counts =
            QStringLiteral("%1/%2 files, %3 infected").arg(scans).arg(total).arg(infected);
        if (!bar) {
            printLine(QStringLiteral("scanned ") + counts + QStringLiteral("  ") + file);
            return;
        }
        const int width = 20;
        const int filled = qBound(0, percentage * width / 100, width);
        QString line = QStringLiteral("[") + QString(filled, QLatin1Char('#')) +
                       QString(width - filled, QLatin1Char('-')) + QStringLiteral("] ") +
                       QStringLiteral("%1% ").arg(percentage, 3) + counts + QStringLiteral("  ");
        int columns = ov2posix::terminalColumns(1);
        if (columns <= 0) columns = 80;
        const int room = columns - 1 - line.size();
        if (room > 3) {
            // The end of the path says the most: keep it.
            line += file.size() <= room ? file : QStringLiteral("...") + file.right(room - 3);
        }
        writeRaw(QStringLiteral("\r") + line + QStringLiteral("\x1b[K"));
        drawn = true;
    }

    void finish() {
        if (bar && drawn) writeRaw(QStringLiteral("\n"));
    }

private:
    static void writeRaw(const QString& text) {
        const QByteArray bytes = text.toLocal8Bit();
        fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        fflush(stdout);
    }

    const bool bar;
    bool drawn = false;
};

int runScan(CommandContext& context) {
    if (context.args.size() != 1) {
        printError(QStringLiteral("avctl: usage: scan PATH"));
        return kNoService;
    }
    // The service resolves nothing against its own working directory.
    const QString path = QDir::cleanPath(QFileInfo(context.args.at(0)).absoluteFilePath());
    const int logBefore = newestLogNumber(context);

    QJsonObject reply;
    int exitCode = kOk;
    if (!request(context, QStringLiteral("clamav_scan_start"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("path")},
                             {QStringLiteral("path"), path}},
                 reply, &exitCode))
        return exitCode;
    if (exitCodeFor(reply) != kOk) {
        if (context.json) {
            printJson(reply);
        } else {
            printError(QStringLiteral("avctl: the scan did not start: ") +
                       reply.value(QStringLiteral("errmsg")).toString() +
                       QStringLiteral(" (%1)").arg(reply.value(QStringLiteral("err")).toInt()));
        }
        return kServiceError;
    }

    const bool bar = !context.json && ov2posix::isTerminal(1);
    ProgressView view(bar);
    for (;;) {
        if (!request(context, QStringLiteral("clamav_scan_running"), QJsonObject(), reply,
                     &exitCode)) {
            view.finish();
            return exitCode;
        }
        const QJsonObject progress = reply.value(QStringLiteral("results")).toObject();
        if (exitCodeFor(reply) == kOk && progress.value(QStringLiteral("running")).toInt() == 0)
            break;
        if (!context.json && exitCodeFor(reply) == kOk) view.show(progress);
        QThread::msleep(bar ? kBarPollMs : kLinePollMs);
    }
    view.finish();

    // This scan's own log: the newest one for the path that is newer than the
    // newest before the request.
    QJsonObject log;
    for (const QJsonValue& value : lastLogs(context, 200)) {
        const QJsonObject record = value.toObject();
        if (record.value(QStringLiteral("logno")).toInt() > logBefore &&
            QDir::cleanPath(record.value(QStringLiteral("path")).toString()) == path)
            log = record;
    }
    if (context.json) {
        printJson(log);
    } else if (log.isEmpty()) {
        printError(QStringLiteral("avctl: the scan ended without a log of its own: ") + path);
    } else {
        printLine(QStringLiteral("scan %1: %2 files scanned, %3 infected  %4")
                      .arg(log.value(QStringLiteral("step")).toInt() == scansteps::kCompleted
                               ? QStringLiteral("completed")
                               : QStringLiteral("not completed (refused or stopped)"))
                      .arg(log.value(QStringLiteral("total")).toInt())
                      .arg(log.value(QStringLiteral("infectes")).toInt())
                      .arg(oneLine(path)));
    }
    if (log.isEmpty()) return kServiceError;
    return log.value(QStringLiteral("step")).toInt() == scansteps::kCompleted ? kOk : kServiceError;
}

}  // namespace

AVCTL_COMMAND(Command{"scan", "scan PATH      scan a file or folder, show progress until it ends",
                      runScan});

}  // namespace avctl
