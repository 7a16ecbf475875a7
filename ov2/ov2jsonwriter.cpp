#include "ov2jsonwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace ov2json {

namespace {

void appendValue(const QJsonValue& value, std::string& out);

char hexDigit(unsigned v) { return char(v < 10 ? '0' + v : 'a' + v - 10); }

char* writeEscapedUnit(unsigned u, char* at) {
    *at++ = '\\';
    *at++ = 'u';
    *at++ = hexDigit((u >> 12) & 0xF);
    *at++ = hexDigit((u >> 8) & 0xF);
    *at++ = hexDigit((u >> 4) & 0xF);
    *at++ = hexDigit(u & 0xF);
    return at;
}

// The escapes of Qt's writer: the two-letter forms for \b \f \n \r \t, \u00XX for
// other control characters, UTF-8 for everything else, and \uXXXX for a
// surrogate that has no partner (it has no UTF-8 form).
void appendString(const QString& text, std::string& out) {
    // Written through a pointer in blocks, each with room for its worst case
    // (six bytes per UTF-16 unit), then cut to what was written.
    constexpr qsizetype kBlock = 1024;
    out.push_back('"');
    const ushort* p = text.utf16();
    const ushort* const end = p + text.size();
    while (p != end) {
        const ushort* const blockEnd = p + std::min<qsizetype>(kBlock, end - p);
        const size_t start = out.size();
        out.resize(start + 6 * size_t(blockEnd - p) + 6);
        char* at = &out[start];
        while (p < blockEnd) {
            const unsigned u = *p++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    *at++ = char(u);
                    continue;
                }
                *at++ = '\\';
                switch (u) {
                    case '"': *at++ = '"'; break;
                    case '\\': *at++ = '\\'; break;
                    case '\b': *at++ = 'b'; break;
                    case '\f': *at++ = 'f'; break;
                    case '\n': *at++ = 'n'; break;
                    case '\r': *at++ = 'r'; break;
                    case '\t': *at++ = 't'; break;
                    default:
                        *at++ = 'u';
                        *at++ = '0';
                        *at++ = '0';
                        *at++ = hexDigit(u >> 4);
                        *at++ = hexDigit(u & 0xF);
                }
            } else if (u < 0x800) {
                *at++ = char(0xC0 | (u >> 6));
                *at++ = char(0x80 | (u & 0x3F));
            } else if (u < 0xD800 || u > 0xDFFF) {
                *at++ = char(0xE0 | (u >> 12));
                *at++ = char(0x80 | ((u >> 6) & 0x3F));
                *at++ = char(0x80 | (u & 0x3F));
            } else if (u < 0xDC00 && p != end && *p >= 0xDC00 && *p <= 0xDFFF) {
                // A pair may straddle the block's end; the spare six bytes hold it.
                const unsigned c = 0x10000 + ((u - 0xD800) << 10) + (*p++ - 0xDC00);
                *at++ = char(0xF0 | (c >> 18));
                *at++ = char(0x80 | ((c >> 12) & 0x3F));
                *at++ = char(0x80 | ((c >> 6) & 0x3F));
                *at++ = char(0x80 | (c & 0x3F));
            } else {
                at = writeEscapedUnit(u, at);
            }
        }
        out.resize(size_t(at - out.data()));
    }
    out.push_back('"');
}

void appendNumber(double d, std::string& out) {
    // Whole numbers within the exactly representable range print as plain
    // integers (negative zero as 0), which is what Qt prints for them.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (std::isfinite(d) && std::fabs(d) <= kExact && d == std::trunc(d)) {
        long long v = static_cast<long long>(d);
        char digits[24];
        int n = 0;
        const bool negative = v < 0;
        unsigned long long a = negative ? 0ull - static_cast<unsigned long long>(v)
                                        : static_cast<unsigned long long>(v);
        do {
            digits[n++] = char('0' + a % 10);
            a /= 10;
        } while (a != 0);
        if (negative) out.push_back('-');
        while (n > 0) out.push_back(digits[--n]);
        return;
    }
    // Anything else in Qt's own words: its text inside a one-element array.
    const QByteArray text = QJsonDocument(QJsonArray{d}).toJson(QJsonDocument::Compact);
    out.append(text.constData() + 1, size_t(text.size() - 2));
}

void appendObject(const QJsonObject& object, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendString(it.key(), out);
        out.push_back(':');
        appendValue(it.value(), out);
    }
    out.push_back('}');
}

void appendArray(const QJsonArray& array, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const QJsonValue& v : array) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(v, out);
    }
    out.push_back(']');
}

void appendValue(const QJsonValue& value, std::string& out) {
    switch (value.type()) {
        case QJsonValue::Bool:
            out.append(value.toBool() ? "true" : "false");
            break;
        case QJsonValue::Double:
            appendNumber(value.toDouble(), out);
            break;
        case QJsonValue::String:
            appendString(value.toString(), out);
            break;
        case QJsonValue::Array:
            appendArray(value.toArray(), out);
            break;
        case QJsonValue::Object:
            appendObject(value.toObject(), out);
            break;
        default:
            out.append("null");
    }
}

}  // namespace

void appendCompact(const QJsonObject& object, std::string& out) { appendObject(object, out); }

void appendCompact(const QJsonObject& object, const Member* members, int count,
                   std::string& out) {
    const Member* const membersEnd = members + count;
    bool first = true;
    auto writeMember = [&](const Member& m) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(m.key.data(), size_t(m.key.size()));  // plain ASCII names
        out.append("\":");
        if (m.text)
            appendString(*m.text, out);
        else
            appendValue(m.value, out);
    };
    out.push_back('{');
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        // QJsonObject orders keys by UTF-16 code units, as QString::compare does.
        int order = 1;
        while (members != membersEnd && (order = key.compare(members->key)) > 0)
            writeMember(*members++);
        if (members != membersEnd && order == 0) {
            writeMember(*members++);  // replaces the object's own value
            continue;
        }
        if (!first) out.push_back(',');
        first = false;
        appendString(key, out);
        out.push_back(':');
        appendValue(it.value(), out);
    }
    while (members != membersEnd) writeMember(*members++);
    out.push_back('}');
}

}  // namespace ov2json
