// Console trace, value conversions and the small helpers of ov2utils.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "ov2utils.h"

namespace {

// Runs `body` with file descriptor 1 redirected to a temporary file and returns
// every byte written to standard output meanwhile.
std::string captureStdout(const std::function<void()>& body) {
    // Text still buffered from before would otherwise be flushed into the temporary file and
    // counted as output of body.
    fflush(stdout);
    FILE* sink = tmpfile();
    if (!sink) return "<no temporary file>";
    int fd = fileno(sink);
    // Keeps a second descriptor for the real standard output, since dup2 is about to close
    // descriptor 1 and reuse its number.
    int saved = dup(1);
    dup2(fd, 1);
    body();
    // This must come before descriptor 1 is restored: output to a file is buffered, and what is
    // left in the buffer would go to the real standard output and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    // After dup2 both descriptors share one file offset, which the writes left at the end. Without
    // going back to the start, read would return nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    // Closing a file made by tmpfile also deletes it.
    fclose(sink);
    return out;
}

// Looking up a key that isn't there yields an undefined value, which is a different type from the
// null that QJsonValue() makes.
QJsonValue undefinedValue() { return QJsonObject().value(QStringLiteral("missing")); }

}  // namespace

TEST(Print, WritesRenderingWithNewlineAndStopsAtNul) {
    EXPECT_EQ(captureStdout([] { PRINT(QStringLiteral("abc")); }), "abc");
    EXPECT_EQ(captureStdout([] { PRINTLN(QStringLiteral("abc")); }), "abc\n");
    EXPECT_EQ(captureStdout([] { PRINTLN("plain"); }), "plain\n");
    // The explicit length 5 puts the NUL and "cd" into the array; without it the constructor would
    // stop at the NUL itself and the case would prove nothing. The newline still follows the
    // shortened text.
    EXPECT_EQ(captureStdout([] { PRINTLN(QByteArray("ab\0cd", 5)); }), "ab\n");
    EXPECT_EQ(captureStdout([] { PRINT(QString::fromUtf8("x\0y", 3)); }), "x");
    EXPECT_EQ(captureStdout([] { PRINTLN(true); }), "true\n");
    // All three calls run inside one capture, showing that PRINT adds no separator: "a", "b" and
    // "42" join into one line.
    EXPECT_EQ(captureStdout([] {
                  PRINT(QStringLiteral("a"));
                  PRINT(QStringLiteral("b"));
                  PRINTLN(42);
              }),
              "ab42\n");
}

TEST(Print, ObjectLineIsFollowedByAnEmptyLine) {
    QJsonObject object{{QStringLiteral("a"), 1}};
    // The rendered object already ends in a newline and PRINTLN adds its own, which makes the
    // empty line.
    EXPECT_EQ(captureStdout([&] { PRINTLN(object); }), "{\n    \"a\": 1\n}\n\n");
}

TEST(Print, WithTimePrefixesLocalTimeAndOneSpace) {
    QDateTime before = QDateTime::currentDateTime();
    // The printed stamp has whole seconds, so the lower bound must lose its milliseconds too.
    // Started at 10:00:00.700, the stamp reads 10:00:00 and would otherwise seem to lie before the
    // call. The upper bound needs no such cut, as dropping milliseconds only makes the stamp
    // earlier.
    before.setTime(QTime(before.time().hour(), before.time().minute(), before.time().second()));
    std::string out = captureStdout([] { PRINTLN_WITHTIME(QStringLiteral("abc")); });
    QDateTime after = QDateTime::currentDateTime();

    QRegularExpression shape(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}) abc\\n$"));
    QRegularExpressionMatch m = shape.match(QString::fromStdString(out));
    // Stops the test here on a mismatch, because captured(1) below would be empty.
    ASSERT_TRUE(m.hasMatch()) << out;
    QDateTime stamp = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(stamp.isValid());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(Print, WithTimeRendersJsonAfterTheStamp) {
    std::string out = captureStdout([] { PRINTLN_WITHTIME(QJsonArray{1}); });
    // The two newlines at the end are the one that closes the rendered array and the one from
    // PRINTLN_WITHTIME.
    QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[\\n    1\\n\\]\\n\\n$"));
    EXPECT_TRUE(shape.match(QString::fromStdString(out)).hasMatch()) << out;
}

TEST(ToPrintString, RendersEachTypeByItsRule) {
    QJsonObject nested{{QStringLiteral("a"), 1},
                       {QStringLiteral("b"), QJsonArray{1, QStringLiteral("x")}}};
    const QString nestedText =
        QStringLiteral("{\n    \"a\": 1,\n    \"b\": [\n        1,\n        \"x\"\n    ]\n}\n");
    struct Case {
        const char* name;
        QVariant value;
        QString expected;
    };
    // A number or bool held directly in the QVariant is rendered, but the same value wrapped in a
    // QJsonValue gives empty text; only strings, arrays and objects come through that wrapper.
    // QString() compares equal to any empty string, so these cases don't tell null from empty.
    const std::vector<Case> cases = {
        {"string", QStringLiteral("text"), QStringLiteral("text")},
        {"char string", QVariant("plain"), QStringLiteral("plain")},
        {"bytes with nul", QByteArray("ab\0cd", 5), QStringLiteral("ab")},
        {"utf8 bytes", QByteArray("\xe4\xb8\xad"), QString::fromUtf8("\xe4\xb8\xad")},
        {"object", nested, nestedText},
        {"empty object", QJsonObject(), QStringLiteral("{\n}\n")},
        {"array", QJsonArray{1, 2}, QStringLiteral("[\n    1,\n    2\n]\n")},
        {"value object", QVariant::fromValue(QJsonValue(nested)), nestedText},
        {"value array", QVariant::fromValue(QJsonValue(QJsonArray{true})),
         QStringLiteral("[\n    true\n]\n")},
        {"value string", QVariant::fromValue(QJsonValue(QStringLiteral("s"))), QStringLiteral("s")},
        {"value number", QVariant::fromValue(QJsonValue(3)), QString()},
        {"value bool", QVariant::fromValue(QJsonValue(true)), QString()},
        {"value null", QVariant::fromValue(QJsonValue()), QString()},
        {"true", true, QStringLiteral("true")},
        {"false", false, QStringLiteral("false")},
        {"string list", QStringList{QStringLiteral("a"), QStringLiteral("b c")},
         QStringLiteral("QStringList(a; b c)")},
        {"empty string list", QStringList(), QStringLiteral("QStringList()")},
        {"rect", QRect(1, -2, 30, 40), QStringLiteral("QRect(1, -2, 30, 40)")},
        {"size", QSize(5, 6), QStringLiteral("QSize(5, 6)")},
        {"point", QPoint(-1, 2), QStringLiteral("QPoint(-1, 2)")},
        {"int", 42, QStringLiteral("42")},
        {"double", 2.5, QStringLiteral("2.5")},
    };
    for (const Case& c : cases) EXPECT_EQ(toPrintString(c.value), c.expected) << c.name;
}

TEST(Pretty, ShortensSignatures) {
    struct Case {
        const char* signature;
        int line;
        const char* expected;
    };
    // The expected names come from cutting at the first "(" and then keeping what follows the last
    // space, so spaces among the parameters don't matter: "void ns::f(const std::string &s)"
    // becomes "void ns::f" and then "ns::f". The "#" and number appear only for a line above zero;
    // 0 and -3 add nothing.
    const std::vector<Case> cases = {
        {"virtual bool NCClamavManager::loadConfigure(OV2Journals&, const QJsonObject&)", 117,
         "NCClamavManager::loadConfigure#117"},
        {"void ns::f(const std::string &s)", 0, "ns::f"},
        {"static int A::g()", -3, "A::g"},
        {"plain", 9, "plain#9"},
        {"a b c", 0, "c"},
        {"(anonymous x)", 0, "x)"},  // "(" at the front is kept
        {" lead", 0, " lead"},       // a space only at the front is kept
        {"", 4, "#4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PRETTY(c.signature, c.line), QString::fromUtf8(c.expected)) << c.signature;
    // A null signature counts as an empty name, so a positive line still yields its "#5".
    EXPECT_EQ(PRETTY(nullptr, 0), QString());
    EXPECT_EQ(PRETTY(nullptr, 5), QStringLiteral("#5"));
}

TEST(ToString, ConvertsEachJsonType) {
    struct Case {
        QJsonValue value;
        const char* expected;
    };
    // Whole numbers within the 32-bit int range print without decimals, all others with six.
    // 2147483647 is the last to print plainly; 2147483648 is whole as well, but one past the
    // range, and gets ".000000". Types other than number and string give empty text, true
    // included.
    const std::vector<Case> cases = {
        {3, "3"},
        {-12, "-12"},
        {7.0, "7"},
        {0.1, "0.100000"},
        {2.5, "2.500000"},
        {-0.5, "-0.500000"},
        {2147483647.0, "2147483647"},
        {-2147483648.0, "-2147483648"},
        {2147483648.0, "2147483648.000000"},
        {1e10, "10000000000.000000"},
        {QStringLiteral("abc"), "abc"},
        {QStringLiteral(""), ""},
        {true, ""},
        {QJsonValue(), ""},
        {QJsonArray{1}, ""},
        {QJsonObject{{QStringLiteral("a"), 1}}, ""},
        {undefinedValue(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toString(c.value), QString::fromUtf8(c.expected)) << c.expected;
}

TEST(ToInt, ConvertsNumbersBoolsAndTexts) {
    struct Case {
        QJsonValue value;
        int expected;
    };
    // Numbers are cut toward zero, so -3.9 gives -3 and not -4. Text is read as decimal first and
    // as hexadecimal only if that fails: "12" is 12 and not 18, "08" is 8, while "abc" is 10*256 +
    // 11*16 + 12 = 2748. Text that fits neither, such as "1.5", gives 0.
    const std::vector<Case> cases = {
        {3.9, 3},
        {-3.9, -3},
        {0.99, 0},
        {42, 42},
        {true, 1},
        {false, 0},
        {QStringLiteral("12"), 12},
        {QStringLiteral("08"), 8},
        {QStringLiteral("-7"), -7},
        {QStringLiteral("1f"), 31},
        {QStringLiteral("abc"), 2748},
        {QStringLiteral("0x1f"), 31},
        {QStringLiteral("0X1F"), 31},
        {QStringLiteral("x1"), 0},
        {QStringLiteral("0x"), 0},
        {QStringLiteral("1.5"), 0},
        {QStringLiteral("g"), 0},
        {QStringLiteral(""), 0},
        {QJsonValue(), 0},
        {QJsonArray{5}, 0},
        {QJsonObject{{QStringLiteral("a"), 5}}, 0},
        {undefinedValue(), 0},
    };
    for (const Case& c : cases) {
        // The value is wrapped in an array because a QJsonDocument takes an array or object at its
        // top level, not a bare number or string.
        QString shown = QString::fromUtf8(QJsonDocument(QJsonArray{c.value}).toJson());
        EXPECT_EQ(toInt(c.value), c.expected) << shown.toStdString();
        // Within the int range both functions must agree, so they share one table.
        EXPECT_EQ(toInt64(c.value), qint64(c.expected)) << shown.toStdString();
    }
}

TEST(ToInt64, KeepsValuesBeyondThirtyTwoBits) {
    EXPECT_EQ(toInt64(QJsonValue(5e12)), Q_INT64_C(5000000000000));
    // Cutting toward zero drops the 0.7; rounding down would give -5000000000001.
    EXPECT_EQ(toInt64(QJsonValue(-5e12 - 0.7)), Q_INT64_C(-5000000000000));
    EXPECT_EQ(toInt64(QStringLiteral("5000000000000")), Q_INT64_C(5000000000000));
    // The largest qint64 has no exact double, so this text comes out right only if it is parsed as
    // an integer; by way of a double it would become 2^63, which is out of range.
    EXPECT_EQ(toInt64(QStringLiteral("9223372036854775807")), Q_INT64_C(9223372036854775807));
    // Ten hexadecimal digits f are 40 one-bits, that is 2^40 - 1.
    EXPECT_EQ(toInt64(QStringLiteral("ffffffffff")), Q_INT64_C(1099511627775));
}

TEST(ToBool, TextTrueOnlyForPositiveIntegersAndYesWords) {
    struct Case {
        const char* text;
        bool expected;
    };
    // The words match in any letter case but must be the whole text: "truex" is false, and so are
    // " true" and "yes ", as spaces are not trimmed. "on" is not among the accepted words.
    const std::vector<Case> cases = {
        {"0", false},   {"-1", false},    {"no", false},    {"", false},     {"false", false},
        {"2", true},    {"1", true},      {"08", true},     {"true", true},  {"TRUE", true},
        {"tRuE", true}, {"yes", true},    {"YeS", true},    {"ok", true},    {"OK", true},
        {"y", true},    {"Y", true},      {"t", true},      {"T", true},     {"on", false},
        {"tru", false}, {"truex", false}, {" true", false}, {"yes ", false}, {"1.5", false},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(toBool(text), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(isTrue(text), c.expected) << '"' << c.text << '"';
        // The raw pointer is passed as well to check that it is read as text. If it merely
        // converted to bool, any non-null pointer would be true, "no" and "0" included.
        EXPECT_EQ(toBool(c.text), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(isTrue(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ToBool, ValueByType) {
    struct Case {
        const char* name;
        QJsonValue value;
        bool expected;
    };
    // A number is true when above zero and is not cut to an integer first: 0.5 is true here
    // although toInt(0.99) gives 0. Strings follow the text rules, and a filled array or object is
    // still false.
    const std::vector<Case> cases = {
        {"true", true, true},
        {"false", false, false},
        {"0.5", 0.5, true},
        {"1", 1, true},
        {"0", 0, false},
        {"-1", -1, false},
        {"text yes", QStringLiteral("Yes"), true},
        {"text 3", QStringLiteral("3"), true},
        {"text 0", QStringLiteral("0"), false},
        {"null", QJsonValue(), false},
        {"array", QJsonArray{1}, false},
        {"object", QJsonObject{{QStringLiteral("a"), true}}, false},
        {"missing", undefinedValue(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toBool(c.value), c.expected) << c.name;
        EXPECT_EQ(isTrue(c.value), c.expected) << c.name;
    }
}

TEST(ComplieDateTime, ReadsCompilerDateAndTime) {
    QDateTime t = complieDateTime(QStringLiteral("Jul 11 2024"), QStringLiteral("05:19:36"));
    EXPECT_EQ(t.date(), QDate(2024, 7, 11));
    EXPECT_EQ(t.time(), QTime(5, 19, 36, 0));
    EXPECT_EQ(t.timeSpec(), Qt::LocalTime);

    // The compiler pads a day below 10 with a space in __DATE__, which gives two spaces after the
    // month; that form has to parse too.
    QDateTime padded = complieDateTime(QStringLiteral("Jul  1 2024"), QStringLiteral("23:59:59"));
    EXPECT_EQ(padded.date(), QDate(2024, 7, 1));
    EXPECT_EQ(padded.time(), QTime(23, 59, 59));

    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The array index starts at 0 and QDate months at 1, so "Jan" at index 0 must give month 1.
    for (int i = 0; i < 12; ++i) {
        QString date = QString::fromLatin1(months[i]) + QStringLiteral(" 15 2023");
        EXPECT_EQ(complieDateTime(date, QStringLiteral("00:00:00")).date(), QDate(2023, i + 1, 15))
            << months[i];
    }
    // The month name is also accepted in lower case.
    EXPECT_EQ(complieDateTime(QStringLiteral("dec 31 1999"), QStringLiteral("12:00:00")).date(),
              QDate(1999, 12, 31));

    // The build stamp of this very file reads back as a valid date-time.
    EXPECT_TRUE(complieDateTime(QStringLiteral(__DATE__), QStringLiteral(__TIME__)).isValid());
}

TEST(ToJsonArray, DecodesItemsAndSkipsBlanksOnRequest) {
    // The explicit lengths keep the bytes after the NUL in these two items. The second one begins
    // with a NUL, so it has two bytes but decodes to empty text.
    const QList<QByteArray> items = {
        "a", " ", "", " b", QByteArray("c\0d", 3), QByteArray("\0x", 2), "\t\n", "\xe4\xb8\xad"};
    // Without skipping, each item gives exactly one entry in the same order, blanks included, so
    // positions still match the input.
    const QJsonArray all = toJsonArray(items, false);
    const QJsonArray expectedAll = {QStringLiteral("a"),    QStringLiteral(" "),
                                    QStringLiteral(""),     QStringLiteral(" b"),
                                    QStringLiteral("c"),    QStringLiteral(""),
                                    QStringLiteral("\t\n"), QString::fromUtf8("\xe4\xb8\xad")};
    EXPECT_EQ(all, expectedAll);

    // Skipping drops the space, the empty item, the tab with newline, and also the item that
    // starts with a NUL, since it is blank once decoded. " b" keeps its leading space: blankness
    // is tested, but kept text is not trimmed.
    const QJsonArray kept = toJsonArray(items, true);
    const QJsonArray expectedKept = {QStringLiteral("a"), QStringLiteral(" b"), QStringLiteral("c"),
                                     QString::fromUtf8("\xe4\xb8\xad")};
    EXPECT_EQ(kept, expectedKept);

    EXPECT_EQ(toJsonArray({"a", " ", "", " b"}, true),
              (QJsonArray{QStringLiteral("a"), QStringLiteral(" b")}));
    EXPECT_TRUE(toJsonArray({}, true).isEmpty());
}
