// Scan logs: listing a window of t_log and deleting logs by number. Runs on
// connection threads, several at once, while scans write logs.
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2utils.h"
#include "pagedlisting.h"
#include "recordnumbers.h"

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
        {"file", "log_file", false},
        {"path", "log_path", false},
        {"step", "log_step", true},
        {"starttime", "log_starttime", false},
        {"endtime", "log_endtime", false},
        {"total", "log_total", true},
        {"infectes", "log_infectes", true},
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

bool NCClamavManager::logAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
    static const pagedlisting::Listing logs{
        "log_reccnt",   "log_alload", "取日志总数失败: ", "取日志内容失败: ",
        nullptr,  // no count row reads as a count of 0: an empty table, not a failure
        "没有日志纪录", listedLog,
    };
    return pagedlisting::list(recordsDb, journal, logs, page, ofpage, result);
}

bool NCClamavManager::logRemove(OV2Journals& journal, const QList<int>& numbers) {
    // None deleted: the journal keeps its initial 9999 without a message.
    return recordnumbers::removeByNumbers(recordsDb, journal, QStringLiteral("t_log"),
                                          QStringLiteral("log_no"), numbers,
                                          QStringLiteral("删除日志失败: "), 9999, QString());
}
