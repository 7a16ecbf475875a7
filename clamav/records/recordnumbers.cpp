/*
 * Removes records by number through one stored statement, passing the whole list as a single JSON
 * text parameter.
 */
#include "recordnumbers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2journals.h"
#include "replycodes.h"

namespace recordnumbers {

// The numbers 3 and 7 become the text "[3,7]"; an empty list becomes "[]".
QJsonObject parameters(const QList<int>& numbers) {
    QJsonArray list;
    for (int number : numbers) list.append(number);
    return QJsonObject{{QStringLiteral("numbers"),
                        QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))}};
}

bool removeByNumbers(OV2DBSqlite& db, OV2Journals& journal, const QString& id,
                     const QList<int>& numbers, const QString& failed, int noneCode,
                     const QString& noneMessage) {
    int changes = 0;
    int lastId = 0;
    if (!db.call(changes, lastId, id, parameters(numbers))) {
        const QString message = failed + db.lastError();
        journal.setErr(replycodes::kStatementFailed, message);
        traceError(message);
        return false;
    }
    // One changed row is enough for success, so numbers that matched nothing go unreported unless
    // none matched; then the caller's own code and message are set.
    if (changes > 0) return true;
    journal.setErr(noneCode, noneMessage);
    return false;
}

}  // namespace recordnumbers
