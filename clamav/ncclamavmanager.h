// NCClamavManager: holds all antivirus state and does the work of every antivirus
// RPC method: scans and their queue, missions, quarantine, logs, signature
// updates and settings. One per process, created by RequestRouter.
//
// DESIGN (threads): the constructor starts the timer thread (once a second; it may
// start the daily signature update). loadConfigure and the first settingsLoad run
// on the main thread. Every other operation runs on a connection thread, several
// at once. A scan request starts the scan worker thread (one pass at a time),
// which runs one ClamavTask after another; each task brings its search thread and
// invoker pool. An update runs on the SignatureUpdater's own worker thread (one
// run at a time). A restore hands its file moves to movePool. Shared state is atomic or guarded by
// the lock named next to it; statements go through the one recordsDb, whose
// connection is serialized.
//
// Each feature's operations live in a file of their own: manager_config.cpp,
// manager_settings.cpp, manager_scan.cpp, manager_missions.cpp,
// manager_quarantine.cpp, manager_logs.cpp, manager_fresh.cpp.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "daemons/clamdendpoint.h"
#include "records/cleanrecord.h"
#include "update/signatureupdater.h"
#include "nccustom.h"
#include "ov2dbsqlite.h"
#include "ov2threadsafety.h"

class ClamavTask;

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
    void scanRun();   // body of the scan worker thread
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
    // A run waiting for a scanner it lost (see ClamavTask): since when (ms since
    // the epoch; 0: not waiting), how long it waits at most, and why.
    struct ScannerWait {
        qint64 sinceMs = 0;
        int limitMs = 0;
        QString cause;
    };
    // The progress fields, each read on its own (no common lock).
    struct ScanProgress {
        QString path;
        QString file;
        int total = 0;
        int scanned = 0;
        int infected = 0;
        int errors = 0;      // files the scanner could not check
        int notScanned = 0;  // files not fully scanned (limits, special files, links)
        int unchanged = 0;   // files skipped as unchanged (counted in scanned too)
        ScanMode mode = ScanMode::Full;
        ScannerWait waiting;
    };
    ScanProgress scanProgress();
    // After an interruption (manager_recovery.cpp): records each file in the
    // quarantine root's .qra and quarantined directories that has no record (a
    // file in .qra is first taken on into quarantined) and closes the logs left
    // "scanning". Does nothing while a scan pass runs. Returns the number of
    // files recorded, or -1 with the journal set when the records cannot be read.
    int recoverInterrupted(OV2Journals& journal);

    // --- Missions (manager_missions.cpp) --------------------------------------
    bool missionCreate(OV2Journals& journal, const QString& path);
    bool missionAlload(OV2Journals& journal, QJsonObject& result);
    bool missionRemove(OV2Journals& journal, const QList<int>& numbers);

    // --- Quarantine (manager_quarantine.cpp) ----------------------------------
    bool quarantinedAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage);
    bool quarantinedRemove(OV2Journals& journal, const QList<int>& numbers);
    // True when every record named was restored (file home, record gone).
    // Otherwise false: with nothing restored the journal is left as it is; with
    // some restored it is set to restorecodes::kPartlyRestored. `results`, when
    // given and the records could be read, gets `restored` (numbers) and
    // `notrestored` (iftno, reasoncode from restorecodes.h, reason text).
    bool quarantinedRestore(OV2Journals& journal, const QList<int>& numbers,
                            QJsonObject* results = nullptr);
    int quarantinedReduce(OV2Journals& journal);
    // For tests: runs on a restore's move, for the home path, after the home
    // folder was opened and before the file is placed. Set before any restore.
    void setRestoreBeforePlace(std::function<void(const QString& home)> hook) {
        restoreBeforePlace = std::move(hook);
    }

    // --- Logs (manager_logs.cpp) ----------------------------------------------
    bool logAlload(OV2Journals& journal, QJsonObject& result, int page, int ofpage);
    bool logRemove(OV2Journals& journal, const QList<int>& numbers);
    // One window of the files of log `logNo` that were not plainly clean, with
    // the log's exact counts (manager_logfiles.cpp).
    bool logFiles(OV2Journals& journal, QJsonObject& result, int logNo, int page, int ofpage);

    // --- Signature updates (manager_fresh.cpp): forwards to the updater ------
    bool freshclamStart(OV2Journals& journal);
    bool freshclamStop(OV2Journals& journal, int waitMs);
    bool freshclamAuto(OV2Journals& journal, int hour);
    bool freshclamRunning(OV2Journals& journal, QJsonObject& result);
    SignatureUpdater& updater() { return signatureUpdater; }

    // --- Read by tasks and tests ----------------------------------------------
    OV2DBSqlite& database() { return recordsDb; }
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
    bool isScanActive() const { return scanActive; }
    bool isFreshRunning() const { return signatureUpdater.isRunning(); }

private:
    friend class ClamavTask;

    // Outcome records of the logs (manager_logfiles.cpp). prepareLogFiles creates
    // their tables when missing; removeOrphanLogFiles drops those of logs that
    // are gone; logCounts gives the counts of one window of log_alload by log_no.
    struct LogCounts {
        int errors = 0;
        int notScanned = 0;
        int unchanged = 0;
        QString mode = QStringLiteral("full");
    };
    bool prepareLogFiles();
    // Creates the tables of the clean record and of the logs' modes when missing.
    bool prepareCleanRecord();
    void removeOrphanLogFiles();
    QHash<int, LogCounts> logCounts(int page, int ofpage);

    // Starts the scan worker unless a pass runs (one atomic test-and-set).
    // Called with scanQueueLock held.
    void startScanWorker() OV2_REQUIRES(scanQueueLock);
    // `value` when it names a scan engine, else `fallback` (said on the console
    // when `value` is given).
    static QString knownEngineOr(const QJsonValue& value, const QString& fallback);
    // Cancels the scan and waits for the worker to end (the destructor).
    void scanShutdown();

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

    // The service database; shared by every thread (serialized connection).
    OV2DBSqlite recordsDb;

    // The signature update and the daily update's due time; its run thread is
    // its own, joined by the destructor.
    SignatureUpdater signatureUpdater{SignatureUpdater::Setup::installed()};

    // Timer state.
    std::atomic<bool> timerActive{false};
    std::atomic<bool> timerStop{false};

    // Scan state: progress of the task that runs now.
    OV2Mutex currentPathLock;
    QString currentPath OV2_GUARDED_BY(currentPathLock);
    ScanMode currentMode OV2_GUARDED_BY(currentPathLock) = ScanMode::Full;
    OV2Mutex currentFileLock;
    QString currentFile OV2_GUARDED_BY(currentFileLock);
    ScannerWait scannerWait OV2_GUARDED_BY(currentFileLock);
    std::atomic<int> progressTotal{0};
    std::atomic<int> progressScanned{0};
    std::atomic<int> progressInfected{0};
    std::atomic<int> progressErrors{0};
    std::atomic<int> progressNotScanned{0};
    std::atomic<int> progressUnchanged{0};
    std::atomic<bool> scanActive{false};     // a pass runs (test-and-set to start one)
    std::atomic<bool> stopRequested{false};  // set by scanStop
    OV2Mutex scanTaskLock;
    ClamavTask* runningTask OV2_GUARDED_BY(scanTaskLock) = nullptr;  // borrowed from the worker
    // Serializes start requests, stop requests and the worker's choice of the next
    // pending row, so no request is lost or deleted by another. Taken before
    // scanTaskLock; never held while a task runs.
    OV2Mutex scanQueueLock OV2_ACQUIRED_BEFORE(scanTaskLock);
    // Joined before it is replaced.
    std::thread scanWorker OV2_GUARDED_BY(scanQueueLock);
    bool scanClosing OV2_GUARDED_BY(scanQueueLock) = false;  // the manager is going away
    // The mode of each queued run that is not a full one, by smy_no. Guarded by
    // scanQueueLock. Kept in memory only: a run queued before a restart scans in full.
    QHash<int, ScanMode> queuedModes OV2_GUARDED_BY(scanQueueLock);
    // The schedule of the scheduled scans, kept for the timer's next computation.
    OV2Mutex scheduleLock;
    QJsonObject scanSchedule OV2_GUARDED_BY(scheduleLock);
    struct MoreSchedule {
        QJsonObject schedule;
        qint64 next = 0;  // seconds since the epoch; 0 none
    };
    QList<MoreSchedule> moreSchedules OV2_GUARDED_BY(scheduleLock);

    // Missions. Held across the look-up and the insert of missionCreate, so two
    // requests for the same new path create one mission. Guards no field.
    OV2Mutex missionCreateLock;

    // Set by tests before any restore; read-only afterwards.
    std::function<void(const QString& home)> restoreBeforePlace;

    // Runs the file moves of a restore. Declared last: destroyed first, so its
    // moves finish while everything else is still there.
    QThreadPool movePool;
};
