/*
 * Lists one page of a table in two steps, where the count decides whether the window is read at
 * all. Both statements and the shaping of each row come from the Listing, so the control flow here
 * serves any table. The result is filled only after both statements succeed, so a failure leaves
 * it as it was.
 */
#include "pagedlisting.h"

#include <QJsonArray>
#include <QList>

#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2journals.h"
#include "ov2utils.h"
#include "replycodes.h"

namespace pagedlisting {

namespace {

// Returns false in every case, so a caller can report and leave in one return.
bool failed(OV2DBSqlite& db, OV2Journals& journal, const char* message) {
    const QString error = db.lastError();
    journal.setErr(replycodes::kStatementFailed, QString::fromUtf8(message) + error);
    traceError(QStringLiteral("SQLerr: ") + error);
    return false;
}

}  // namespace

bool list(OV2DBSqlite& db, OV2Journals& journal, const Listing& listing, int page, int ofpage,
          QJsonObject& result) {
    QList<QJsonObject> rows;
    if (!db.call(rows, QString::fromLatin1(listing.countStatement)))
        return failed(db, journal, listing.countFailed);
    if (rows.isEmpty() && listing.countMissing) {
        journal.setErr(replycodes::kStatementFailed, QString::fromUtf8(listing.countMissing));
        return false;
    }
    const int count = rows.isEmpty() ? 0 : toInt(rows.first().value(QStringLiteral("rec_cnt")));
    if (count <= 0) {
        if (listing.emptyNotice) traceAt(DebugProgress, QString::fromUtf8(listing.emptyNotice));
        return true;
    }

    rows.clear();
    if (!db.call(rows, QString::fromLatin1(listing.windowStatement),
                 QJsonObject{{QStringLiteral("page"), page}, {QStringLiteral("ofpage"), ofpage}}))
        return failed(db, journal, listing.windowFailed);
    QJsonArray records;
    // A page past the last row gives an empty records array beside the full reccount, and still
    // succeeds. The record function must be set, as calling an empty std::function throws.
    for (const QJsonObject& row : rows) records.append(listing.record(row));
    result.insert(QStringLiteral("page"), page);
    result.insert(QStringLiteral("ofpage"), ofpage);
    result.insert(QStringLiteral("reccount"), count);
    result.insert(QStringLiteral("records"), records);
    return true;
}

}  // namespace pagedlisting
