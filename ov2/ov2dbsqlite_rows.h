// Result rows of OV2DBSqlite: the rows of one prepared statement turned into
// JSON objects, one key per column that is neither NULL nor a BLOB, keyed by
// the lower-cased column name; integers keep their low 32 bits.
//
// Building a QJsonObject key by key costs several allocations per value, which
// for list windows costs more than SQLite's own work. Rows are therefore
// written as compact JSON text and parsed a batch at a time, which builds the
// same objects in one pass. The text is plain ASCII (other characters are
// written as \u escapes after the same UTF-8 decoding a QString gets), so the
// parser cannot refuse it; what JSON text cannot carry (an infinite double, two
// columns of one name) takes the key-by-key way.
//
// Used by one thread for one statement; not shared.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>

struct sqlite3_stmt;

class OV2DBRowBuilder {
public:
    // Rows go to the end of `rows`, in the order they are added.
    OV2DBRowBuilder(sqlite3_stmt* statement, QList<QJsonObject>& rows);
    ~OV2DBRowBuilder();  // finishes
    OV2DBRowBuilder(const OV2DBRowBuilder&) = delete;
    OV2DBRowBuilder& operator=(const OV2DBRowBuilder&) = delete;

    // The statement's current row (after sqlite3_step gave SQLITE_ROW).
    void addCurrentRow();
    // Hands over the rows still held as text.
    void finish();

private:
    bool appendRowText();
    QJsonObject rowObject() const;

    sqlite3_stmt* const statement;  // borrowed
    QList<QJsonObject>& rows;       // borrowed
    QVector<QString> names;         // lower-cased column names
    QVector<QByteArray> keys;       // the same as JSON text: "name":
    bool textAllowed = true;        // false when two columns share a name
    QByteArray batch;               // "[{...},{...}" not yet parsed
    int pending = 0;                // rows in batch
};
