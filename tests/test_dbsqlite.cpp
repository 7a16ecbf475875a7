// The SQLite access layer OV2DBSqlite on small schemas of the tests' own:
// opening and creating files, running statements, binding parameters by JSON
// type, turning rows into JSON, calls by id, transactions, error texts and use
// from several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "ov2dbsqlite.h"
#include "testsupport.h"

// Readable failure output for the Qt values the tests compare.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// These overloads sit in the global namespace, next to the Qt types, so that GoogleTest finds them
// by argument-dependent lookup. Moved into the unnamed namespace below, they would no longer be
// picked up.
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
// A JSON document needs an array or object at its root, so the value is wrapped in a one-element
// array: 7 prints as [7]. Infinity has no JSON notation and shows up as [null], which matters when
// reading failures of the decoding test.
inline void PrintTo(const QJsonValue& value, std::ostream* out) {
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

// Gives 0 when stat fails, so a path that does not exist fails the comparison with an expected
// mode instead of stopping the test.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    // The mask drops the file type but keeps the sticky, setuid and setgid bits: a directory's
    // 040755 becomes 0755, and 01777 keeps its leading 1.
    return info.st_mode & 07777;
}

// Each test gets its own instance, hence an empty temporary directory and a database object that
// is not open yet. Nothing carries over from one test to the next.
class DbSqlite : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();  // runProgram drives QProcess
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its directory.
        ASSERT_TRUE(dir.isValid());
    }

    // Writing under a name already used replaces the content, since WriteOnly truncates. The QFile
    // is flushed and closed when the function returns, so the caller can hand the path on for
    // reading at once.
    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Opens a new database made by `creator`; the catalogue gets `catalogue`.
    void openNew(const QByteArray& creator, const QByteArray& catalogue = QByteArray()) {
        // The script has to be loaded before open, because open runs it while making the file.
        db.loadSqlCreator(writeFile("creator.sql", creator));
        // A failed ASSERT returns from this helper only. The calling test goes on with a closed
        // database, so its later checks may fail as well.
        ASSERT_TRUE(db.open(dir.filePath("test.db")));
        if (!catalogue.isEmpty()) {
            ASSERT_TRUE(db.loadSqlEngine(writeFile("engine.sql", catalogue)));
        }
    }

    // Runs a statement that is expected to succeed and returns its rows. A failure is reported
    // with the SQL and the error text, but the test continues with whatever rows were read.
    QList<QJsonObject> rows(const QString& sql, const QJsonObject& params = QJsonObject(),
                            const QJsonObject& types = QJsonObject()) {
        int changes = 0, lastId = 0;
        QList<QJsonObject> result;
        // EXPECT is needed here because the ASSERT macros work only in functions that return void.
        EXPECT_TRUE(db.exec(changes, lastId, result, sql, params, types))
            << sql.toStdString() << ": " << db.lastError().toStdString();
        return result;
    }

    // An empty result gives an empty object, in which value(...).toInt() is 0 and toString() is
    // empty. A test that expects such a value must rule out the missing row in some other way.
    QJsonObject row(const QString& sql, const QJsonObject& params = QJsonObject(),
                    const QJsonObject& types = QJsonObject()) {
        const QList<QJsonObject> all = rows(sql, params, types);
        return all.isEmpty() ? QJsonObject() : all.first();
    }

    // Declared before db so that it is destroyed after it: members go in reverse order, and the
    // directory must outlive the object that uses files in it.
    QTemporaryDir dir;
    OV2DBSqlite db;
};

}  // namespace

// --- open -------------------------------------------------------------------

TEST_F(DbSqlite, OpenCreatesMissingDirectoryWithMode755AndRunsCreator) {
    db.loadSqlCreator(writeFile("creator.sql", "CREATE TABLE a(x); INSERT INTO a VALUES (42);"));
    const QString dbDir = dir.filePath("made/here");
    const QString path = dbDir + "/records.db";
    const mode_t oldMask = ::umask(077);  // mkdir alone would now give 0700
    bool created = false;
    // The result is kept in a variable and asserted only after the old mask is back. The mask
    // belongs to the whole process, and a failed ASSERT would return at once and leave 077 in
    // force for the following tests.
    const bool opened = db.open(path, &created);
    ::umask(oldMask);
    ASSERT_TRUE(opened) << db.lastError().toStdString();
    EXPECT_TRUE(created);
    EXPECT_EQ(db.dbFile(), path);
    EXPECT_TRUE(db.isOpen());
    // With the mask at 077, a plain mkdir turns 0777 into 0700, so 0755 can only come from a mode
    // set explicitly after or besides the mkdir.
    EXPECT_EQ(modeOf(dbDir), mode_t(0755));
    EXPECT_EQ(row("SELECT x FROM a").value("x").toInt(), 42);
}

TEST_F(DbSqlite, OpenLeavesModeOfAnExistingDirectoryAlone) {
    const QString shared = dir.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    // Unlike mkdir, chmod is not filtered by the umask, so the directory has exactly this mode,
    // sticky bit included.
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    db.loadSqlCreator(writeFile("creator.sql", "CREATE TABLE a(x);"));
    bool created = false;
    ASSERT_TRUE(db.open(shared + "/records.db", &created));
    // The flag speaks of the database file: it is true here although the directory was already
    // there.
    EXPECT_TRUE(created);
    EXPECT_EQ(modeOf(shared), mode_t(01777));
}

TEST_F(DbSqlite, OpenOnExistingFileNeitherRunsCreatorNorSetsCreated) {
    openNew("CREATE TABLE a(x);");
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.dbFile(), dir.filePath("test.db"));  // close keeps the path

    // A creator that would fail on this file shows whether it ran.
    db.loadSqlCreator(writeFile("creator2.sql", "CREATE TABLE a(x); CREATE TABLE b(y);"));
    bool created = false;
    ASSERT_TRUE(db.open(dir.filePath("test.db"), &created));
    EXPECT_FALSE(created);
    // Had the script run, its first statement would have failed because table a exists, or b would
    // have been made. A successful open without b rules out both.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = 'b'").isEmpty());
}

TEST_F(DbSqlite, SecondOpenReplacesTheConnection) {
    openNew("CREATE TABLE first(x);");
    db.loadSqlCreator(writeFile("creator2.sql", "CREATE TABLE second(x);"));
    ASSERT_TRUE(db.open(dir.filePath("other.db")));
    EXPECT_EQ(db.dbFile(), dir.filePath("other.db"));
    // The single entry is the table from the second script, so statements now reach other.db and
    // no longer test.db.
    EXPECT_EQ(rows("SELECT name FROM sqlite_master").size(), 1);
    EXPECT_EQ(row("SELECT name FROM sqlite_master").value("name").toString(), "second");
}

TEST_F(DbSqlite, CreationFailuresLeaveNoFileBehind) {
    static const struct {
        const char* name;
        // The overflow cases rely on abs of the smallest 64-bit integer, which has no positive
        // counterpart. SQLite finds that out only while stepping, so such a statement prepares
        // well and fails later.
        const char* creator;  // null: no creator script was read
        const char* message;
    } cases[] = {
        {"no creator", nullptr, "Not found creator ddl"},
        {"first statement fails to prepare", "INSERT INTO missing VALUES (1); CREATE TABLE a(x);",
         "no such table: missing"},
        {"every statement fails while stepping",
         "SELECT abs(-9223372036854775807 - 1); SELECT abs(-9223372036854775807 - 1);",
         "integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that neither a creator script nor an error text is left
        // from the case before.
        OV2DBSqlite fresh;
        if (c.creator) fresh.loadSqlCreator(writeFile("creator.sql", c.creator));
        const QString path = dir.filePath("broken.db");
        bool created = false;
        EXPECT_FALSE(fresh.open(path, &created));
        EXPECT_FALSE(created);
        EXPECT_FALSE(fresh.isOpen());
        // A failed open forgets the path, whereas close keeps it.
        EXPECT_TRUE(fresh.dbFile().isEmpty());
        // The text of the failed statement must still be readable after the connection has been
        // dropped.
        EXPECT_EQ(fresh.errmsg(), c.message);
        // All cases share this path. A file left behind would also be taken for an existing
        // database by the next open, which would then skip the creator.
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_FALSE(QFile::exists(path + "-journal"));
    }
}

TEST_F(DbSqlite, CreatorSkipsStepFailuresButStopsAtPrepareFailures) {
    // Third statement breaks a constraint: skipped, the rest still runs.
    openNew(
        "CREATE TABLE a(x UNIQUE); INSERT INTO a VALUES (1); INSERT INTO a VALUES (1);\n"
        "INSERT INTO a VALUES (2);");
    // The rows are 1 and 2; the second 1 was refused by the UNIQUE constraint.
    EXPECT_EQ(rows("SELECT x FROM a ORDER BY x").size(), 2);
    // The text of a skipped failure stays, although the statement after it succeeded and open
    // returned true.
    EXPECT_EQ(db.errmsg(), "UNIQUE constraint failed: a.x");

    // Third statement does not parse: the run ends there, open still succeeds.
    OV2DBSqlite other;
    other.loadSqlCreator(
        writeFile("creator2.sql",
                  "CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO a VALUES (;\n"
                  "INSERT INTO a VALUES (2);\n-- trailing comment"));
    bool created = false;
    ASSERT_TRUE(other.open(dir.filePath("other.db"), &created));
    EXPECT_TRUE(created);
    // The same kind of failure on the first statement makes open fail. Here two statements had
    // already run, so the file is kept and only the text tells that the script was cut short.
    EXPECT_EQ(other.errmsg(), "near \";\": syntax error");
    int changes = 0, lastId = 0;
    QList<QJsonObject> found;
    // Queried directly, because the rows helper works on the fixture's db and not on this object.
    ASSERT_TRUE(other.exec(changes, lastId, found, "SELECT x FROM a"));
    // Only the 1 is there: the insert of 2 comes after the statement that did not parse.
    EXPECT_EQ(found.size(), 1);
}

TEST_F(DbSqlite, OpenFailsWhereNoFileCanBeMade) {
    // The object starts with a working connection, so the loop also shows that a failed open gives
    // up the old one and its path.
    openNew("CREATE TABLE a(x);");
    const QString before = db.errmsg();
    // With a creator loaded, a missing script cannot be what makes the opens below fail.
    db.loadSqlCreator(writeFile("creator.sql", "CREATE TABLE a(x);"));
    const QString notADir = writeFile("plain-file", "x");
    const QString places[] = {
        "/proc/qvclamav-test.db",     // read-only even for root
        notADir + "/sub/records.db",  // mkdir cannot make a directory under a file
    };
    for (const QString& place : places) {
        SCOPED_TRACE(place.toStdString());
        bool created = false;
        EXPECT_FALSE(db.open(place, &created));
        EXPECT_FALSE(created);
        EXPECT_FALSE(db.isOpen());
        EXPECT_TRUE(db.dbFile().isEmpty());
        EXPECT_EQ(db.errmsg(), before);  // SQLite's open failure leaves no text
        EXPECT_FALSE(QFile::exists(place));
    }
}

// --- exec ---------------------------------------------------------------------

TEST_F(DbSqlite, BlankTextAndClosedConnection) {
    // The 7s are markers that no statement here would produce, so a later 0 proves that exec wrote
    // to the variable.
    int changes = 7, lastId = 7;
    QList<QJsonObject> found;
    EXPECT_FALSE(db.exec(changes, lastId, found, "SELECT 1"));
    EXPECT_EQ(db.lastError(), "database is not open");

    openNew("CREATE TABLE a(x); INSERT INTO a VALUES (1);");
    const QString before = db.errmsg();
    changes = lastId = 7;
    // Text without a statement counts as a failure, but a quiet one: both counts are reset to 0
    // and the error text stays as it was.
    EXPECT_FALSE(db.exec(changes, lastId, found, " \n\t\r\n "));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(lastId, 0);
    EXPECT_TRUE(found.isEmpty());
    EXPECT_EQ(db.errmsg(), before);

    // A query that matches nothing returns true, so an empty list alone does not signal an error.
    EXPECT_TRUE(db.exec(changes, lastId, found, "SELECT x FROM a WHERE x > 5"));
    EXPECT_TRUE(found.isEmpty());
}

TEST_F(DbSqlite, ResultOfSingleStatementsAndScripts) {
    openNew("CREATE TABLE a(x INTEGER UNIQUE NOT NULL);");
    int changes = 0, lastId = 0;
    QList<QJsonObject> found;

    ASSERT_TRUE(db.exec(changes, lastId, "INSERT INTO a VALUES (10), (20), (30)"));
    EXPECT_EQ(changes, 3);
    // Column x is not the primary key, so SQLite numbers the rows by itself: 10, 20 and 30 get row
    // ids 1, 2 and 3.
    EXPECT_EQ(lastId, 3);

    // Fails to prepare.
    EXPECT_FALSE(db.exec(changes, lastId, found, "SELECT nope FROM a"));
    EXPECT_EQ(db.lastError(), "no such column: nope");
    // Fails while stepping, no row read.
    EXPECT_FALSE(db.exec(changes, lastId, "INSERT INTO a VALUES (10)"));
    EXPECT_EQ(db.lastError(), "UNIQUE constraint failed: a.x");
    EXPECT_EQ(changes, 0);
    // Fails while stepping after rows were read: counts as complete, rows kept.
    found.clear();
    EXPECT_TRUE(
        db.exec(changes, lastId, found,
                "SELECT CASE WHEN x < 30 THEN x ELSE abs(-9223372036854775807 - 1) END AS v "
                "FROM a ORDER BY x"));
    // In order of x, 10 and 20 are read, then 30 reaches the abs call and overflows.
    EXPECT_EQ(found.size(), 2);
    // The text is set even though exec returned true. A caller who must know that a result is
    // complete has to look at it as well.
    EXPECT_EQ(db.lastError(), "integer overflow");

    // Script: a step failure is skipped; counts come from the last completed
    // statement; rows are appended to what the list already holds.
    found = {QJsonObject{{"kept", 1}}};
    ASSERT_TRUE(db.exec(changes, lastId, found,
                        "INSERT INTO a VALUES (10);\n"
                        "INSERT INTO a VALUES (40);\n"
                        "SELECT x FROM a WHERE x >= 30 ORDER BY x;\n"
                        "DELETE FROM a WHERE x < 25;"));
    // The insert of 10 is a duplicate and is skipped, 40 goes in, and the DELETE removes 10 and
    // 20, hence 2 changes. A DELETE does not alter SQLite's last insert row id, so 4 is still that
    // of the row with 40.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(lastId, 4);
    // The entry that was there before comes first, followed by 30 and 40 from the SELECT in the
    // middle of the script.
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found[0].value("kept").toInt(), 1);
    EXPECT_EQ(found[2].value("x").toInt(), 40);
    // Script: a prepare failure ends it, the result stays true from before.
    EXPECT_TRUE(db.exec(changes, lastId, "DELETE FROM a WHERE x = 40; SELEC 1; DELETE FROM a;"));
    // The first DELETE removes 40, the misspelt statement ends the run, and the final DELETE is
    // never reached, so 30 remains.
    EXPECT_EQ(rows("SELECT x FROM a").size(), 1);
}

TEST_F(DbSqlite, BindsParametersByJsonType) {
    openNew("CREATE TABLE a(x);");
    static const struct {
        const char* name;
        QJsonValue value;
        // What SQLite's typeof says of the bound value. A whole number is bound as an integer
        // while it fits in 32 bits: -2147483648 just does, 2147483648 is one too many and goes in
        // as real.
        const char* type;
        QJsonValue back;  // undefined: no key, the value was NULL
    } cases[] = {
        {"whole double", QJsonValue(7.0), "integer", QJsonValue(7)},
        {"negative whole", QJsonValue(-2147483648.0), "integer", QJsonValue(-2147483648.0)},
        {"fraction", QJsonValue(2.5), "real", QJsonValue(2.5)},
        {"beyond 32 bits", QJsonValue(2147483648.0), "real", QJsonValue(2147483648.0)},
        {"qint64 beyond 32 bits", QJsonValue(qint64(5000000000)), "real", QJsonValue(5e9)},
        {"true", QJsonValue(true), "integer", QJsonValue(1)},
        {"false", QJsonValue(false), "integer", QJsonValue(0)},
        {"null", QJsonValue(QJsonValue::Null), "null", QJsonValue(QJsonValue::Undefined)},
        {"array", QJsonValue(QJsonArray{1}), "null", QJsonValue(QJsonValue::Undefined)},
        {"object", QJsonValue(QJsonObject{{"a", 1}}), "null", QJsonValue(QJsonValue::Undefined)},
        {"quotes", QJsonValue("it's \"q\"; DROP TABLE a;"), "text",
         QJsonValue("it's \"q\"; DROP TABLE a;")},
        {"empty", QJsonValue(""), "text", QJsonValue("")},
        {"unicode", QJsonValue(QString::fromUtf8("病毒 ✓")), "text",
         QJsonValue(QString::fromUtf8("病毒 ✓"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared as "string", so only a missing key would become ''.
        const QJsonObject got =
            row("SELECT typeof(:v) AS t, :v AS v", {{"v", c.value}}, {{"v", "string"}});
        EXPECT_EQ(got.value("t").toString(), c.type);
        // A missing key reads as Undefined, which differs from Null in a comparison, so a key
        // holding JSON null would fail the NULL cases.
        EXPECT_EQ(got.value("v"), c.back);
    }

    // NUL bytes travel inside the text, both ways.
    const QString withNul = QString::fromUtf8("a\0b", 3);
    // SQLite's length counts text only up to the first NUL. As a BLOB all bytes count, which gives
    // 3.
    const QJsonObject got = row("SELECT length(CAST(:v AS BLOB)) AS n, :v AS v", {{"v", withNul}});
    EXPECT_EQ(got.value("n").toInt(), 3);
    EXPECT_EQ(got.value("v").toString(), withNul);

    // A parameter used twice is one parameter.
    EXPECT_EQ(row("SELECT :v + :v AS twice", {{"v", 4}}).value("twice").toInt(), 8);
}

TEST_F(DbSqlite, MissingParametersTakeTheDefaultOfTheirType) {
    openNew("CREATE TABLE a(x);");
    static const struct {
        const char* type;  // null: not in types at all
        const char* storedAs;
    } cases[] = {
        {"string", "text"},  {"text", "text"},   {"int", "integer"}, {"double", "integer"},
        {"integer", "null"}, {"String", "null"}, {"other", "null"},  {nullptr, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(none)");
        const QJsonObject types = c.type ? QJsonObject{{"v", c.type}} : QJsonObject();
        // The only value passed is for a name the statement does not use. It is ignored, and :v
        // counts as missing.
        const QJsonObject got = row("SELECT typeof(:v) AS t, :v AS v", {{"other", 1}}, types);
        // Type names match exactly and with case: "int" and "double" give an integer 0, while
        // "integer" and "String" are not recognised and leave NULL.
        EXPECT_EQ(got.value("t").toString(), c.storedAs);
        if (QString(c.storedAs) == "text") {
            EXPECT_EQ(got.value("v").toString(), "");
        } else if (QString(c.storedAs) == "integer") {
            // The fallback of -1 makes a missing key fail here; with the usual fallback of 0 it
            // would look like the expected value.
            EXPECT_EQ(got.value("v").toInt(-1), 0);
        }
    }
}

TEST_F(DbSqlite, RowsCarryLowerCaseKeysAnd32BitIntegers) {
    openNew("CREATE TABLE a(n INTEGER, f REAL, t TEXT, b BLOB, z);");
    int changes = 0, lastId = 0;
    ASSERT_TRUE(db.exec(changes, lastId,
                        "INSERT INTO a VALUES (5000000000, 1.25, 'x', x'00ff', NULL);"
                        "INSERT INTO a VALUES (4294967295, NULL, NULL, NULL, NULL);"
                        "INSERT INTO a (n) VALUES (:big);",
                        {{"big", qint64(6000000000)}}));
    const QList<QJsonObject> got = rows("SELECT n AS Number, f, t, b, z FROM a ORDER BY rowid");
    ASSERT_EQ(got.size(), 3);
    // 5000000000 less 4294967296 is 705032704, the low 32 bits. The BLOB and the NULL column have
    // no key at all.
    EXPECT_EQ(got[0], (QJsonObject{{"number", 705032704}, {"f", 1.25}, {"t", "x"}}));
    // 4294967295 has all of its low 32 bits set, which reads as -1 in a signed integer.
    EXPECT_EQ(got[1], (QJsonObject{{"number", -1}}));
    // Bound as a double, stored by the INTEGER column as an integer, read back
    // as its low 32 bits.
    EXPECT_EQ(got[2], (QJsonObject{{"number", 1705032704}}));
    EXPECT_EQ(row("SELECT 1 AS DbVer, 2 AS MiXeD").keys(), (QStringList{"dbver", "mixed"}));
    EXPECT_EQ(row("SELECT typeof(n) AS t FROM a WHERE rowid = 3").value("t").toString(), "integer");
}

// Whatever the route a row takes to JSON, a value reads as QString::fromUtf8
// of its bytes or as the exact double, in the order SQLite gave the rows.
TEST_F(DbSqlite, RowValuesAreDecodedLikeQStringAndKeepTheirOrder) {
    openNew("CREATE TABLE a(x);");
    // 1e999 is beyond the range of a double and SQLite reads it as infinity, a value JSON text
    // cannot express.
    const double inf = std::numeric_limits<double>::infinity();
    static const struct {
        const char* expression;
        // Text is built with fromUtf8 from the same bytes the expression yields, so malformed
        // input is expected to decode just as Qt does it. Literals with an inner or leading NUL
        // carry their length.
        QJsonValue value;
    } cases[] = {
        {"'a\"b\\c/d'", QJsonValue("a\"b\\c/d")},
        {"char(0, 1, 9, 10, 31, 127)", QJsonValue(QString::fromUtf8("\0\1\t\n\x1f\x7f", 6))},
        {"CAST(x'ff41' AS TEXT)", QJsonValue(QString::fromUtf8("\xff"
                                                               "A"))},
        {"CAST(x'eda080e4b8ad' AS TEXT)",
         QJsonValue(QString::fromUtf8("\xed\xa0\x80\xe4\xb8\xad"))},
        {"char(128512, 20013)", QJsonValue(QString::fromUtf8("\xf0\x9f\x98\x80\xe4\xb8\xad"))},
        {"1.0", QJsonValue(1.0)},
        {"0.1", QJsonValue(0.1)},
        {"-2.5e-300", QJsonValue(-2.5e-300)},
        {"1.7976931348623157e308", QJsonValue(1.7976931348623157e308)},
        {"4.9406564584124654e-324", QJsonValue(4.9406564584124654e-324)},
        {"1e999", QJsonValue(inf)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // The expression becomes part of the SQL instead of being bound, so that SQLite itself
        // produces the value, including text that is not valid UTF-8 and could not come from a
        // QString.
        const QJsonValue got = row(QString("SELECT %1 AS v").arg(c.expression)).value("v");
        EXPECT_EQ(got, c.value);
        // Two numbers can compare equal while one is held as an integer and the other as a double.
        // The variant type tells them apart where Qt keeps that difference.
        EXPECT_EQ(got.toVariant().userType(), c.value.toVariant().userType());
    }

    // Rows that JSON text cannot carry keep their place among the others.
    const QList<QJsonObject> mixed =
        rows("SELECT column1 AS v FROM (VALUES (1.5), (1e999), ('x'), (-1e999), (2))");
    EXPECT_EQ(mixed, (QList<QJsonObject>{
                         {{"v", 1.5}}, {{"v", inf}}, {{"v", "x"}}, {{"v", -inf}}, {{"v", 2}}}));
    // Two columns of one name: the later one wins.
    EXPECT_EQ(row("SELECT 1 AS a, 2 AS A, 'z' AS b"), (QJsonObject{{"a", 2}, {"b", "z"}}));

    // A result far larger than one batch arrives whole and in order.
    const QList<QJsonObject> many = rows(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "SELECT i, printf('%0200d', i) AS pad FROM n");
    ASSERT_EQ(many.size(), 3000);
    // One flag for the whole loop, so that a shifted result gives a single failure and not
    // thousands.
    bool ordered = true;
    for (int i = 0; i < many.size(); ++i) {
        // Row 0 must hold 1 and a text of 199 zeros followed by 1: width 200, base 10 and fill '0'
        // mirror the %0200d in the query.
        ordered = ordered && many[i].value("i").toInt() == i + 1 &&
                  many[i].value("pad").toString() == QString("%1").arg(i + 1, 200, 10, QChar('0'));
    }
    EXPECT_TRUE(ordered);
}

TEST_F(DbSqlite, LastIdKeepsLow32Bits) {
    openNew("CREATE TABLE a(id INTEGER PRIMARY KEY, x);");
    int changes = 0, lastId = 0;
    ASSERT_TRUE(db.exec(changes, lastId, "INSERT INTO a VALUES (4294967298, 1)"));
    // An INTEGER PRIMARY KEY is the row id itself, so the last id is 4294967298, that is
    // 4294967296 + 2, and its low 32 bits are 2.
    EXPECT_EQ(lastId, 2);
    EXPECT_EQ(changes, 1);
}

// --- call -------------------------------------------------------------------

TEST_F(DbSqlite, CallRunsCatalogueStatementsWithTheirParamsAsTypes) {
    openNew("CREATE TABLE t(name TEXT, n INTEGER);",
            "SQL: t_add\nINSERT INTO t (name, n) VALUES (@name, :n);\nParams:\nname string\n"
            "n integer\nSQL: t_all\nSELECT name, n FROM t ORDER BY rowid;\n");
    int changes = 0, lastId = 0;
    // The keys carry no prefix, whether the statement writes the parameter as @name or as :n.
    ASSERT_TRUE(db.call(changes, lastId, "t_add", {{"name", "a"}, {"n", 1}}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lastId, 1);
    ASSERT_TRUE(db.call("t_add", {}));  // name '' and n NULL by the params block
    EXPECT_EQ(db.sqlId(), "t_add");

    QList<QJsonObject> found;
    ASSERT_TRUE(db.call(found, "t_all"));
    ASSERT_EQ(found.size(), 2);
    // The params block says "string" for name, which defaults to an empty text. The "integer" of n
    // has no default, so n is NULL and its key is absent.
    EXPECT_EQ(found[1], (QJsonObject{{"name", ""}}));

    // Ids are looked up as given: the catalogue holds them in lower case.
    EXPECT_FALSE(db.call(changes, lastId, found, "T_All", {}));
    EXPECT_EQ(db.errmsg(), "sqlid not found: T_All");
    EXPECT_EQ(db.lastError(), "sqlid not found: T_All");
    // The id is recorded even when the lookup fails, and the rows already in the list are left
    // alone.
    EXPECT_EQ(db.sqlId(), "T_All");
    EXPECT_EQ(found.size(), 2);
}

TEST_F(DbSqlite, BuiltInConfigurationStatements) {
    // No catalogue file is loaded here, so the statements called below come with the class and
    // need only this table.
    openNew("CREATE TABLE sys_configure(cfg_key VARCHAR(250), cfg_value VARCHAR(250));");
    // B is added before A, yet A is expected first further down, so a result in order of insertion
    // would fail.
    ASSERT_TRUE(db.call("configure_append", {{"key", "B"}, {"value", "2"}}));
    ASSERT_TRUE(db.call("configure_append", {{"key", "A"}, {"value", "1"}}));
    ASSERT_TRUE(db.call("configure_change", {{"key", "A"}, {"value", "one"}}));
    QList<QJsonObject> found;
    ASSERT_TRUE(db.call(found, "configure_alload"));
    EXPECT_EQ(found, (QList<QJsonObject>{{{"key", "A"}, {"value", "one"}},
                                         {{"key", "B"}, {"value", "2"}}}));
    // Results are appended to the list, so it is emptied to hold just the rows of the next call.
    found.clear();
    ASSERT_TRUE(db.call(found, "configure_get", {{"key", "B"}}));
    EXPECT_EQ(found, (QList<QJsonObject>{{{"value", "2"}}}));
}

// --- transactions -----------------------------------------------------------

TEST_F(DbSqlite, Transactions) {
    // Without a connection, all three report failure.
    EXPECT_FALSE(db.transactionBegin());
    EXPECT_FALSE(db.transactionCommit());
    EXPECT_FALSE(db.transactionRollback());

    openNew("CREATE TABLE a(x);");
    const QString before = db.errmsg();
    ASSERT_TRUE(db.transactionBegin());
    // The refused call leaves the first transaction open, as the successful rollback after it
    // shows.
    EXPECT_FALSE(db.transactionBegin());  // no nesting
    rows("INSERT INTO a VALUES (1)");
    ASSERT_TRUE(db.transactionRollback());
    EXPECT_TRUE(rows("SELECT x FROM a").isEmpty());

    ASSERT_TRUE(db.transactionBegin());
    rows("INSERT INTO a VALUES (2)");
    ASSERT_TRUE(db.transactionCommit());
    EXPECT_EQ(rows("SELECT x FROM a").size(), 1);
    EXPECT_FALSE(db.transactionCommit());  // none open
    // The refused begin and commit report by their return value alone and leave the error text as
    // it was.
    EXPECT_EQ(db.errmsg(), before);
}

// --- threads ------------------------------------------------------------------

// Every thread gets the row number of its own insert and the error text of its
// own failure, even while the others use the same connection.
TEST_F(DbSqlite, ConcurrentCallsGetTheirOwnIdsAndErrors) {
    // No fsync per insert: the test is about interleaving, not durability.
    openNew("PRAGMA synchronous = OFF; CREATE TABLE a(thread INTEGER, seq INTEGER);",
            "SQL: add\nINSERT INTO a VALUES (:thread, :seq);\nParams:\nthread integer\n"
            "seq integer\nSQL: get\nSELECT thread, seq FROM a WHERE rowid = :id;\n"
            "Params:\nid integer\n");
    constexpr int kThreads = 8;
    constexpr int kInserts = 200;
    // The threads only count problems; the checks are made on the main thread after the join.
    std::atomic<int> wrongIds{0}, wrongErrors{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable moves on. The rest is
        // shared by reference, which holds because all threads are joined before these variables
        // go out of scope.
        threads.emplace_back([&, t] {
            const QString mine = QString("sqlid not found: missing_%1").arg(t);
            for (int i = 0; i < kInserts; ++i) {
                int changes = 0, lastId = 0;
                if (!db.call(changes, lastId, "add", {{"thread", t}, {"seq", i}})) {
                    ++failures;
                    // Without an insert there is no row id to look up, so this round is counted
                    // once and left.
                    continue;
                }
                QList<QJsonObject> found;
                // The return value is not needed: a failed lookup leaves the list empty and is
                // counted below.
                db.call(found, "get", {{"id", lastId}});
                // Reads back the row under the returned id. Were the id fetched after another
                // thread's insert had slipped in, the row would carry that thread's number or
                // another sequence number.
                if (found.size() != 1 || found[0].value("thread").toInt() != t ||
                    found[0].value("seq").toInt() != i || changes != 1) {
                    ++wrongIds;
                }
                db.call(QString("missing_%1").arg(t));
                // Other threads fail with their own texts between the call and this line, so a
                // text shared by all threads would show up here.
                if (db.lastError() != mine) ++wrongErrors;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrongIds.load(), 0);
    EXPECT_EQ(wrongErrors.load(), 0);
    // 8 threads with 200 inserts each make 1600 rows.
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM a").first().value("n").toInt(), kThreads * kInserts);
    // Unlike lastError, errmsg is shared by the threads. Which of them failed last is open, so
    // only the common beginning is compared.
    EXPECT_TRUE(db.errmsg().startsWith("sqlid not found: missing_"));
}

TEST_F(DbSqlite, LastErrorBelongsToThisObject) {
    openNew("CREATE TABLE a(x);");
    OV2DBSqlite other;
    db.call("no_such_statement");
    // Both calls run on the same thread, so error texts kept by thread alone would mix up the two
    // objects. Neither expected text is "database is not open", although this object was never
    // opened: the id is looked up first.
    other.call("another_missing");
    EXPECT_EQ(db.lastError(), "sqlid not found: no_such_statement");
    EXPECT_EQ(other.lastError(), "sqlid not found: another_missing");
}
