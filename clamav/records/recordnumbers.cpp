#include "recordnumbers.h"

#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2journals.h"
#include "replycodes.h"

namespace recordnumbers {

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
        if (!db.exec(sliceChanges, lastId, sliceRows, sql)) return false;
        changes += sliceChanges;
        if (rows) rows->append(sliceRows);
    }
    return true;
}

bool removeByNumbers(OV2DBSqlite& db, OV2Journals& journal, const QString& table,
                     const QString& column, const QList<int>& numbers, const QString& failed,
                     int noneCode, const QString& noneMessage) {
    int changes = 0;
    if (!execInSlices(db, QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE "),
                      column, numbers, changes)) {
        const QString message = failed + db.lastError();
        journal.setErr(replycodes::kStatementFailed, message);
        traceError(message);
        return false;
    }
    if (changes > 0) return true;
    journal.setErr(noneCode, noneMessage);
    return false;
}

}  // namespace recordnumbers
