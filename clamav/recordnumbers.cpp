/*
 * Runs one statement head against a long list of numbers in slices, each with its own OR chain,
 * summing the changes.
 */
#include "recordnumbers.h"

#include "ov2dbsqlite.h"

namespace recordnumbers {

// Column "id" with 3 and 7 gives "id = 3 OR id = 7", unparenthesized, so an AND ending the head
// would bind to the first term only.
QString conditions(const QString& column, const QList<int>& numbers) {
    QString text;
    for (int number : numbers) {
        if (!text.isEmpty()) text += QStringLiteral(" OR ");
        text += column + QStringLiteral(" = ") + QString::number(number);
    }
    return text;
}

bool execInSlices(OV2DBSqlite& db, const QString& head, const QString& column,
                  const QList<int>& numbers, int& changes, QList<QJsonObject>* rows) {
    changes = 0;
    for (int from = 0; from < numbers.size(); from += kPerStatement) {
        const QString sql = head + conditions(column, numbers.mid(from, kPerStatement));
        int sliceChanges = 0;
        int lastId = 0;
        QList<QJsonObject> sliceRows;
        // On failure, changes and rows keep what the earlier slices gave.
        if (!db.exec(sliceChanges, lastId, sliceRows, sql)) return false;
        changes += sliceChanges;
        if (rows) rows->append(sliceRows);
    }
    return true;
}

}  // namespace recordnumbers
