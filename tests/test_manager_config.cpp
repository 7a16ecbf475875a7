// The manager's configuration: opening or creating the records database,
// checking its version, and refusing anything it cannot trust.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <sqlite3.h>

#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "testsupport.h"

namespace {

// Drives a manager's loadConfigure against real files in a temporary directory and checks both its
// return value and the state it leaves: whether the database is open, which settings path applies,
// what the file on disk holds and what the journal recorded. configFor pads the database path with
// blanks, so the tests that use it also depend on the path being trimmed before it is opened. Two
// of the refusal cases first let one manager create a good database, close it, alter it through
// plain SQLite and then offer it to a second manager.
QJsonObject configFor(const QString& database) {
    return QJsonObject{{"database", "  " + database + " "}, {"url", "http://127.0.0.1:9/i.json"}};
}

// Works on a connection of its own, so callers close the manager's database first. A missing file
// is created by SQLite, which is how the "other schema" case gets its database. A failed ASSERT
// leaves only this function, not the calling test.
void runSql(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message is allocated by sqlite3_exec and must be released here; sqlite3_free accepts
    // null, so success needs no check.
    sqlite3_free(error);
    sqlite3_close(db);
}

class ManagerConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ensureCoreApplication(); }
    ShortTempDir dir;
};

TEST_F(ManagerConfigTest, CreatesANewDatabaseWithItsConfigurationRows) {
    NCClamavManager manager;
    OV2Journals journal;
    // Neither parent folder exists yet, and SQLite creates only the file, so the folders have to
    // be made before the database is opened.
    QString path = dir.file("deep/er/records.db");
    ASSERT_TRUE(manager.loadConfigure(journal, configFor(path)));
    EXPECT_TRUE(manager.isConfigured());
    EXPECT_TRUE(QFile::exists(path));
    QList<QJsonObject> rows;
    ASSERT_TRUE(manager.database().call(rows, "configure_alload"));
    EXPECT_EQ(rows.size(), 7);
    // The default settings file applies when the configuration names none.
    EXPECT_TRUE(manager.settingsFilePath().endsWith("/vorn/etc/clamav/settings.json"));

    // Configuring again keeps the open database and succeeds.
    ASSERT_TRUE(manager.loadConfigure(
        journal, QJsonObject{{"database", path}, {"url", "u"}, {"settingsfile", " s.json"}}));
    // The leading blank survives: unlike the database path, the settings path is taken exactly as
    // written.
    EXPECT_EQ(manager.settingsFilePath(), " s.json");
    // A successful loadConfigure only takes over the path; it does not mean that the settings have
    // been read.
    EXPECT_FALSE(manager.isSettingsLoaded());
}

TEST_F(ManagerConfigTest, RefusesUntrustedDatabasesAndLeavesThemAsTheyWere) {
    struct Case {
        const char* name;
        // Returning void lets the lambdas use ASSERT macros. These leave only the lambda, so after
        // a failed preparation the loop still runs its checks on that case.
        std::function<void(const QString&)> prepare;
    } cases[] = {
        {"version 2",
         [](const QString& p) {
             NCClamavManager m;
             OV2Journals j;
             ASSERT_TRUE(m.loadConfigure(j, configFor(p)));
             m.database().close();
             runSql(p, "UPDATE sys_configure SET cfg_value='2' WHERE cfg_key='Database.Version'");
         }},
        {"no version row",
         [](const QString& p) {
             NCClamavManager m;
             OV2Journals j;
             ASSERT_TRUE(m.loadConfigure(j, configFor(p)));
             m.database().close();
             runSql(p, "DELETE FROM sys_configure WHERE cfg_key='Database.Version'");
         }},
        {"not sqlite", [](const QString& p) { OV2File::saveBinary("plain text, no database", p); }},
        {"other schema", [](const QString& p) { runSql(p, "CREATE TABLE other(x)"); }},
    };
    for (const Case& c : cases) {
        QString path = dir.file(QString::fromLatin1(c.name).replace(' ', '_') + ".db");
        c.prepare(path);
        // Taken after the preparation and compared byte for byte after the refusal, so even a
        // table added to the foreign but valid SQLite file would show.
        const QByteArray before = OV2File::readAll(path);
        NCClamavManager manager;
        OV2Journals journal;
        EXPECT_FALSE(manager.loadConfigure(journal, configFor(path))) << c.name;
        EXPECT_FALSE(manager.isConfigured()) << c.name;
        EXPECT_FALSE(manager.database().isOpen()) << c.name;
        EXPECT_EQ(OV2File::readAll(path), before) << c.name;
    }
}

TEST_F(ManagerConfigTest, MissingKeysFailBeforeTouchingAnything) {
    // A database of blanks only counts as missing once trimmed, and a url that is a number counts
    // as no url.
    struct Case {
        QJsonObject config;
    } cases[] = {
        {QJsonObject{}},
        {QJsonObject{{"url", "http://x/"}}},
        {QJsonObject{{"database", "   "}, {"url", "http://x/"}}},
        {QJsonObject{{"database", dir.file("a.db")}}},
        {QJsonObject{{"database", dir.file("a.db")}, {"url", 5}}},
    };
    for (const Case& c : cases) {
        NCClamavManager manager;
        OV2Journals journal;
        EXPECT_FALSE(manager.loadConfigure(journal, c.config));
        EXPECT_EQ(journal.err(), 9999);  // configuration failures set no code
    }
    // The last two cases name a usable path and fail only on the url, so the absent file shows
    // that the url is checked before the database is created.
    EXPECT_FALSE(QFile::exists(dir.file("a.db")));
}

TEST_F(ManagerConfigTest, AnUnopenableDatabaseLeavesASegmentInTheJournal) {
    NCClamavManager manager;
    OV2Journals journal;
    // A directory where the file should be: SQLite cannot open it.
    QString path = dir.file("isadir.db");
    ASSERT_TRUE(QDir().mkpath(path));
    EXPECT_FALSE(manager.loadConfigure(journal, configFor(path)));
    QJsonArray segments = journal.segments();
    ASSERT_EQ(segments.size(), 1);
    QJsonObject segment = segments.at(0).toObject();
    // The place is compared literally, number included, so this text has to change together with
    // the one loadConfigure records.
    EXPECT_EQ(segment.value("place").toString(), "NCClamavManager::loadConfigure#117");
    EXPECT_EQ(segment.value("action").toString(), "database.open()");
    EXPECT_FALSE(segment.value("success").toBool());
}

}  // namespace
