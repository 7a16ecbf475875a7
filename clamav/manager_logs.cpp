// Scan logs: listing a window of t_log and deleting logs by number. Runs on
// connection threads, several at once, while scans write logs.
#include "appdata.h"
#include "ncclamavmanager.h"
#include "ov2utils.h"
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
    QList<QJsonObject> rows;
    if (!recordsDb.call(rows, QStringLiteral("log_reccnt"))) {
        const QString error = recordsDb.lastError();
        journal.setErr(9975, QStringLiteral("取日志总数失败: ") + error);
        traceError(QStringLiteral("SQLerr: ") + error);
        return false;
    }
    const int count = rows.isEmpty() ? 0 : toInt(rows.first().value(QStringLiteral("rec_cnt")));
    if (count <= 0) {
        if (debugBit(DebugProgress)) PRINTLN_WITHTIME(QStringLiteral("没有日志纪录"));
        return true;
    }

    rows.clear();
    if (!recordsDb.call(
            rows, QStringLiteral("log_alload"),
            QJsonObject{{QStringLiteral("page"), page}, {QStringLiteral("ofpage"), ofpage}})) {
        const QString error = recordsDb.lastError();
        journal.setErr(9975, QStringLiteral("取日志内容失败: ") + error);
        traceError(QStringLiteral("SQLerr: ") + error);
        return false;
    }
    const QHash<int, LogCounts> counts = logCounts(page, ofpage);
    QJsonArray records;
    for (const QJsonObject& row : rows) {
        QJsonObject log = listedLog(row);
        const LogCounts c = counts.value(toInt(row.value(QStringLiteral("log_no"))));
        log.insert(QStringLiteral("errors"), c.errors);
        log.insert(QStringLiteral("notscanned"), c.notScanned);
        records.append(log);
    }
    result.insert(QStringLiteral("page"), page);
    result.insert(QStringLiteral("ofpage"), ofpage);
    result.insert(QStringLiteral("reccount"), count);
    result.insert(QStringLiteral("records"), records);
    return true;
}

bool NCClamavManager::logRemove(OV2Journals& journal, const QList<int>& numbers) {
    int changes = 0;
    if (!recordnumbers::execInSlices(recordsDb, QStringLiteral("DELETE FROM t_log WHERE "),
                                     QStringLiteral("log_no"), numbers, changes)) {
        const QString message = QStringLiteral("删除日志失败: ") + recordsDb.lastError();
        journal.setErr(9975, message);
        traceError(message);
        return false;
    }
    // Their file entries and counts go with them.
    if (changes > 0) removeOrphanLogFiles();
    // None deleted: the journal is left alone, so the caller sees 9999.
    return changes > 0;
}
