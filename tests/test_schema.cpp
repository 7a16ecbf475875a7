// The antivirus records as shipped: the creator script and the statement
// catalogue from the resources, run through OV2DBSqlite on a fresh database.
// Also what opening a bad database file does to it: nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "ov2dbsqlite.h"
#include "ov2utils.h"
#include "testsupport.h"

// Readable failure output for the Qt values the tests compare.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// gtest finds these overloads by argument type and would otherwise dump a Qt value as raw bytes.
// Compact JSON keeps a failed comparison on one line.
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
// QJsonDocument takes only an object or an array at the top level, so a single value is wrapped in
// an array: 0 prints as [0].
inline void PrintTo(const QJsonValue& value, std::ostream* out) {
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// Kept outside the namespace below, because Q_INIT_RESOURCE declares an external function and
// inside a namespace that declaration would name a different one.
static void initResources() { Q_INIT_RESOURCE(qvclamav); }

namespace {

// Checks the form only, not whether the date exists: 2024-13-99 99:99:99 would match as well.
const QRegularExpression kLocalTime("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");

// A file that cannot be opened gives the same empty result as an empty file, so comparing two
// results does not by itself prove that the file exists.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps the order of the rows, so comparing the result with a list also checks the sort order of
// the statement that delivered them.
QList<int> numbers(const QList<QJsonObject>& rows, const QString& key) {
    QList<int> result;
    for (const QJsonObject& row : rows) result.append(toInt(row.value(key)));
    return result;
}

// Each test gets its own temporary directory with a newly created database, so row numbers start
// at 1 and tests can rely on the order of their inserts.
class Schema : public ::testing::Test {
protected:
    // The resources must be registered before openRecords reads the two scripts from them. A
    // failed ASSERT here makes gtest skip the test body, so a test never runs on a half-opened
    // database.
    void SetUp() override {
        initResources();
        ensureCoreApplication();
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("records.db");
        ASSERT_TRUE(openRecords(db, path, &created)) << db.lastError().toStdString();
        ASSERT_TRUE(created);
    }

    // The creator script is handed over before open, which needs it when the file does not exist
    // yet. The catalogue is loaded only if open succeeded. Static, so that a test can open further
    // databases the same way through its own OV2DBSqlite.
    static bool openRecords(OV2DBSqlite& records, const QString& file, bool* made = nullptr) {
        records.loadSqlCreator(":/qvclamav/creator.sql");
        return records.open(file, made) && records.loadSqlEngine(":/qvclamav/engine.sql");
    }

    // Runs a catalogue statement by its id. A failure is recorded with the database's error text
    // but does not end the test, so the caller goes on with whatever rows holds.
    QList<QJsonObject> call(const QString& id, const QJsonObject& params = QJsonObject()) {
        QList<QJsonObject> rows;
        EXPECT_TRUE(db.call(rows, id, params))
            << id.toStdString() << ": " << db.lastError().toStdString();
        return rows;
    }

    // Runs an inserting statement and gives the new row's number.
    int insert(const QString& id, const QJsonObject& params) {
        int changes = 0, lastId = 0;
        EXPECT_TRUE(db.call(changes, lastId, id, params)) << db.lastError().toStdString();
        // Exactly one changed row is expected, which makes lastId the number of the row just
        // written.
        EXPECT_EQ(changes, 1);
        return lastId;
    }

    // Runs SQL text directly, past the catalogue, for looking at tables and for setting up states
    // such as a fixed start time.
    QList<QJsonObject> sql(const QString& text) {
        int changes = 0, lastId = 0;
        QList<QJsonObject> rows;
        EXPECT_TRUE(db.exec(changes, lastId, rows, text)) << db.lastError().toStdString();
        return rows;
    }

    // Declared before db on purpose: members are destroyed in reverse order, so the database
    // object goes before its directory is removed.
    QTemporaryDir dir;
    QString path;
    bool created = false;
    OV2DBSqlite db;
};

}  // namespace

// --- creator ------------------------------------------------------------------

TEST_F(Schema, NewDatabaseHoldsSevenConfigurationRowsAndEmptyTables) {
    const QList<QJsonObject> config = sql("SELECT * FROM sys_configure ORDER BY cfg_no");
    // A null value marks an entry whose content is not compared literally in the loop; the caption
    // and the first date are checked loosely after it.
    const QList<QPair<QString, QString>> expected = {
        {"System.Id", "OV19"},
        {"System.Name", "Orvane19"},
        {"System.Version", "1"},
        {"Database.Id", "QVCLAMAV"},
        {"Database.Caption", nullptr},
        {"Database.Version", "1"},
        {"Database.First.Date", nullptr},
    };
    // Fatal on a mismatch, because the loop and the fixed positions 4 and 6 below index into the
    // rows.
    ASSERT_EQ(config.size(), expected.size());
    for (int i = 0; i < config.size(); ++i) {
        // Only number, key and value are set; the rest stays NULL.
        EXPECT_EQ(config[i].keys(), (QStringList{"cfg_key", "cfg_no", "cfg_value"}));
        EXPECT_EQ(config[i].value("cfg_key").toString(), expected[i].first);
        if (!expected[i].second.isNull()) {
            EXPECT_EQ(config[i].value("cfg_value").toString(), expected[i].second);
        }
    }
    // Position 4 is Database.Caption, which only has to be non-empty; position 6 is
    // Database.First.Date, which must look like a time stamp.
    EXPECT_FALSE(config[4].value("cfg_value").toString().isEmpty());
    EXPECT_TRUE(kLocalTime.match(config[6].value("cfg_value").toString()).hasMatch());

    // JSON comparison is strict about types: the version comes back as the text "1", whereas the
    // counts are the number 0.
    EXPECT_EQ(call("syscfg_dbversion"), (QList<QJsonObject>{{{"dbver", "1"}}}));
    EXPECT_EQ(call("quarantined_reccnt"), (QList<QJsonObject>{{{"rec_cnt", 0}}}));
    EXPECT_EQ(call("log_reccnt"), (QList<QJsonObject>{{{"rec_cnt", 0}}}));

    // Lists each table and index the creator made. Names starting with sqlite_ are SQLite's own
    // and are filtered out; sorting by type first puts the indexes before the tables. A new table
    // or index in the creator has to be added here.
    QStringList objects;
    for (const QJsonObject& row :
         sql("SELECT type || ' ' || name AS o FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
             "ORDER BY type, name")) {
        objects.append(row.value("o").toString());
    }
    EXPECT_EQ(objects, (QStringList{"index t_infectes_ift_path__index",
                                    "index t_infectes_ift_quarantined__index",
                                    "table sys_configure", "table t_infectes", "table t_log",
                                    "table t_mission", "table t_summary"}));
    for (const char* table : {"t_mission", "t_summary", "t_log", "t_infectes"}) {
        EXPECT_EQ(sql(QString("SELECT COUNT(*) AS n FROM %1").arg(table)).first().value("n"), 0)
            << table;
    }
}

// Column names and types in order, and what a row holds when nothing is given.
TEST_F(Schema, ColumnsAndDefaults) {
    // The type is the text of the declaration, so VARCHAR(250) and TEXT count as different even
    // though SQLite stores both as text.
    static const struct {
        const char* table;
        const char* columns;  // name:type, in order
    } cases[] = {
        {"sys_configure",
         "cfg_no:INTEGER cfg_userno:INTEGER cfg_key:VARCHAR(250) cfg_type:INTEGER "
         "cfg_value:VARCHAR(250) cfg_stamp:VARCHAR(20) cfg_description:VARCHAR(250)"},
        {"t_mission",
         "msn_no:INTEGER crt_time:DATETIME msn_type:INTEGER msn_state:INTEGER msn_caption:TEXT "
         "msn_path:TEXT msn_schedule:TEXT msn_exclude:TEXT"},
        {"t_summary",
         "smy_no:INTEGER crt_time:DATETIME msn_no:INTEGER smy_caption:TEXT smy_type:INTEGER "
         "smy_state:INTEGER smy_step:INTEGER smy_path:TEXT smy_starttime:DATETIME "
         "smy_endtime:DATETIME smy_times:INTEGER smy_filename:TEXT smy_total:INTEGER "
         "smy_scans:INTEGER smy_infectes:INTEGER smy_mode:TEXT"},
        {"t_log",
         "log_no:INTEGER crt_time:DATETIME msn_no:INTEGER smy_no:INTEGER log_file:TEXT "
         "log_path:TEXT log_state:INTEGER log_step:INTEGER log_starttime:DATETIME "
         "log_endtime:DATETIME log_times:INTEGER log_total:INTEGER log_scans:INTEGER "
         "log_infectes:INTEGER log_description:TEXT log_ending:TEXT"},
        {"t_infectes",
         "ift_no:INTEGER crt_time:DATETIME msn_no:INTEGER smy_no:INTEGER log_no:INTEGER "
         "ift_time:DATETIME ift_filename:TEXT ift_path:TEXT ift_quarantined:TEXT "
         "ift_virus:TEXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        QStringList columns;
        for (const QJsonObject& info : sql(QString("PRAGMA table_info(%1)").arg(c.table))) {
            columns.append(info.value("name").toString() + ":" + info.value("type").toString());
        }
        EXPECT_EQ(columns.join(' '), c.columns);
        // The configuration table already holds the creator's rows and has columns that stay NULL,
        // so the checks on defaults below do not apply to it.
        if (QString(c.table) == "sys_configure") continue;

        // The table is empty before this insert, so first() below is this very row and its primary
        // key is 1.
        sql(QString("INSERT INTO %1 DEFAULT VALUES").arg(c.table));
        const QJsonObject row = sql(QString("SELECT * FROM %1").arg(c.table)).first();
        for (auto it = row.begin(); it != row.end(); ++it) {
            const QString name = it.key();
            // "smy_no:INTEGER" cut at the colon gives smy_no. Only the table's first column is its
            // own key: in t_summary smy_no must be 1, while msn_no falls through to the last
            // branch and must be 0.
            if (name == columns.first().section(':', 0, 0)) {  // the primary key
                EXPECT_EQ(it.value().toInt(), 1) << name.toStdString();
            } else if (name.endsWith("time") && !name.endsWith("endtime")) {
                // Times of creation and start default to the moment of the insert. The end times
                // are excluded and fall through to the string branch, where they must be ''. Names
                // such as log_times end in "times", not "time", and are checked as numbers.
                EXPECT_TRUE(kLocalTime.match(it.value().toString()).hasMatch())
                    << name.toStdString();
            } else if (name == "msn_schedule") {
                EXPECT_EQ(it.value().toString(), "{}");
            } else if (name == "msn_exclude") {
                EXPECT_EQ(it.value().toString(), "[]");
            } else if (name == "smy_mode") {
                EXPECT_EQ(it.value().toString(), "full");
            } else if (it.value().isString()) {
                EXPECT_EQ(it.value().toString(), "") << name.toStdString();
            } else {
                EXPECT_EQ(it.value(), QJsonValue(0)) << name.toStdString();
            }
        }
        // A NULL column is left out of the row object, so equal counts show that each column came
        // back with a value.
        EXPECT_EQ(row.size(), columns.size());  // no column defaults to NULL
    }
}

// Every statement, the unused four included, compiles against the schema.
TEST_F(Schema, EveryCatalogueStatementPrepares) {
    const QJsonObject engine = db.engine();
    // Has to be changed together with the catalogue: a statement added or dropped by accident
    // shows up here first.
    EXPECT_EQ(engine.size(), 83);
    // The additive tables are made by their ensure statements, as the service
    // does on every open; the statements on them prepare once they exist.
    for (auto it = engine.begin(); it != engine.end(); ++it)
        if (it.key().endsWith("_ensure")) call(it.key());
    // These three are executed, not just compiled, after the ensure statements and before the
    // loop. A failure ends the test here, as the loop would then only add follow-up errors.
    ASSERT_TRUE(db.call("logfile_prepare")) << db.lastError().toStdString();
    ASSERT_TRUE(db.call("cleanfile_prepare")) << db.lastError().toStdString();
    ASSERT_TRUE(db.call("event_prepare")) << db.lastError().toStdString();
    for (auto it = engine.begin(); it != engine.end(); ++it) {
        // They add columns that a records file made today has from the start.
        if (it.key() == "logending_add" || it.key() == "summarymode_add" ||
            it.key() == "logfile_quarantine_add" || it.key() == "mission_exclude_add" ||
            it.key() == "cleanfile_checked_add" || it.key() == "logscan_coverage_add")
            continue;
        const QString text = it.value().toObject().value("text").toString();
        int changes = 0, lastId = 0;
        // EXPLAIN makes SQLite compile the statement and list its program without running it. A
        // wrong table or column name is therefore reported, while a DELETE or UPDATE touches no
        // row and no parameters have to be supplied.
        EXPECT_TRUE(db.exec(changes, lastId, "EXPLAIN " + text))
            << it.key().toStdString() << ": " << db.lastError().toStdString();
    }
}

// --- missions -----------------------------------------------------------------

TEST_F(Schema, Missions) {
    const int folder = insert("mission_append", {{"caption", "A"}, {"type", 1}, {"path", "/a/"}});
    const int file = insert("mission_append", {{"caption", "F"}, {"type", 2}, {"path", "/f.txt"}});
    const int paused = insert("mission_append", {{"caption", "P"}, {"type", 1}, {"path", "/p/"}});
    const int other = insert("mission_append", {{"caption", "B"}, {"type", 1}, {"path", "/b/"}});
    // State 3 takes the mission out of mission_loadby, while mission_alload further down still
    // lists it.
    sql(QString("UPDATE t_mission SET msn_state = 3 WHERE msn_no = %1").arg(paused));

    const QList<QJsonObject> loadby = call("mission_loadby");
    // Missing are the mission of type 2 and the one just set to state 3; of the four, only numbers
    // 1 and 4 remain.
    EXPECT_EQ(numbers(loadby, "msn_no"), (QList<int>{folder, other}));
    // keys() is sorted by name, not by column position. msn_exclude is not among the columns this
    // statement delivers.
    EXPECT_EQ(loadby.first().keys(), (QStringList{"crt_time", "msn_caption", "msn_no", "msn_path",
                                                  "msn_schedule", "msn_state", "msn_type"}));
    EXPECT_EQ(numbers(call("mission_acquit", {{"type", 2}}), "msn_no"), (QList<int>{file}));

    const QList<QJsonObject> exists = call("mission_exists_path", {{"path", "/f.txt"}});
    ASSERT_EQ(exists.size(), 1);
    EXPECT_EQ(exists.first().value("msn_caption").toString(), "F");
    // The path is compared with regard to case, so /F.TXT does not find /f.txt.
    EXPECT_TRUE(call("mission_exists_path", {{"path", "/F.TXT"}}).isEmpty());

    // Newest log of the mission's own path; another path's log does not count.
    insert("log_append", {{"smyno", 1}, {"path", "/a/"}, {"step", 1}});
    const int newest = insert("log_append", {{"smyno", 2}, {"path", "/a/"}, {"step", 1}});
    insert("log_append", {{"smyno", 3}, {"path", "/b/x"}, {"step", 1}});
    // Gives each log a start time built from its number, so log 2 starts at 2024-01-02 00:00:00.
    // This works for one-digit numbers only.
    sql(QString("UPDATE t_log SET log_starttime = '2024-01-0' || log_no || ' 00:00:00'"));
    // Inserted after the update, so it keeps the current time and is the latest log of them all.
    // Its path /b/x only begins with the path of mission /b/, which must not be enough for a
    // match.
    insert("log_append", {{"smyno", 3}, {"path", "/b/x"}, {"step", 1}});
    call("log_complete", {{"logno", newest}, {"step", 9}, {"scans", 0}});

    const QList<QJsonObject> all = call("mission_alload");
    EXPECT_EQ(numbers(all, "msn_no"), (QList<int>{folder, file, paused, other}));
    EXPECT_EQ(all[0].value("log_starttime").toString(), "2024-01-02 00:00:00");
    EXPECT_TRUE(kLocalTime.match(all[0].value("log_endtime").toString()).hasMatch());
    EXPECT_EQ(all[0].value("msn_path").toString(), "/a/");
    // The other three missions have no log with exactly their path, so both times are NULL and
    // their keys are absent.
    for (int i : {1, 2, 3}) {
        EXPECT_FALSE(all[i].contains("log_starttime")) << i;
        EXPECT_FALSE(all[i].contains("log_endtime")) << i;
    }
}

// --- runs -----------------------------------------------------------------------

TEST_F(Schema, Runs) {
    const int pathRun =
        insert("summary_append",
               {{"caption", "PATH"}, {"type", 2}, {"step", 0}, {"path", "/x"}, {"total", 0}});
    const int missionRun = insert("summary_append", {{"caption", "TASK"},
                                                     {"type", 1},
                                                     {"msnno", 7},
                                                     {"step", 0},
                                                     {"path", "/m/"},
                                                     {"total", 0}});
    const int started = insert("summary_append", {{"caption", "S"}, {"type", 1}, {"step", 0}});
    // Starting the run is what removes it from the list below; the other two are still waiting.
    ASSERT_TRUE(db.call("summary_start", {{"smyno", started}}));

    const QList<QJsonObject> pending = call("summary_loadby_unstart");
    EXPECT_EQ(numbers(pending, "smy_no"), (QList<int>{pathRun, missionRun}));
    // A path run leaves out msnno: NULL, not the column default 0.
    EXPECT_FALSE(pending[0].contains("msn_no"));
    EXPECT_EQ(pending[1].value("msn_no").toInt(), 7);
    const QStringList keys = pending[1].keys();
    // Compared as sets because only the choice of columns matters here. Of the table's columns,
    // smy_filename is the one this statement does not deliver.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()),
              (QSet<QString>{"smy_no", "crt_time", "msn_no", "smy_caption", "smy_type", "smy_state",
                             "smy_step", "smy_path", "smy_starttime", "smy_endtime", "smy_times",
                             "smy_total", "smy_scans", "smy_infectes", "smy_mode"}));

    // Sets the total to 50 first, so that completing the run with 30 scans visibly replaces it.
    ASSERT_TRUE(db.call("summary_change_total", {{"smyno", missionRun}, {"total", 50}}));
    EXPECT_EQ(call("summary_alload")[1].value("smy_total").toInt(), 50);

    insert("infectes_append", {{"smyno", missionRun}, {"qrafile", "/q/1"}});
    insert("infectes_append", {{"smyno", missionRun}, {"qrafile", "/q/2"}});
    ASSERT_TRUE(db.call("summary_complete",
                        {{"smyno", missionRun}, {"step", 9}, {"times", 4}, {"scans", 30}}));
    const QJsonObject done = call("summary_alload")[1];
    EXPECT_EQ(done.value("smy_step").toInt(), 9);
    EXPECT_EQ(done.value("smy_total").toInt(), 30);
    EXPECT_EQ(done.value("smy_scans").toInt(), 30);
    // The number of infections is not passed in; it is counted from the two t_infectes rows that
    // carry this run's number.
    EXPECT_EQ(done.value("smy_infectes").toInt(), 2);
    EXPECT_TRUE(kLocalTime.match(done.value("smy_endtime").toString()).hasMatch());
    // Unfinished covers both the run that never started and the one that started without being
    // completed.
    EXPECT_EQ(numbers(call("summary_unfinished"), "smy_no"), (QList<int>{pathRun, started}));

    ASSERT_TRUE(db.call("summary_clear"));
    EXPECT_TRUE(call("summary_alload").isEmpty());
}

// --- logs and quarantine --------------------------------------------------------

TEST_F(Schema, LogCompleteCountsInfectionsAndTakesScansAsTotal) {
    const int log = insert(
        "log_append",
        {{"smyno", 3}, {"file", "docs"}, {"path", "/srv/docs"}, {"step", 1}, {"total", 500}});
    const int otherLog = insert("log_append", {{"smyno", 3}, {"path", "/srv/b"}, {"step", 1}});
    // Two records belong to the first log and one to the second, all under the same run 3.
    // Counting by run would give 3, counting by log gives the 2 expected below.
    for (int owner : {log, log, otherLog}) {
        insert("infectes_append", {{"smyno", 3},
                                   {"logno", owner},
                                   {"filename", "e.com"},
                                   {"path", "/srv/docs/e.com"},
                                   {"qrafile", "/q/e"},
                                   {"virus", "Eicar"}});
    }
    ASSERT_TRUE(
        db.call("log_complete", {{"logno", log}, {"step", 9}, {"times", 12}, {"scans", 40}}));

    const QJsonObject row = call("log_alload", {{"page", 1}, {"ofpage", 1}}).first();
    EXPECT_EQ(row.value("log_no").toInt(), log);
    EXPECT_EQ(row.value("log_file").toString(), "docs");
    EXPECT_EQ(row.value("log_step").toInt(), 9);
    EXPECT_EQ(row.value("log_times").toInt(), 12);
    EXPECT_EQ(row.value("log_total").toInt(), 40);
    EXPECT_EQ(row.value("log_scans").toInt(), 40);
    EXPECT_EQ(row.value("log_infectes").toInt(), 2);
    EXPECT_EQ(row.value("log_description").toString(), "");  // left out: ''
    EXPECT_TRUE(kLocalTime.match(row.value("log_endtime").toString()).hasMatch());
    // One key for each column of t_log, so none of them is NULL, including those that log_append
    // was not given.
    EXPECT_EQ(row.size(), 16);

    // With one record per page, page 2 is the second log. Completing the first one must leave its
    // end time empty and its step at 1.
    const QJsonObject untouched = call("log_alload", {{"page", 2}, {"ofpage", 1}}).first();
    EXPECT_EQ(untouched.value("log_endtime").toString(), "");
    EXPECT_EQ(untouched.value("log_step").toInt(), 1);

    const QJsonObject record = call("quarantined_alload", {{"page", 1}, {"ofpage", 1}}).first();
    EXPECT_EQ(record.value("ift_quarantined").toString(), "/q/e");
    EXPECT_EQ(record.value("ift_virus").toString(), "Eicar");
    EXPECT_EQ(record.value("log_no").toInt(), log);
    EXPECT_EQ(record.size(), 10);
}

// `page` counts records, so the window of page p starts at record p.
TEST_F(Schema, PagedListsStartAtRecordPage) {
    // One transaction around the 200 inserts saves a commit for each. Both tables are filled in
    // step, so that in each the row number equals the record's position from 1 to 100.
    db.transactionBegin();
    for (int i = 0; i < 100; ++i) {
        insert("log_append", {{"smyno", 1}, {"path", QString("/p/%1").arg(i)}});
        insert("infectes_append", {{"smyno", 1}, {"qrafile", QString("/q/%1").arg(i)}});
    }
    db.transactionCommit();
    // Page 2 with 20 per page gives records 2 to 21 and so overlaps page 1, which gives 1 to 20.
    // Page 99 has only 99 and 100 left. A page past the end or a size of 0 gives no rows, and
    // `first` then has no effect.
    static const struct {
        int page, ofpage, first, count;
    } cases[] = {
        {1, 20, 1, 20},   {2, 20, 2, 20},  {21, 20, 21, 20}, {99, 20, 99, 2},
        {100, 1, 100, 1}, {101, 20, 0, 0}, {1, 0, 0, 0},
    };
    for (const char* id : {"log_alload", "quarantined_alload"}) {
        const QString key = QString(id) == "log_alload" ? "log_no" : "ift_no";
        for (const auto& c : cases) {
            SCOPED_TRACE(
                QString("%1 page %2 ofpage %3").arg(id).arg(c.page).arg(c.ofpage).toStdString());
            QList<int> expected;
            for (int n = c.first; n < c.first + c.count; ++n) expected.append(n);
            EXPECT_EQ(numbers(call(id, {{"page", c.page}, {"ofpage", c.ofpage}}), key), expected);
        }
    }
    EXPECT_EQ(call("log_reccnt"), (QList<QJsonObject>{{{"rec_cnt", 100}}}));
    EXPECT_EQ(call("quarantined_reccnt"), (QList<QJsonObject>{{{"rec_cnt", 100}}}));
}

// --- clean-up after removed missions ------------------------------------------

TEST_F(Schema, CleanUpAfterRemovedMissionsKeepsQuarantinedFilesAndOtherLogs) {
    const int kept = insert("mission_append", {{"type", 1}, {"path", "/keep/"}});
    const int gone = insert("mission_append", {{"type", 1}, {"path", "/gone/"}});
    // An Undefined mission leaves the parameter out altogether, which stores NULL as the mission
    // number; this is how a path run without a mission is made.
    auto run = [&](int type, const QJsonValue& mission) {
        QJsonObject params{{"type", type}, {"step", 1}, {"path", "/gone/"}};
        if (!mission.isUndefined()) params.insert("msnno", mission);
        return insert("summary_append", params);
    };
    auto log = [&](const QJsonValue& smyno) {
        QJsonObject params{{"path", "/gone/"}, {"step", 9}};
        if (!smyno.isUndefined()) params.insert("smyno", smyno);
        return insert("log_append", params);
    };
    // The quarantine path may be a text, '' or JSON null, so that the clean-up is tested with both
    // ways of having no quarantined file.
    auto record = [&](int smyno, int logno, const QJsonValue& qrafile) {
        return insert("infectes_append",
                      {{"smyno", smyno}, {"logno", logno}, {"qrafile", qrafile}});
    };
    const int keptRun = run(1, kept);
    const int goneRun = run(1, gone);
    const int pathRun = run(2, QJsonValue::Undefined);
    run(1, gone);  // queued, never started
    const int logsOnlyGoneRun = run(1, gone);
    // A path run that nevertheless carries the removed mission's number. It must survive, so the
    // clean-up may not go by the mission number alone but has to regard the type too.
    const int pathRunWithNumber = run(2, gone);

    const int keptLog = log(keptRun);
    const int goneLogA = log(goneRun);
    const int goneLogB = log(goneRun);
    const int pathLog = log(pathRun);
    log(logsOnlyGoneRun);
    const int numberedPathLog = log(pathRunWithNumber);
    const int runlessLog = log(QJsonValue::Undefined);

    const int keptNoFile = record(keptRun, keptLog, "");
    const int goneWithFile = record(goneRun, goneLogA, "/q/gone/1");
    record(goneRun, goneLogB, "");
    record(goneRun, goneLogB, QJsonValue::Null);
    const int pathNoFile = record(pathRun, pathLog, "");

    int changes = 0, lastId = 0;
    // Deletes only the mission row itself, so whatever disappears afterwards is the work of the
    // three clean-up statements.
    ASSERT_TRUE(
        db.exec(changes, lastId, QString("DELETE FROM t_mission WHERE msn_no = %1").arg(gone)));
    ASSERT_EQ(changes, 1);
    // The three statements form one pass and run in this order. What a pass removes depends on
    // what is still there when each statement runs, which is why two passes are checked below.
    auto cleanUp = [&] {
        for (const char* id : {"mission_remove_unrelated_1", "mission_remove_unrelated_2",
                               "mission_remove_unrelated_3"}) {
            EXPECT_TRUE(db.call(id)) << id << ": " << db.lastError().toStdString();
        }
    };
    auto runs = [&] {
        return numbers(sql("SELECT smy_no FROM t_summary ORDER BY smy_no"), "smy_no");
    };
    auto logs = [&] { return numbers(sql("SELECT log_no FROM t_log ORDER BY log_no"), "log_no"); };
    auto records = [&] {
        return numbers(sql("SELECT ift_no FROM t_infectes ORDER BY ift_no"), "ift_no");
    };

    cleanUp();
    // The queued run goes at once; runs with logs or records wait for them.
    EXPECT_EQ(runs(), (QList<int>{keptRun, goneRun, pathRun, logsOnlyGoneRun, pathRunWithNumber}));
    // The three logs of the removed mission's runs are gone, goneLogA too, although its quarantine
    // record stays. The log without a run is kept.
    EXPECT_EQ(logs(), (QList<int>{keptLog, pathLog, numberedPathLog, runlessLog}));
    // Both records of goneLogB are gone, as '' and NULL each count as no quarantined file.
    // keptNoFile and pathNoFile have no file either, but belong to runs that are not cleaned up.
    EXPECT_EQ(records(), (QList<int>{keptNoFile, goneWithFile, pathNoFile}));

    cleanUp();
    // The run emptied last time goes now; the one with a quarantined file stays
    // as long as its record does.
    EXPECT_EQ(runs(), (QList<int>{keptRun, goneRun, pathRun, pathRunWithNumber}));
    EXPECT_EQ(logs(), (QList<int>{keptLog, pathLog, numberedPathLog, runlessLog}));
    EXPECT_EQ(records(), (QList<int>{keptNoFile, goneWithFile, pathNoFile}));

    // On empty tables they succeed and delete nothing.
    sql("DELETE FROM t_summary; DELETE FROM t_log; DELETE FROM t_infectes;");
    cleanUp();
}

// --- bad database files ---------------------------------------------------------

namespace {

// Holds an exclusive lock on a database from a child process until destroyed.
class ForeignLock {
public:
    // Uses two pipes: the child reports through `ready` whether it has the lock and then waits on
    // `release`. The constructor returns only after that report, so the lock is in place before
    // the test goes on. If a pipe or the fork fails, locked stays false.
    explicit ForeignLock(const QString& file) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid = ::fork();
        // The child closes its copy of release[1]; if it kept it, its read on release[0] would
        // never see the end of the pipe and the child would wait forever.
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The connection is opened after the fork and used by the child alone, since an SQLite
            // connection must not be carried across a fork.
            sqlite3* handle = nullptr;
            char ok = '0';
            if (sqlite3_open_v2(QFile::encodeName(file).constData(), &handle, SQLITE_OPEN_READWRITE,
                                nullptr) == SQLITE_OK &&
                sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                ok = '1';
            }
            (void)!::write(ready[1], &ok, 1);
            char byte;
            (void)!::read(release[0], &byte, 1);  // returns when the parent closes it
            // Gives up the lock in an orderly way before leaving. The child then ends with _exit,
            // so the test program's exit handlers and buffered output are not run a second time.
            sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(handle);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // With the parent's copy of ready[1] closed, the read below ends with 0 bytes if the child
        // dies without reporting, instead of blocking.
        releaseFd = release[1];
        char ok = '0';
        locked = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    // Closing the pipe wakes the child. Waiting for its exit guarantees that the lock is gone when
    // the destructor returns and leaves no zombie process.
    ~ForeignLock() {
        if (releaseFd >= 0) ::close(releaseFd);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    // Must be checked after construction, as the constructor cannot report failure in another way.
    bool locked = false;

private:
    pid_t pid = -1;
    int releaseFd = -1;
};

}  // namespace

// What the service reads first from an existing file is its version. Whatever
// the file is, opening it and asking changes not one byte of it.
TEST_F(Schema, BadDatabaseFilesAreLeftByteForByte) {
    // Closed first, so that the file is at rest while its bytes are read and copied as the
    // template for the cases.
    db.close();
    const QByteArray good = readBytes(path);
    // A null `prepare` writes `bytes` as the whole file. An empty but non-null one gives an
    // unchanged copy of the good database, as the locked case needs.
    static const struct {
        const char* name;
        const char* prepare;  // SQL run on a good database first; null: see bytes
        const char* bytes;    // used when prepare is null
        bool lock;
        bool succeeds;
        const char* dbver;  // when it succeeds: null for no row
        const char* error;  // when it fails
    } cases[] = {
        {"not a database", nullptr, "{\"not\": \"sqlite\"}\n", false, false, nullptr,
         "file is not a database"},
        {"empty file", nullptr, "", false, false, nullptr, "no such table: sys_configure"},
        {"version 2", "UPDATE sys_configure SET cfg_value = '2' WHERE cfg_key = 'Database.Version'",
         nullptr, false, true, "2", nullptr},
        {"no version row", "DELETE FROM sys_configure WHERE cfg_key = 'Database.Version'", nullptr,
         false, true, nullptr, nullptr},
        {"locked by another process", "", nullptr, true, false, nullptr, "database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c refers to the array element itself, so the pointer difference is its index: the third
        // case uses bad-2.db.
        const QString file = dir.filePath(QString("bad-%1.db").arg(&c - cases));
        if (c.prepare) {
            QFile::copy(path, file);
            // Opened without the creator script, as the copy already has its tables. It goes out
            // of scope before the bytes are taken below.
            OV2DBSqlite setup;
            ASSERT_TRUE(setup.open(file));
            int changes = 0, lastId = 0;
            if (*c.prepare) {
                ASSERT_TRUE(setup.exec(changes, lastId, c.prepare));
            }
        } else {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.bytes);
        }
        // Taken after the preparation and before the lock, so it holds exactly what the service
        // would find.
        const QByteArray before = readBytes(file);
        std::unique_ptr<ForeignLock> lock;
        if (c.lock) {
            lock = std::make_unique<ForeignLock>(file);
            ASSERT_TRUE(lock->locked);
        }

        OV2DBSqlite records;
        // A short wait, so that the locked case reports its error soon.
        records.setBusyTimeout(200);
        bool made = false;
        // SQLite reads the file only when the first statement needs it, so even a file that is no
        // database opens. The error appears with the version query below.
        ASSERT_TRUE(openRecords(records, file, &made));  // an existing file always opens
        // The empty file counts as existing too: the creator is not run on it, which is why its
        // error is the missing table.
        EXPECT_FALSE(made);
        QList<QJsonObject> rows;
        EXPECT_EQ(records.call(rows, "syscfg_dbversion"), c.succeeds);
        if (c.succeeds && c.dbver) {
            // Version 2 is handed back as it stands; opening does not reject it or convert the
            // file.
            EXPECT_EQ(rows, (QList<QJsonObject>{{{"dbver", c.dbver}}}));
        } else if (c.succeeds) {
            EXPECT_TRUE(rows.isEmpty());
        } else {
            EXPECT_EQ(records.lastError(), c.error);
        }
        records.close();
        // The order matters: the connection is closed first, then the child gives up its lock, and
        // only then are the bytes read again.
        lock.reset();
        EXPECT_EQ(readBytes(file), before);
        // A journal left behind would show that a write to the file had begun.
        EXPECT_FALSE(QFile::exists(file + "-journal"));
    }
    // The cases worked on copies, so the original must be unchanged as well.
    EXPECT_EQ(readBytes(path), good);
}
