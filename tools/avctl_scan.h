// What the scan commands share: how a scan log ended (read from its step and
// the service's description of it, for `avctl scan` and `avctl logs`), colour
// for a terminal, and the report printed when a scan has ended
// (avctl_scanreport.cpp). Runs on the client's main thread only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "avctl_commands.h"

namespace avctl {

// How the scan of one path ended. A log of step 7 covers a stop, a refusal, an
// unreachable scanner and a scan cut short by the service's end alike; only
// its description tells them apart.
enum class ScanEnding {
    Scanning,
    Completed,
    Stopped,
    Refused,
    NoScanner,    // no file reached the scanner
    ScannerLost,  // the scanner was lost mid-scan and did not come back in time
    Interrupted,
    NotRun
};
// How a log ended, by its `ending` code (replycodes.h); a log without one (one
// that ended before the service stored endings) goes by its step alone.
ScanEnding scanEnding(int step, const QString& ending);
// One word or two for a table: "done", "stopped", "refused", ...
QString scanEndingWord(ScanEnding ending);
// The `ending` code of a log (clamav_log_files); empty when there is none or it
// cannot be read.
QString logEnding(CommandContext& context, int logNo);
// One English sentence for an ending ("stopped on request"); empty for a scan
// that ran to its end or is still running.
QString scanEndingText(ScanEnding ending);

// A file name made fit for one line of output.
QString oneLine(QString text);

// Colour for a terminal: on only when standard output is one and NO_COLOR is
// not set (https://no-color.org: present and not empty).
struct Paint {
    bool on = false;
    static Paint forStdout();
    QString red(const QString& text) const { return wrap("31", text); }
    QString yellow(const QString& text) const { return wrap("33", text); }
    QString green(const QString& text) const { return wrap("32", text); }
    QString bold(const QString& text) const { return wrap("1", text); }

private:
    QString wrap(const char* code, const QString& text) const;
};

// One scan as the client followed it: the logs of the paths it scanned (each
// a listed log with "description" added), the paths that never got a log (a
// stop dropped them before they began), and the client's own measure of time.
struct ScanRun {
    QList<QJsonObject> logs;
    QStringList notRun;
    double seconds = 0;
    bool stopRequested = false;  // this invocation asked the service to stop
};

// The exit statuses of clamdscan.
constexpr int kNothingFound = 0;
constexpr int kVirusFound = 1;
constexpr int kScanError = 2;

// Prints the files found infected (and where each went), the first files that
// were not scanned cleanly, and the summary block; or, with --json, one
// object. Returns the exit status: 0 nothing found, 1 a virus found, 2 an
// error, a stop or a scan that did not run.
int printScanReport(CommandContext& context, const ScanRun& run);

}  // namespace avctl
