// The end of `avctl scan`: the files found infected with where each went, the
// first files not scanned cleanly, and a summary block in the manner of
// clamdscan's. Also how a log ended, shared with `avctl logs`.
// Runs on the client's main thread.
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cstdlib>

#include "avctl_coverage.h"
#include "avctl_scan.h"
#include "avctl_texts.h"
#include "ov2posix_native.h"
#include "replycodes.h"
#include "scansteps.h"

namespace avctl {
namespace {

// Files not plainly clean shown below the infected ones; the rest are in `avctl log N`.
const int kShownProblems = 5;
// The service's window for the files of a log, and for the quarantine records
// searched for the place an infected file went.
const int kFilesPage = 1000;
const int kQuarantineWindow = 2000;

// A reply without a `results` object gives an empty object, so the lookups chained onto this fall
// back to empty arrays, empty strings or 0 and need no check of their own.
QJsonObject results(const QJsonObject& reply) {
    return reply.value(QStringLiteral("results")).toObject();
}

// Every entry of a log's file list (the service keeps up to its own limit).
QJsonArray logFiles(CommandContext& context, int logNo) {
    // Pages are asked for by the position of their first entry: 1, then 1001, then 2001. A failed
    // request or an error reply ends the loop with the entries read so far, so the list can be
    // shorter than the log's own counts; printScanReport() takes its totals from the log for that
    // reason.
    QJsonArray all;
    for (int first = 1;; first += kFilesPage) {
        QJsonObject reply;
        if (!request(context, QStringLiteral("clamav_log_files"),
                     QJsonObject{{QStringLiteral("logno"), logNo},
                                 {QStringLiteral("page"), first},
                                 {QStringLiteral("ofpage"), kFilesPage}},
                     reply, nullptr) ||
            exitCodeFor(reply) != kOk)
            return all;
        // A short page is the last one. The second test stops a list whose length is an exact
        // multiple of the page size without asking for an empty page: with 2000 entries it returns
        // after the second page. A reply without `reccount` reads as 0 and stops after the first
        // page.
        const QJsonArray records = results(reply).value(QStringLiteral("records")).toArray();
        for (const QJsonValue& r : records) all.append(r);
        if (records.size() < kFilesPage ||
            all.size() >= results(reply).value(QStringLiteral("reccount")).toInt())
            return all;
    }
}

// The newest quarantine records, to name the record of each file this scan
// quarantined (for `avctl restore N`).
QList<QJsonObject> newestQuarantineRecords(CommandContext& context) {
    return lastRecords(context, QStringLiteral("clamav_quarantined_alload"), kQuarantineWindow);
}

// The bracket is cut to whole seconds before it is split, while the leading figure keeps three
// decimals: 125.5 becomes "125.500 sec (2 m 5 s)".
QString timeText(double seconds) {
    const qint64 whole = qint64(seconds);
    return QStringLiteral("%1 sec (%2 m %3 s)")
        .arg(seconds, 0, 'f', 3)
        .arg(whole / 60)
        .arg(whole % 60);
}

// A file's reason is the service's own text, shown as it is.
QString reasonText(const QString& reason) { return oneLine(reason); }

// Where the service says a file went into the quarantine: its path there
// (`quarantined`) and its record (`iftno`), kept when it did and dropped when
// it did not. False when the entry does not say (an older service).
bool readQuarantinePlace(QJsonObject& f) {
    // The return value tells whether the service spoke at all, not whether the file was moved. An
    // entry with an empty `quarantined` returns true and loses the key, which keeps
    // printScanReport() from searching the quarantine records for a file the service says stayed
    // where it was.
    if (!f.contains(QStringLiteral("quarantined"))) return false;
    if (f.value(QStringLiteral("quarantined")).toString().isEmpty())
        f.remove(QStringLiteral("quarantined"));
    // This runs after the empty path has been dropped, so a record number never stays without a
    // path. From here on, finding `quarantined` in the entry means there is a place to print, and
    // finding `iftno` means its number is above 0.
    if (f.value(QStringLiteral("iftno")).toInt() <= 0 || !f.contains(QStringLiteral("quarantined")))
        f.remove(QStringLiteral("iftno"));
    return true;
}

// The line that names where a file went into the quarantine.
QString movedLine(const QJsonObject& f) {
    // Callers check that `quarantined` is present first. The record number is added only when
    // known, as in "/a/b: moved to '/q/b' (quarantine record 17)".
    QString line = oneLine(f.value(QStringLiteral("path")).toString()) +
                   QStringLiteral(": moved to '") +
                   oneLine(f.value(QStringLiteral("quarantined")).toString()) + QLatin1Char('\'');
    if (f.contains(QStringLiteral("iftno")))
        line +=
            QStringLiteral(" (quarantine record %1)").arg(f.value(QStringLiteral("iftno")).toInt());
    return line;
}

}  // namespace

// Works on its own copy and swaps one character for one, so the length stays the same: a path
// holding a line feed, "a\nb", prints as "a?b". Without it a file name could split a report line
// in two or send control sequences to the terminal. Characters beyond ASCII pass unchanged.
QString oneLine(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return text;
}

// Descriptor 1 is standard output, so a report sent to a pipe or a file carries no escape codes.
// An empty NO_COLOR counts as not set; any other value turns colour off, even "0".
Paint Paint::forStdout() {
    Paint paint;
    const char* noColor = std::getenv("NO_COLOR");
    paint.on = ov2posix::isTerminal(1) && (noColor == nullptr || *noColor == '\0');
    return paint;
}

// `code` is the number part of a terminal colour sequence: with "31" the text is put between
// ESC[31m and the reset ESC[0m. Empty text comes back empty, so no lone escape codes are printed.
QString Paint::wrap(const char* code, const QString& text) const {
    if (!on || text.isEmpty()) return text;
    return QStringLiteral("\x1b[") + QLatin1String(code) + QLatin1Char('m') + text +
           QStringLiteral("\x1b[0m");
}

// The recorded ending wins over the step, so a log marked stopped is Stopped whatever its step
// says. The step decides only when the ending is empty or a word not listed here, and a step that
// is neither scanning nor completed then counts as NotRun.
ScanEnding scanEnding(int step, const QString& ending) {
    if (ending == QLatin1String(scanendings::kDone)) return ScanEnding::Completed;
    if (ending == QLatin1String(scanendings::kStopped)) return ScanEnding::Stopped;
    if (ending == QLatin1String(scanendings::kRefused)) return ScanEnding::Refused;
    if (ending == QLatin1String(scanendings::kNoScanner)) return ScanEnding::NoScanner;
    if (ending == QLatin1String(scanendings::kScannerLost)) return ScanEnding::ScannerLost;
    if (ending == QLatin1String(scanendings::kInterrupted)) return ScanEnding::Interrupted;
    if (step == scansteps::kScanning) return ScanEnding::Scanning;
    if (step == scansteps::kCompleted) return ScanEnding::Completed;
    return ScanEnding::NotRun;
}

// Scanning and Completed give an empty string, which printScanReport() takes as the sign to leave
// out the bracketed note. The switch has no default, so a compiler that checks switches over enums
// can point out a value added later.
QString scanEndingText(ScanEnding ending) {
    switch (ending) {
        case ScanEnding::Stopped:
            return QStringLiteral("stopped on request");
        case ScanEnding::Refused:
            return QStringLiteral("refused: the path does not exist or lies inside the quarantine");
        case ScanEnding::NoScanner:
            return QStringLiteral("the scanner could not be reached; nothing was scanned");
        case ScanEnding::ScannerLost:
            return QStringLiteral(
                "the scanner was lost mid-scan and did not come back in time; the scan stopped");
        case ScanEnding::Interrupted:
            return QStringLiteral("interrupted: the service ended during the scan");
        case ScanEnding::NotRun:
            return QStringLiteral("the scan did not run to its end");
        case ScanEnding::Scanning:
        case ScanEnding::Completed:
            break;
    }
    return QString();
}

// The word is also data: printScanReport() stores it as the log's `state`, puts it in the JSON
// output and compares it with "done" to pass over completed logs. Changing "done" here alone would
// list completed scans among those that did not finish.
QString scanEndingWord(ScanEnding ending) {
    switch (ending) {
        case ScanEnding::Scanning:
            return QStringLiteral("scanning");
        case ScanEnding::Completed:
            return QStringLiteral("done");
        case ScanEnding::Stopped:
            return QStringLiteral("stopped");
        case ScanEnding::Refused:
            return QStringLiteral("refused");
        case ScanEnding::NoScanner:
            return QStringLiteral("no scanner");
        case ScanEnding::ScannerLost:
            return QStringLiteral("scanner lost");
        case ScanEnding::Interrupted:
            return QStringLiteral("interrupted");
        case ScanEnding::NotRun:
            break;
    }
    return QStringLiteral("not run");
}

// Asks for a page of a single entry because only the `ending` beside the records is wanted. A
// failed request gives an empty string, the same as a log without an ending, and scanEnding() then
// goes by the step.
QString logEnding(CommandContext& context, int logNo) {
    QJsonObject reply;
    if (!request(context, QStringLiteral("clamav_log_files"),
                 QJsonObject{{QStringLiteral("logno"), logNo},
                             {QStringLiteral("page"), 1},
                             {QStringLiteral("ofpage"), 1}},
                 reply, nullptr) ||
        exitCodeFor(reply) != kOk)
        return QString();
    return results(reply).value(QStringLiteral("ending")).toString();
}

// Works in two passes: the first reads each log's files, adds up the counts and sorts the entries
// into infected files and problems; the second prints them, as one JSON object or as text. The
// exit status is settled between the two, so both forms return the same one.
int printScanReport(CommandContext& context, const ScanRun& run) {
    int scanned = 0, infected = 0, errors = 0, notScanned = 0, unchanged = 0, excluded = 0;
    // Starts false when a path never began or when there is no log at all, so a run that scanned
    // nothing cannot end with the status for a clean scan.
    bool allCompleted = run.notRun.isEmpty() && !run.logs.isEmpty();
    QJsonArray logs, infectedFiles, problems;
    // Filled at most once for the whole report, and only when an infected entry lacks its place; a
    // service that gives the place itself is never asked for its quarantine records.
    QList<QJsonObject> quarantine;
    bool quarantineRead = false;
    QHash<int, bool> recordUsed;  // a quarantine record names one file only

    // `log` is a copy, since its state and its files are added to it further down before it goes
    // into the output.
    for (QJsonObject log : run.logs) {
        const int logNo = log.value(QStringLiteral("logno")).toInt();
        const ScanEnding ending = scanEnding(log.value(QStringLiteral("step")).toInt(),
                                             log.value(QStringLiteral("ending")).toString());
        allCompleted = allCompleted && ending == ScanEnding::Completed;
        const QJsonArray files = logFiles(context, logNo);
        // Counted beside the log's own `infectes` so that the larger of the two is used: a log
        // that says 2 but lists 3 infected entries counts 3, and one that says 3 with a file list
        // cut short still counts 3.
        int infectedEntries = 0;
        for (const QJsonValue& value : files) {
            QJsonObject f = value.toObject();
            const bool told = readQuarantinePlace(f);
            const QString outcome = f.value(QStringLiteral("outcome")).toString();
            if (outcome != QLatin1String("infected")) {
                // Whatever outcome is not "infected" lands here, with its quarantine place already
                // tidied, so the printing below may rely on `quarantined` being either absent or
                // filled.
                problems.append(f);
                continue;
            }
            ++infectedEntries;
            if (!told) {
                // An older service does not say: the newest quarantine record
                // of the same path (and run, when the log names it) not yet
                // named is where it went.
                if (!quarantineRead) {
                    quarantine = newestQuarantineRecords(context);
                    quarantineRead = true;
                }
                // Searches from the end of the list and takes the first record that matches the
                // path, the run number when the log has one, and is not yet taken. Marking it as
                // used matters when one path is listed twice: the second entry moves on to an
                // earlier record and does not name the same one again.
                for (int i = quarantine.size() - 1; i >= 0; --i) {
                    const QJsonObject& q = quarantine.at(i);
                    const int number = q.value(QStringLiteral("iftno")).toInt();
                    if (q.value(QStringLiteral("path")).toString() ==
                            f.value(QStringLiteral("path")).toString() &&
                        (!log.contains(QStringLiteral("smyno")) ||
                         q.value(QStringLiteral("smyno")).toInt() ==
                             log.value(QStringLiteral("smyno")).toInt()) &&
                        !recordUsed.value(number)) {
                        recordUsed.insert(number, true);
                        f.insert(QStringLiteral("quarantined"),
                                 q.value(QStringLiteral("quarantined")).toString());
                        f.insert(QStringLiteral("iftno"), number);
                        break;
                    }
                }
            }
            infectedFiles.append(f);
        }
        // A log's total counts the files a changed-only scan skipped as
        // unchanged; they are shown apart, not as scanned.
        const int skipped = log.value(QStringLiteral("unchanged")).toInt();
        // With a total of 120 and 100 unchanged, 20 files count as scanned. The rate is worked out
        // from this figure too, so skipped files do not make a scan look faster.
        scanned += log.value(QStringLiteral("total")).toInt() - skipped;
        unchanged += skipped;
        // An infected file that could not be quarantined is a virus found all the same.
        infected += std::max(log.value(QStringLiteral("infectes")).toInt(), infectedEntries);
        errors += log.value(QStringLiteral("errors")).toInt();
        notScanned += log.value(QStringLiteral("notscanned")).toInt();
        excluded += log.value(QStringLiteral("excluded")).toInt();
        log.insert(QStringLiteral("state"), scanEndingWord(ending));
        // The entries go in as the service sent them. Places found by the search above appear in
        // `infectedfiles` only, not in the lists under `logs`.
        log.insert(QStringLiteral("files"), files);
        logs.append(log);
    }

    // A scan that did not complete, or had an error, outranks a virus: 3 infected files and 1
    // error give kScanError. Files not fully scanned do not change the status; they lead to the
    // warning near the end.
    const int status = (!allCompleted || errors > 0) ? kScanError
                       : infected > 0                ? kVirusFound
                                                     : kNothingFound;
    // A run with no measured time gets a rate of 0 instead of a division by zero; 300 files in 12
    // seconds give 25.
    const double rate = run.seconds > 0 ? scanned / run.seconds : 0;
    // JSON output ends here, before any colour is chosen, and the counts and lists carry what the
    // text form spells out. Paths are passed on unaltered, without oneLine(), because JSON does
    // its own escaping.
    if (context.json) {
        QJsonArray notRun;
        for (const QString& path : run.notRun) notRun.append(path);
        printJson(QJsonObject{{QStringLiteral("completed"), allCompleted},
                              {QStringLiteral("stoppedbyrequest"), run.stopRequested},
                              {QStringLiteral("scanned"), scanned},
                              {QStringLiteral("infected"), infected},
                              {QStringLiteral("errors"), errors},
                              {QStringLiteral("notscanned"), notScanned},
                              {QStringLiteral("unchanged"), unchanged},
                              {QStringLiteral("excluded"), excluded},
                              {QStringLiteral("seconds"), run.seconds},
                              {QStringLiteral("rate"), rate},
                              {QStringLiteral("infectedfiles"), infectedFiles},
                              {QStringLiteral("notrun"), notRun},
                              {QStringLiteral("logs"), logs},
                              {QStringLiteral("exitstatus"), status}});
        return status;
    }

    const Paint paint = Paint::forStdout();
    for (const QJsonValue& value : infectedFiles) {
        const QJsonObject f = value.toObject();
        const QString path = oneLine(f.value(QStringLiteral("path")).toString());
        printLine(path + QStringLiteral(": ") +
                  paint.red(oneLine(f.value(QStringLiteral("virus")).toString()) +
                            QStringLiteral(" FOUND")));
        // Set either by the service's entry or by the search above. When neither gave a place, the
        // entry's own reason is shown instead.
        if (f.contains(QStringLiteral("quarantined"))) {
            printLine(movedLine(f));
        } else {
            printLine(path + QStringLiteral(": ") +
                      paint.yellow(QStringLiteral("not quarantined: ")) +
                      reasonText(f.value(QStringLiteral("reason")).toString()));
        }
    }
    int shown = 0;
    for (const QJsonValue& value : problems) {
        // The count is compared before it is raised, so five problems are printed and the sixth
        // ends the loop.
        if (shown++ == kShownProblems) break;
        const QJsonObject f = value.toObject();
        const bool error = f.value(QStringLiteral("outcome")).toString() == QLatin1String("error");
        printLine(oneLine(f.value(QStringLiteral("path")).toString()) + QStringLiteral(": ") +
                  paint.yellow(error ? QStringLiteral("ERROR") : QStringLiteral("NOT SCANNED")) +
                  QStringLiteral(": ") + reasonText(f.value(QStringLiteral("reason")).toString()));
        // A file the scanner moved away that could not go back.
        if (f.contains(QStringLiteral("quarantined"))) printLine(movedLine(f));
    }
    // Uses the logs' counts and not the length of `problems`, because the file list may hold fewer
    // entries than were counted. For logs 12 and 13 the hint reads "(all of them: avctl log 12,
    // avctl log 13)".
    if (errors + notScanned > kShownProblems) {
        QStringList numbers;
        for (const QJsonValue& log : logs)
            numbers << QString::number(log.toObject().value(QStringLiteral("logno")).toInt());
        printLine(QStringLiteral("(all of them: avctl log ") +
                  numbers.join(QStringLiteral(", avctl log ")) + QLatin1Char(')'));
    }

    // How each path ended, when it did not run to its end.
    for (const QJsonValue& value : logs) {
        const QJsonObject log = value.toObject();
        if (log.value(QStringLiteral("state")).toString() == QLatin1String("done")) continue;
        // Worked out again from the same two fields as `state`, so the two agree. Completed logs
        // were passed over above, which leaves Scanning as the only ending here without a note.
        const ScanEnding ending = scanEnding(log.value(QStringLiteral("step")).toInt(),
                                             log.value(QStringLiteral("ending")).toString());
        const QString notes = scanEndingText(ending);
        const QString how = ending == ScanEnding::NoScanner ||
                                    ending == ScanEnding::ScannerLost ||
                                    ending == ScanEnding::NotRun
                                ? QStringLiteral("not completed (%1)").arg(scanEndingWord(ending))
                                : scanEndingWord(ending);
        printLine(paint.yellow(QStringLiteral("scan ") + how) + QStringLiteral(": ") +
                  oneLine(log.value(QStringLiteral("path")).toString()) +
                  (notes.isEmpty() ? QString() : QStringLiteral(" (") + oneLine(notes) + ')'));
    }
    for (const QString& path : run.notRun)
        printLine(paint.yellow(QStringLiteral("not scanned")) + QStringLiteral(": ") +
                  oneLine(path) +
                  QStringLiteral(
                      " (it never began: a stop dropped it, or the service could not start it)"));
    if (run.logs.isEmpty() && run.notRun.isEmpty())
        printLine(paint.yellow(QStringLiteral("the scan ended without a log of its own")));

    const QString infectedText = QString::number(infected);
    printLine(QString());
    printLine(QStringLiteral("----------- SCAN SUMMARY -----------"));
    printLine(QStringLiteral("Scanned files: %1").arg(scanned));
    if (unchanged > 0)
        printLine(QStringLiteral("Unchanged files (skipped): %1").arg(unchanged));
    printLine(QStringLiteral("Infected files: ") +
              (infected > 0 ? paint.red(infectedText) : infectedText));
    printLine(QStringLiteral("Total errors: %1").arg(errors));
    printLine(QStringLiteral("Not fully scanned: %1").arg(notScanned));
    if (excluded > 0) printLine(QStringLiteral("Excluded by a rule: %1").arg(excluded));
    printLine(QStringLiteral("Time: ") + timeText(run.seconds));
    printLine(QStringLiteral("Rate: %1 files/s").arg(rate, 0, 'f', 1));
    // The dates span the whole run: the start of the first log and the end of the last one. A date
    // the service left empty is not printed.
    if (!run.logs.isEmpty()) {
        const QString start = run.logs.first().value(QStringLiteral("starttime")).toString();
        const QString end = run.logs.last().value(QStringLiteral("endtime")).toString();
        if (!start.isEmpty()) printLine(QStringLiteral("Start Date: ") + start);
        if (!end.isEmpty()) printLine(QStringLiteral("End Date:   ") + end);
    }
    // Given only when the status would otherwise read as a clean result; with a virus or an error
    // the status already says that something needs a look.
    if (status == kNothingFound && notScanned > 0)
        printError(
            QStringLiteral("avctl: warning: %1 files were not fully scanned").arg(notScanned));
    // A share that was not mounted scans clean: say so.
    for (const QJsonValue& value : logs) {
        const QString warning = coverageWarningLine(value.toObject());
        if (!warning.isEmpty())
            printError(QStringLiteral("avctl: warning: ") +
                       oneLine(value.toObject().value(QStringLiteral("path")).toString()) +
                       QStringLiteral(": ") + warning);
    }
    return status;
}

}  // namespace avctl
