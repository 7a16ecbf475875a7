// avctl commands for what a user manages day to day: the missions (scan list),
// the quarantine and the scan logs. Each prints a readable table or a short
// line, or the raw reply with --json. Runs on the client's main thread.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "avctl_commands.h"
#include "avctl_coverage.h"
#include "avctl_scan.h"
#include "ov2path.h"
#include "restorecodes.h"
#include "scansteps.h"
#include "settingkeys.h"

namespace avctl {
namespace {

// Turns command-line arguments into requests to the service and its JSON replies into tables or
// short lines. A handler first checks its arguments, so that a typing mistake sends nothing, then
// normally goes through ask(), which deals with a failed request, --json and error replies, and
// only then reads `results`. restore() calls request() itself, because its error replies still
// carry results worth printing. The paged listings share readWindow() and windowParams() on the
// way out and printTable() and printWindowLine() on the way back. No state is kept between calls,
// and the AVCTL_COMMAND entries tie each handler to its name and help text.
constexpr int kDefaultPageSize = 20;

// Positive integers from the arguments; false (with a message) for anything else.
bool readNumbers(const QStringList& args, QJsonArray& numbers) {
    // Numbers are appended as they are read, so after a false return the array may hold those
    // before the bad one: for "3 x 5" it holds 3. Callers must drop it, not send it. Duplicates
    // are passed on as given.
    for (const QString& arg : args) {
        bool ok = false;
        const int n = arg.toInt(&ok);
        // toInt also clears ok for a number too large for an int, so 2147483648 is refused here
        // and not wrapped into another record's number.
        if (!ok || n <= 0) {
            printError(QStringLiteral("avctl: not a record number: ") + arg);
            return false;
        }
        numbers.append(n);
    }
    if (numbers.isEmpty()) printError(QStringLiteral("avctl: give at least one record number"));
    return !numbers.isEmpty();
}

// PAGE and COUNT arguments: a page of COUNT entries, numbered from 1.
bool readWindow(const QStringList& args, int& page, int& count) {
    // Both outputs are set before any check, so an omitted argument keeps its default: "3" alone
    // gives page 3 with 20 entries.
    page = 1;
    count = kDefaultPageSize;
    if (args.size() > 2) {
        printError(QStringLiteral("avctl: usage: [PAGE [COUNT]]"));
        return false;
    }
    // One flag serves both conversions. It starts true for the case without arguments, and COUNT
    // is only parsed while it still holds, so a good COUNT cannot hide a bad PAGE.
    bool ok = true;
    if (args.size() >= 1) page = args.at(0).toInt(&ok);
    if (ok && args.size() == 2) count = args.at(1).toInt(&ok);
    if (!ok || page < 1 || count < 1 || count > 10000) {
        printError(QStringLiteral("avctl: PAGE must be 1 or more, COUNT from 1 to 10000"));
        return false;
    }
    return true;
}

// The service counts its window in records: the first record of a page.
QJsonObject windowParams(int page, int count) {
    // Page 3 of 20 starts at record (3 - 1) * 20 + 1 = 41, and 41 is what goes out under the key
    // `page`. The product is taken in 64 bits because the largest PAGE times a COUNT of 10000
    // overflows an int; the cap then brings the value back into int range before the cast.
    const qint64 first = qint64(page - 1) * count + 1;
    return QJsonObject{{QStringLiteral("page"), int(std::min<qint64>(first, 1000000))},
                       {QStringLiteral("ofpage"), count}};
}

// Sends the request; prints the reply (--json) or the service's complaint, or
// `silentFailure` when the service failed without a message.
// Returns false when there is nothing more to print, with exitCode set.
bool ask(CommandContext& context, const QString& method, const QJsonObject& params,
         QJsonObject& reply, int& exitCode, const char* silentFailure = nullptr) {
    // A false return is not always a failure: with --json a good reply is printed here and ends
    // the command with kOk. Callers therefore return exitCode as it stands and must not put an
    // error code of their own in its place.
    exitCode = kOk;
    if (!request(context, method, params, reply, &exitCode)) return false;
    exitCode = exitCodeFor(reply);
    // This comes before the error check so that --json prints error replies raw as well; the exit
    // code has already been taken from the reply.
    if (context.json) {
        printJson(reply);
        return false;
    }
    if (exitCode != kOk) {
        // The caller's own words are used only when `errmsg` is missing or empty. A message from
        // the service takes precedence, since it can be more exact.
        if (silentFailure && reply.value(QStringLiteral("errmsg")).toString().isEmpty()) {
            printError(QStringLiteral("avctl: ") + QString::fromUtf8(silentFailure));
            return false;
        }
        printReplyError(reply);
        return false;
    }
    return true;
}

// Rows as columns padded to their widest cell, the header first; the last
// column is not padded.
QStringList tableLines(const QStringList& header, const QList<QStringList>& rows) {
    // There is one width per header cell, so rows should have as many cells as the header. With
    // the header NO, PATH and the row 7, /a the first width is 2, and the lines come out as "NO
    // PATH" and "7   /a": the cell padded to 2, then the gap of two spaces.
    QVector<int> widths(header.size(), 0);
    auto measure = [&](const QStringList& row) {
        for (int i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], int(row.at(i).size()));
    };
    measure(header);
    for (const QStringList& row : rows) measure(row);
    auto line = [&](const QStringList& row) {
        QString text;
        for (int i = 0; i < row.size(); ++i) {
            if (i > 0) text += QStringLiteral("  ");
            // Leaving the last cell unpadded keeps trailing blanks off the lines, which matters
            // when one long path would otherwise stretch every row.
            text += i + 1 < row.size() ? row.at(i).leftJustified(widths[i]) : row.at(i);
        }
        return text;
    };
    QStringList lines{line(header)};
    for (const QStringList& row : rows) lines << line(row);
    return lines;
}

void printTable(const QStringList& header, const QList<QStringList>& rows) {
    // The widths need every row, so nothing is printed until the whole table has been laid out.
    for (const QString& line : tableLines(header, rows)) printLine(line);
}

// Patterns as a JSON array, the form `avctl set exclude=` takes them in.
QString patternList(const QJsonArray& patterns) {
    // The compact form has no line breaks or padding: two patterns print as ["*.iso","tmp/"],
    // quotes included, ready to be copied into a setting.
    return oneLine(QString::fromUtf8(QJsonDocument(patterns).toJson(QJsonDocument::Compact)));
}

QString text(const QJsonObject& object, const char* key) {
    // JSON has a single number type, which Qt reports as a double, so record numbers take the
    // first branch. A missing key, or a value that is neither number nor string, gives an empty
    // string; missions() depends on that to tell a mission never scanned.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? QString::number(value.toDouble()) : value.toString();
}

// "records 21-40 of 95": what a listing answered.
void printWindowLine(const QJsonObject& results, int shown) {
    // `page` in the reply is read as the number of the first record, matching what windowParams()
    // sends, and not as a page number.
    const int first = results.value(QStringLiteral("page")).toInt();
    const int total = results.value(QStringLiteral("reccount")).toInt();
    if (shown == 0) {
        printLine(QStringLiteral("no entries here; ") + QString::number(total) +
                  QStringLiteral(" in all"));
        return;
    }
    // The end is worked out from the rows really shown, not from the COUNT asked for: a last page
    // starting at 81 with 15 rows prints "entries 81-95 of 95".
    printLine(QStringLiteral("entries ") + QString::number(first) + QLatin1Char('-') +
              QString::number(first + shown - 1) + QStringLiteral(" of ") + QString::number(total));
}

int missions(CommandContext& context) {
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_mission_alload"), {}, reply, exitCode))
        return exitCode;
    const QJsonObject results = reply.value(QStringLiteral("results")).toObject();
    QList<QJsonObject> list;
    // The missions arrive as an object, not an array, and Qt walks an object in the order of its
    // key strings, where "10" comes before "2". The sort below puts them in numeric order.
    for (const QJsonValue& value : results) list.append(value.toObject());
    std::sort(list.begin(), list.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("msnno")).toInt() < b.value(QStringLiteral("msnno")).toInt();
    });
    if (list.isEmpty()) {
        printLine(QStringLiteral("no missions"));
        return kOk;
    }
    QList<QStringList> rows;
    QStringList exclusions;  // of each row: its own patterns, or empty
    for (const QJsonObject& m : list) {
        const int type = m.value(QStringLiteral("type")).toInt();
        QString last = text(m, "lastscantime");
        // A finished scan's time wins: "scanning since" appears only for a mission that has a
        // start time but no last scan yet. With neither, the cell becomes "never".
        if (m.contains(QStringLiteral("starttime")) && last.isEmpty())
            last = QStringLiteral("scanning since ") + text(m, "starttime");
        // A type other than 1 or 2 is shown as its bare number, so a kind of mission unknown to
        // this client still gets a row.
        rows.append({text(m, "msnno"),
                     type == 1   ? QStringLiteral("folder")
                     : type == 2 ? QStringLiteral("file")
                                 : QString::number(type),
                     last.isEmpty() ? QStringLiteral("never") : last, text(m, "path")});
        const QJsonArray exclude = m.value(QStringLiteral("exclude")).toArray();
        // One entry is added for every row, empty when the mission has no patterns, because the
        // printing loop below uses the same index for both lists.
        exclusions << (exclude.isEmpty() ? QString() : patternList(exclude));
    }
    // A mission's exclusions go on a line below it: patterns are long, and a
    // column would push every path to the right.
    const QStringList lines = tableLines({"NO", "TYPE", "LAST SCAN", "PATH"}, rows);
    printLine(lines.first());
    for (int i = 0; i < rows.size(); ++i) {
        printLine(lines.at(i + 1));
        if (!exclusions.at(i).isEmpty())
            printLine(QStringLiteral("    excludes: ") + exclusions.at(i));
    }
    return kOk;
}

int missionAdd(CommandContext& context) {
    // An empty PATH is refused here because Qt counts it as relative, and it would then be joined
    // to the current directory. Like the other argument errors caught before a request, this
    // returns kNoService.
    if (context.args.size() != 1 || context.args.at(0).isEmpty()) {
        printError(QStringLiteral("avctl: usage: mission-add PATH [--exclude PATTERN]..."));
        return kNoService;
    }
    // The service resolves a relative path from its own directory, not ours.
    QString path = context.args.at(0);
    // Only the form of the path is settled here. Whether it exists is not checked, so that answer
    // is left to the service.
    if (QDir::isRelativePath(path)) path = ov2path::join(QDir::currentPath(), path);
    QJsonObject params{{QStringLiteral("path"), path}};
    // Repeated --exclude options are gathered into one array. Without any, the key is left out of
    // the request altogether, not sent as an empty list.
    const QJsonArray exclude = QJsonArray::fromStringList(context.values("exclude"));
    if (!exclude.isEmpty()) {
        // The service's own check, made here so that a bad pattern sends nothing.
        const QString complaint = settingkeys::excludeComplaint(exclude);
        if (!complaint.isEmpty()) {
            printError(QStringLiteral("avctl: --exclude: ") + complaint);
            printError(QStringLiteral("avctl: no mission added"));
            return kNoService;
        }
        params.insert(QStringLiteral("exclude"), exclude);
    }
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_mission_create"), params, reply, exitCode))
        return exitCode;
    // This shows the path as it was sent, so a user who typed a relative one sees which folder it
    // was taken to mean.
    printLine(QStringLiteral("mission added: ") + path +
              (exclude.isEmpty()
                   ? QString()
                   : QStringLiteral(", its scans leave out ") + patternList(exclude)));
    return kOk;
}

// A command that sends a list of numbers and prints one line on success.
int numbersCommand(CommandContext& context, const char* method, const char* key, const char* done,
                   const char* failed) {
    // The method, the key of the number list and the closing words are all that differ between the
    // remove and delete commands. `failed` may be null, which leaves even an error without text to
    // printReplyError(). `done` is read as Latin-1 but `failed` as UTF-8, so keep `done` to plain
    // ASCII.
    QJsonArray numbers;
    if (!readNumbers(context.args, numbers)) return kNoService;
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QString::fromLatin1(method), QJsonObject{{QLatin1String(key), numbers}},
             reply, exitCode, failed))
        return exitCode;
    printLine(QString::fromLatin1(done));
    return kOk;
}

// avctl's words for why a record was not restored.
QString notRestoredWord(int code) {
    switch (code) {
        // These words describe entries of `notrestored`, yet not every such file stayed in
        // quarantine: with kRecordKept the file did go back and only its record remains.
        case restorecodes::kNoSuchRecord:
            return QStringLiteral("no such record");
        case restorecodes::kHomeOccupied:
            return QStringLiteral("something is at its home path");
        case restorecodes::kQuarantinedMissing:
            return QStringLiteral("the quarantined file is missing");
        case restorecodes::kNoHomePath:
            return QStringLiteral("no home path is known");
        case restorecodes::kHomeUnreachable:
            return QStringLiteral("its folder is missing or a link");
        case restorecodes::kHomeFolderChanged:
            return QStringLiteral("its folder was replaced or changed owner or permissions");
        case restorecodes::kMoveFailed:
            return QStringLiteral("the move failed");
        case restorecodes::kRecordKept:
            return QStringLiteral("restored, but its record could not be deleted");
        default:
            // A code this client does not know keeps its number, so 42, if it were unknown, would
            // read "reason 42" and the line would still tell something.
            return QStringLiteral("reason ") + QString::number(code);
    }
}

// A restore answers which records went back and, for each one left, why; a
// service that does not say leaves the summary line alone.
int restore(CommandContext& context) {
    QJsonArray numbers;
    if (!readNumbers(context.args, numbers)) return kNoService;
    QJsonObject reply;
    int exitCode = kOk;
    // ask() would stop at the error code and print one complaint, losing the per-record reasons,
    // so the reply is handled here. The --json step below mirrors the one in ask() and has to be
    // kept in line with it.
    if (!request(context, QStringLiteral("clamav_quarantined_restore"),
                 QJsonObject{{QStringLiteral("iftnos"), numbers}}, reply, &exitCode))
        return exitCode;
    exitCode = exitCodeFor(reply);
    if (context.json) {
        printJson(reply);
        return exitCode;
    }
    const QJsonObject results = reply.value(QStringLiteral("results")).toObject();
    const QJsonArray left = results.value(QStringLiteral("notrestored")).toArray();
    const int restored = results.value(QStringLiteral("restored")).toArray().size();
    const int code = reply.value(QStringLiteral("err")).toInt();
    // Presence of the key is tested, not the length of the list: an empty `notrestored` means that
    // nothing was left, while an absent one means the service does not report it, and then no
    // count may be printed.
    const bool told = results.contains(QStringLiteral("notrestored"));
    if (exitCode == kOk) {
        printLine(told ? QString::number(restored) + QStringLiteral(" files restored")
                       : QStringLiteral("files restored"));
        return kOk;
    }
    if (!told) {
        // Without a list of reasons the service's own message is preferred; the general sentence
        // naming the possible causes is for a reply that has no message either.
        if (reply.value(QStringLiteral("errmsg")).toString().isEmpty())
            printError(QStringLiteral(
                "avctl: not every file could be restored (something is at its home path, its "
                "folder is gone, or the quarantined file is missing); their records stay"));
        else
            printReplyError(reply);
        return exitCode;
    }
    // If record 4 went back and record 7 found its home path taken, a kPartlyRestored reply prints
    // "1 files restored", then "1 records stay, not restored:" and a line starting "  7: something
    // is at its home path", with the service's own reason in brackets.
    if (code == restorecodes::kPartlyRestored)
        printLine(QString::number(restored) + QStringLiteral(" files restored"));
    printError(QStringLiteral("avctl: ") + QString::number(left.size()) +
               (restored > 0 ? QStringLiteral(" records stay, not restored:")
                             : QStringLiteral(" records stay, nothing was restored:")));
    for (const QJsonValue& value : left) {
        const QJsonObject entry = value.toObject();
        printError(QStringLiteral("  ") +
                   QString::number(entry.value(QStringLiteral("iftno")).toInt()) +
                   QStringLiteral(": ") +
                   notRestoredWord(entry.value(QStringLiteral("reasoncode")).toInt()) +
                   QStringLiteral(" [") + entry.value(QStringLiteral("reason")).toString() +
                   QLatin1Char(']'));
    }
    return exitCode;
}

int quarantine(CommandContext& context) {
    int page = 1, count = kDefaultPageSize;
    if (!readWindow(context.args, page, count)) return kNoService;
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_quarantined_alload"), windowParams(page, count), reply,
             exitCode))
        return exitCode;
    const QJsonObject results = reply.value(QStringLiteral("results")).toObject();
    // Empty results are read as an empty quarantine. A page past the end is a different case:
    // results are there but hold no records, so the table is skipped and printWindowLine() says
    // how many entries there are in all.
    if (results.isEmpty()) {
        printLine(QStringLiteral("the quarantine is empty"));
        return kOk;
    }
    const QJsonArray records = results.value(QStringLiteral("records")).toArray();
    QList<QStringList> rows;
    for (const QJsonValue& value : records) {
        const QJsonObject r = value.toObject();
        // `removed` must be a number, since toInt() gives 0 for a JSON true. "gone" marks the
        // records whose quarantined file has vanished, the kind the reduce command drops.
        rows.append({text(r, "iftno"), text(r, "time"), text(r, "virus"),
                     r.value(QStringLiteral("removed")).toInt() ? QStringLiteral("gone")
                                                                : QStringLiteral("held"),
                     text(r, "path")});
    }
    if (!rows.isEmpty()) printTable({"NO", "TIME", "VIRUS", "FILE", "FOUND AT"}, rows);
    printWindowLine(results, rows.size());
    return kOk;
}

int reduce(CommandContext& context) {
    // The method wants a number list although it always covers the whole quarantine.
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_quarantined_reduce"),
             QJsonObject{{QStringLiteral("iftnos"), QJsonArray{1}}}, reply, exitCode))
        return exitCode;
    // An absent `amount` reads as 0, so the line is printed even when nothing was dropped.
    const int amount =
        reply.value(QStringLiteral("results")).toObject().value(QStringLiteral("amount")).toInt();
    printLine(QString::number(amount) + QStringLiteral(" records of vanished files dropped"));
    return kOk;
}

// The state of a listed log: by its ending code (stopped, refused, no
// scanner, interrupted, ...), or by its step when it has none.
QString logState(CommandContext&, const QJsonObject& log) {
    const int step = log.value(QStringLiteral("step")).toInt();
    const QString ending = log.value(QStringLiteral("ending")).toString();
    // With no ending code to go by, a step outside the three known ones is shown as its number, so
    // scanEnding() is not asked to put a word to it.
    if (ending.isEmpty() && step != scansteps::kScanning && step != scansteps::kCompleted &&
        step != scansteps::kCancelled)
        return QString::number(step);
    return scanEndingWord(scanEnding(step, ending));
}

int logs(CommandContext& context) {
    int page = 1, count = kDefaultPageSize;
    if (!readWindow(context.args, page, count)) return kNoService;
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_log_alload"), windowParams(page, count), reply,
             exitCode))
        return exitCode;
    const QJsonObject results = reply.value(QStringLiteral("results")).toObject();
    // As in quarantine(), this means no logs at all; a page beyond the last one falls through to
    // printWindowLine().
    if (results.isEmpty()) {
        printLine(QStringLiteral("no scan logs"));
        return kOk;
    }
    const QJsonArray records = results.value(QStringLiteral("records")).toArray();
    QList<QStringList> rows;
    for (const QJsonValue& value : records) {
        const QJsonObject r = value.toObject();
        // A service that does not report a mode scanned every file.
        const QString mode = r.contains(QStringLiteral("mode")) ? text(r, "mode")
                                                                 : QStringLiteral("full");
        // FILES are the files whose scan ended; a service without the counts
        // shows them as "-".
        auto count = [&r](const char* key) {
            // This keeps unknown apart from zero: a reply with "errors": 0 shows "0", one without
            // the key shows "-". The lambda hides the page size of the same name, which has done
            // its work by now, and it refers to the current record, so it must not outlive this
            // pass of the loop.
            const QString name = QLatin1String(key);
            return r.contains(name) ? QString::number(r.value(name).toInt()) : QStringLiteral("-");
        };
        // A warned log is marked where the eye runs down the counts; "-" for
        // none, and from a service that does not warn.
        const QString warning = coverageWarning(r);
        // The cells must stay in the order of the header given to printTable() below, as nothing
        // but position links them. The warning takes a single cell, "!" and its code, so that its
        // full sentence does not widen the column.
        rows.append({text(r, "logno"), logState(context, r), mode, text(r, "starttime"),
                     text(r, "endtime"),
                     warning.isEmpty() ? QStringLiteral("-") : QLatin1Char('!') + oneLine(warning),
                     count("excluded"), text(r, "total"), text(r, "infectes"), count("errors"),
                     count("notscanned"), text(r, "path")});
    }
    if (!rows.isEmpty())
        printTable({"NO", "STATE", "MODE", "STARTED", "ENDED", "WARNING", "EXCLUDED", "FILES",
                    "INFECTED", "ERRORS", "NOT SCANNED", "PATH"},
                   rows);
    // What each warning means, below the table that marks it.
    const Paint paint = Paint::forStdout();
    // A second pass over the records, because the full sentence is built from the whole record and
    // not from the row's cells. Each line names its log number, which links it to the marked row
    // above.
    for (const QJsonValue& value : records) {
        const QString line = coverageWarningLine(value.toObject());
        if (!line.isEmpty())
            printLine(
                paint.yellow(QStringLiteral("log %1 WARNING ")
                                 .arg(value.toObject().value(QStringLiteral("logno")).toInt()) +
                             line));
    }
    printWindowLine(results, rows.size());
    return kOk;
}

}  // namespace

AVCTL_COMMAND({"missions", "missions  list the scan missions, each with its exclusions", missions});
// The option's name here has to match the one missionAdd() hands to context.values(), or the
// patterns would not reach the request.
AVCTL_COMMAND(Command{
    "mission-add",
    "mission-add PATH [--exclude PATTERN]...  put a folder or file on the scan list; a "
    "folder's scans leave out what each PATTERN names (*.iso, backup/**, **/.snapshot/**, tmp/)",
    missionAdd,
    {{"exclude",
      "A pattern of what scans of the folder leave out, matched below it as in .gitignore "
      "(*.iso, backup/**, **/.snapshot/**, tmp/); give it again for more.",
      "pattern"}}});
// A handler is called with the context alone, so a lambda supplies the other arguments of
// numbersCommand(). The null at the end means this command has no wording of its own for a silent
// failure.
AVCTL_COMMAND({"mission-remove", "mission-remove N...  remove missions by number",
               [](CommandContext& c) {
                   return numbersCommand(c, "clamav_mission_remove", "msnnos", "missions removed",
                                         nullptr);
               }});
// The 20 in this text and in that of logs is written by hand; change both along with
// kDefaultPageSize.
AVCTL_COMMAND({"quarantine", "quarantine [PAGE [COUNT]]  list quarantined files, COUNT (20) a page",
               quarantine});
AVCTL_COMMAND({"restore",
               "restore N...  move quarantined files back where they were found; lists the "
               "records left and why",
               restore});
// The numbers are those of the NO column of the quarantine listing, sent under `iftnos` just as
// restore() sends them.
AVCTL_COMMAND({"delete", "delete N...  delete quarantined files and their records",
               [](CommandContext& c) {
                   return numbersCommand(c, "clamav_quarantined_remove", "iftnos",
                                         "quarantined files deleted",
                                         "no quarantined file was deleted (no such record, "
                                         "or the file could not be deleted)");
               }});
AVCTL_COMMAND({"reduce", "reduce  drop the records of quarantined files that are gone", reduce});
AVCTL_COMMAND({"logs",
               "logs [PAGE [COUNT]]  list scan logs, COUNT (20) a page, with files excluded and "
               "a coverage warning marked !CODE and said below",
               logs});
// The events told to the receivers of `notify`, with whom each has reached.
int events(CommandContext& context) {
    // Unlike the handlers further up, this one and notifyTest() are outside the unnamed namespace,
    // so their names are visible to the linker and must not clash with others in avctl.
    int page = 1, count = kDefaultPageSize;
    if (!readWindow(context.args, page, count)) return kNoService;
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_events"), windowParams(page, count), reply, exitCode))
        return exitCode;
    const QJsonObject results = reply.value(QStringLiteral("results")).toObject();
    if (results.isEmpty()) {
        printLine(QStringLiteral("no events"));
        return kOk;
    }
    QList<QStringList> rows;
    for (const QJsonValue& value : results.value(QStringLiteral("records")).toArray()) {
        const QJsonObject r = value.toObject();
        // The receivers' names share one cell, joined by commas without a space; "-" stands for an
        // event that has reached nobody.
        QStringList reached;
        for (const QJsonValue& name : r.value(QStringLiteral("delivered")).toArray())
            reached << oneLine(name.toString());
        // The time arrives as seconds since the epoch. It is read as a double because toInt()
        // would give 0 for anything above 2147483647, and it is shown in the local time of the
        // machine avctl runs on.
        const QDateTime at =
            QDateTime::fromSecsSinceEpoch(qint64(r.value(QStringLiteral("time")).toDouble()));
        rows.append({text(r, "no"), at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                     oneLine(text(r, "kind")),
                     reached.isEmpty() ? QStringLiteral("-") : reached.join(QLatin1Char(',')),
                     oneLine(text(r, "text"))});
    }
    if (!rows.isEmpty()) printTable({"NO", "TIME", "KIND", "DELIVERED TO", "EVENT"}, rows);
    printWindowLine(results, rows.size());
    return kOk;
}

// A test message to every receiver; exit 1 when one did not take it.
int notifyTest(CommandContext& context) {
    QJsonObject reply;
    int exitCode = kOk;
    if (!ask(context, QStringLiteral("clamav_notify_test"), QJsonObject(), reply, exitCode))
        return exitCode;
    // Here `results` is an array with one entry per receiver, not an object as in the listings. An
    // empty one means that none is configured, which is reported but is no failure.
    const QJsonArray results = reply.value(QStringLiteral("results")).toArray();
    if (results.isEmpty()) {
        printLine(QStringLiteral("no receivers (avctl set notify='[...]' names them)"));
        return kOk;
    }
    int failed = 0;
    for (const QJsonValue& value : results) {
        const QJsonObject r = value.toObject();
        // A missing or non-boolean `ok` counts as a failure, so an incomplete answer is not
        // reported as delivered.
        const bool ok = r.value(QStringLiteral("ok")).toBool();
        if (!ok) ++failed;
        printLine(oneLine(text(r, "name")) + QStringLiteral(": ") +
                  (ok ? QStringLiteral("ok") : QStringLiteral("failed: ") + oneLine(text(r, "error"))));
    }
    // All receivers are listed before the exit code is settled, so one failure among three still
    // shows the other two as ok and returns kServiceError.
    return failed > 0 ? kServiceError : kOk;
}

AVCTL_COMMAND({"events",
               "events [PAGE [COUNT]]  list the events told to the notify receivers, with whom "
               "each reached",
               events});
AVCTL_COMMAND({"notify-test", "notify-test  send a test message to every notify receiver now",
               notifyTest});
AVCTL_COMMAND({"log-remove", "log-remove N...  delete scan logs by number", [](CommandContext& c) {
                   return numbersCommand(c, "clamav_log_remove", "lognos", "logs removed",
                                         "no such logs");
               }});

}  // namespace avctl
