// The files of a scan log that were not plainly clean (t_logfile) and the
// log's counts of errors and of files not fully scanned (t_logcount): the
// listing behind clamav_log_files, the counts added to each listed log, and the
// clean-up when logs go (open() in scanrecords.cpp makes their tables). Runs on
// connection threads, several at once, while scans write.
#include <QJsonArray>
#include <QJsonDocument>

#include "ov2core.h"
#include "ov2utils.h"
#include "replycodes.h"
#include "logentrylimit.h"
#include "scanrecords.h"

// Runs after logRemove has deleted at least one log. The statement gets no numbers and finds the
// entries without a log itself, so a later run also picks up what a failed one left behind. A
// failure is only traced: the logs are already gone, and logRemove still reports success.
void ScanRecords::removeOrphanLogFiles() {
    if (!db.call(QStringLiteral("logfile_remove_orphans")))
        traceError(QStringLiteral("删除日志文件纪录失败: ") + db.lastError());
}

// Must be called with the same page and ofpage as the log_alload window it completes, since
// logAlload joins the two by log_no. A log without a row here gets a default LogCounts there:
// zeros and mode "full". A failing statement gives an empty hash, so every listed log gets those
// defaults.
QHash<int, ScanRecords::LogCounts> ScanRecords::logCounts(int page, int ofpage) {
    QHash<int, LogCounts> counts;
    QList<QJsonObject> rows;
    if (!db.call(
            rows, QStringLiteral("logcount_alload"),
            QJsonObject{{QStringLiteral("page"), page}, {QStringLiteral("ofpage"), ofpage}}))
        return counts;  // the logs are listed without them
    for (const QJsonObject& row : rows) {
        // The values fill LogCounts by position, so their order must follow the field order of the
        // struct; swapping two of the ints would still compile. An empty mode replaces the default
        // "full", which is why logAlload tests for it again.
        counts.insert(toInt(row.value(QStringLiteral("log_no"))),
                      LogCounts{toInt(row.value(QStringLiteral("errors"))),
                                toInt(row.value(QStringLiteral("notscanned"))),
                                toInt(row.value(QStringLiteral("unchanged"))),
                                toString(row.value(QStringLiteral("mode"))),
                                toString(row.value(QStringLiteral("coverage"))),
                                toString(row.value(QStringLiteral("warning"))),
                                toString(row.value(QStringLiteral("warningtext")))});
    }
    return counts;
}

// Shared by logAlload and logFiles, so both replies carry the same keys. Empty or unparsable text
// gives an empty report, hence 0 for excluded and rechecked; those two and the warning keys are
// inserted in every case.
void ScanRecords::insertCoverage(QJsonObject& log, const QString& coverageText,
                                 const QString& warning, const QString& warningText) {
    const QJsonObject report = QJsonDocument::fromJson(coverageText.toUtf8()).object();
    // The report holds one count per exclusion rule and the caller gets their sum: counts of 3 and
    // 2 give 5. A value that is not a number adds 0.
    int excluded = 0;
    const QJsonObject byRule = report.value(QLatin1String(coverage::kExcluded)).toObject();
    for (auto it = byRule.begin(); it != byRule.end(); ++it) excluded += it->toInt();
    // A log from before reports, or one still running, has none.
    if (!coverageText.isEmpty()) log.insert(QStringLiteral("coverage"), report);
    log.insert(QStringLiteral("excluded"), excluded);
    log.insert(QStringLiteral("rechecked"), report.value(QLatin1String(coverage::kRechecked)).toInt());
    log.insert(QStringLiteral("warning"), warning);
    log.insert(QStringLiteral("warningtext"), warningText);
}

// Runs up to three statements: the log's own row, the number of its entries, then the window of
// entries. The result is written only after the last has succeeded, so a false return leaves it
// untouched and the reason in the journal.
bool ScanRecords::logFiles(OV2Journals& journal, QJsonObject& result, int logNo, int page,
                               int ofpage) {
    const QJsonObject which{{QStringLiteral("logno"), logNo}};
    QList<QJsonObject> rows;
    if (!db.call(rows, QStringLiteral("logcount_loadone"), which)) {
        // Read once, so the journal and the trace show the same text although other threads use
        // this connection.
        const QString error = db.lastError();
        journal.setErr(replycodes::kStatementFailed, QStringLiteral("取日志内容失败: ") + error);
        traceError(QStringLiteral("SQLerr: ") + error);
        return false;
    }
    // Tells an unknown log from one without entries, which succeeds with a reccount of 0.
    if (rows.isEmpty()) {
        journal.setErr(replycodes::kNotFound, QStringLiteral("没有找到日志: ") + QString::number(logNo));
        return false;
    }
    // Copied out because the list of rows is reused by the next statements.
    const QJsonObject log = rows.first();

    rows.clear();
    if (!db.call(rows, QStringLiteral("logfile_reccnt"), which)) {
        const QString error = db.lastError();
        journal.setErr(replycodes::kStatementFailed, QStringLiteral("取日志文件总数失败: ") + error);
        traceError(QStringLiteral("SQLerr: ") + error);
        return false;
    }
    const int count = rows.isEmpty() ? 0 : toInt(rows.first().value(QStringLiteral("rec_cnt")));

    QJsonArray records;
    if (count > 0) {
        rows.clear();
        if (!db.call(rows, QStringLiteral("logfile_alload"),
                            QJsonObject{{QStringLiteral("logno"), logNo},
                                        {QStringLiteral("page"), page},
                                        {QStringLiteral("ofpage"), ofpage}})) {
            const QString error = db.lastError();
            journal.setErr(replycodes::kStatementFailed, QStringLiteral("取日志文件内容失败: ") + error);
            traceError(QStringLiteral("SQLerr: ") + error);
            return false;
        }
        for (const QJsonObject& row : rows) {
            QJsonObject entry{{QStringLiteral("path"), toString(row.value("lgf_path"))},
                              {QStringLiteral("outcome"), toString(row.value("lgf_outcome"))},
                              {QStringLiteral("reason"), toString(row.value("lgf_reason"))}};
            const QString virus = toString(row.value("lgf_virus"));
            // Unlike the other keys of an entry, this one is missing when there is no name, so
            // callers must test for it.
            if (!virus.isEmpty()) entry.insert(QStringLiteral("virus"), virus);
            // Where the file went into the quarantine ("" and 0: it did not).
            entry.insert(QStringLiteral("quarantined"), toString(row.value("lgf_quarantined")));
            entry.insert(QStringLiteral("iftno"), toInt(row.value("lgf_iftno")));
            records.append(entry);
        }
    }
    result.insert(QStringLiteral("logno"), logNo);
    result.insert(QStringLiteral("step"), toInt(log.value(QStringLiteral("log_step"))));
    result.insert(QStringLiteral("description"), toString(log.value("log_description")));
    result.insert(QStringLiteral("ending"), toString(log.value("log_ending")));
    // These counts come from the log's row, not from its entries, and can exceed reccount: with
    // 12000 errors, at most 10000 entries are kept.
    result.insert(QStringLiteral("errors"), toInt(log.value(QStringLiteral("errors"))));
    result.insert(QStringLiteral("notscanned"), toInt(log.value(QStringLiteral("notscanned"))));
    insertCoverage(result, toString(log.value(QStringLiteral("coverage"))),
                   toString(log.value(QStringLiteral("warning"))),
                   toString(log.value(QStringLiteral("warningtext"))));
    result.insert(QStringLiteral("entrylimit"), kMaxLogFileEntries);
    result.insert(QStringLiteral("page"), page);
    result.insert(QStringLiteral("ofpage"), ofpage);
    result.insert(QStringLiteral("reccount"), count);
    // Present even when empty, unlike in pagedlisting::list, which leaves the result untouched for
    // an empty table.
    result.insert(QStringLiteral("records"), records);
    return true;
}
