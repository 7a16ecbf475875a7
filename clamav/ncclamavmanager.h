// NCClamavManager: holds all antivirus state and does the work of every antivirus
// RPC method: scans and their queue, missions, quarantine, logs, signature
// updates and settings. One per process, created by RequestRouter.
//
// DESIGN (threads): the constructor reads nothing and starts no thread.
// loadConfigure, the first settingsLoad and startUp run on the main thread;
// startUp starts the timer thread (schedules, once a second; it may start the
// daily signature update and the scheduled scans), the destructor stops it.
// Every other operation runs on a connection thread, several
// at once. A scan request starts the scan worker thread (one pass at a time),
// which runs one ClamavTask after another; each task brings its search thread and
// invoker pool. An update runs on its own worker thread (one run at a time). A
// restore hands its file moves to movePool. Shared state is atomic or guarded by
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
#include "nccustom.h"
#include "ov2dbsqlite.h"
#include "ov2threadsafety.h"
#include "settings/scanschedules.h"
#include "settings/serviceconfig.h"
#include "settings/servicesettings.h"

class ClamavTask;

class NCClamavManager : public NCCustom {
    Q_OBJECT
public:
    // `clock` is the time of the schedules and of the timer; without one the
    // wall clock. Reads no file and starts no thread.
    explicit NCClamavManager(QObject* parent = nullptr, ServiceClock clock = ServiceClock());
    // Stops the timer and any update run and waits for both; waits for restore moves.
    ~NCClamavManager() override;

    // --- Life cycle (manager_config.cpp, manager_settings.cpp) ---------------
    bool loadConfigure(OV2Journals& journal, const QJsonObject& config) override;
    bool settingsLoad(OV2Journals& journal, QJsonObject* settings) override;
    bool settingsSave(OV2Journals& journal, const QJsonObject& settings) override;
    // Where the keys beyond the base set live (settingkeys.h): the settings
    // file's path with ".ext" appended, so that a save of the whole base object
    // leaves them alone. Empty without a settings file.
    QString extendedSettingsFile() const { return userSettings.extendedSettingsFile(); }
    // Arms the daily update when the settings file asks for it (key `fresh`)
    // and starts the timer thread. Returns whether the settings are loaded.
    bool startUp(OV2Journals& journal, const QJsonObject& config) override;
    // Applies a settings object: quarantine root, daemon state, scan schedule.
    bool activeSettings(const QJsonObject& settings) { return userSettings.apply(settings); }
    // The process table a load looks for the daemon's `clamd` in (findProcessIn
    // layout): "/proc/" unless a test points it at a table of its own.
    void setProcessTable(const QString& procRoot) { userSettings.setProcessTable(procRoot); }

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
    // Next scheduled scan time (seconds since the epoch, 0 for none) from a schedule
    // object; keeps the schedule and the time for the timer (ScanSchedules).
    qint64 gainScanNextTime(const QJsonObject& schedule) { return schedules.setSchedule(schedule); }
    // The next times of the further schedules (settings key `schedules`).
    QList<qint64> moreScheduledScanTimes() { return schedules.moreTimes(); }
    // The rule behind it: the first time after `now` that the schedule names
    // (interval 1 daily, 2 weekly on `week`, 3 monthly on `day`; 0 for none).
    static qint64 nextScanTime(const QJsonObject& schedule, const QDateTime& now) {
        return ScanSchedules::nextScanTime(schedule, now);
    }
    // Called by the timer every second: when the scheduled time has come, makes a
    // task request (as clamav_scan_start with type task does) and moves the time
    // on. Returns whether a request was made. Schedules due together make one
    // request, a full one when any of them asks for full.
    bool scheduledScanTick(const QDateTime& now);
    qint64 nextScheduledScanTime() const { return schedules.nextTime(); }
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

    // --- Signature updates (manager_fresh.cpp) --------------------------------
    bool freshclamStart(OV2Journals& journal);
    bool freshclamStop(OV2Journals& journal, int waitMs);
    bool freshclamAuto(OV2Journals& journal, int hour);
    bool freshclamRunning(OV2Journals& journal, QJsonObject& result);
    void freshRun();  // body of the update worker thread
    bool downloading(unsigned long bytes);
    bool readDatabaseDir();
    // With `why` given, a failure is described there (for lasterror).
    bool resaveVirusDbVer(QString* why = nullptr);
    // Time-outs of the index fetch and of each download (30 s and 600 s unless a
    // test shortens them).
    void setUpdateTimeouts(int indexSeconds, int downloadSeconds);
    // Whether the daily update is on, and when it is next due (under autoUpdateLock).
    bool autoUpdateArmed(QDateTime* due);
    // The first time at hour:00 local time that is not before `now`: today's when
    // the hour has not passed yet (equal counts as not passed), else tomorrow's.
    static QDateTime nextDailyUpdate(const QDateTime& now, int hour);

    // --- Read by tasks and tests ----------------------------------------------
    OV2DBSqlite& database() { return recordsDb; }
    bool isConfigured() const { return configured; }
    bool isSettingsLoaded() const { return settingsLoaded; }
    QString quarantineRootPath() const { return userSettings.quarantineRoot(); }
    int scanThreadCount() const { return userSettings.scanThreads(); }
    // The engine each new scan task uses: the settings key `engine` when it names
    // one, else the configuration's `scanengine`.
    QString scanEngine() const { return userSettings.scanEngine(); }
    // The daemons the configuration names (`clamddaemons`); empty and false when
    // it names none.
    QList<ClamdEndpoint> configuredDaemons(bool* configured) const {
        *configured = serviceConfig.daemonsConfigured;
        return serviceConfig.daemonEndpoints;
    }
    QString settingsFilePath() const { return serviceConfig.settingsFile; }
    bool isScanActive() const { return scanActive; }
    bool isFreshRunning() const { return freshRunning; }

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
    // Starts the daily update when it is due at `now` (the timer's share of the updates).
    void startDueUpdate(const QDateTime& now);
    // Cancels the scan and waits for the worker to end (the destructor).
    void scanShutdown();

    // Written by loadConfigure on the main thread before the server listens;
    // read-only afterwards.
    ServiceConfig serviceConfig;
    // The scheduled scans and the timer thread; the settings apply the schedules.
    ScanSchedules schedules;
    // The user settings and the values in force from them.
    ServiceSettings userSettings{schedules};

    // The service database; shared by every thread (serialized connection).
    OV2DBSqlite recordsDb;

    // Update state.
    std::atomic<bool> freshRunning{false};  // a run is active (test-and-set to start one)
    std::atomic<bool> freshStop{false};
    std::atomic<bool> freshSuccess{false};
    std::atomic<int> freshRate{0};
    std::atomic<qint64> freshTotal{0};
    std::atomic<qint64> freshPosition{0};
    // Why the last run failed, in words; empty while a run goes on and after a
    // run that succeeded. Written by the update worker, read by freshclamRunning.
    mutable OV2Mutex freshErrorLock;
    QString freshLastError OV2_GUARDED_BY(freshErrorLock);
    QDir databaseDir;  // touched only by the update worker
    std::atomic<int> indexTimeoutSeconds{30};
    std::atomic<int> downloadTimeoutSeconds{600};
    std::atomic<bool> autoUpdateEnabled{false};
    OV2Mutex autoUpdateLock;
    QDateTime nextAutoUpdate OV2_GUARDED_BY(autoUpdateLock);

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

    // Missions. Held across the look-up and the insert of missionCreate, so two
    // requests for the same new path create one mission. Guards no field.
    OV2Mutex missionCreateLock;

    // Set by tests before any restore; read-only afterwards.
    std::function<void(const QString& home)> restoreBeforePlace;

    // Runs the file moves of a restore. Declared last: destroyed first, so its
    // moves finish while everything else is still there.
    QThreadPool movePool;
};
