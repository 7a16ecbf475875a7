// avctl log LOGNO [PAGE [COUNT]]: the files of one scan log that were not
// plainly clean (clamav_log_files), as a table: outcome, virus, path, reason,
// and where the file went into the quarantine when it did;
// with the log's exact counts of errors and of files not fully scanned, its
// coverage warning near the top, and its coverage report below. Runs on the
// client's main thread.
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>

#include "avctl_commands.h"
#include "avctl_coverage.h"
#include "avctl_scan.h"
#include "scansteps.h"

namespace avctl {
namespace {

// What became of every file the scan met, one count a row.
void printCoverage(const QJsonObject& results) {
    printLine(QString());
    if (!results.contains(QStringLiteral("coverage"))) {
        printLine(results.value(QStringLiteral("step")).toInt() == scansteps::kScanning
                      ? QStringLiteral("coverage: not reported while the scan runs")
                      : QStringLiteral("coverage: not reported (a log from before the reports)"));
        return;
    }
    printLine(QStringLiteral("coverage:"));
    for (const QString& line :
         coverageTable(results.value(QStringLiteral("coverage")).toObject(), QStringLiteral("  ")))
        printLine(line);
}

int logFiles(CommandContext& context) {
    const QStringList& args = context.args;
    bool ok = !args.isEmpty() && args.size() <= 3;
    int logNo = ok ? args.at(0).toInt(&ok) : 0;
    int page = 1, count = 20;
    if (ok && args.size() >= 2) page = args.at(1).toInt(&ok);
    if (ok && args.size() == 3) count = args.at(2).toInt(&ok);
    // The service lists at most 1000 entries at a time; a larger COUNT would
    // leave gaps between pages.
    if (!ok || logNo < 1 || page < 1 || count < 1 || count > 1000) {
        printError(QStringLiteral("avctl: usage: log LOGNO [PAGE [COUNT]]  (LOGNO and PAGE 1 "
                                  "or more, COUNT from 1 to 1000)"));
        return kNoService;
    }
    const qint64 first = qint64(page - 1) * count + 1;
    QJsonObject reply;
    int exitCode = kOk;
    if (!request(context, QStringLiteral("clamav_log_files"),
                 QJsonObject{{QStringLiteral("logno"), logNo},
                             {QStringLiteral("page"), int(std::min<qint64>(first, 1000000))},
                             {QStringLiteral("ofpage"), count}},
                 reply, &exitCode))
        return exitCode;
    exitCode = exitCodeFor(reply);
    if (context.json) {
        printJson(reply);
        return exitCode;
    }
    if (exitCode != kOk) {
        printError(QStringLiteral("avctl: error %1: %2")
                       .arg(reply.value(QStringLiteral("err")).toInt())
                       .arg(reply.value(QStringLiteral("errmsg")).toString()));
        return exitCode;
    }
    const QJsonObject results = reply.value(QStringLiteral("results")).toObject();
    printLine(QStringLiteral("log %1: %2 errors, %3 not fully scanned")
                  .arg(logNo)
                  .arg(results.value(QStringLiteral("errors")).toInt())
                  .arg(results.value(QStringLiteral("notscanned")).toInt()));
    const QString description = results.value(QStringLiteral("description")).toString();
    const QString english = scanEndingText(
        scanEnding(results.value(QStringLiteral("step")).toInt(),
                   results.value(QStringLiteral("ending")).toString()));
    if (!english.isEmpty() || !description.isEmpty()) {
        // How the scan ended, in English by its code, with the service's own words.
        QString line = QStringLiteral("  ") + english;
        if (!description.isEmpty())
            line += (english.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('[') +
                    oneLine(description) + QLatin1Char(']');
        printLine(line);
    }
    // Up here, where it is not missed below a long list of files.
    const QString warning = coverageWarningLine(results);
    if (!warning.isEmpty())
        printLine(Paint::forStdout().yellow(QStringLiteral("WARNING ") + warning));
    const QJsonArray records = results.value(QStringLiteral("records")).toArray();
    const int total = results.value(QStringLiteral("reccount")).toInt();
    if (total == 0) {
        printLine(QStringLiteral("every scanned file was clean"));
        printCoverage(results);
        return kOk;
    }
    for (const QJsonValue& value : records) {
        const QJsonObject f = value.toObject();
        QString line = f.value(QStringLiteral("outcome")).toString().leftJustified(10) + QLatin1Char(' ');
        const QString virus = f.value(QStringLiteral("virus")).toString();
        if (!virus.isEmpty()) line += virus + QStringLiteral("  ");
        line += oneLine(f.value(QStringLiteral("path")).toString()) + QStringLiteral("  (") +
                oneLine(f.value(QStringLiteral("reason")).toString()) + QStringLiteral(")");
        // Where it went, as the service says it in fields of its own.
        const QString quarantined = f.value(QStringLiteral("quarantined")).toString();
        if (!quarantined.isEmpty()) {
            line += QStringLiteral("  moved to '") + oneLine(quarantined) + QLatin1Char('\'');
            const int record = f.value(QStringLiteral("iftno")).toInt();
            if (record > 0) line += QStringLiteral(" (quarantine record %1)").arg(record);
        }
        printLine(line);
    }
    const int from = results.value(QStringLiteral("page")).toInt();
    printLine(records.isEmpty()
                  ? QStringLiteral("no entries here; %1 in all").arg(total)
                  : QStringLiteral("entries %1-%2 of %3")
                        .arg(from)
                        .arg(from + records.size() - 1)
                        .arg(total));
    if (total >= results.value(QStringLiteral("entrylimit")).toInt())
        printLine(QStringLiteral("(only the first %1 files of a scan are kept; the counts above "
                                 "are complete)")
                      .arg(total));
    printCoverage(results);
    return kOk;
}

}  // namespace

AVCTL_COMMAND({"log",
               "log LOGNO [PAGE [COUNT]]  files of a scan log that were not plainly clean (and "
               "examples of each exclusion rule), its coverage warning, and what became of every "
               "file it met, one count a row",
               logFiles});

}  // namespace avctl
