// Scan logs: listing a window of t_log and deleting logs by number. Runs on
// connection threads, several at once, while scans write logs.
#include <QJsonArray>

#include "ov2core.h"
#include "ov2utils.h"
#include "pagedlisting.h"
#include "recordnumbers.h"
#include "replycodes.h"
#include "scanrecords.h"

namespace {

// A listed log: the row's columns under the caller's names. A column the layer
// left out (NULL) stays out.
QJsonObject listedLog(const QJsonObject& row) {
    static const struct {
        const char* key;
        const char* column;
        bool number;
    } fields[] = {
        {"logno", "log_no", true},
        {"smyno", "smy_no", true},
        {"file", "log_file", false},
        {"path", "log_path", false},
        {"step", "log_step", true},
        {"starttime", "log_starttime", false},
        {"endtime", "log_endtime", false},
        {"total", "log_total", true},
        {"infectes", "log_infectes", true},
        {"ending", "log_ending", false},
    };
    QJsonObject log;
    for (const auto& field : fields) {
        const QJsonValue value = row.value(QLatin1String(field.column));
        if (value.isUndefined()) continue;
        log.insert(QLatin1String(field.key), field.number ? QJsonValue(toInt(value)) : value);
    }
    return log;
}

}  // namespace

bool ScanRecords::logAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
    static const pagedlisting::Listing logs{
        "log_reccnt",   "log_alload", "取日志总数失败: ", "取日志内容失败: ",
        nullptr,  // no count row reads as a count of 0: an empty table, not a failure
        "没有日志纪录", listedLog,
    };
    if (!pagedlisting::list(db, journal, logs, page, ofpage, result)) return false;
    // Each listed log gains the counts of its files that were not plainly clean.
    const QJsonArray listed = result.value(QStringLiteral("records")).toArray();
    if (listed.isEmpty()) return true;
    const QHash<int, LogCounts> counts = logCounts(page, ofpage);
    QJsonArray records;
    for (const QJsonValue& value : listed) {
        QJsonObject log = value.toObject();
        const LogCounts c = counts.value(log.value(QStringLiteral("logno")).toInt());
        log.insert(QStringLiteral("errors"), c.errors);
        log.insert(QStringLiteral("notscanned"), c.notScanned);
        log.insert(QStringLiteral("unchanged"), c.unchanged);
        log.insert(QStringLiteral("mode"), c.mode.isEmpty() ? QStringLiteral("full") : c.mode);
        insertCoverage(log, c.coverage, c.warning, c.warningText);
        records.append(log);
    }
    result.insert(QStringLiteral("records"), records);
    return true;
}

bool ScanRecords::logRemove(OV2Journals& journal, const QList<int>& numbers) {
    // None deleted: the journal keeps its initial 9999 without a message.
    const bool removed = recordnumbers::removeByNumbers(
        db, journal, QStringLiteral("log_remove_numbers"), numbers,
        QStringLiteral("删除日志失败: "), replycodes::kFailed, QString());
    // Their file entries and counts go with them.
    if (removed) removeOrphanLogFiles();
    return removed;
}
