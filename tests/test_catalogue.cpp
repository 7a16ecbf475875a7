// The statement catalogue reader of OV2DBSqlite: comment cutting, the grammar
// of headers, texts and params blocks, the built-in statements, and the
// service's own catalogue file as shipped in the resources.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "ov2dbsqlite.h"

// Readable failure output for the Qt values the tests compare.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stay in the global
// namespace beside the Qt types. Inside the unnamed namespace below they would not be found, and
// failures would print with the default output.
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
// QJsonDocument takes only an object or an array at its top level, so a single value is wrapped in
// a one-element array first. The string a is printed as ["a"].
inline void PrintTo(const QJsonValue& value, std::ostream* out) {
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// Q_INIT_RESOURCE declares an external function and so cannot be used inside a namespace; this
// wrapper therefore stands before the unnamed one. Its argument has to match the base name of the
// resource collection.
static void initResources() { Q_INIT_RESOURCE(qvclamav); }

namespace {

// Returns the path so that the call can be passed straight to a loader. The QFile is destroyed on
// return, which flushes and closes it, so the content is on disk before the loader opens the path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    // Opened without the Text flag, so line ends are written byte for byte on every platform,
    // which the CR LF test depends on. If the open fails, the empty path makes loadSqlEngine
    // return false and the calling ASSERT_TRUE stops the test.
    if (!file.open(QIODevice::WriteOnly)) return QString();
    file.write(content);
    return path;
}

// An entry is an object holding id, text and params. For an unknown id each step of the chain
// yields an empty value, so the result is an empty string and the comparison fails normally.
QString textOf(const OV2DBSqlite& db, const QString& id) {
    return db.engine().value(id).toObject().value("text").toString();
}

// An unknown id gives an empty object, just as a statement without parameters does. An expected
// empty result therefore proves nothing about the entry's presence; that needs its own check on
// the text or with contains().
QJsonObject paramsOf(const OV2DBSqlite& db, const QString& id) {
    return db.engine().value(id).toObject().value("params").toObject();
}

// Kept in sorted order, because QJsonObject::keys() returns its keys sorted and the tests compare
// the two lists position by position.
const QStringList kBuiltIns = {"configure_alload", "configure_append", "configure_change",
                               "configure_get"};

}  // namespace

// The expectations fix the order of work: the text is split at line breaks and empty pieces go
// first, then comments are cut and the rest is trimmed. A piece that becomes empty only in the
// later steps therefore stays as an empty string.
TEST(DelSqlComments, CutsCommentsTrimsAndDropsOnlyEmptyPieces) {
    static const struct {
        const char* text;
        QStringList lines;
    } cases[] = {
        {"a\n\nb", {"a", "b"}},                              // "\n\n" leaves no piece
        {"x -- note\r\n-- whole\r\n  y  ", {"x", "", "y"}},  // a cut line stays, empty
        {"SELECT '--' AS d", {"SELECT '"}},                  // quotes do not protect "--"
        {"\tTAB\t\n \n", {"TAB", ""}},                       // blank piece trims to empty
        {"-- SQL: hidden", {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // The input is streamed into the message so that a failing row can be identified, and
        // EXPECT lets the remaining rows run.
        EXPECT_EQ(OV2DBSqlite::delSqlComments(QString::fromUtf8(c.text)), c.lines) << c.text;
    }
}

TEST(LoadSqlEngine, BuiltInsBeforeAnyFileAndForAnEmptyFile) {
    QTemporaryDir dir;
    OV2DBSqlite db;
    EXPECT_EQ(db.engine().keys(), kBuiltIns);
    // Built-in texts are compared exactly and have no line break at the end, whereas statements
    // read from a file end in one.
    EXPECT_EQ(textOf(db, "configure_get"),
              "SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = :key LIMIT 1;");
    EXPECT_EQ(textOf(db, "configure_append"),
              "INSERT INTO SYS_Configure( CFG_Key, CFG_Value)VALUES( :key, :value);");
    // The extra parentheses are required: the preprocessor does not treat braces as grouping and
    // would split the initializer at its commas into several macro arguments.
    EXPECT_EQ(paramsOf(db, "configure_change"),
              (QJsonObject{{"key", "string"}, {"value", "string"}}));

    // An empty file is a successful load that leaves just the built-ins, while an empty path is a
    // failure, as the FailuresAndReplacement test shows.
    ASSERT_TRUE(db.loadSqlEngine(writeFile(dir, "empty.sql", "")));
    EXPECT_EQ(db.engine().keys(), kBuiltIns);
    EXPECT_EQ(db.engine().value("configure_get").toObject().value("id").toString(),
              "configure_get");
}

// One file exercising the grammar; each expectation names the rule it shows.
TEST(LoadSqlEngine, Grammar) {
    // The order of the pieces matters. The first params block stands before any header, the
    // commented-out statement sits inside the params block of placeholders, where its emptied
    // lines must add no parameter, and the last statement ends the file without a line break.
    const QByteArray file =
        "leading text is ignored\n"
        "Params:\n"
        "orphan integer\n"
        "SQL: configure_get\n"
        "SELECT 1 AS v;\n"
        "sql:  Mission_Alload\n"
        "SELECT 'first';\n"
        "SQL: dropped\n"
        "SQL: placeholders\n"
        "SELECT a FROM t\n"
        "    FROM t_log      -- trailing remark\n"
        "WHERE b = @b AND c = :c\n"
        "\n"
        "Params:  anything here is ignored\n"
        "  :smyno integer\n"
        "  @at TEXT\n"
        "  bare\n"
        "  wide INTEGER further words\n"
        "  tab\tinteger\n"
        "  Mixed string\n"
        "  bare int\n"
        "-- SQL: commented_out\n"
        "-- SELECT 0;\n"
        "SQL: params_first\n"
        "Params:\n"
        "x integer\n"
        "SELECT 2;\n"
        "SQL: MISSION_ALLOAD\n"
        "SELECT 'second';\n"
        "SQL: last\n"
        "UPDATE t SET v = @v";
    QTemporaryDir dir;
    OV2DBSqlite db;
    ASSERT_TRUE(db.loadSqlEngine(writeFile(dir, "grammar.sql", file)));
    const QJsonObject engine = db.engine();

    // A file statement replaces a built-in of the same id.
    EXPECT_EQ(textOf(db, "configure_get"), "SELECT 1 AS v;\n");
    // The file's definition has no params block, so the result is empty: nothing is merged in from
    // the built-in it replaces. The text check just above has already shown that the entry exists.
    EXPECT_EQ(paramsOf(db, "configure_get"), QJsonObject());
    // Header in any case, id trimmed and lower-cased; the last definition wins.
    EXPECT_EQ(textOf(db, "mission_alload"), "SELECT 'second';\n");
    // A header directly followed by another header is dropped; so is everything
    // before the first header and every commented-out statement.
    EXPECT_FALSE(engine.contains("dropped"));
    // Comments are cut before headers are recognised, so this line is already empty when the
    // reader looks for "SQL:".
    EXPECT_FALSE(engine.contains("commented_out"));
    EXPECT_FALSE(engine.contains("orphan"));
    // "@" becomes ":", comments go, lines are trimmed and end in "\n".
    EXPECT_EQ(textOf(db, "placeholders"), "SELECT a FROM t\nFROM t_log\nWHERE b = :b AND c = :c\n");
    // The input ends right after "@v", yet the stored text still gets its closing line break.
    EXPECT_EQ(textOf(db, "last"), "UPDATE t SET v = :v\n");
    // Parameter lines: prefix removed once, type lower-cased, later words
    // ignored, no type means string, a tab does not separate, last one wins.
    EXPECT_EQ(paramsOf(db, "placeholders"), (QJsonObject{{"smyno", "integer"},
                                                         {"at", "text"},
                                                         {"bare", "int"},
                                                         {"wide", "integer"},
                                                         {"tab\tinteger", "string"},
                                                         {"Mixed", "string"}}));
    // A params block before the text swallows the text as parameter lines.
    EXPECT_FALSE(engine.contains("params_first"));
    // engineSql() keeps the source as read, with comments and "@" placeholders intact; only the
    // outer white space is trimmed. The parsed form is found in engine() alone.
    EXPECT_EQ(db.engineSql(), QString::fromUtf8(file).trimmed());
}

TEST(LoadSqlEngine, CrLfReadsLikeLf) {
    const QByteArray lf =
        "SQL: a\nSELECT :x -- c\nFROM t;\nParams:\nx integer\n\nSQL: b\nSELECT @y;\n";
    QByteArray crlf = lf;
    // The replacement does not scan its own output again, so each line feed gains exactly one
    // carriage return. The lf array keeps its content because crlf is a separate value.
    crlf.replace("\n", "\r\n");
    QTemporaryDir dir;
    OV2DBSqlite withLf, withCrLf;
    ASSERT_TRUE(withLf.loadSqlEngine(writeFile(dir, "lf.sql", lf)));
    ASSERT_TRUE(withCrLf.loadSqlEngine(writeFile(dir, "crlf.sql", crlf)));
    // Compares the complete catalogues, so a carriage return left in an id, a text or a parameter
    // type, such as "integer\r", would show up here.
    EXPECT_EQ(withCrLf.engine(), withLf.engine());
    // Equality alone would also hold if both files were misread in the same way, so one text is
    // checked against its literal value.
    EXPECT_EQ(textOf(withLf, "a"), "SELECT :x\nFROM t;\n");
}

TEST(LoadSqlEngine, FailuresAndReplacement) {
    QTemporaryDir dir;
    OV2DBSqlite db;
    ASSERT_TRUE(db.loadSqlEngine(writeFile(dir, "one.sql", "SQL: only_in_one\nSELECT 1;")));

    // This failure comes before the missing-file case on purpose: it leaves a known message
    // behind, and finding the same message afterwards shows that the missing file neither set nor
    // cleared it.
    EXPECT_FALSE(db.loadSqlEngine(""));
    EXPECT_EQ(db.errmsg(), "Not found engine ddl.");
    EXPECT_EQ(db.lastError(), "Not found engine ddl.");

    // A missing file changes nothing and sets no message.
    EXPECT_FALSE(db.loadSqlEngine(dir.filePath("missing.sql")));
    EXPECT_TRUE(db.engine().contains("only_in_one"));
    EXPECT_EQ(db.errmsg(), "Not found engine ddl.");

    // A later file replaces the whole catalogue; earlier entries do not survive.
    ASSERT_TRUE(db.loadSqlEngine(writeFile(dir, "two.sql", "SQL: only_in_two\nSELECT 2;")));
    EXPECT_FALSE(db.engine().contains("only_in_one"));
    EXPECT_TRUE(db.engine().contains("only_in_two"));
    // The built-ins are part of the catalogue after each load, although neither file mentions
    // them.
    EXPECT_TRUE(db.engine().contains("configure_alload"));
}

TEST(LoadSqlCreator, ReadsWholeTrimmedTextAndKeepsItWhenMissing) {
    QTemporaryDir dir;
    OV2DBSqlite db;
    db.loadSqlCreator(dir.filePath("missing.sql"));
    EXPECT_TRUE(db.creatorSql().isEmpty());

    // Unlike the catalogue, the creator script is not parsed. The leading "\n  " and the final
    // "\n\n" go, while both comments and the inner line break stay.
    const QByteArray script = "\n  -- schema\nCREATE TABLE a(x); -- kept\n\n";
    db.loadSqlCreator(writeFile(dir, "creator.sql", script));
    EXPECT_EQ(db.creatorSql(), "-- schema\nCREATE TABLE a(x); -- kept");

    // Repeats the missing path now that a script is held: the first call showed that nothing is
    // invented, this one that nothing is lost.
    db.loadSqlCreator(dir.filePath("missing.sql"));
    EXPECT_EQ(db.creatorSql(), "-- schema\nCREATE TABLE a(x); -- kept");
    EXPECT_TRUE(db.errmsg().isEmpty());
}

// The shipped catalogue: every statement the service runs or carries, with
// the parameter types its callers rely on (a left-out "string" is bound as '',
// a left-out "integer" as NULL).
TEST(ShippedCatalogue, HoldsEveryStatementWithItsParameters) {
    // Has to run before the ":/" path is opened, since the resource file can be found only once
    // its collection is registered.
    initResources();
    OV2DBSqlite db;
    ASSERT_TRUE(db.loadSqlEngine(":/qvclamav/engine.sql"));
    const QJsonObject none;
    const QJsonObject page{{"page", "integer"}, {"ofpage", "integer"}};
    const QJsonObject numbers{{"numbers", "string"}};
    const QJsonObject complete{
        {"step", "integer"}, {"times", "integer"}, {"scans", "integer"}, {"smyno", "integer"}};
    // This table is the full contract of the shipped file, apart from the built-ins. A statement
    // added to, renamed in or removed from the catalogue needs the same change here, as does a
    // changed parameter name or type.
    const QList<QPair<QString, QJsonObject>> expected = {
        {"syscfg_dbversion", none},
        {"mission_alload", none},
        {"mission_loadby", none},
        {"mission_exists_path", {{"path", "string"}}},
        {"mission_append",
         {{"caption", "string"}, {"type", "integer"}, {"path", "string"}, {"exclude", "string"}}},
        {"mission_exclude_present", none},
        {"mission_exclude_add", none},
        {"mission_exclude_of", {{"path", "string"}}},
        {"mission_remove_numbers", numbers},
        {"mission_remove_unrelated_1", none},
        {"mission_remove_unrelated_2", none},
        {"mission_remove_unrelated_3", none},
        {"summary_loadby_unstart", none},
        {"summary_start", {{"smyno", "integer"}}},
        {"summary_clear", none},
        {"summary_append",
         {{"caption", "string"},
          {"type", "integer"},
          {"msnno", "integer"},
          {"step", "integer"},
          {"path", "string"},
          {"total", "integer"},
          {"mode", "string"}}},
        {"summarymode_present", none},
        {"summarymode_add", none},
        {"summary_change_total", {{"total", "integer"}, {"smyno", "integer"}}},
        {"quarantined_reccnt", none},
        {"quarantined_alload", page},
        {"infectes_append",
         {{"smyno", "integer"},
          {"logno", "integer"},
          {"filename", "string"},
          {"path", "string"},
          {"qrafile", "string"},
          {"virus", "string"}}},
        {"infectes_loadby_numbers", numbers},
        {"infectes_remove_numbers", numbers},
        {"infectes_origin_ensure", none},
        {"infectes_origin_append",
         {{"iftno", "integer"},
          {"mode", "integer"},
          {"uid", "integer"},
          {"gid", "integer"},
          {"atime", "integer"},
          {"atimens", "integer"},
          {"mtime", "integer"},
          {"mtimens", "integer"}}},
        {"infectes_origin_get", {{"iftno", "integer"}}},
        {"infectes_home_ensure", none},
        {"infectes_home_append",
         {{"iftno", "integer"},
          {"pathhex", "string"},
          {"dirdev", "string"},
          {"dirino", "string"},
          {"diruid", "integer"},
          {"dirgid", "integer"},
          {"dirmode", "integer"}}},
        {"infectes_home_get", {{"iftno", "integer"}}},
        {"log_reccnt", none},
        {"log_alload", page},
        {"log_append",
         {{"smyno", "integer"},
          {"file", "string"},
          {"path", "string"},
          {"step", "integer"},
          {"total", "integer"}}},
        {"log_remove_numbers", numbers},
        {"log_complete",
         {{"step", "integer"},
          {"times", "integer"},
          {"scans", "integer"},
          {"logno", "integer"},
          {"description", "string"},
          {"ending", "string"}}},
        {"logending_present", none},
        {"logending_add", none},
        {"logfile_prepare", none},
        {"logfile_quarantine_present", none},
        {"logfile_quarantine_add", none},
        {"logfile_append", {{"logno", "integer"}, {"entries", "string"}}},
        {"logcount_save", {{"logno", "integer"}, {"errors", "integer"}, {"notscanned", "integer"}}},
        {"logfile_reccnt", {{"logno", "integer"}}},
        {"logfile_alload", {{"logno", "integer"}, {"page", "integer"}, {"ofpage", "integer"}}},
        {"logcount_loadone", {{"logno", "integer"}}},
        {"logcount_alload", page},
        {"logfile_remove_orphans", none},
        {"cleanfile_prepare", none},
        {"cleanfile_save", {{"logno", "integer"}, {"entries", "string"}, {"version", "string"}}},
        {"cleanfile_forget", {{"paths", "string"}}},
        {"cleanfile_count", {{"from", "string"}, {"to", "string"}}},
        {"cleanfile_load", {{"to", "string"}, {"after", "string"}, {"limit", "integer"}}},
        {"cleanfile_drop_gone",
         {{"from", "string"}, {"to", "string"}, {"root", "string"}, {"logno", "integer"}}},
        {"logscan_save", {{"logno", "integer"}, {"mode", "string"}, {"unchanged", "integer"}}},
        {"cleanfile_checked_present", none},
        {"cleanfile_checked_add", none},
        {"logscan_coverage_present", none},
        {"logscan_coverage_add", none},
        {"logscan_lastfull", {{"path", "string"}, {"logno", "integer"}}},
        {"logscan_coverage_save",
         {{"logno", "integer"},
          {"coverage", "string"},
          {"covered", "integer"},
          {"warning", "string"},
          {"warningtext", "string"}}},
        {"mission_acquit", {{"type", "integer"}}},
        {"event_prepare", none},
        {"event_append",
         {{"time", "integer"},
          {"kind", "string"},
          {"text", "string"},
          {"data", "string"},
          {"grp", "string"}}},
        {"event_after", {{"after", "integer"}, {"limit", "integer"}}},
        {"event_last", none},
        {"event_reccnt", none},
        {"event_alload", {{"page", "integer"}, {"ofpage", "integer"}}},
        {"event_purge", {{"before", "integer"}}},
        {"event_run", {{"after", "integer"}, {"kind", "string"}, {"grp", "string"}}},
        {"receiver_add", {{"name", "string"}, {"first", "integer"}}},
        {"receiver_alload", none},
        {"receiver_save",
         {{"name", "string"},
          {"delivered", "integer"},
          {"tries", "integer"},
          {"next", "integer"},
          {"error", "string"}}},
        {"event_waiting", {{"names", "string"}}},
        {"summary_alload", none},
        {"summary_unfinished", none},
        {"summary_complete", complete},
        {"metrics_files", none},
        {"metrics_endings", none},
        {"metrics_missions", none},
    };
    QStringList ids = kBuiltIns;
    for (const auto& entry : expected) {
        ids.append(entry.first);
        EXPECT_TRUE(db.engine().contains(entry.first)) << entry.first.toStdString();
        // Exact equality works in both directions: a missing parameter, an extra one and a
        // different type all fail.
        EXPECT_EQ(paramsOf(db, entry.first), entry.second) << entry.first.toStdString();
        // Every named placeholder of the text is declared in its params block.
        const QString text = textOf(db, entry.first);
        // Loading has already turned "@" into ":", so one prefix is enough. The pattern takes
        // lower-case letters only, like the names in the table: ":ofpage" yields "ofpage", while a
        // colon before a digit or a space is skipped.
        QRegularExpression placeholder(":([a-z]+)");
        auto it = placeholder.globalMatch(text);
        while (it.hasNext()) {
            const QString name = it.next().captured(1);
            EXPECT_TRUE(entry.second.contains(name))
                << entry.first.toStdString() << " uses undeclared :" << name.toStdString();
        }
    }
    // Sorted to match the order of keys(). Since ids is a list, an id entered twice in the table
    // would also make the comparison fail.
    ids.sort();
    QStringList loaded = db.engine().keys();
    // The loop above finds statements that are absent; this comparison also catches ones that are
    // in the file but not in the table.
    EXPECT_EQ(loaded, ids);
    // The built-ins come with the layer: the file does not redefine them.
    EXPECT_EQ(textOf(db, "configure_alload"),
              "SELECT CFG_Key AS key, CFG_Value AS value FROM SYS_Configure ORDER BY CFG_Key;");
}
