// Statements over lists of record numbers: the deletes and selects by number
// of missions, quarantine records and logs. The statements live in engine.sql
// like every other; the list goes to them as one parameter, the numbers as a
// JSON array (`numbers`), which the statement reads with json_each. One
// statement takes a list of any length, each number once however often it is
// named. Stateless; called from connection threads, several at once.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

class OV2DBSqlite;
class OV2Journals;

namespace recordnumbers {

// The statement parameters naming `numbers`: {"numbers": "[3,7]"}.
QJsonObject parameters(const QList<int>& numbers);

// Runs the catalogue statement `id`, a delete by `numbers`, as the logs and the
// missions are removed by number. A failing statement sets the journal to 9975
// with `failed` followed by the database layer's text and prints the same (bit
// 2); when no row was deleted the journal gets the caller's `noneCode` and
// `noneMessage`. True when at least one row went.
bool removeByNumbers(OV2DBSqlite& db, OV2Journals& journal, const QString& id,
                     const QList<int>& numbers, const QString& failed, int noneCode,
                     const QString& noneMessage);

}  // namespace recordnumbers
