#include "ov2dbsqlite_rows.h"

#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <charconv>
#include <cmath>

namespace {

// Batches are parsed once they reach this size, so a large result is never
// held as text and objects at the same time in full.
constexpr int kBatchBytes = 64 * 1024;

qint32 low32(sqlite3_int64 value) {
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(value)));
}

void appendHex4(QByteArray& out, unsigned code) {
    static const char digits[] = "0123456789abcdef";
    const char escape[6] = {'\\',
                            'u',
                            digits[(code >> 12) & 0xf],
                            digits[(code >> 8) & 0xf],
                            digits[(code >> 4) & 0xf],
                            digits[code & 0xf]};
    out.append(escape, 6);
}

void appendAsciiEscaped(QByteArray& out, unsigned code) {
    if (code == '"' || code == '\\') {
        out.append('\\');
        out.append(static_cast<char>(code));
    } else if (code < 0x20) {
        appendHex4(out, code);
    } else {
        out.append(static_cast<char>(code));
    }
}

// A JSON string literal holding the text that QString::fromUtf8 makes of the bytes.
void appendJsonString(QByteArray& out, const char* bytes, int size) {
    out.append('"');
    bool ascii = true;
    for (int i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        for (int i = 0; i < size; ++i)
            appendAsciiEscaped(out, static_cast<unsigned char>(bytes[i]));
    } else {
        // Decoded as everywhere else in the service, invalid bytes included.
        const QString text = QString::fromUtf8(bytes, size);
        for (const QChar c : text) {
            const unsigned code = c.unicode();
            if (code < 0x80) {
                appendAsciiEscaped(out, code);
            } else {
                appendHex4(out, code);
            }
        }
    }
    out.append('"');
}

void appendInteger(QByteArray& out, qint32 value) {
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<int>(end - text));
}

// Shortest text that reads back as the same double.
void appendDouble(QByteArray& out, double value) {
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<int>(end - text));
}

}  // namespace

OV2DBRowBuilder::OV2DBRowBuilder(sqlite3_stmt* statement, QList<QJsonObject>& rows)
    : statement(statement), rows(rows) {
    const int count = sqlite3_column_count(statement);
    names.resize(count);
    keys.resize(count);
    QSet<QString> seen;
    for (int column = 0; column < count; ++column) {
        names[column] = QString::fromUtf8(sqlite3_column_name(statement, column)).toLower();
        const QByteArray name = names[column].toUtf8();
        appendJsonString(keys[column], name.constData(), name.size());
        keys[column].append(':');
        // With text, which of two equal keys wins would be up to the parser.
        if (seen.contains(names[column])) textAllowed = false;
        seen.insert(names[column]);
    }
}

OV2DBRowBuilder::~OV2DBRowBuilder() { finish(); }

void OV2DBRowBuilder::addCurrentRow() {
    if (textAllowed && appendRowText()) {
        ++pending;
        if (batch.size() >= kBatchBytes) finish();
        return;
    }
    finish();  // keep the order of the rows
    rows.append(rowObject());
}

void OV2DBRowBuilder::finish() {
    if (pending == 0) return;
    batch.append(']');
    QJsonParseError error{};
    const QJsonArray parsed = QJsonDocument::fromJson(batch, &error).array();
    // The text is made here and is plain ASCII JSON: a parse error would be a
    // fault of this file, and would show as missing rows in the tests.
    Q_ASSERT(error.error == QJsonParseError::NoError && parsed.size() == pending);
    for (const QJsonValue& row : parsed) rows.append(row.toObject());
    batch.clear();
    pending = 0;
}

bool OV2DBRowBuilder::appendRowText() {
    const int start = batch.size();
    batch.append(pending == 0 ? "[{" : ",{");
    bool first = true;
    for (int column = 0; column < names.size(); ++column) {
        const int type = sqlite3_column_type(statement, column);
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_TEXT) continue;
        if (type == SQLITE_FLOAT && !std::isfinite(sqlite3_column_double(statement, column))) {
            batch.truncate(start);  // JSON text has no infinity
            return false;
        }
        if (!first) batch.append(',');
        first = false;
        batch.append(keys[column]);
        if (type == SQLITE_INTEGER) {
            appendInteger(batch, low32(sqlite3_column_int64(statement, column)));
        } else if (type == SQLITE_FLOAT) {
            appendDouble(batch, sqlite3_column_double(statement, column));
        } else {
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            appendJsonString(batch, text, sqlite3_column_bytes(statement, column));
        }
    }
    batch.append('}');
    return true;
}

QJsonObject OV2DBRowBuilder::rowObject() const {
    QJsonObject row;
    for (int column = 0; column < names.size(); ++column) {
        switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
                row.insert(names[column], low32(sqlite3_column_int64(statement, column)));
                break;
            case SQLITE_FLOAT:
                row.insert(names[column], sqlite3_column_double(statement, column));
                break;
            case SQLITE_TEXT: {
                const auto* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                row.insert(names[column],
                           QString::fromUtf8(text, sqlite3_column_bytes(statement, column)));
                break;
            }
            default:
                break;
        }
    }
    return row;
}
