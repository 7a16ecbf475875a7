// One window of a table listed for a caller, as the scan logs and the quarantine
// are listed: a count statement, then a window statement with `page` (the first
// row wanted, counted from 1) and `ofpage` (how many), then one record per row.
// The two listings differ only in what a Listing names. Stateless; called from
// connection threads, several at once.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>

class OV2DBSqlite;
class OV2Journals;

namespace pagedlisting {

struct Listing {
    const char* countStatement;   // one row with `rec_cnt`
    const char* windowStatement;  // the rows, with parameters `page` and `ofpage`
    // Journal messages (code 9975); the database layer's error text follows.
    const char* countFailed;
    const char* windowFailed;
    // A count statement that returns no row: with a message this is a failure
    // (code 9975, the message alone); without one it counts as an empty table.
    const char* countMissing;
    // Printed for an empty table while bit 16 or 32 is set; none when null.
    const char* emptyNotice;
    // A row as the caller sees it.
    std::function<QJsonObject(const QJsonObject& row)> record;
};

// Fills `result` with `page`, `ofpage`, `reccount` and `records` and returns
// true; an empty table leaves `result` untouched and returns true. A failing
// statement sets the journal (9975), prints "SQLerr: " with the layer's text
// (bit 2) and returns false.
bool list(OV2DBSqlite& db, OV2Journals& journal, const Listing& listing, int page, int ofpage,
          QJsonObject& result);

}  // namespace pagedlisting
