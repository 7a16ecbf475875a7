// avctl scan PATH: asks the service to scan one path and follows the scan until
// the pass ends. On a terminal it draws a progress bar (files scanned of files
// found, infected files, the current file); otherwise it prints one line a
// second. At the end it reads the scan's log and prints how it ended, with the
// counts of errors and of files not fully scanned and the first few of them,
// and exits as clamdscan does: 0 nothing found, 1 a virus found, 2 an error
// (a file the scanner could not check, a scan refused, stopped or unable to
// reach its scanner, or no service). Files not fully scanned alone give 0 and
// a warning line. Runs on the client's main thread.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include "avctl_commands.h"
#include "ov2posix_native.h"
#include "scansteps.h"

namespace avctl {
namespace {

const int kBarPollMs = 250;
const int kLinePollMs = 1000;
// The exit statuses of clamdscan.
const int kNothingFound = 0;
const int kVirusFound = 1;
const int kScanError = 2;
// Files not plainly clean shown below the summary.
const int kShownFiles = 5;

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
    // --changed skips the files unchanged since they were last found clean.
    const bool changed = context.args.removeAll(QStringLiteral("--changed")) > 0;
    if (context.args.size() != 1) {
        printError(QStringLiteral("avctl: usage: scan [--changed] PATH"));
        return kNoService;
    }
    // The service resolves nothing against its own working directory.
    const QString path = QDir::cleanPath(QFileInfo(context.args.at(0)).absoluteFilePath());
    const int logBefore = newestLogNumber(context);

    QJsonObject reply;
    int exitCode = kOk;
    if (!request(context, QStringLiteral("clamav_scan_start"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("path")},
                             {QStringLiteral("path"), path},
                             {QStringLiteral("mode"), changed ? QStringLiteral("changed")
                                                              : QStringLiteral("full")}},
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
        return kScanError;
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
    if (log.isEmpty()) {
        if (context.json)
            printJson(log);
        else
            printError(QStringLiteral("avctl: the scan ended without a log of its own: ") + path);
        return kScanError;
    }

    const int logNo = log.value(QStringLiteral("logno")).toInt();
    const bool completed = log.value(QStringLiteral("step")).toInt() == scansteps::kCompleted;
    const int errors = log.value(QStringLiteral("errors")).toInt();
    const int notScanned = log.value(QStringLiteral("notscanned")).toInt();
    // The files that were not plainly clean: the first few are shown, and an
    // infected one that could not be quarantined is a virus found all the same.
    QJsonArray files;
    if (errors > 0 || notScanned > 0 || log.value(QStringLiteral("infectes")).toInt() == 0) {
        if (request(context, QStringLiteral("clamav_log_files"),
                    QJsonObject{{QStringLiteral("logno"), logNo},
                                {QStringLiteral("page"), 1},
                                {QStringLiteral("ofpage"), 200}},
                    reply, nullptr) &&
            exitCodeFor(reply) == kOk)
            files = reply.value(QStringLiteral("results"))
                        .toObject()
                        .value(QStringLiteral("records"))
                        .toArray();
    }
    int infected = log.value(QStringLiteral("infectes")).toInt();
    int infectedEntries = 0;
    for (const QJsonValue& f : files)
        if (f.toObject().value(QStringLiteral("outcome")).toString() == QLatin1String("infected"))
            ++infectedEntries;
    infected = std::max(infected, infectedEntries);

    const int status = (!completed || errors > 0) ? kScanError
                       : infected > 0             ? kVirusFound
                                                  : kNothingFound;
    if (context.json) {
        log.insert(QStringLiteral("files"), files);
        printJson(log);
        return status;
    }
    printLine(QStringLiteral("scan %1: %2 files scanned, %3 infected, %4 errors, %5 not fully "
                             "scanned  %6")
                  .arg(completed ? QStringLiteral("completed")
                                 : QStringLiteral("not completed (refused, stopped or no scanner)"))
                  .arg(log.value(QStringLiteral("total")).toInt())
                  .arg(infected)
                  .arg(errors)
                  .arg(notScanned)
                  .arg(oneLine(path)));
    if (!completed) {
        // The log's description says why: the missing scanner, a refusal, a stop.
        QJsonObject detail;
        if (request(context, QStringLiteral("clamav_log_files"),
                    QJsonObject{{QStringLiteral("logno"), logNo}}, detail, nullptr) &&
            exitCodeFor(detail) == kOk) {
            const QString why = detail.value(QStringLiteral("results"))
                                    .toObject()
                                    .value(QStringLiteral("description"))
                                    .toString();
            if (!why.isEmpty()) printLine(QStringLiteral("  ") + oneLine(why));
        }
    }
    int shown = 0;
    for (const QJsonValue& value : files) {
        const QJsonObject f = value.toObject();
        const QString outcome = f.value(QStringLiteral("outcome")).toString();
        if (outcome == QLatin1String("infected")) continue;
        if (shown++ == kShownFiles) break;
        printLine(QStringLiteral("  %1: %2: %3")
                      .arg(outcome == QLatin1String("error") ? QStringLiteral("error")
                                                             : QStringLiteral("not scanned"),
                           oneLine(f.value(QStringLiteral("path")).toString()),
                           oneLine(f.value(QStringLiteral("reason")).toString())));
    }
    if (errors + notScanned > kShownFiles)
        printLine(QStringLiteral("  (all of them: avctl log %1)").arg(logNo));
    if (status == kNothingFound && notScanned > 0)
        printError(QStringLiteral("avctl: warning: %1 files were not fully scanned").arg(notScanned));
    return status;
}

}  // namespace

AVCTL_COMMAND(Command{"scan",
                      "scan [--changed] PATH  scan a file or folder, show progress until it "
                      "ends; --changed skips files unchanged since found clean",
                      runScan});

}  // namespace avctl
