/*
 * Turns QVariants into console text and reads loosely typed JSON values as text, numbers and
 * booleans. The print functions render through toPrintString and leave the output to writeOut, the
 * one place that touches stdout. The conversions report no error to their caller; they fall back
 * to a neutral value, so a caller that must tell a real 0 from a bad value has to check the type
 * itself. Numeric text goes through parseInt64 and doubles through truncToward, while the isTrue
 * family just forwards to toBool.
 */
#include "ov2utils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Text ends at the first NUL byte, as a C string would: the five bytes "ab\0cd" give "ab".
QString utf8UpToNul(const QByteArray& bytes) {
    int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

void writeOut(const QString& text, bool newline, bool flush) {
    QByteArray bytes = text.toLocal8Bit();
    // Cut before the newline is appended, so text with a NUL inside still ends its line.
    int nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    if (newline) bytes.append('\n');
    // One fwrite per line keeps lines of different threads from interleaving.
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    if (flush) fflush(stdout);
}

// Decimal is tried first and hexadecimal only when that fails: "10" is 10, "0x1F" is 31, and
// "12ab" is 4779 even without a prefix. On failure `out` is left untouched.
bool parseInt64(const QString& text, qint64& out) {
    bool ok = false;
    qint64 v = text.toLongLong(&ok, 10);
    if (ok) {
        out = v;
        return true;
    }
    // Trimmed first, or a leading blank would hide the "0x" from the prefix test.
    QString hex = text.trimmed();
    if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) hex = hex.mid(2);
    v = hex.toLongLong(&ok, 16);
    if (ok && !hex.isEmpty()) {
        out = v;
        return true;
    }
    return false;
}

template <typename T>
T truncToward(double d) {
    // The limits are checked before the cast because converting a NaN or an out-of-range double to
    // an integer is undefined in C++. The upper test needs >=: the largest qint64 rounds up to
    // 2^63 as a double, which no longer fits. Inside the range the fraction is dropped toward
    // zero, so -2.9 gives -2.
    if (std::isnan(d)) return 0;
    if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return T(d);
}

}  // namespace

QString toPrintString(const QVariant& value) {
    switch (int(value.userType())) {
        case QMetaType::QString:
            return value.toString();
        case QMetaType::QByteArray:
            return utf8UpToNul(value.toByteArray());
        case QMetaType::QJsonObject:
            return utf8UpToNul(QJsonDocument(value.toJsonObject()).toJson(QJsonDocument::Indented));
        case QMetaType::QJsonArray:
            return utf8UpToNul(QJsonDocument(value.toJsonArray()).toJson(QJsonDocument::Indented));
        case QMetaType::QJsonValue: {
            QJsonValue v = value.toJsonValue();
            // Wrapped objects and arrays go round once more to be rendered as indented JSON by the
            // cases above.
            if (v.isObject()) return toPrintString(QVariant(v.toObject()));
            if (v.isArray()) return toPrintString(QVariant(v.toArray()));
            return v.toString();
        }
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QMetaType::QStringList:
            return QStringLiteral("QStringList(") + value.toStringList().join(QStringLiteral("; ")) +
                   QStringLiteral(")");
        case QMetaType::QRect: {
            QRect r = value.toRect();
            return QStringLiteral("QRect(%1, %2, %3, %4)")
                .arg(r.x())
                .arg(r.y())
                .arg(r.width())
                .arg(r.height());
        }
        case QMetaType::QSize: {
            QSize s = value.toSize();
            return QStringLiteral("QSize(%1, %2)").arg(s.width()).arg(s.height());
        }
        case QMetaType::QPoint: {
            QPoint p = value.toPoint();
            return QStringLiteral("QPoint(%1, %2)").arg(p.x()).arg(p.y());
        }
        default:
            return value.toString();
    }
}

void PRINT(const QVariant& value) { writeOut(toPrintString(value), false, false); }
void PRINTLN(const QVariant& value) { writeOut(toPrintString(value), true, true); }
void PRINTLN_WITHTIME(const QVariant& value) {
    writeOut(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
                 toPrintString(value),
             true, true);
}

QString PRETTY(const char* signature, int line) {
    QString s = signature ? QString::fromUtf8(signature) : QString();
    int paren = s.indexOf('(');
    // The parameter list goes first: its own blanks, as in "(int a, int b)", would otherwise be
    // taken for the one before the function name.
    if (paren > 0) s = s.left(paren);
    int space = s.lastIndexOf(' ');
    if (s.indexOf(' ') > 0 && space >= 0) s = s.mid(space + 1);
    if (line > 0) s += QStringLiteral("#") + QString::number(line);
    return s;
}

QString toString(const QJsonValue& value) {
    if (value.isDouble()) {
        double d = value.toDouble();
        // Whole numbers in the 32-bit range print without decimals: 5.0 gives "5", while 2.5 gives
        // "2.500000". Booleans, null, objects and arrays give the empty text.
        if (std::floor(d) == d && d >= double(std::numeric_limits<qint32>::min()) &&
            d <= double(std::numeric_limits<qint32>::max()))
            return QString::number(qint64(d));
        return QString::asprintf("%.6f", d);
    }
    if (value.isString()) return value.toString();
    return QString();
}

qint64 toInt64(const QJsonValue& value) {
    if (value.isDouble()) return truncToward<qint64>(value.toDouble());
    if (value.isBool()) return value.toBool() ? 1 : 0;
    if (value.isString()) {
        qint64 v = 0;
        return parseInt64(value.toString(), v) ? v : 0;
    }
    return 0;
}

int toInt(const QJsonValue& value) {
    // Clamped to the range of int directly: the number 3000000000 gives 2147483647.
    if (value.isDouble()) return truncToward<int>(value.toDouble());
    qint64 v = toInt64(value);
    return int(v);
}

bool toBool(const QString& text) {
    bool ok = false;
    qint64 n = text.toLongLong(&ok, 10);
    // Text that parses as a whole number is decided by its sign alone: "2" is true, "0" and "-1"
    // are false. Other text must equal one of the words below, in any case.
    if (ok) return n > 0;
    static const char* const words[] = {"true", "yes", "ok", "y", "t"};
    for (const char* w : words)
        if (text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool toBool(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    // No truncation here: the JSON number 0.5 is true.
    if (value.isDouble()) return value.toDouble() > 0;
    if (value.isString()) return toBool(value.toString());
    return false;
}

// A string literal converts to both QString and QJsonValue; this overload settles the choice. A
// null pointer becomes an empty string, hence false.
bool toBool(const char* text) { return toBool(QString::fromUtf8(text)); }
bool isTrue(const QString& text) { return toBool(text); }
bool isTrue(const QJsonValue& value) { return toBool(value); }
bool isTrue(const char* text) { return toBool(text); }

QDateTime complieDateTime(const QString& date, const QString& time) {
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    int year = date.right(4).toInt();
    // __DATE__ pads a one-digit day with a blank, as in "Jul  1 2024", so the two characters " 1"
    // are trimmed before parsing.
    int day = date.mid(4, 2).trimmed().toInt();
    QString mon = date.left(3).toUpper();
    int month = 1;  // an unknown abbreviation reads as January
    for (int i = 0; i < 12; ++i)
        if (mon == QLatin1String(months[i])) month = i + 1;
    QTime t(time.mid(0, 2).toInt(), time.mid(3, 2).toInt(), time.mid(6, 2).toInt(), 0);
    return QDateTime(QDate(year, month, day), t, Qt::LocalTime);
}

QJsonArray toJsonArray(const QList<QByteArray>& items, bool skipBlank) {
    QJsonArray out;
    for (const QByteArray& item : items) {
        QString text = utf8UpToNul(item);
        // Tested after the cut at NUL, so an item that starts with a NUL counts as blank. Kept
        // items are appended untrimmed and in order.
        if (skipBlank && text.trimmed().isEmpty()) continue;
        out.append(text);
    }
    return out;
}

// The constructor from pointer and length copies the characters; returning `text` itself would
// only share its buffer.
QString unsharedCopy(const QString& text) { return QString(text.constData(), text.size()); }
