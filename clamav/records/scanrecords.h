// ScanRecords: the service's records database (runs, logs, the files of each
// log that were not plainly clean, missions, quarantine records, the clean
// record) and the operations on logs and missions. It owns the one connection
// (OV2DBSqlite, SQLite's serialized mode), which the quarantine, the scan queue
// and each scan task borrow through database(); every statement is a
// catalogue statement of resources/engine.sql.
//
// Threads: open() runs on the main thread while the configuration is loaded,
// before the server listens. Every other operation runs on connection threads,
// several at once, while scans write logs and records through the same
// connection. One lock: missionCreateLock makes a mission's look-up and insert
// one step. One per manager, held by value.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "ov2dbsqlite.h"
#include "ov2journals.h"
#include "ov2threadsafety.h"

class ScanRecords {
public:
    // Registers the statement files compiled into the library.
    ScanRecords();
    ScanRecords(const ScanRecords&) = delete;
    ScanRecords& operator=(const ScanRecords&) = delete;

    // Opens the records at `path` (created with resources/creator.sql when
    // missing) with the statement catalogue, checks the version and makes the
    // tables of later releases that an older file lacks. A second call while
    // open changes nothing. Unopenable: the file could not be opened (`why`
    // gets the database layer's text); Refused: it holds no version or another
    // one (printed). Either way it stays closed.
    enum class OpenOutcome { Opened, Unopenable, Refused };
    OpenOutcome open(const QString& path, QString* why);
    bool isOpen() const { return db.isOpen(); }
    // The connection, for the components that write records of their own.
    OV2DBSqlite& database() { return db; }

    // --- Logs (scanrecords_logs.cpp, scanrecords_logfiles.cpp) ----------------
    // One window of the logs, each with the counts of its files that were not
    // plainly clean, its mode and its files skipped as unchanged.
    bool logAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage);
    // Deletes the logs named and the file entries and counts that go with them.
    bool logRemove(OV2Journals& journal, const QList<int>& numbers);
    // One window of the files of log `logNo` that were not plainly clean, with
    // the log's exact counts.
    bool logFiles(OV2Journals& journal, QJsonObject& result, int logNo, int page, int ofpage);

    // --- Missions (scanrecords_missions.cpp) -------------------------------------
    // `exclude`: the folder's own exclusion patterns (checked by the caller);
    // a file mission takes none.
    bool missionCreate(OV2Journals& journal, const QString& path,
                       const QStringList& exclude = QStringList())
        OV2_EXCLUDES(missionCreateLock);
    bool missionAlload(OV2Journals& journal, QJsonObject& result);
    bool missionRemove(OV2Journals& journal, const QList<int>& numbers);

private:
    // The counts of one log of a log_alload window.
    struct LogCounts {
        int errors = 0;
        int notScanned = 0;
        int unchanged = 0;
        QString mode = QStringLiteral("full");
        QString coverage;  // the report's JSON text; empty for a log from before reports
        QString warning;
        QString warningText;
    };
    // A log's coverage keys (coverage, excluded, rechecked, warning,
    // warningtext) into `log`, from the report's text and the warning.
    static void insertCoverage(QJsonObject& log, const QString& coverage, const QString& warning,
                               const QString& warningText);
    // Tables and columns of later releases, made when missing by open(): the
    // logs' endings and outcome tables (prepareLogFiles), the clean record and
    // the logs' modes (prepareCleanRecord). A file that cannot take them still
    // works without.
    bool prepareLogFiles();
    bool prepareCleanRecord();
    // Runs the statement `add` when the statement `present` counts 0 columns.
    void addColumnsWhenMissing(const char* present, const char* add);
    // Drops the file entries and counts of logs that are gone.
    void removeOrphanLogFiles();
    // The counts of one window of log_alload, by log_no.
    QHash<int, LogCounts> logCounts(int page, int ofpage);

    // Serialized internally; opened and closed only by open() on the main thread.
    OV2DBSqlite db;

    // Held across the look-up and the insert of missionCreate, so two requests
    // for the same new path create one mission. Guards no field.
    OV2Mutex missionCreateLock;
};
