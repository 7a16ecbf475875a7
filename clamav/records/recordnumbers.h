// Statements composed in code from lists of record numbers: the deletes and
// selects by number of missions, quarantine records and logs. Only integers
// and fixed column names ever enter the text, so no quoting arises. Stateless;
// called from connection threads, several at once.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

class OV2DBSqlite;
class OV2Journals;

namespace recordnumbers {

// SQLite refuses an expression tree deeper than 1000, and a chain of ORs is as
// deep as it is long, so longer lists are run as several statements.
constexpr int kPerStatement = 500;

// "<column> = 3 OR <column> = 7": one condition per number, in list order.
QString conditions(const QString& column, const QList<int>& numbers);

// Runs `head` followed by the conditions (for example "DELETE FROM t_log WHERE "),
// one statement per slice of at most kPerStatement numbers, in list order,
// through exec with no parameters. `changes` is the sum of the changes of the
// statements that ran, and every row read is appended to `rows` when given.
// Stops at the first failing statement and returns false; the caller reads the
// text with db.lastError(). An empty list runs nothing and succeeds.
bool execInSlices(OV2DBSqlite& db, const QString& head, const QString& column,
                  const QList<int>& numbers, int& changes, QList<QJsonObject>* rows = nullptr);

// Deletes the rows of `table` whose `column` holds one of `numbers`, as the
// logs and the missions are removed by number. A failing statement sets the
// journal to 9975 with `failed` followed by the database layer's text and
// prints the same (bit 2); when no row was deleted the journal gets the
// caller's `noneCode` and `noneMessage`. True when at least one row went.
bool removeByNumbers(OV2DBSqlite& db, OV2Journals& journal, const QString& table,
                     const QString& column, const QList<int>& numbers, const QString& failed,
                     int noneCode, const QString& noneMessage);

}  // namespace recordnumbers
