// NCClamavManager: holds all antivirus state and does the work of every antivirus
// RPC method: scans and their queue, missions, quarantine, logs, signature
// updates and settings. One per process, created by RequestRouter.
//
// DESIGN (threads): the constructor starts the timer thread (once a second; it may
// start the daily signature update). loadConfigure and the first settingsLoad run
// on the main thread. Every other operation runs on a connection thread, several
// at once. Scan requests go to the ScanQueue (scan/scanqueue.h), whose worker
// thread runs one ClamavTask after another; each task brings its walk thread
// and invoker threads. An update runs on the SignatureUpdater's own worker thread
// (one run at a time). A restore hands its file moves to the quarantine's pool.
// Shared state is atomic or guarded by the lock named next to it; statements go
// through the records' one connection (records.database()), which is serialized.
//
// Each feature's operations live in a file of their own: manager_config.cpp,
// manager_settings.cpp, manager_scan.cpp, manager_fresh.cpp; the records (logs,
// missions, the database) and the quarantine are components of their own,
// records/scanrecords.h and quarantine/quarantinestore.h, to which the
// manager's methods of those subjects forward.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "daemons/clamdendpoint.h"
#include "records/cleanrecord.h"
#include "update/signatureupdater.h"
#include "nccustom.h"
#include "ov2dbsqlite.h"
#include "ov2threadsafety.h"
#include "quarantine/quarantinestore.h"
#include "records/scanrecords.h"
#include "scan/scanprogress.h"

class ScanQueue;

class NCClamavManager : public NCCustom {
    Q_OBJECT
public:
    // The settings file the manager reads at construction, before any configuration.
    static const char* const kDefaultSettingsFile;  // "/vorn/etc/clamav/settings.json"

    explicit NCClamavManager(QObject* parent = nullptr);
    // Stops the timer and any update run and waits for both; waits for restore moves.
    ~NCClamavManager() override;

    // --- Life cycle (manager_config.cpp, manager_settings.cpp) ---------------
    bool loadConfigure(OV2Journals& journal, const QJsonObject& config) override;
    bool settingsLoad(OV2Journals& journal, QJsonObject* settings) override;
    bool settingsSave(OV2Journals& journal, const QJsonObject& settings) override;
    // Where the keys beyond the base set live (settingkeys.h): the settings
    // file's path with ".ext" appended, so that a save of the whole base object
    // leaves them alone. Empty without a settings file.
    QString extendedSettingsFile() const;
    bool startUp(OV2Journals& journal, const QJsonObject& config) override;
    // Applies a settings object: quarantine root, daemon state, scan schedule.
    bool activeSettings(const QJsonObject& settings);
    // The process table a load looks for the daemon's `clamd` in (findProcessIn
    // layout): "/proc/" unless a test points it at a table of its own.
    void setProcessTable(const QString& procRoot);

    // --- Scans (manager_scan.cpp) ---------------------------------------------
    // Type 1 scans every folder mission, type 2 `path`; `mode` applies to each
    // run the request makes. `ids`, when given, receives the id (t_summary
    // row number) of each run queued.
    bool scanStart(OV2Journals& journal, int type, const QString& path,
                   ScanMode mode = ScanMode::Full, QList<int>* ids = nullptr);
    // Without ids: every queued run is dropped and the running one cancelled.
    // With ids: only those runs, queued or running; the others go on.
    bool scanStop(OV2Journals& journal, const QList<int>* ids = nullptr);
    bool scanRunning(OV2Journals& journal, QJsonObject& result);
    void timerRun();  // body of the timer thread
    // Next scheduled scan time (seconds since the epoch, 0 for none) from a schedule
    // object; keeps the schedule and the time for the timer (nextScheduledScan).
    qint64 gainScanNextTime(const QJsonObject& schedule);
    // The further schedules (settings key `schedules`, an array of schedule
    // objects), each with its own next time. A schedule object may name its
    // `mode` ("full", the default, or "changed").
    void gainMoreSchedules(const QJsonArray& schedules);
    QList<qint64> moreScheduledScanTimes();
    // The rule behind it: the first time after `now` that the schedule names
    // (interval 1 daily, 2 weekly on `week`, 3 monthly on `day`; 0 for none).
    static qint64 nextScanTime(const QJsonObject& schedule, const QDateTime& now);
    // Called by the timer every second: when the scheduled time has come, makes a
    // task request (as clamav_scan_start with type task does) and moves the time
    // on. Returns whether a request was made. Schedules due together make one
    // request, a full one when any of them asks for full.
    bool scheduledScanTick(const QDateTime& now);
    qint64 nextScheduledScanTime() const { return nextScheduledScan; }
    // One sample of the running (or last) scan's progress, taken in one piece.
    ScanSample scanProgress();
    // The scan queue (tests reach its hooks through it).
    ScanQueue& scanRequests() { return *scanQueue; }
    // After an interruption (manager_recovery.cpp): records each file in the
    // quarantine root's .qra and quarantined directories that has no record (a
    // file in .qra is first taken on into quarantined) and closes the logs left
    // "scanning". Does nothing while a scan pass runs. Returns the number of
    // files recorded, or -1 with the journal set when the records cannot be read.
    int recoverInterrupted(OV2Journals& journal);

    // --- Missions (ScanRecords) -------------------------------------------------
    bool missionCreate(OV2Journals& journal, const QString& path) {
        return records.missionCreate(journal, path);
    }
    bool missionAlload(OV2Journals& journal, QJsonObject& result) {
        return records.missionAlload(journal, result);
    }
    bool missionRemove(OV2Journals& journal, const QList<int>& numbers) {
        return records.missionRemove(journal, numbers);
    }

    // --- Quarantine (QuarantineStore) -------------------------------------------
    bool quarantinedAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
        return quarantine.alload(journal, result, page, ofpage);
    }
    bool quarantinedRemove(OV2Journals& journal, const QList<int>& numbers) {
        return quarantine.remove(journal, numbers);
    }
    bool quarantinedRestore(OV2Journals& journal, const QList<int>& numbers,
                            QJsonObject* results = nullptr) {
        return quarantine.restore(journal, numbers, results);
    }
    int quarantinedReduce(OV2Journals& journal) { return quarantine.reduce(journal); }
    void setRestoreBeforePlace(std::function<void(const QString& home)> hook) {
        quarantine.setRestoreBeforePlace(std::move(hook));
    }

    // --- Logs (ScanRecords) -----------------------------------------------------
    bool logAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
        return records.logAlload(journal, result, page, ofpage);
    }
    bool logRemove(OV2Journals& journal, const QList<int>& numbers) {
        return records.logRemove(journal, numbers);
    }
    bool logFiles(OV2Journals& journal, QJsonObject& result, int logNo, int page, int ofpage) {
        return records.logFiles(journal, result, logNo, page, ofpage);
    }

    // --- Signature updates (manager_fresh.cpp): forwards to the updater ------
    bool freshclamStart(OV2Journals& journal);
    bool freshclamStop(OV2Journals& journal, int waitMs);
    bool freshclamAuto(OV2Journals& journal, int hour);
    bool freshclamRunning(OV2Journals& journal, QJsonObject& result);
    SignatureUpdater& updater() { return signatureUpdater; }

    // --- Read by tasks and tests ----------------------------------------------
    OV2DBSqlite& database() { return records.database(); }
    bool isConfigured() const { return configured; }
    bool isSettingsLoaded() const { return settingsLoaded; }
    QString quarantineRootPath() const;
    int scanThreadCount() const;
    // The engine each new scan task uses: the settings key `engine` when it names
    // one, else the configuration's `scanengine`.
    QString scanEngine() const;
    // The daemons the configuration names (`clamddaemons`); empty and false when
    // it names none.
    QList<ClamdEndpoint> configuredDaemons(bool* configured) const {
        *configured = daemonsConfigured;
        return daemonEndpoints;
    }
    QString settingsFilePath() const { return settingsFile; }
    bool isScanActive() const;
    bool isFreshRunning() const { return signatureUpdater.isRunning(); }

private:
    // `value` when it names a scan engine, else `fallback` (said on the console
    // when `value` is given).
    static QString knownEngineOr(const QJsonValue& value, const QString& fallback);
    // The scan queue, wired to this manager's records, settings and engines
    // (manager_scan.cpp).
    std::unique_ptr<ScanQueue> makeScanQueue();
    // recoverInterrupted's work, run while no scan pass can start.
    int recoverWhileIdle(OV2Journals& journal, const QString& root);

    // Written by loadConfigure on the main thread before the server listens;
    // read-only afterwards.
    QString databasePath;
    QString updateUrl;
    QString settingsFile;
    // The configuration's `scanengine`, always a known engine name: the engine
    // in force while the settings name none.
    QString configuredEngine = QStringLiteral("clamdscan");
    // The configuration's `clamddaemons`, when given: the daemons the engine
    // "clamd" spreads files over (else the local daemon of its configuration).
    bool daemonsConfigured = false;
    QList<ClamdEndpoint> daemonEndpoints;

    // Applied settings. Guarded by settingsLock: written by settings loads and
    // saves on any thread, read by scan requests and the scan worker.
    mutable OV2Mutex settingsLock;
    QString quarantineRoot OV2_GUARDED_BY(settingsLock);
    int scanThreads OV2_GUARDED_BY(settingsLock) = 1;
    // The engine in force: the settings key `engine`, or configuredEngine.
    QString scanEngineName OV2_GUARDED_BY(settingsLock) = QStringLiteral("clamdscan");
    std::atomic<qint64> nextScheduledScan{0};  // seconds since the epoch; 0 none
    QString processTable OV2_GUARDED_BY(settingsLock) = QStringLiteral("/proc/");
    // Serializes whole loads and saves (file, apply, systemctl calls) so that the
    // daemon commands of two callers never interleave. Taken before settingsLock;
    // never taken by scans.
    OV2Mutex settingsApplyLock OV2_ACQUIRED_BEFORE(settingsLock);

    // The records database and the operations on logs and missions; its
    // connection is shared by every thread (serialized).
    ScanRecords records;

    // The signature update and the daily update's due time; its run thread is
    // its own, joined by the destructor.
    SignatureUpdater signatureUpdater{SignatureUpdater::Setup::installed()};

    // Timer state.
    std::atomic<bool> timerActive{false};
    std::atomic<bool> timerStop{false};

    // The scan requests, their worker thread and the running scan's progress.
    // Made by the constructor; stopped by the destructor before the records go.
    std::unique_ptr<ScanQueue> scanQueue;
    // The schedule of the scheduled scans, kept for the timer's next computation.
    OV2Mutex scheduleLock;
    QJsonObject scanSchedule OV2_GUARDED_BY(scheduleLock);
    struct MoreSchedule {
        QJsonObject schedule;
        qint64 next = 0;  // seconds since the epoch; 0 none
    };
    QList<MoreSchedule> moreSchedules OV2_GUARDED_BY(scheduleLock);

    // The quarantine, on the records' connection. Declared last: destroyed
    // first, so the moves of its restores finish while everything else is
    // still there.
    QuarantineStore quarantine{records.database()};
};
