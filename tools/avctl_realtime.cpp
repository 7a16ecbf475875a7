// avctl realtime: the real-time protection's status (clamav_realtime_status)
// for a person: whether it is on and watching (or why it cannot watch), the
// folders watched and those whose opens wait for a verdict, and its counts in
// one aligned block. --json prints the reply. Everything is decided by the
// reply's keys; the service's texts (the reasons) are only shown.
// Runs on the client's main thread.
#include "avctl_realtime.h"

#include <QJsonValue>
#include <QStringList>
#include <algorithm>
#include <vector>

#include "avctl_progress.h"
#include "avctl_scan.h"
#include "replycodes.h"

namespace avctl {

// Fetches the status for commands that show it to a person. On success, status holds the reply's
// results, an empty object if there are none. On failure the reason is already printed, status is
// left as it was, and exitCode tells a service that could not be reached (set by request) from one
// that answered with an error.
bool realtimeStatus(CommandContext& context, QJsonObject& status, int* exitCode) {
    QJsonObject reply;
    if (!request(context, QStringLiteral("clamav_realtime_status"), QJsonObject(), reply, exitCode))
        return false;
    if (exitCodeFor(reply) != kOk) {
        printReplyError(reply);
        if (reply.value(QStringLiteral("err")).toInt() == replycodes::kNoSuchMethod)
            printError(QStringLiteral("avctl: this service has no real-time protection"));
        if (exitCode) *exitCode = kServiceError;
        return false;
    }
    status = reply.value(QStringLiteral("results")).toObject();
    return true;
}

// Flags are the number 1, not a JSON true, for which toInt() gives 0. A missing key reads as off.
bool realtimeFlag(const QJsonObject& status, const char* key) {
    return status.value(QLatin1String(key)).toInt() == 1;
}

QString folderList(const QJsonArray& folders) {
    QStringList names;
    for (const QJsonValue& folder : folders) names << oneLine(folder.toString());
    return names.join(QStringLiteral(", "));
}

namespace {

// Read as a double so that counts beyond the range of int survive. A key the service does not send
// shows as 0.
QString count(const QJsonObject& status, const char* key) {
    return QString::number(qint64(status.value(QLatin1String(key)).toDouble()));
}

// Whole seconds from 1000 ms on, with the rest dropped: 999 stays "999 ms", 2500 becomes 2
// seconds.
QString ageText(qint64 ms) {
    return ms < 1000 ? QStringLiteral("%1 ms").arg(ms) : durationText(ms / 1000);
}

// "watched:  /a/" and the further folders below it, aligned.
void printFolders(const QString& label, const QJsonArray& folders, const QString& note) {
    const QString indent = QStringLiteral("  ");
    // Fits the longest label passed in, "missions:" or "blocking:" with 9 characters, plus a
    // space. leftJustified does not cut, so a longer label would push its folder out of line with
    // those below.
    const int width = 10;
    bool first = true;
    for (const QJsonValue& folder : folders) {
        // Only the first row carries the label and the note; later rows get blanks of the same
        // width. An empty list prints nothing, not even the label.
        QString line =
            indent + (first ? label : QString()).leftJustified(width) + oneLine(folder.toString());
        if (first && !note.isEmpty()) line += QStringLiteral("  ") + note;
        printLine(line);
        first = false;
    }
}

void printState(const QJsonObject& status) {
    // When protection is off, folders, blocking and reasons are all skipped, whatever the reply
    // holds for them.
    if (!realtimeFlag(status, "enabled")) {
        printLine(
            QStringLiteral("real-time protection: off (only scans check files; "
                           "avctl set realtime=1 turns it on)"));
        return;
    }
    const QJsonArray folders = status.value(QStringLiteral("folders")).toArray();
    const QJsonArray blocking = status.value(QStringLiteral("blocking")).toArray();
    // Enabled and watching are separate flags: protection can be switched on while the service
    // cannot watch.
    if (realtimeFlag(status, "watching")) {
        printLine(
            QStringLiteral("real-time protection: on, watching %1 %2")
                .arg(folders.size())
                .arg(folders.size() == 1 ? QStringLiteral("folder") : QStringLiteral("folders")));
        printFolders(QStringLiteral("watched:"), folders, QString());
    } else {
        const QString reason = status.value(QStringLiteral("reason")).toString();
        printLine(
            QStringLiteral("real-time protection: on, but not watching: ") +
            (reason.isEmpty() ? QStringLiteral("(the service gives no reason)") : oneLine(reason)));
        printLine(QStringLiteral("  until it can, only scans check files"));
        // The same folder list as above, but under another label, since nothing is being watched
        // here.
        printFolders(QStringLiteral("missions:"), folders, QString());
    }
    // Blocking folders are listed whether or not the service is watching. The line saying there
    // are none appears only while it watches, because otherwise the lines above already say that
    // only scans check files.
    if (!blocking.isEmpty())
        printFolders(QStringLiteral("blocking:"), blocking,
                     QStringLiteral("(an open waits up to %1 s for its verdict)")
                         .arg(count(status, "deadline")));
    else if (realtimeFlag(status, "watching"))
        printLine(QStringLiteral("  blocking: none (no open waits for a verdict)"));
    // Tested apart from the list above, so a reason can be shown next to folders that do block.
    const QString blockReason = status.value(QStringLiteral("blockreason")).toString();
    if (!blockReason.isEmpty())
        printLine(QStringLiteral("  not blocking: ") + oneLine(blockReason));
}

// One line of the counts block. The value is text, not a number, because the log row can say
// "none".
struct Row {
    QString label;
    QString value;
    QString note;
};

// Labels left, values right-aligned in one column, notes after them.
void printRows(const std::vector<Row>& rows) {
    // Notes are left out of the widths: they come last and may end anywhere. The leading spaces of
    // the indented labels do count, as they are part of the label.
    int labelWidth = 0, valueWidth = 0;
    for (const Row& row : rows) {
        labelWidth = std::max(labelWidth, int(row.label.size()));
        valueWidth = std::max(valueWidth, int(row.value.size()));
    }
    for (const Row& row : rows) {
        QString line = row.label.leftJustified(labelWidth) + QStringLiteral("  ") +
                       row.value.rightJustified(valueWidth);
        if (!row.note.isEmpty()) line += QStringLiteral("  ") + row.note;
        printLine(line);
    }
}

void printCounts(const QJsonObject& status) {
    // Read again as a number only to decide on the note: with queued 3 and oldestqueued 2500, the
    // row ends in the age of the oldest, 2 seconds. With nothing queued the age is not shown.
    const qint64 queued = qint64(status.value(QStringLiteral("queued")).toDouble());
    const qint64 oldest = qint64(status.value(QStringLiteral("oldestqueued")).toDouble());
    // 0 when the reply has no log number, which gives "none" and drops the hint to avctl log.
    const int logNo = status.value(QStringLiteral("logno")).toInt();
    // Rows print in this order. The indented labels belong under "opens held", so a new count
    // about opens goes among them.
    printRows({
        {QStringLiteral("events"), count(status, "events"), QString()},
        {QStringLiteral("scanned"), count(status, "scanned"), QString()},
        {QStringLiteral("infected"), count(status, "infected"), QString()},
        {QStringLiteral("errors"), count(status, "errors"), QString()},
        {QStringLiteral("not fully scanned"), count(status, "notscanned"), QString()},
        {QStringLiteral("queued"), count(status, "queued"),
         queued > 0 ? QStringLiteral("(the oldest for ") + ageText(oldest) + QLatin1Char(')')
                    : QString()},
        {QStringLiteral("overflows"), count(status, "overflows"), QString()},
        {QStringLiteral("fallback scans"), count(status, "fallbackscans"),
         QStringLiteral("(changed-only scans queued after an overflow)")},
        {QStringLiteral("opens held"), count(status, "opens"), QString()},
        {QStringLiteral("  known clean"), count(status, "knownclean"), QString()},
        {QStringLiteral("  left to the kernel now"), count(status, "ignoring"),
         QStringLiteral("(clean files whose opens no longer wait, until written)")},
        {QStringLiteral("  the service's or the daemon's"), count(status, "ignored"), QString()},
        {QStringLiteral("  allowed after the scan"), count(status, "allowed"), QString()},
        {QStringLiteral("  denied"), count(status, "denied"), QString()},
        {QStringLiteral("  let through at deadline"), count(status, "deadlines"), QString()},
        {QStringLiteral("  waiting"), count(status, "waiting"), QString()},
        {QStringLiteral("today's log"), logNo > 0 ? QString::number(logNo) : QStringLiteral("none"),
         logNo > 0 ? QStringLiteral("(avctl log %1)").arg(logNo) : QString()},
    });
}

int runRealtime(CommandContext& context) {
    // A wrong call shares its exit status with an unreachable service, as in the other commands.
    if (!context.args.isEmpty()) {
        printError(QStringLiteral("avctl: usage: realtime"));
        return kNoService;
    }
    // Sends its own request instead of using realtimeStatus, which keeps only the results and
    // explains errors in English. Here the whole reply is printed, errors included, and its err
    // still decides the exit status.
    if (context.json) {
        QJsonObject reply;
        int exitCode = kOk;
        if (!request(context, QStringLiteral("clamav_realtime_status"), QJsonObject(), reply,
                     &exitCode))
            return exitCode;
        printJson(reply);
        return exitCodeFor(reply);
    }
    QJsonObject status;
    int exitCode = kOk;
    if (!realtimeStatus(context, status, &exitCode)) return exitCode;
    printState(status);
    printLine(QString());
    printCounts(status);
    return kOk;
}

}  // namespace

// Registers through a static initialised at start-up. Nothing else refers to runRealtime, which is
// local to this source, so without this line the command would not exist.
AVCTL_COMMAND({"realtime",
               "realtime  whether files are checked as they arrive in the folder missions, "
               "where, and what it has done",
               runRealtime});

}  // namespace avctl
