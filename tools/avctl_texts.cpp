#include "avctl_texts.h"

#include <QJsonValue>
#include <algorithm>
#include <cstring>

#include "replycodes.h"
#include "restorecodes.h"

namespace avctl {
namespace {

struct CodeText {
    int code;
    const char* text;
};

const CodeText kCodes[] = {
    {replycodes::kOk, "success"},
    {replycodes::kSettingMissing, "a needed setting is missing (avctl set isolation=FOLDER)"},
    {replycodes::kAlreadyRunning, "already running"},
    {replycodes::kNoSuchMethod, "no such method"},
    {replycodes::kCheckFailed, "a check failed"},
    {replycodes::kAddFailed, "adding a record failed"},
    {replycodes::kStatementFailed, "a database statement failed"},
    {restorecodes::kPartlyRestored, "some files were restored, the others' records stay"},
    {replycodes::kExists, "already exists"},
    {replycodes::kNotFound, "not found"},
    {replycodes::kBadParameter, "missing or invalid parameter"},
    {replycodes::kFailed, "the operation failed without saying why"},
    {replycodes::kReserved, "reserved code"},
};

const char kWindowText[] =
    "number of the first record to list, counted from 1 (below 1 means 1)";
const char kCountText[] = "how many records to list (below 1 means 1)";

}  // namespace

const std::vector<MethodText>& methodTexts() {
    static const std::vector<MethodText> table = {
        {"help_interfaces",
         "describe every method of the service (in Chinese; avctl help shows English)",
         {{"cmd", "string", "accepted but ignored: every method is described"}},
         "",
         "an object: method name -> its usage object"},
        {"clamav_settings_load",
         "read the settings file, apply it (quarantine folder, threads, daemon) and return it",
         {},
         "",
         "the settings object; daemon is 1 when a clamd process runs, else 0"},
        {"clamav_settings_save",
         "store PARAMS and apply them; the base keys are replaced whole, keys left out are "
         "dropped (daemon then counts as 0 and the daemon is stopped); engine and schedules "
         "change only when named (null removes one): avctl set changes one key",
         {{"isolation", "string", "quarantine folder; applied only when it exists"},
          {"daemon", "0 or 1", "whether clamav-daemon shall run"},
          {"fresh", "0 or 1", "daily signature update (read when the service starts)"},
          {"threads", "integer", "scanner processes per scan; in force from the next load"},
          {"engine", "string",
           "\"clamdscan\" or \"clamd\": how files reach the daemon; kept when left out"},
          {"schedule", "object",
           "scheduled scan: interval 1 daily, 2 weekly, 3 monthly; hour, minute, week (1-7), "
           "day (1-31)"},
          {"schedules", "array", "further schedules of the same shape; kept when left out"}},
         "{\"isolation\":\"/srv/quarantine\",\"daemon\":1,\"fresh\":1,\"threads\":4}",
         ""},
        {"clamav_fresh_running",
         "report the progress of the signature update; code 0 while one runs, 9999 after",
         {},
         "",
         "rate (percent), total and position (bytes), success (1 when the last run succeeded)"},
        {"clamav_fresh_start", "start a signature update (9871 when one runs already)", {}, "", ""},
        {"clamav_fresh_stop", "stop the running signature update, waiting up to 15 s", {}, "", ""},
        {"clamav_fresh_auto",
         "arm the daily signature update at an hour; an hour outside 0-23 switches it off",
         {{"hour", "integer", "hour of the day, 0-23 (5 when left out)"}},
         "{\"hour\":3}",
         ""},
        {"clamav_mission_alload",
         "list the missions (folders and files on the scan list)",
         {},
         "",
         "an object: path -> msnno, type (1 folder, 2 file), path, lastscantime"},
        {"clamav_mission_create",
         "put a folder or file on the scan list",
         {{"path", "string", "absolute path of an existing folder or file"}},
         "{\"path\":\"/srv/share/photos\"}",
         ""},
        {"clamav_mission_remove",
         "remove missions by number",
         {{"msnnos", "array of integers", "mission numbers (msnno)"}},
         "{\"msnnos\":[1,2]}",
         ""},
        {"clamav_log_alload",
         "list scan logs, a window at a time",
         {{"page", "integer", kWindowText}, {"ofpage", "integer", kCountText}},
         "{\"page\":1,\"ofpage\":20}",
         "page, ofpage, reccount (all logs), records: logno, smyno (the request's id), path, step (1 scanning, 7 not "
         "completed, 9 completed), starttime, endtime, total, infectes, errors, notscanned, "
         "mode (full or changed), unchanged (files skipped as unchanged, counted in total), "
         "ending (done, stopped, refused, noscanner, scannerlost, interrupted; empty while "
         "scanning or when not known)"},
        {"clamav_log_files",
         "list the files of one scan that were not plainly clean, a window at a time",
         {{"logno", "integer", "the scan log's number"},
          {"page", "integer", kWindowText},
          {"ofpage", "integer", "how many records to list (below 1 means 1, above 1000 means 1000)"}},
         "{\"logno\":3,\"page\":1,\"ofpage\":20}",
         "logno, step, ending (as in clamav_log_alload), description, errors, notscanned, "
         "page, ofpage, reccount, records: path, outcome (infected, error, notscanned), "
         "reason, virus"},
        {"clamav_log_remove",
         "delete scan logs by number",
         {{"lognos", "array of integers", "log numbers (logno)"}},
         "{\"lognos\":[4,5]}",
         ""},
        {"clamav_quarantined_alload",
         "list the quarantine records, a window at a time",
         {{"page", "integer", kWindowText}, {"ofpage", "integer", kCountText}},
         "{\"page\":1,\"ofpage\":20}",
         "page, ofpage, reccount, records: iftno, time, filename, path (where it was found), "
         "virus, quarantined, removed (1 when the quarantined file is gone)"},
        {"clamav_quarantined_reduce",
         "drop the records whose quarantined file is gone (covers the whole quarantine)",
         {{"iftnos", "array of integers", "must not be empty; its numbers are not used"}},
         "{\"iftnos\":[1]}",
         "amount: records dropped"},
        {"clamav_quarantined_remove",
         "delete quarantined files and their records",
         {{"iftnos", "array of integers", "quarantine record numbers (iftno)"}},
         "{\"iftnos\":[7]}",
         ""},
        {"clamav_quarantined_restore",
         "move quarantined files back to where they were found; code 9978 when some were "
         "and others not, 9999 when none was",
         {{"iftnos", "array of integers", "quarantine record numbers (iftno)"}},
         "{\"iftnos\":[7]}",
         "restored: the numbers restored; notrestored: iftno, reasoncode (1 no such record, "
         "2 something at the home path, 3 quarantined file gone, 4 no home path, 5 home "
         "folder missing or a link, 6 home folder replaced or changed owner or mode, 7 the "
         "move failed, 8 restored but the record stays), reason"},
        {"clamav_scan_running",
         "report the progress of the scan and the missions' last scans",
         {},
         "",
         "running, path, currfile, total, scans (unchanged files included), infectes, "
         "percentage, missions, mode (full or changed), unchanged (files skipped as "
         "unchanged), smyno (the id of the running request, as clamav_scan_start gave it)"},
        {"clamav_scan_start",
         "request a scan of a path, or of every folder mission; queued behind a running scan",
         {{"type", "string", "\"path\" or \"task\" (the missions)"},
          {"path", "string", "with type \"path\": absolute path of the folder or file"},
          {"mode", "string",
           "optional: \"full\" (the default) scans every file; \"changed\" skips the files "
           "unchanged since they were last found clean. A changed-only scan does not check "
           "unchanged files against newer signatures, so run a full scan now and then"}},
         "{\"type\":\"path\",\"path\":\"/srv/share\",\"mode\":\"changed\"}",
         "ids: the id of each run queued (one per path; logs carry it as smyno)"},
        {"clamav_scan_stop",
         "ask the running scan to stop and drop the queued ones; with ids, just those",
         {{"ids", "array of integers",
           "optional: ids from clamav_scan_start; those runs stop, queued or running, the "
           "others go on"}},
         "{\"ids\":[12]}",
         ""},
    };
    return table;
}

const MethodText* findMethodText(const QString& name) {
    for (const MethodText& m : methodTexts())
        if (name == QLatin1String(m.name)) return &m;
    return nullptr;
}

QString codeText(int code) {
    for (const CodeText& c : kCodes)
        if (c.code == code) return QString::fromUtf8(c.text);
    return QString();
}

QString describeReply(const QJsonObject& reply) {
    const QJsonValue err = reply.value(QStringLiteral("err"));
    if (!err.isDouble()) return QStringLiteral("the reply carries no code");
    const int code = err.toInt();
    QString line = QStringLiteral("error ") + QString::number(code);
    const QString meaning = codeText(code);
    line += meaning.isEmpty() ? QStringLiteral(" (a code this avctl does not know)")
                              : QStringLiteral(" (") + meaning + QLatin1Char(')');
    const QString message = reply.value(QStringLiteral("errmsg")).toString();
    if (message.isEmpty()) return line;
    // The meaning goes by the code alone; the service's words follow as they are.
    return line + QStringLiteral(" [") + message + QLatin1Char(']');
}

QString methodUsage(const MethodText& method) {
    const QString name = QString::fromUtf8(method.name);
    QString text = name + QStringLiteral("  ") + QString::fromUtf8(method.summary) +
                   QLatin1Char('\n');
    if (method.params.empty()) {
        text += QStringLiteral("    parameters: none\n");
    } else {
        text += QStringLiteral("    parameters:\n");
        int nameWidth = 0, typeWidth = 0;
        for (const ParamText& p : method.params) {
            nameWidth = std::max(nameWidth, int(strlen(p.name)));
            typeWidth = std::max(typeWidth, int(strlen(p.type)));
        }
        for (const ParamText& p : method.params)
            text += QStringLiteral("      %1  %2  %3\n")
                        .arg(QString::fromUtf8(p.name).leftJustified(nameWidth),
                             QString::fromUtf8(p.type).leftJustified(typeWidth),
                             QString::fromUtf8(p.text));
    }
    if (*method.results)
        text += QStringLiteral("    results: ") + QString::fromUtf8(method.results) +
                QLatin1Char('\n');
    text += QStringLiteral("    example: avctl ") + name;
    if (*method.example)
        text += QStringLiteral(" '") + QString::fromUtf8(method.example) + QLatin1Char('\'');
    return text + QLatin1Char('\n');
}

}  // namespace avctl
