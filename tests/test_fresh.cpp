// Signature updates end to end: a local update server, the real freshclam
// against it as a private mirror, the private clamd for the reload, and
// stand-in freshclam programs for crashes, hangs and exit codes. Every run
// works in a directory tree of its own (fixed paths redirected there), with a
// database directory apart from the one the private daemon loads, except for
// the last test: there the update feeds a daemon of the test's own, and a file
// found clean before the update is followed through the changed-only scans
// after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

#include "avctlrun.h"
#include "clamavenv.h"
#include "update/freshclamtools.h"
#include "httpstub.h"
#include "ncclamavmanager.h"
#include "ov2cabinet.h"
#include "records/cleanrecord.h"
#include "rpc/requestrouter.h"
#include "scopedtestenv.h"
#include "settling.h"
#include "testsupport.h"

// Readable failure messages for the Qt values compared below.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }
// GoogleTest finds these overloads by argument-dependent lookup, so they stand in the global
// namespace beside the Qt types and not in the unnamed one below.
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << "[" << list.join(", ").toStdString() << "]";
}
// Databases are compared as whole byte arrays, so a mismatch prints the first 200 bytes and an
// ellipsis instead of the full content.
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << '"' << bytes.left(200).toStdString() << (bytes.size() > 200 ? "...\"" : "\"");
}
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

// A missing file and an empty one both give an empty array. Where the difference matters, the
// tests check existence separately.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QString md5Of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Unsigned stand-in databases, built once per test process: main.cvd (100) and
// daily.cvd (101) as the mirror serves them, and an older daily.cvd (100).
struct StandInDatabases {
    QByteArray main, daily, oldDaily;
    QString error;

    static const StandInDatabases& get() {
        // Built at the first call and kept for the life of the process. The scripts can produce
        // other bytes on another run, so sizes and digests match across tests because everyone
        // shares this one set.
        static StandInDatabases built = build();
        return built;
    }

private:
    static StandInDatabases build() {
        StandInDatabases d;
        QTemporaryDir dir;
        // Both daily databases carry the file name daily.cvd, so the older one is built in a
        // directory of its own.
        QDir().mkpath(dir.filePath("old"));
        QString out;
        // The chain stops at the first script that fails, and out then holds that script's output.
        // The error is kept and reported by UpdateBed::ready, because this runs inside a static
        // initialisation.
        if (ClamavEnv::runScript("make-cvd.sh", {dir.path(), "main", "100"}, &out) != 0 ||
            ClamavEnv::runScript("make-cvd.sh", {dir.path(), "daily", "101"}, &out) != 0 ||
            ClamavEnv::runScript("make-cvd.sh", {dir.filePath("old"), "daily", "100"}, &out) != 0)
            d.error = "make-cvd.sh failed: " + out;
        // The bytes are read into memory here because the temporary directory is deleted when this
        // function returns.
        d.main = readFile(dir.filePath("main.cvd"));
        d.daily = readFile(dir.filePath("daily.cvd"));
        d.oldDaily = readFile(dir.filePath("old/daily.cvd"));
        return d;
    }
};

// One update world: the redirected system tree, a database directory holding
// main.cvd (current) and an old daily.cvd, an update server whose mirror holds
// the current pair, the real tools on PATH behind the test's own stand-in
// directory, and a router with its manager.
class UpdateBed {
public:
    UpdateBed() : UpdateBed(ClamavEnv::shared()) {}
    // With the tools and the daemon of `env`: a test that changes the daemon's
    // signatures brings a daemon of its own.
    explicit UpdateBed(ClamavEnv& env) : env(env), testEnv(sysroot, env, binDir) {
        ensureCoreApplication();
        for (const QString& d : {sysroot + "/tmp", dbDir, binDir, mirrorDir}) QDir().mkpath(d);

        const StandInDatabases& cvd = StandInDatabases::get();
        writeFile(mirrorDir + "/main.cvd", cvd.main);
        writeFile(mirrorDir + "/daily.cvd", cvd.daily);
        writeFile(dbDir + "/main.cvd", cvd.main);
        writeFile(dbDir + "/daily.cvd", cvd.oldDaily);
        stub.serveDirectory(mirrorDir);
        // The daemon the service reloads is the environment's, by its socket;
        // its log tells when the reload is done.
        setClamdConf("# test configuration\nLogTime yes\nDatabaseDirectory " + dbDir +
                     "\nLocalSocket " + env.clamdSocket() + "\nLogFile " + env.clamdDir() +
                     "/clamd.log\n");
        setServiceConfig(QJsonObject{{"url", stub.url("/index.json")}});
        env.writeFreshclamConf(dbDir, stub.port());
        setIndex(QJsonArray{entry("main.cvd", cvd.main), entry("daily.cvd", cvd.daily)});

        router = std::make_unique<RequestRouter>();
        manager()->updater().setTimeouts(30, 30);
    }

    ~UpdateBed() {
        OV2Journals journal;
        manager()->freshclamStop(journal, 30000);
        router.reset();
    }

    // The constructor cannot use ASSERT macros, so problems in the set-up are collected here. A
    // broken environment is named first, then a failed database build. If just the stub is not
    // listening, the result is false with an empty text.
    bool ready(QString* why) const {
        *why = env.ok() ? StandInDatabases::get().error : env.error();
        return env.ok() && why->isEmpty() && stub.isListening();
    }

    NCClamavManager* manager() const { return router->managerObject(); }

    static QJsonObject entry(const QString& file, const QByteArray& content) {
        return QJsonObject{{"file", file}, {"size", content.size()}, {"md5", md5Of(content)}};
    }
    void setIndex(const QJsonArray& items) {
        stub.setResponse(
            "/index.json",
            QJsonDocument(QJsonObject{{"url", "  " + stub.url("/") + " "}, {"items", items}})
                .toJson());
    }
    void serve(const QString& name, const QByteArray& content) {
        writeFile(mirrorDir + '/' + name, content);
    }
    void setClamdConf(const QString& text) {
        writeFile(sysroot + "/etc/clamav/clamd.conf", text.toUtf8());
    }
    void setServiceConfig(const QJsonObject& config) {
        writeFile(sysroot + "/vorn/etc/clamav/config.json", QJsonDocument(config).toJson());
    }
    QString versionRecordPath() const { return sysroot + "/vorn/etc/clamav/viruslibs.json"; }
    QString freshclamLogPath() const { return sysroot + "/tmp/.clamav.freshclam.log"; }
    QString tempDir() const { return dbDir + "/.download"; }

    // A stand-in from scripts/testenv/stand-ins installed as `name` ahead of the real tools.
    bool standIn(const QString& kind, const QString& name) {
        return ClamavEnv::installStandIn(kind, binDir, name);
    }
    QStringList standInCalls(const QString& name) const {
        const QString text = QString::fromUtf8(readFile(binDir + '/' + name + ".calls"));
        return text.split('\n', Qt::SkipEmptyParts);
    }

    // One RPC method call on the router, as a connection would make it.
    struct Reply {
        int err;
        QString errmsg;
        QJsonObject object;
    };
    Reply call(const char* method, const QJsonObject& params = QJsonObject()) {
        // A new cabinet for each call, so an error code cannot carry over from the call before.
        OV2Cabinet cabinet;
        QJsonObject request{{"cmd", method}};
        if (!params.isEmpty()) request.insert("params", params);
        QJsonObject reply;
        // True means that the router handled the method, not that the method succeeded: a refused
        // start also passes here and shows its code in err.
        EXPECT_TRUE(router->doSlot(reply, request, &cabinet)) << method;
        return {cabinet.err(), cabinet.errmsg(), reply};
    }

    // Starts a run and waits for its end; returns the figures of the run.
    QJsonObject runUpdate() {
        OV2Journals journal;
        // The start returns while the run goes on in its thread. The figures are read once the
        // manager reports the end, since earlier ones could show a run halfway.
        EXPECT_TRUE(manager()->freshclamStart(journal));
        EXPECT_TRUE(waitFor([this] { return !manager()->isFreshRunning(); }));
        return figures();
    }
    QJsonObject figures() {
        OV2Journals journal;
        QJsonObject result;
        // The figures are filled in whether or not a run is going on, so the returned state is not
        // needed here.
        manager()->freshclamRunning(journal, result);
        return result;
    }

    // Files of the database directory (freshclam's own state file left out).
    QMap<QString, QByteArray> databaseFiles() const {
        // Maps names to contents, so comparing two snapshots finds added, removed and changed
        // files at once. The keys come out sorted.
        QMap<QString, QByteArray> files;
        for (const QString& name : QDir(dbDir).entryList(QDir::Files | QDir::Hidden))
            if (name != "freshclam.dat") files.insert(name, readFile(dbDir + '/' + name));
        return files;
    }
    // Downloads the service made (freshclam's own requests to the mirror carry
    // another User-Agent).
    QStringList serviceDownloads() const {
        // In order of arrival and with repeats kept, so a file fetched twice shows up twice.
        QStringList paths;
        for (const HttpStub::Request& r : stub.requests())
            if (r.head.contains("Mozilla")) paths << r.path;
        return paths;
    }

    ClamavEnv& env;
    ShortTempDir tmp;
    const QString sysroot = tmp.file("sys"), dbDir = tmp.file("db"), binDir = tmp.file("bin"),
                  mirrorDir = tmp.file("mirror");
    // The stand-ins of binDir first on PATH, then the tools of env.
    ScopedTestEnv testEnv;
    HttpStub stub;
    std::unique_ptr<RequestRouter> router;
};

// A macro and not a function, because a failing ASSERT_TRUE returns from the function it stands
// in. Here that has to be the test itself. The do-while makes it a single statement.
#define ASSERT_BED_READY(bed)                                \
    do {                                                     \
        QString why;                                         \
        ASSERT_TRUE((bed).ready(&why)) << why.toStdString(); \
    } while (0)

// Whether `due` is the next daily update as computed at some moment between
// `before` and `after`: the clock may pass the hour while the call runs.
bool dueBetween(const QDateTime& due, const QDateTime& before, const QDateTime& after, int hour) {
    // With hour 5, a call begun at 04:59:59.999 and finished at 05:00:00.001 may rightly give
    // today's 05:00 or tomorrow's, so both are accepted.
    return due == SignatureUpdater::nextDailyUpdate(before, hour) ||
           due == SignatureUpdater::nextDailyUpdate(after, hour);
}

// The daemons the last run saw reloaded, by name.
QStringList reloadedDaemons(UpdateBed& bed) {
    QStringList names;
    for (const DaemonReload::Outcome& o : bed.manager()->updater().lastReloads())
        if (o.result == DaemonReload::Result::Reloaded) names << o.daemon;
    return names;
}

// Counts over the whole log of the shared daemon. A reload shows as a rise above an earlier count.
int reloadsLogged(const ClamavEnv& env) {
    return readFile(env.clamdDir() + "/clamd.log").count("Database correctly reloaded");
}

}  // namespace

// The keyword has to match in exact case, the value ends at the next white space, and the first
// line that is not commented out wins: "DatabaseDirectory /a b c" gives "/a". An empty result
// stands for no directory found.
TEST(FreshParsing, DatabaseDirectoryLineOfClamdConf) {
    const struct {
        const char* name;
        QByteArray conf;
        const char* expected;
    } cases[] = {
        {"plain", "LogTime yes\nDatabaseDirectory /var/lib/clamav\n", "/var/lib/clamav"},
        {"tabs and CR-LF", "Foo bar\r\n\tDatabaseDirectory\t\t/d/b \r\nX y\r\n", "/d/b"},
        {"old Mac line ends", "A b\rDatabaseDirectory /m\r", "/m"},
        {"first of two", "DatabaseDirectory /one\nDatabaseDirectory /two\n", "/one"},
        {"extra words ignored", "DatabaseDirectory /a b c\n", "/a"},
        {"commented out", "#DatabaseDirectory /x\n# DatabaseDirectory /y\n", ""},
        {"commented, then real", "#DatabaseDirectory /x\nDatabaseDirectory /z\n", "/z"},
        {"no value", "DatabaseDirectory\nDatabaseDirectory   \n", ""},
        {"other case", "databasedirectory /x\nDATABASEDIRECTORY /y\n", ""},
        {"missing", "LocalSocket /run/clamd.sock\n", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freshtools::databaseDirectoryIn(c.conf), QString::fromLatin1(c.expected))
            << c.name;
}

// The file name is taken after the arrow and the version from between "(version: " and the next
// comma. A line that lacks one of these is skipped and does not stop the parsing of the later
// ones. Versions stay text.
TEST(FreshParsing, UpToDateLinesOfFreshclam) {
    const QByteArray output =
        "Thu Dec 17 18:45:16 2026 -> daily.cvd database is up-to-date (version: 101, sigs: 2, "
        "f-level: 216, builder: labbuilder)\n"
        "\n"
        "x -> main.cvd database is up-to-date (version: 62, sigs: 1)\r\n"
        "main.cvd database is up-to-date (version: 63, sigs: 1)\n"             // no arrow
        " -> a.cvd database is up-to-date (version: 64, sigs: 1)\n"            // arrow at 0
        "t -> b.cvd database is up-to-date (version: 65)\n"                    // no comma
        "t -> c.cvd database is up-to-date (version: ,7)\n"                    // comma at 0
        "t database is up-to-date (version: 66, x) -> d.cvd\n"                 // arrow after
        "t -> bytecode.cvd database is up-to-date (version: 335, sigs: 86)\n"  // kept
        "Trying to retrieve CVD header from http://127.0.0.1/daily.cld\n";
    const QJsonArray expected{
        QJsonObject{{"file", "daily.cvd"}, {"version", "101"}},
        QJsonObject{{"file", "main.cvd"}, {"version", "62"}},
        QJsonObject{{"file", "bytecode.cvd"}, {"version", "335"}},
    };
    EXPECT_EQ(freshtools::upToDateDatabases(output), expected);
    EXPECT_EQ(freshtools::upToDateDatabases(QByteArray()), QJsonArray());
}

// These names come from the update index and become part of a path. A slash anywhere disqualifies
// a name, and so does being exactly "." or ".."; dots elsewhere do no harm, as "..." and "a..b"
// show.
TEST(FreshParsing, PlainFileNamesOnly) {
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "x/", "db/.."})
        EXPECT_FALSE(freshtools::isPlainFileName(QString::fromLatin1(bad))) << bad;
    // Built by hand because a C string in the table could not carry the NUL. A system call would
    // end this name after the "a" and so open another file than the one that was checked.
    EXPECT_FALSE(freshtools::isPlainFileName(QString("a") + QChar(0) + "b"));
    for (const char* good : {"main.cvd", "daily.cld", ".hidden", "...", "a..b"})
        EXPECT_TRUE(freshtools::isPlainFileName(QString::fromLatin1(good))) << good;
}

// The result is the first full hour that does not lie before now: at 03:00:00.000 today's 03:00
// still counts, one millisecond later it is tomorrow's. The fourth argument of QTime is
// milliseconds.
TEST(FreshDaily, NextOccurrenceOfTheHour) {
    const QDate day(2026, 3, 10);
    const struct {
        QTime now;
        int hour;
        QDateTime due;
    } cases[] = {
        {QTime(2, 0), 3, QDateTime(day, QTime(3, 0))},
        {QTime(4, 0), 3, QDateTime(day.addDays(1), QTime(3, 0))},
        {QTime(3, 0), 3, QDateTime(day, QTime(3, 0))},  // exactly now: not passed
        {QTime(3, 0, 0, 1), 3, QDateTime(day.addDays(1), QTime(3, 0))},
        {QTime(0, 0), 0, QDateTime(day, QTime(0, 0))},
        {QTime(23, 59), 23, QDateTime(day.addDays(1), QTime(23, 0))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignatureUpdater::nextDailyUpdate(QDateTime(day, c.now), c.hour), c.due)
            << c.now.toString().toStdString() << " hour " << c.hour;
}

TEST(FreshDaily, AutoMethodArmsOrSwitchesOff) {
    UpdateBed bed;
    QDateTime due;
    EXPECT_FALSE(bed.manager()->updater().dailyArmed(&due));  // settings without "fresh"

    // The order of the rows matters, since they run on one manager. A refused hour such as 24 or
    // -1 has to switch off the timer that the row before it armed. A missing hour means 5, and a
    // number given as text is accepted.
    const struct {
        QJsonObject params;
        int err;
        int hour;  // -1: switched off
    } cases[] = {
        {QJsonObject{{"hour", 3}}, 0, 3},
        {QJsonObject{{"hour", 24}}, 9999, -1},
        {QJsonObject{}, 0, 5},
        {QJsonObject{{"hour", -1}}, 9999, -1},
        {QJsonObject{{"hour", "7"}}, 0, 7},
        {QJsonObject{{"hour", 0}}, 0, 0},
    };
    for (const auto& c : cases) {
        // The clock is read on both sides of the call, so a test running across a full hour still
        // knows which due times are right.
        const QDateTime before = QDateTime::currentDateTime();
        UpdateBed::Reply reply = bed.call("clamav_fresh_auto", c.params);
        const QDateTime after = QDateTime::currentDateTime();
        EXPECT_EQ(reply.err, c.err) << QJsonDocument(c.params).toJson().toStdString();
        EXPECT_EQ(reply.errmsg, QString());
        const bool armed = bed.manager()->updater().dailyArmed(&due);
        EXPECT_EQ(armed, c.hour >= 0);
        if (c.hour >= 0)
            EXPECT_TRUE(dueBetween(due, before, after, c.hour)) << due.toString().toStdString();
    }
}

// The manager reads the settings file at its start, not when it is made: the
// file it reads is the configured one, and a manager made for a test or a
// help request acts on nothing.
TEST(FreshDaily, SettingsFreshKeyArmsFiveOClockAtStartUp) {
    UpdateBed bed;
    writeFile(bed.sysroot + "/vorn/etc/clamav/settings.json", "{\"fresh\": true}");
    // A manager of its own, made after the settings file was written. The bed's manager already
    // existed by then.
    NCClamavManager manager;
    OV2Journals journal;
    ASSERT_TRUE(manager.loadConfigure(
        journal, QJsonObject{{"database", bed.tmp.file("records.db")}, {"url", "http://x/"}}));
    QDateTime due;
    // Making the manager and loading its configuration must not arm the timer, although the
    // settings file already asks for it. That happens in startUp.
    EXPECT_FALSE(manager.updater().dailyArmed(&due)) << "armed before the start";
    const QDateTime before = QDateTime::currentDateTime();
    manager.startUp(journal, QJsonObject());
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(manager.updater().dailyArmed(&due));
    EXPECT_TRUE(dueBetween(due, before, after, 5)) << due.toString().toStdString();
}

TEST(FreshRun, UpdatePutsVerifiedFilesInPlaceRecordsVersionsAndReloads) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    const StandInDatabases& cvd = StandInDatabases::get();
    // A stale entry that the run has to replace. If new versions were merely added, the record
    // below would hold three entries.
    writeFile(bed.versionRecordPath(), "[{\"file\":\"stale\"}]");
    const int reloadsBefore = reloadsLogged(bed.env);
    const int freshclamRunsBefore = bed.env.freshclamCalls().size();

    QJsonObject figures = bed.runUpdate();
    EXPECT_EQ(figures.value("success").toInt(), 1)
        << readFile(bed.env.clamdDir() + "/clamd.log").toStdString();
    EXPECT_EQ(figures.value("total").toDouble(), cvd.daily.size());
    EXPECT_EQ(figures.value("position").toDouble(), cvd.daily.size());
    EXPECT_EQ(figures.value("rate").toInt(), 100);

    // Only the changed file was fetched, verified and put in place.
    EXPECT_EQ(bed.serviceDownloads(), QStringList{"/daily.cvd"});
    EXPECT_EQ(readFile(bed.dbDir + "/daily.cvd"), cvd.daily);
    EXPECT_EQ(readFile(bed.dbDir + "/main.cvd"), cvd.main);
    EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
    // Only root may give files to another user, so the owner is checked for root alone.
    if (::getuid() == 0) EXPECT_EQ(QFileInfo(bed.dbDir).owner(), "clamav");

    // freshclam ran after the other updaters were told to end; its report is the record.
    const QStringList runs = bed.env.freshclamCalls();
    ASSERT_EQ(runs.size(), freshclamRunsBefore + 1);
    // The whole argument line is compared. The log file named in it belongs to this run and must
    // be gone afterwards, as checked below.
    EXPECT_EQ(runs.last(), "--verbose --log=" + bed.freshclamLogPath());
    EXPECT_TRUE(bed.env.killallCalls().contains("freshclam"));
    EXPECT_FALSE(QFileInfo::exists(bed.freshclamLogPath()));
    const QJsonArray record = QJsonDocument::fromJson(readFile(bed.versionRecordPath())).array();
    EXPECT_EQ(record.size(), 2) << readFile(bed.versionRecordPath()).toStdString();
    // contains() leaves the order of the entries open. The versions are those the databases were
    // built with: 101 for daily and 100 for main.
    EXPECT_TRUE(record.contains(QJsonObject{{"file", "daily.cvd"}, {"version", "101"}}));
    EXPECT_TRUE(record.contains(QJsonObject{{"file", "main.cvd"}, {"version", "100"}}));
    EXPECT_FALSE(readFile(bed.versionRecordPath()).contains('\n'));  // compact

    // The private daemon was told to reload.
    EXPECT_TRUE(waitFor([&] { return reloadsLogged(bed.env) > reloadsBefore; }));

    // Everything current now: nothing fetched, freshclam still runs.
    figures = bed.runUpdate();
    // With nothing to fetch the rate stays at 0 and does not jump to 100, although the run
    // succeeds. A reader of the figures has to go by success, not by rate.
    EXPECT_EQ(figures, (QJsonObject{{"rate", 0},
                                    {"success", 1},
                                    {"total", 0},
                                    {"position", 0},
                                    {"lasterror", ""}}));
    // The list covers both runs, so one entry means that the second run fetched nothing.
    EXPECT_EQ(bed.serviceDownloads(), QStringList{"/daily.cvd"});
    EXPECT_EQ(bed.env.freshclamCalls().size(), freshclamRunsBefore + 2);
}

TEST(FreshRun, IndexNamesStayInsideTheDatabaseDirectory) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    const StandInDatabases& cvd = StandInDatabases::get();
    bed.serve("ok.ndb", "ok content");
    bed.serve("typed.ndb", "typed content");
    bed.serve("upper.ndb", "upper content");
    writeFile(bed.dbDir + "/upper.ndb", "upper content");
    bed.serve("x", "outside");
    writeFile(bed.mirrorDir + "/a/b", "nested");
    QJsonArray items{UpdateBed::entry("main.cvd", cvd.main),
                     UpdateBed::entry("daily.cvd", cvd.daily)};
    for (const char* bad : {"../x", "a/b", ".", "..", "", ".download", ".cvd", "/x"})
        items.append(QJsonObject{{"file", bad}, {"size", 7}, {"md5", md5Of("outside")}});
    items.append(QJsonObject{{"file", 42}});  // not a name
    items.append("not an object");
    // Without size and md5 (nothing to check against), and with wrong-typed ones.
    items.append(QJsonObject{{"file", "ok.ndb"}});
    items.append(QJsonObject{{"file", "typed.ndb"}, {"size", QJsonArray{1}}, {"md5", 5}});
    // A repeated name: the first entry decides.
    items.append(QJsonObject{{"file", "ok.ndb"}, {"size", 1}, {"md5", md5Of("other")}});
    // Upper-case digits never match the file in place, so it is fetched again.
    items.append(QJsonObject{
        {"file", "upper.ndb"}, {"size", 13}, {"md5", md5Of("upper content").toUpper()}});
    bed.setIndex(items);

    const QJsonObject figures = bed.runUpdate();
    EXPECT_EQ(figures.value("success").toInt(), 1);
    QStringList fetched = bed.serviceDownloads();
    fetched.sort();
    EXPECT_EQ(fetched, (QStringList{"/daily.cvd", "/ok.ndb", "/typed.ndb", "/upper.ndb"}));
    EXPECT_EQ(readFile(bed.dbDir + "/ok.ndb"), "ok content");
    EXPECT_EQ(readFile(bed.dbDir + "/typed.ndb"), "typed content");
    EXPECT_EQ(readFile(bed.dbDir + "/upper.ndb"), "upper content");
    EXPECT_FALSE(QFileInfo::exists(bed.tmp.file("x")));
    EXPECT_FALSE(QFileInfo::exists(bed.dbDir + "/a"));
    EXPECT_FALSE(QFileInfo::exists("/x"));
    EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
    EXPECT_EQ(bed.databaseFiles().keys(),
              (QStringList{"daily.cvd", "main.cvd", "ok.ndb", "typed.ndb", "upper.ndb"}));
}

TEST(FreshRun, SizesMissingFromTheIndexMakeTheRateJumpTo100) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    const StandInDatabases& cvd = StandInDatabases::get();
    bed.serve("big.ndb", QByteArray(300000, 'b'));
    // main.cvd is current, and the two files to fetch have no size, so the announced total is 0.
    // The position still counts the bytes received: the daily database plus 300000. The rate is
    // then 100 and not the result of a division by zero.
    bed.setIndex(QJsonArray{UpdateBed::entry("main.cvd", cvd.main),
                            QJsonObject{{"file", "daily.cvd"}, {"md5", md5Of(cvd.daily)}},
                            QJsonObject{{"file", "big.ndb"}}});
    const QJsonObject figures = bed.runUpdate();
    EXPECT_EQ(figures.value("success").toInt(), 1);
    EXPECT_EQ(figures.value("total").toDouble(), 0);
    EXPECT_EQ(figures.value("position").toDouble(), cvd.daily.size() + 300000);
    EXPECT_EQ(figures.value("rate").toInt(), 100);
}

// A failed, damaged or refused download: the run fails before freshclam and no
// database file changes, not even the ones whose download went well; lasterror
// names the file and the cause.
// The same bytes with the last one changed.
static QByteArray flippedLastByte(QByteArray bytes) {
    // Flipping one bit surely changes the byte but keeps the length, so the file passes the size
    // check and reaches the digest check. An empty array has no last byte and comes back
    // unchanged.
    if (!bytes.isEmpty()) bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x01);
    return bytes;
}

TEST(FreshRun, BadDownloadsReplaceNothing) {
    const QByteArray good = "good signatures";
    const struct {
        const char* name;
        std::function<void(UpdateBed&)> prepare;
        QString lastError;  // a part of lasterror, after "daily.cvd from URL"
    } cases[] = {
        {"404", [](UpdateBed& b) { b.stub.setFault("/daily.cvd", HttpStub::Fault::NotFound); },
         " answered HTTP 404"},
        {"500", [](UpdateBed& b) { b.stub.setFault("/daily.cvd", HttpStub::Fault::ServerError); },
         " answered HTTP 500"},
        {"404 for an entry without size or md5",
         [](UpdateBed& b) {
             // Without size and digest nothing but the HTTP status tells an error answer from the
             // file, so the body of a 404 must not be taken for a database.
             b.stub.setFault("/daily.cvd", HttpStub::Fault::NotFound);
             b.setIndex(
                 QJsonArray{QJsonObject{{"file", "good.ndb"}}, QJsonObject{{"file", "daily.cvd"}}});
         },
         " answered HTTP 404"},
        {"cut", [](UpdateBed& b) { b.stub.setFault("/daily.cvd", HttpStub::Fault::Cut); },
         ": Transferred a partial file"},
        {"dropped", [](UpdateBed& b) { b.stub.setFault("/daily.cvd", HttpStub::Fault::Drop); },
         ": Server returned nothing"},
        {"stalled past the time-out",
         [](UpdateBed& b) {
             // Just the download time-out is shortened to one second; the index keeps its 30.
             b.manager()->updater().setTimeouts(30, 1);
             b.stub.setFault("/daily.cvd", HttpStub::Fault::Stall);
         },
         ": Timeout was reached"},
        // Same size, one byte changed: the generated databases differ in size
        // from run to run, and a size mismatch is reported before the MD5.
        {"other bytes than the md5 says",
         [](UpdateBed& b) { b.serve("daily.cvd", flippedLastByte(StandInDatabases::get().daily)); },
         " has MD5 " + md5Of(flippedLastByte(StandInDatabases::get().daily)) +
             ", the index says " + md5Of(StandInDatabases::get().daily)},
        {"longer than the size says",
         [](UpdateBed& b) {
             // The digest is computed from the longer content and fits it, while the size is
             // lowered by the 4 bytes of "tail". The size is therefore the one wrong value in the
             // entry.
             QByteArray longer = StandInDatabases::get().daily + "tail";
             b.serve("daily.cvd", longer);
             QJsonObject e = UpdateBed::entry("daily.cvd", longer);
             e.insert("size", longer.size() - 4);
             b.setIndex(QJsonArray{UpdateBed::entry("good.ndb", "good signatures"), e});
         },
         QString(" has %1 bytes, the index says %2")
             .arg(StandInDatabases::get().daily.size() + 4)
             .arg(StandInDatabases::get().daily.size())},
        {"md5 not hexadecimal",
         [](UpdateBed& b) {
             QJsonObject e = UpdateBed::entry("daily.cvd", StandInDatabases::get().daily);
             e.insert("md5", "not-a-digest");
             b.setIndex(QJsonArray{UpdateBed::entry("good.ndb", "good signatures"), e});
         },
         ", the index says not-a-digest"},
        {"file server down",
         [](UpdateBed& b) {
             // The index itself is still answered by the stub, but it sends the downloads to an
             // address where no server accepts the connection.
             b.stub.setResponse(
                 "/index.json",
                 QJsonDocument(
                     QJsonObject{{"url", "http://127.0.0.1:9/"},
                                 {"items", QJsonArray{QJsonObject{{"file", "daily.cvd"}}}}})
                     .toJson());
         },
         ": Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bed for each case, so faults, time-outs and files of one case do not reach the
        // next.
        UpdateBed bed;
        ASSERT_BED_READY(bed);
        bed.serve("good.ndb", good);
        // good.ndb comes first and downloads well. It must still not be put in place, since the
        // files are moved only after every download has passed.
        bed.setIndex(QJsonArray{UpdateBed::entry("good.ndb", good),
                                UpdateBed::entry("daily.cvd", StandInDatabases::get().daily)});
        writeFile(bed.versionRecordPath(), "[\"old\"]");
        c.prepare(bed);
        // The snapshot is taken after the case's preparation and before the run, so it also shows
        // that good.ndb does not exist yet.
        const QMap<QString, QByteArray> before = bed.databaseFiles();
        const int freshclamRuns = bed.env.freshclamCalls().size();

        const QJsonObject figures = bed.runUpdate();
        EXPECT_EQ(figures.value("success").toInt(), 0);
        const QString lastError = figures.value("lasterror").toString();
        EXPECT_TRUE(lastError.startsWith("daily.cvd from http://127.0.0.1:"))
            << lastError.toStdString();
        EXPECT_TRUE(lastError.contains(c.lastError)) << lastError.toStdString();
        EXPECT_FALSE(lastError.contains("good.ndb")) << lastError.toStdString();
        EXPECT_EQ(bed.databaseFiles(), before);
        EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
        EXPECT_EQ(bed.env.freshclamCalls().size(), freshclamRuns);
        EXPECT_EQ(readFile(bed.versionRecordPath()), "[\"old\"]");
    }
}

// Runs that cannot even start their downloads: nothing is fetched, freshclam
// does not run, and nothing is written; lasterror says what stood in the way.
TEST(FreshRun, BadIndexOrConfigurationEndsTheRunEarly) {
    // Returns a preparation step that runs later, from the loop. The inner lambda copies the body
    // because the argument is gone by then.
    auto index = [](const QByteArray& body) {
        return [body](UpdateBed& b) { b.stub.setResponse("/index.json", body); };
    };
    const struct {
        const char* name;
        std::function<void(UpdateBed&)> prepare;
        const char* lastError;  // a part of lasterror ("INDEX" stands for the index address)
    } cases[] = {
        {"index not JSON", index("<html>update index</html>"), "update index INDEX: the answer is not JSON"},
        {"index an array", index("[{\"file\": \"daily.cvd\"}]"),
         "update index INDEX: the answer is not a JSON object"},
        {"index without items", index("{\"url\": \"http://127.0.0.1/\"}"),
         "update index INDEX has no list of files (items)"},
        {"items not an array", index("{\"url\": \"x\", \"items\": {\"file\": \"daily.cvd\"}}"),
         "update index INDEX has no list of files (items)"},
        {"index 404",
         [](UpdateBed& b) { b.stub.setFault("/index.json", HttpStub::Fault::NotFound); },
         "update index INDEX answered HTTP 404"},
        {"index 500",
         [](UpdateBed& b) { b.stub.setFault("/index.json", HttpStub::Fault::ServerError); },
         "update index INDEX answered HTTP 500"},
        {"index stalled past the time-out",
         [](UpdateBed& b) {
             // Here the index time-out is the short one, so the stall ends after about a second.
             b.manager()->updater().setTimeouts(1, 30);
             b.stub.setFault("/index.json", HttpStub::Fault::Stall);
         },
         "update index INDEX: Timeout was reached"},
        {"update server down", [](UpdateBed& b) { b.stub.stop(); },
         "update index INDEX: Couldn't connect to server"},
        {"service configuration without url",
         [](UpdateBed& b) {
             b.setServiceConfig(QJsonObject{{"database", "x"}});
         },
         "no update index address: SYS/vorn/etc/clamav/config.json has no key url"},
        {"service configuration missing",
         [](UpdateBed& b) { QFile::remove(b.sysroot + "/vorn/etc/clamav/config.json"); },
         "no update index address: "},
        {"clamd.conf missing",
         [](UpdateBed& b) { QFile::remove(b.sysroot + "/etc/clamav/clamd.conf"); },
         "no DatabaseDirectory line in SYS/etc/clamav/clamd.conf"},
        {"clamd.conf without DatabaseDirectory",
         [](UpdateBed& b) { b.setClamdConf("LocalSocket /x.sock\n"); },
         "no DatabaseDirectory line in SYS/etc/clamav/clamd.conf"},
        {"DatabaseDirectory commented out",
         [](UpdateBed& b) { b.setClamdConf("#DatabaseDirectory " + b.dbDir + "\n"); },
         "no DatabaseDirectory line in "},
        {"DatabaseDirectory is a file",
         [](UpdateBed& b) { b.setClamdConf("DatabaseDirectory " + b.dbDir + "/main.cvd\n"); },
         "/main.cvd named in SYS/etc/clamav/clamd.conf cannot be created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateBed bed;
        ASSERT_BED_READY(bed);
        c.prepare(bed);
        const QMap<QString, QByteArray> before = bed.databaseFiles();
        const int freshclamRuns = bed.env.freshclamCalls().size();
        const QJsonObject figures = bed.runUpdate();
        const QString lastError = figures.value("lasterror").toString();
        QString expected = QString::fromUtf8(c.lastError);
        // Port and directory differ from bed to bed, so the table carries placeholders that are
        // filled in per case.
        expected.replace("INDEX", bed.stub.url("/index.json")).replace("SYS", bed.sysroot);
        EXPECT_TRUE(lastError.contains(expected))
            << lastError.toStdString() << "\nwanted: " << expected.toStdString();
        // The whole object is compared, so an extra or missing figure would fail too. lasterror is
        // set to its own value because it was checked just above.
        EXPECT_EQ(figures, (QJsonObject{{"rate", 0},
                                        {"success", 0},
                                        {"total", 0},
                                        {"position", 0},
                                        {"lasterror", lastError}}));
        EXPECT_EQ(bed.serviceDownloads(), QStringList());
        EXPECT_EQ(bed.env.freshclamCalls().size(), freshclamRuns);
        EXPECT_EQ(bed.databaseFiles(), before);
        EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
        // No record existed before the run, and a run that ends this early must not create an
        // empty one.
        EXPECT_FALSE(QFileInfo::exists(bed.versionRecordPath()));
    }
}

TEST(FreshRun, ReadDatabaseDirCreatesTheDirectory) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    // Three levels are missing, and the directory must exist after the line has been read. The
    // tabs and CR-LF in the configuration must not end up in the path.
    const QString deep = bed.tmp.file("new/deeper/db");
    bed.setClamdConf("LogTime yes\r\n\tDatabaseDirectory\t" + deep + "\r\n");
    EXPECT_TRUE(bed.manager()->updater().readDatabaseDir());
    EXPECT_TRUE(QFileInfo(deep).isDir());
    if (::getuid() == 0) EXPECT_EQ(QFileInfo(deep).owner(), "clamav");
}

TEST(FreshRun, TempDirectoryLeftAsASymlinkIsNotFollowed) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    const QString elsewhere = bed.tmp.file("elsewhere");
    writeFile(elsewhere + "/precious", "keep me");
    // A link stands where the run wants its temporary directory. Clearing it by following the link
    // would delete the file behind it, and downloads would be written there.
    ASSERT_TRUE(QFile::link(elsewhere, bed.tempDir()));
    EXPECT_EQ(bed.runUpdate().value("success").toInt(), 1);
    EXPECT_EQ(readFile(elsewhere + "/precious"), "keep me");
    // Nothing was removed from the linked directory and nothing was left in it.
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList{"precious"});
    EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
    // exists() follows links and would also be false for a dangling one, so the link itself is
    // checked as well.
    EXPECT_FALSE(QFileInfo(bed.tempDir()).isSymLink());
    EXPECT_EQ(readFile(bed.dbDir + "/daily.cvd"), StandInDatabases::get().daily);
}

// freshclam fails: the downloads are already in place, the record keeps its old
// content and the daemon is not asked to reload. A clean exit without any
// up-to-date line still counts, with an empty record. lasterror carries the
// tool's status and last line, and a successful run clears the error of the one
// before.
TEST(FreshRun, FreshclamOutcomesDecideRecordReloadAndLastError) {
    const struct {
        const char* name;
        const char* standIn;  // "" for a file that cannot be run
        const char* exit;
        bool recorded;
        bool succeeds;
        const char* lastError;
    } cases[] = {
        {"exit 1", "exit-code", "1", false, false,
         "freshclam exited with status 1: ERROR: mirror refused"},
        {"crash", "exit-code", "SEGV", false, false, "freshclam crashed"},
        {"cannot start", "", "", false, false, "freshclam did not start"},
        {"exit 0, nothing reported", "exit-code", "0", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateBed bed;
        ASSERT_BED_READY(bed);
        if (*c.standIn) {
            ASSERT_TRUE(bed.standIn(c.standIn, "freshclam"));
            writeFile(bed.binDir + "/freshclam.exit", c.exit);
            writeFile(bed.binDir + "/freshclam.err", "first line\nERROR: mirror refused\n\n");
        } else {
            writeFile(bed.binDir + "/freshclam", "not a program");
            QFile::setPermissions(bed.binDir + "/freshclam", QFile::ReadOwner | QFile::ExeOwner);
        }
        writeFile(bed.versionRecordPath(), "[\"old\"]");
        // The error of an earlier failed run, which a success clears.
        bed.stub.setFault("/index.json", HttpStub::Fault::NotFound);
        ASSERT_FALSE(bed.runUpdate().value("lasterror").toString().isEmpty());
        bed.stub.setFault("/index.json", HttpStub::Fault::None);

        const QJsonObject figures = bed.runUpdate();
        EXPECT_EQ(figures.value("success").toInt(), c.succeeds ? 1 : 0);
        const QString lastError = figures.value("lasterror").toString();
        if (*c.lastError)
            EXPECT_TRUE(lastError.startsWith(c.lastError)) << lastError.toStdString();
        else
            EXPECT_EQ(lastError, "");
        EXPECT_EQ(readFile(bed.dbDir + "/daily.cvd"), StandInDatabases::get().daily);
        EXPECT_EQ(readFile(bed.versionRecordPath()), c.recorded ? "[]" : "[\"old\"]");
        // Only a recorded run reloads the daemon (the default one, by its configuration).
        EXPECT_EQ(reloadedDaemons(bed),
                  c.recorded ? QStringList{bed.sysroot + "/etc/clamav/clamd.conf"} : QStringList());
        if (*c.standIn)
            EXPECT_EQ(bed.standInCalls("freshclam"),
                      QStringList{"--verbose --log=" + bed.freshclamLogPath()});
        EXPECT_FALSE(QFileInfo::exists(bed.freshclamLogPath()));
    }
}

// The reload decides only where a daemon runs: one that answers and whose
// reload fails (a broken database beside the good ones: it logs the failure
// and keeps its old signatures) leaves the run failed; without any daemon there
// is nothing to reload, the files on disk are current and the run has
// succeeded. Both with a real daemon, asked on its own socket.
TEST(FreshRun, AFailedReloadFailsTheRunOnlyWhileADaemonAnswers) {
    const struct {
        const char* name;
        bool daemonRuns;
        DaemonReload::Result result;
        const char* lastError;  // what it begins with
    } cases[] = {
        {"no daemon runs", false, DaemonReload::Result::NotRunning, ""},
        {"the daemon runs and its reload fails", true, DaemonReload::Result::Refused,
         "not every daemon reloaded its databases: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClamavEnv env;  // its own: the broken database must not reach other tests
        UpdateBed bed(env);
        ASSERT_BED_READY(bed);
        ASSERT_TRUE(bed.standIn("exit-code", "freshclam"));
        writeFile(bed.binDir + "/freshclam.exit", "0");
        if (c.daemonRuns) {
            ASSERT_TRUE(writeFile(env.signatureDir() + "/broken.ndb", "Broken:0:*:zz\n"));
        } else {
            const QString absent = bed.tmp.file("absent");
            bed.setClamdConf("DatabaseDirectory " + bed.dbDir + "\nLocalSocket " + absent +
                             "/clamd.sock\n");
        }

        const QJsonObject figures = bed.runUpdate();
        EXPECT_EQ(figures.value("success").toInt(), c.daemonRuns ? 0 : 1);
        const QString lastError = figures.value("lasterror").toString();
        EXPECT_TRUE(lastError.startsWith(c.lastError)) << lastError.toStdString();
        if (c.daemonRuns)
            EXPECT_TRUE(lastError.contains("its log says the reload failed")) << lastError.toStdString();
        else
            EXPECT_EQ(lastError, "");
        EXPECT_EQ(readFile(bed.dbDir + "/daily.cvd"), StandInDatabases::get().daily);
        const QList<DaemonReload::Outcome> reloads = bed.manager()->updater().lastReloads();
        ASSERT_EQ(reloads.size(), 1);
        EXPECT_EQ(reloads[0].result, c.result) << reloads[0].how.toStdString();
        // A daemon whose reload failed still answers, with its old signatures.
        if (c.daemonRuns) EXPECT_TRUE(env.daemonRunning());
    }
}

TEST(FreshMethods, StartStopAndWatchOverRpc) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    ASSERT_TRUE(bed.standIn("hang", "freshclam"));
    writeFile(bed.versionRecordPath(), "[\"old\"]");

    // Idle: 9999, figures still there.
    UpdateBed::Reply idle = bed.call("clamav_fresh_running");
    EXPECT_EQ(idle.err, 9999);
    EXPECT_EQ(idle.object.value("results").toObject(),
              (QJsonObject{
                  {"rate", 0}, {"success", 0}, {"total", 0}, {"position", 0}, {"lasterror", ""}}));

    EXPECT_EQ(bed.call("clamav_fresh_start").err, 0);
    UpdateBed::Reply busy = bed.call("clamav_fresh_start");
    EXPECT_EQ(busy.err, 9871);
    EXPECT_EQ(busy.errmsg, "正在执行中");

    // Wait until freshclam (the hanging stand-in) runs and has recorded its
    // pid, then stop it.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(bed.binDir + "/freshclam.ready"); }));
    UpdateBed::Reply running = bed.call("clamav_fresh_running");
    EXPECT_EQ(running.err, 0);
    EXPECT_EQ(running.object.value("results").toObject().value("total").toDouble(),
              StandInDatabases::get().daily.size());
    EXPECT_EQ(bed.call("clamav_fresh_stop").err, 0);
    EXPECT_FALSE(bed.manager()->isFreshRunning());
    const qint64 pid = readFile(bed.binDir + "/freshclam.pids").trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    EXPECT_EQ(bed.standInCalls("freshclam").size(), 1);  // one run only
    EXPECT_EQ(bed.manager()->updater().lastReloads().size(), 0) << "a stopped run reloads nothing";
    EXPECT_EQ(readFile(bed.versionRecordPath()), "[\"old\"]");
    EXPECT_FALSE(QFileInfo::exists(bed.freshclamLogPath()));
    EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
    UpdateBed::Reply after = bed.call("clamav_fresh_running");
    EXPECT_EQ(after.err, 9999);
    EXPECT_EQ(after.object.value("results").toObject().value("success").toInt(), 0);

    // A stop with nothing running answers at once; it does not spoil the next run.
    EXPECT_EQ(bed.call("clamav_fresh_stop").err, 0);
    ASSERT_TRUE(bed.standIn("exit-code", "freshclam"));
    writeFile(bed.binDir + "/freshclam.exit", "0");
    EXPECT_EQ(bed.call("clamav_fresh_start").err, 0);
    ASSERT_TRUE(waitFor([&] { return !bed.manager()->isFreshRunning(); }));
    EXPECT_EQ(bed.call("clamav_fresh_running")
                  .object.value("results")
                  .toObject()
                  .value("success")
                  .toInt(),
              1);
    EXPECT_EQ(reloadedDaemons(bed), QStringList{bed.sysroot + "/etc/clamav/clamd.conf"});
}

TEST(FreshMethods, StopDuringDownloadsReplacesNothing) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    const QByteArray first(400000, 'a'), second(400000, 'b');
    bed.serve("a.ndb", first);
    bed.serve("b.ndb", second);
    // An older a.ndb is in place, so replacing it too early would change the snapshot taken below.
    writeFile(bed.dbDir + "/a.ndb", "old a");
    bed.setIndex(QJsonArray{UpdateBed::entry("a.ndb", first), UpdateBed::entry("b.ndb", second)});
    bed.stub.setSlowPace(1024, 20);  // about 8 s per file
    bed.stub.setFault(HttpStub::Fault::Slow);
    const QMap<QString, QByteArray> before = bed.databaseFiles();
    const int freshclamRuns = bed.env.freshclamCalls().size();

    EXPECT_EQ(bed.call("clamav_fresh_start").err, 0);
    // Waits until bytes have arrived, so the stop falls into a transfer. An earlier stop would end
    // the run at another step and leave the position at 0.
    ASSERT_TRUE(waitFor([&] {
        return bed.call("clamav_fresh_running")
                   .object.value("results")
                   .toObject()
                   .value("position")
                   .toDouble() > 0;
    }));
    EXPECT_EQ(bed.call("clamav_fresh_stop").err, 0);

    const QJsonObject figures = bed.figures();
    EXPECT_EQ(figures.value("success").toInt(), 0);
    // Twice 400000: the total is known from the index before the files are complete, while the
    // position stops wherever the stop caught it.
    EXPECT_EQ(figures.value("total").toDouble(), 800000);
    EXPECT_LT(figures.value("position").toDouble(), 800000);
    EXPECT_LT(figures.value("rate").toInt(), 100);
    // The second download was still tried, and ended at its first chunk.
    EXPECT_EQ(bed.serviceDownloads(), (QStringList{"/a.ndb", "/b.ndb"}));
    EXPECT_EQ(bed.databaseFiles(), before);
    EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
    EXPECT_EQ(bed.env.freshclamCalls().size(), freshclamRuns);
}

// A stop that comes before the run's thread has begun is the run's to see, not
// to overwrite: each of these runs ends at its first step or, when the thread
// was quicker than the stop, at the index; it downloads nothing and never
// reaches freshclam (a stand-in that would hang).
TEST(FreshMethods, AStopRightAfterAStartIsNeverLost) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    ASSERT_TRUE(bed.standIn("hang", "freshclam"));
    const QMap<QString, QByteArray> before = bed.databaseFiles();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        OV2Journals journal;
        ASSERT_TRUE(bed.manager()->freshclamStart(journal));
        EXPECT_TRUE(bed.manager()->freshclamStop(journal, 15000));
        EXPECT_FALSE(bed.manager()->isFreshRunning());
        const QJsonObject figures = bed.figures();
        EXPECT_EQ(figures.value("success").toInt(), 0);
        const QString ended = figures.value("lasterror").toString();
        EXPECT_TRUE(ended == "the update was stopped before it began" ||
                    ended == "the update was stopped while the index was fetched")
            << ended.toStdString();
    }
    EXPECT_EQ(bed.serviceDownloads(), QStringList());
    EXPECT_EQ(bed.standInCalls("freshclam"), QStringList());
    EXPECT_EQ(bed.databaseFiles(), before);
}

// A transfer that stalls is ended by a stop long before its time-out: the stop
// answers success, and nothing was replaced.
TEST(FreshMethods, AStopEndsAStalledTransfer) {
    const struct {
        const char* name;
        const char* path;  // the request that stalls
        const char* lastError;
    } cases[] = {
        {"the index", "/index.json", "the update was stopped while the index was fetched"},
        {"a download", "/daily.cvd", "the update was stopped during the downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateBed bed;
        ASSERT_BED_READY(bed);
        // With time-outs of two minutes, a stall cannot end by itself soon enough to be mistaken
        // for the effect of the stop.
        bed.manager()->updater().setTimeouts(120, 120);
        bed.stub.setFault(c.path, HttpStub::Fault::Stall);
        const QMap<QString, QByteArray> before = bed.databaseFiles();
        const int freshclamRuns = bed.env.freshclamCalls().size();

        EXPECT_EQ(bed.call("clamav_fresh_start").err, 0);
        // The stop is sent once the stub has seen the request, so the transfer is under way. The
        // error text differs with the step that was cut off, and an earlier stop would give
        // another one.
        ASSERT_TRUE(waitFor([&] {
            for (const HttpStub::Request& r : bed.stub.requests())
                if (r.path == c.path) return true;
            return false;
        }));
        EXPECT_EQ(bed.call("clamav_fresh_stop").err, 0);
        EXPECT_FALSE(bed.manager()->isFreshRunning());
        const QJsonObject figures = bed.figures();
        EXPECT_EQ(figures.value("success").toInt(), 0);
        EXPECT_EQ(figures.value("lasterror").toString(), QString(c.lastError));
        EXPECT_EQ(bed.databaseFiles(), before);
        EXPECT_FALSE(QFileInfo::exists(bed.tempDir()));
        EXPECT_EQ(bed.env.freshclamCalls().size(), freshclamRuns);
    }
}

TEST(FreshCommand, AvctlUpdateShowsProgressAndOutcome) {
    UpdateBed bed;
    ASSERT_BED_READY(bed);
    const QString work = bed.tmp.file("svc");
    QDir().mkpath(work);
    ServiceProcess service(work);
    // The service is a process of its own, so the redirected tree and the PATH with the bed's
    // directories are handed to it explicitly. It then updates the same database directory that
    // the test inspects.
    service.environment().insert("QVCLAMAV_SYSROOT", bed.sysroot);
    service.environment().insert("PATH", QString::fromLocal8Bit(qgetenv("PATH")));
    const QString socket = work + "/av.sock";
    ASSERT_TRUE(service.start(QJsonObject{{"localagentid", socket},
                                          {"database", work + "/records.db"},
                                          {"url", bed.stub.url("/index.json")},
                                          {"settingsfile", work + "/settings.json"}}))
        << service.output().toStdString();
    // Puts the socket option before the arguments, returns the exit code and overwrites both
    // texts, so checks after a call refer to that call.
    auto avctl = [&](const QStringList& args, QString* out, QString* err) {
        const AvctlRun run = runAvctl(QStringList{"--socket", socket} + args);
        *out = run.out;
        *err = run.err;
        return run.exitCode;
    };
    QString out, err;
    const int size = StandInDatabases::get().daily.size();

    EXPECT_EQ(avctl({"update"}, &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.startsWith("update started\n")) << out.toStdString();
    // arg() replaces both places marked %1, so the line has to show the full size as received and
    // as expected.
    EXPECT_TRUE(out.contains(QStringLiteral("download: 100% (%1 of %1 bytes)\n").arg(size)))
        << out.toStdString();
    EXPECT_TRUE(out.endsWith("update succeeded\n")) << out.toStdString();
    EXPECT_EQ(readFile(bed.dbDir + "/daily.cvd"), StandInDatabases::get().daily);

    bed.stub.setFault("/index.json", HttpStub::Fault::NotFound);
    // The exit codes differ by cause: 1 for an update that ran and failed, 2 below for a word the
    // command does not know. The reason comes on the error output with the service's lasterror.
    EXPECT_EQ(avctl({"update"}, &out, &err), 1);
    EXPECT_TRUE(err.contains("the update failed")) << err.toStdString();
    EXPECT_TRUE(err.contains("\nlast error: update index " + bed.stub.url("/index.json") +
                             " answered HTTP 404\n"))
        << err.toStdString();

    // Stopping when nothing runs counts as success, so a script may call it without asking first.
    EXPECT_EQ(avctl({"update", "stop"}, &out, &err), 0) << err.toStdString();
    EXPECT_EQ(out, "no update is running\n");
    EXPECT_EQ(avctl({"update", "now"}, &out, &err), 2);
}

namespace {

const long long kDay = 86400;

std::string compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// An update world whose daemon is its own and loads what the update puts in
// place, with the manager's records, settings and one folder mission, scanned
// through the scan queue by the RPC methods. freshclam keeps the stand-in
// .cvd files in the bed's directory apart, as current as the mirror's: the
// daemon refuses unsigned ones, so they never go where it loads.
class ReverifyWorld {
public:
    void prepare(int reverifyDays) {
        ASSERT_TRUE(env.ok()) << qPrintable(env.error());
        ASSERT_BED_READY(bed);
        share = bed.tmp.file("share");
        quarantine = bed.tmp.file("quarantine");
        ASSERT_TRUE(QDir().mkpath(share));
        ASSERT_TRUE(QDir().mkpath(quarantine));
        // The daemon's own configuration as the service reads it: its
        // DatabaseDirectory is where the update puts files.
        bed.setClamdConf(QString::fromUtf8(readFile(env.clamdConf())));
        writeFile(bed.dbDir + "/daily.cvd", StandInDatabases::get().daily);

        OV2Journals journal;
        ASSERT_TRUE(bed.router->loadConfigure(
            journal, QJsonObject{{"database", bed.tmp.file("records.db")},
                                 {"url", bed.stub.url("/index.json")},
                                 {"settingsfile", bed.tmp.file("settings.json")}}));
        ASSERT_TRUE(bed.router->settingsLoad(journal, nullptr));
        bed.manager()->setVerdictClock([this] { return now.load(); });
        const UpdateBed::Reply saved =
            bed.call("clamav_settings_save", QJsonObject{{"isolation", quarantine},
                                                         {"daemon", 1},
                                                         {"threads", 2},
                                                         {"reverifydays", reverifyDays}});
        ASSERT_EQ(saved.err, 0) << saved.errmsg.toStdString();
        const UpdateBed::Reply mission =
            bed.call("clamav_mission_create", QJsonObject{{"path", share}});
        ASSERT_EQ(mission.err, 0) << mission.errmsg.toStdString();
    }

    // One scan of every folder mission, followed to its end; its log.
    QJsonObject scanMissions(bool changedOnly) {
        QJsonObject params{{"type", "task"}};
        if (changedOnly) params.insert("mode", "changed");
        const UpdateBed::Reply started = bed.call("clamav_scan_start", params);
        EXPECT_EQ(started.err, 0) << started.errmsg.toStdString();
        const QJsonArray ids = started.object.value("results").toObject().value("ids").toArray();
        EXPECT_EQ(ids.size(), 1) << compact(started.object);
        EXPECT_TRUE(waitFor([this] { return !bed.manager()->isScanActive(); }));
        for (const QJsonValue& log : listing("clamav_log_alload"))
            if (log.toObject().value("smyno") == ids.first()) return log.toObject();
        ADD_FAILURE() << "no log of the request " << ids.first().toInt();
        return QJsonObject();
    }
    QJsonArray listing(const char* method) {
        return bed.call(method, QJsonObject{{"page", 1}, {"ofpage", 100}})
            .object.value("results")
            .toObject()
            .value("records")
            .toArray();
    }
    QStringList recordedClean() {
        QList<QJsonObject> rows;
        int changes = 0, id = 0;
        EXPECT_TRUE(bed.manager()->database().exec(
            changes, id, rows, "SELECT clf_path FROM t_cleanfile ORDER BY clf_path"));
        QStringList paths;
        for (const QJsonObject& row : rows) paths << row.value("clf_path").toString();
        return paths;
    }

    // The daemon asked directly, apart from the service: clamdscan's exit code
    // and what it printed.
    std::pair<int, QString> scanDirectly(const QString& file) {
        QProcess scan;
        scan.start(env.binDir() + "/clamdscan", {"--fdpass", "--no-summary", file});
        if (!scan.waitForFinished(60000)) return {-1, scan.errorString()};
        return {scan.exitCode(), QString::fromUtf8(scan.readAllStandardOutput()).trimmed()};
    }

    ClamavEnv env;  // before the bed, which points PATH and clamd.conf at it
    UpdateBed bed{env};
    QString share, quarantine;
    std::atomic<long long> now{0};  // the verdict clock, seconds since the epoch
};

}  // namespace

// A file found clean, then named by a signature that an update brings: the
// mirror's index names a new .ndb, the update downloads and verifies it, puts
// it where the daemon loads and has the daemon reload. A changed-only scan an
// hour later still trusts the clean verdicts; one a day later checks every
// unchanged file again with reverifydays 1 and quarantines the file, and with
// reverifydays 0 none ever, however late.
TEST(FreshReverify, AnUpdateThroughTheLocalMirrorFindsAFileFoundCleanOnceItsVerdictIsDue) {
    const QByteArray payload = "quarterly figures, found clean before the update: 4be1d07c";
    const QByteArray ndb = "Test.Reverify:0:*:" + payload.toHex() + "\n";
    const QString virus = "Test.Reverify.UNOFFICIAL";
    const struct {
        const char* name;
        int reverifyDays;
        QList<long long> late;  // changed-only scans after the one an hour later
    } cases[] = {
        {"reverifydays 1", 1, {kDay + 60}},
        {"reverifydays 0: never", 0, {kDay + 60, 3650 * kDay}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReverifyWorld world;
        ASSERT_NO_FATAL_FAILURE(world.prepare(c.reverifyDays));
        UpdateBed& bed = world.bed;
        const QString target = world.share + "/docs/report.txt";
        const QMap<QString, QByteArray> contents{
            {target, payload},
            {world.share + "/notes.txt", "shopping list"},
            {world.share + "/photos/a.jpg", QByteArray(3000, '\xd8')},
            {world.share + "/photos/b.jpg", QByteArray(5000, '\x11')},
        };
        for (auto it = contents.begin(); it != contents.end(); ++it)
            ASSERT_TRUE(writeFile(it.key(), it.value()));
        const QStringList files = contents.keys();  // sorted, as the records list them
        const int fileCount = files.size();
        ASSERT_NO_FATAL_FAILURE(settling::waitUntilSettled(files));
        const QString probe = bed.tmp.file("probe/report.txt");
        ASSERT_TRUE(writeFile(probe, payload));
        const long long t = settling::quietMoment(files, 3600 + 60);
        ASSERT_GT(t, 0);
        world.now = t;

        // A full scan finds nothing: no signature names the content yet.
        QJsonObject log = world.scanMissions(false);
        EXPECT_EQ(log.value("ending").toString(), "done") << compact(log);
        EXPECT_EQ(log.value("coverage").toObject().value("clean").toInt(), fileCount)
            << compact(log);
        EXPECT_EQ(log.value("infectes").toInt(), 0) << compact(log);
        ASSERT_EQ(world.recordedClean(), files);
        EXPECT_EQ(world.scanDirectly(probe), std::make_pair(0, probe + ": OK"));

        // The update: only the new file is fetched, checked against the index
        // and put where the daemon loads, and the daemon reloads.
        bed.serve("reverify.ndb", ndb);
        bed.setIndex(QJsonArray{UpdateBed::entry("reverify.ndb", ndb)});
        const int reloadsBefore = reloadsLogged(world.env);
        const QJsonObject figures = bed.runUpdate();
        EXPECT_EQ(figures.value("success").toInt(), 1) << compact(figures);
        EXPECT_EQ(figures.value("lasterror").toString(), "");
        EXPECT_EQ(bed.serviceDownloads(), QStringList{"/reverify.ndb"});
        EXPECT_EQ(readFile(world.env.signatureDir() + "/reverify.ndb"), ndb);
        // freshclam ran against the mirror and found its own databases current.
        EXPECT_TRUE(QJsonDocument::fromJson(readFile(bed.versionRecordPath()))
                        .array()
                        .contains(QJsonObject{{"file", "daily.cvd"}, {"version", "101"}}))
            << readFile(bed.versionRecordPath()).toStdString();
        ASSERT_TRUE(waitFor([&] { return reloadsLogged(world.env) > reloadsBefore; }))
            << readFile(world.env.clamdDir() + "/clamd.log").toStdString();
        EXPECT_EQ(world.scanDirectly(probe), std::make_pair(1, probe + ": " + virus + " FOUND"));

        // An hour later every verdict is fresh: nothing is checked again.
        world.now = t + 3600;
        log = world.scanMissions(true);
        QJsonObject coverage = log.value("coverage").toObject();
        EXPECT_EQ(coverage.value("unchanged").toInt(), fileCount) << compact(log);
        EXPECT_EQ(coverage.value("rechecked").toInt(), 0) << compact(log);
        EXPECT_EQ(readFile(target), payload);

        for (const long long late : c.late) {
            SCOPED_TRACE(late);
            world.now = t + late;
            log = world.scanMissions(true);
            EXPECT_EQ(log.value("ending").toString(), "done") << compact(log);
            coverage = log.value("coverage").toObject();
            if (c.reverifyDays == 0) {
                EXPECT_EQ(coverage.value("unchanged").toInt(), fileCount) << compact(log);
                EXPECT_EQ(coverage.value("rechecked").toInt(), 0) << compact(log);
                EXPECT_EQ(readFile(target), payload);
                EXPECT_EQ(world.listing("clamav_quarantined_alload"), QJsonArray());
                continue;
            }
            EXPECT_EQ(coverage.value("rechecked").toInt(), fileCount) << compact(log);
            EXPECT_EQ(coverage.value("infected").toInt(), 1) << compact(log);
            EXPECT_EQ(coverage.value("clean").toInt(), fileCount - 1) << compact(log);
            EXPECT_EQ(coverage.value("unchanged").toInt(), 0) << compact(log);
            EXPECT_FALSE(QFileInfo::exists(target));
            const QJsonArray held = world.listing("clamav_quarantined_alload");
            ASSERT_EQ(held.size(), 1) << QJsonDocument(held).toJson().toStdString();
            const QJsonObject record = held.first().toObject();
            EXPECT_EQ(record.value("path").toString(), target) << compact(record);
            EXPECT_EQ(record.value("virus").toString(), virus) << compact(record);
            EXPECT_EQ(readFile(record.value("quarantined").toString()), payload) << compact(record);
            QStringList stillClean = files;
            stillClean.removeOne(target);
            EXPECT_EQ(world.recordedClean(), stillClean);
        }
    }
}

// The daemon lists its database directory whenever it reloads or starts, also
// while an update downloads: neither the download folder nor one an earlier
// version left behind (named .cvd, which the daemon took for a broken
// database, failing the whole load) may look like a database to it.
TEST(FreshReverify, ADaemonThatReloadsWhileAnUpdateDownloadsStillLoadsItsDatabases) {
    ReverifyWorld world;
    ASSERT_NO_FATAL_FAILURE(world.prepare(7));
    UpdateBed& bed = world.bed;
    const QString sigdir = world.env.signatureDir();
    ASSERT_TRUE(QDir().mkpath(sigdir + "/.cvd"));
    const QByteArray ndb = "Test.Stalled:0:*:" + QByteArray("it never arrives whole").toHex() + "\n";
    bed.serve("stalled.ndb", ndb);
    bed.stub.setFault("/stalled.ndb", HttpStub::Fault::Stall);
    bed.setIndex(QJsonArray{UpdateBed::entry("stalled.ndb", ndb)});

    OV2Journals journal;
    ASSERT_TRUE(bed.manager()->freshclamStart(journal));
    ASSERT_TRUE(waitFor([&] { return bed.serviceDownloads().contains("/stalled.ndb"); }));
    EXPECT_TRUE(QFileInfo(sigdir + "/.download").isDir());
    EXPECT_FALSE(QFileInfo::exists(sigdir + "/.cvd")) << "the old download folder is gone";

    const QString logPath = world.env.clamdDir() + "/clamd.log";
    const int reloadsBefore = reloadsLogged(world.env);
    const int failedBefore = readFile(logPath).count("reload failed");
    ASSERT_EQ(QProcess::execute(world.env.binDir() + "/clamdscan", {"--reload"}), 0);
    ASSERT_TRUE(waitFor([&] {
        return reloadsLogged(world.env) > reloadsBefore ||
               readFile(logPath).count("reload failed") > failedBefore;
    }));
    EXPECT_GT(reloadsLogged(world.env), reloadsBefore) << readFile(logPath).toStdString();

    EXPECT_TRUE(bed.manager()->freshclamStop(journal, 30000));
    EXPECT_FALSE(QFileInfo::exists(sigdir + "/.download"));
    EXPECT_FALSE(QFileInfo::exists(sigdir + "/stalled.ndb"));
}
