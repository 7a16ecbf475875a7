// NCClamavManager: holds all antivirus state and does the work of every antivirus
// RPC method: scans and their queue, missions, quarantine, logs, signature
// updates and settings. One per process, created by RequestRouter.
//
// DESIGN (threads): the constructor reads nothing and starts no thread.
// loadConfigure, the first settingsLoad and startUp run on the main thread;
// startUp starts the timer thread (ScanSchedules, once a second; it may start the
// daily signature update and the scheduled scans), the destructor stops it.
// Every other operation runs on a connection thread, several at once. Scan requests go to the
// ScanQueue (scan/scanqueue.h), whose worker thread runs one ClamavTask after another; each task
// brings its walk thread and invoker threads. An update runs on the SignatureUpdater's own worker
// thread (one run at a time). A restore hands its file moves to the quarantine's pool. Shared state
// is atomic or guarded by the lock named next to it; statements go through the records' one
// connection (records.database()), which is serialized.
//
// Each feature's operations live in a file of their own: manager_config.cpp,
// manager_settings.cpp, manager_scan.cpp, manager_fresh.cpp, manager_recovery.cpp.
// The work is the components', to which the manager's methods forward: the
// settings and schedules (settings/), the records (records/), the quarantine
// (quarantine/), the scan queue (scan/), the signature updater (update/) and
// the real-time protection (realtime/), whose threads watch the shares.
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
#include "daemons/daemonmonitor.h"
#include "metrics/metricsexporter.h"
#include "nccustom.h"
#include "ov2dbsqlite.h"
#include "notify/notifier.h"
#include "ov2threadsafety.h"
#include "quarantine/quarantinestore.h"
#include "realtime/realtimeprotection.h"
#include "records/cleanrecord.h"
#include "records/scanrecords.h"
#include "scan/clamavtask.h"
#include "scan/scanprogress.h"
#include "settings/scanschedules.h"
#include "settings/serviceconfig.h"
#include "settings/servicesettings.h"
#include "update/signatureage.h"
#include "update/signatureupdater.h"

class ScanQueue;
struct ScanRequest;

class NCClamavManager : public NCCustom {
    Q_OBJECT
public:
    // `clock` is the time of the schedules and of the timer; without one the
    // wall clock. Reads no file and starts no thread.
    explicit NCClamavManager(QObject* parent = nullptr, ServiceClock clock = ServiceClock());
    // Stops and joins the timer, any update run and the scan worker; waits for
    // restore moves.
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
    // `scheduled`: asked for by a schedule, so the scan window holds it.
    bool scanStart(OV2Journals& journal, int type, const QString& path,
                   ScanMode mode = ScanMode::Full, QList<int>* ids = nullptr,
                   bool scheduled = false);
    // Without ids: every queued run is dropped and the running one cancelled.
    // With ids: only those runs, queued or running; the others go on.
    bool scanStop(OV2Journals& journal, const QList<int>* ids = nullptr);
    bool scanRunning(OV2Journals& journal, QJsonObject& result);
    // Holds the running pass where it is (kNothingRunning when none runs);
    // resume lifts that pause and says whether the scan window still holds it.
    bool scanPause(OV2Journals& journal);
    bool scanResume(OV2Journals& journal, QJsonObject& result);
    // Called by the timer every second (and by tests): closes or opens the
    // scan window of scheduled runs by the settings' `window` at `now`;
    // whether it is closed.
    bool applyScanWindow(const QDateTime& now);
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
    bool missionCreate(OV2Journals& journal, const QString& path,
                       const QStringList& exclude = QStringList()) {
        const bool made = records.missionCreate(journal, path, exclude);
        if (made) applyRealtime();
        return made;
    }
    bool missionAlload(OV2Journals& journal, QJsonObject& result) {
        return records.missionAlload(journal, result);
    }
    bool missionRemove(OV2Journals& journal, const QList<int>& numbers) {
        const bool removed = records.missionRemove(journal, numbers);
        applyRealtime();
        return removed;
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

    // --- Real-time protection (manager_realtime.cpp) ---------------------------
    // Puts the settings keys `realtime`, `realtimeblock` and `realtimedeadline`
    // in force over the folder missions as they are now. Called after every
    // settings load and save and every mission change.
    void applyRealtime();
    bool realtimeStatus(OV2Journals& journal, QJsonObject& result);
    RealtimeProtection& realtimeProtection() { return *realtime; }
    // The queue limits real-time protection uses from the next apply (tests).
    void setArrivalLimits(const ArrivalQueue::Limits& limits) { arrivalLimits = limits; }

    // What a scan of `path` leaves out: the settings key `exclude` and
    // `excludesize`, and the exclusions of the folder mission of that path.
    // Any thread (manager_scan.cpp).
    ClamavTask::Exclusions exclusionsFor(const QString& path);
    // The priority a run of `request` gets: the settings key `priority`, or
    // by the kind of run when it is not set. Any thread (manager_scan.cpp).
    ScanPriority priorityFor(const ScanRequest& request) const;
    // The clock clean verdicts are dated and judged by from the next scan on
    // (tests; null: the wall clock). Set before scans run.
    void setVerdictClock(CleanRecord::Clock clock) { verdictClock = std::move(clock); }

    // --- Notifications (manager_notify.cpp) -----------------------------------
    // Puts the settings key `notify` in force (and starts the delivery once the
    // records are open). Called after every settings load and save.
    void applyNotify();
    // A file found infected, by a scan or on arrival: an event (its run's
    // findings are one burst).
    struct FindingNote {
        QString path, virus, quarantined;  // quarantined: empty when it could not be
        int record = 0;                    // the quarantine record
        int logNo = 0;
        QString source;  // "scan" or "realtime"
    };
    void noteFinding(const FindingNote& finding);
    // The sink a log's recorder tells its findings to ("scan", "realtime").
    LogFileRecorder::FindingSink findingSink(const char* source);
    // The events of clamav_events, and a test message to every receiver.
    bool events(OV2Journals& journal, QJsonObject& result, int page, int ofpage);
    QJsonArray notifyTest();
    Notifier& notifications() { return *notifier; }
    // On the timer thread each second (and in tests): an event when the
    // signatures in force have become older than `staledays` (looked at every
    // kStaleCheckSeconds).
    void checkSignatureAge(const QDateTime& now);
    static constexpr int kStaleCheckSeconds = 600;

    // --- Metrics and the watch over the daemons (manager_metrics.cpp) --------
    // Puts the settings keys `metricsfile` (not set: the configuration's),
    // `metricsport` and `metricsaddress` in force, and starts the watch over
    // the daemons. Called after every settings load and save.
    void applyMetrics();
    // The watch over the daemons the scans use. To be told when one is lost
    // or back, add a listener (DaemonMonitor::addListener: a list, each
    // listener called on the watch thread).
    DaemonMonitor& daemonMonitor() { return *daemonWatch; }
    MetricsExporter& metricsExporter() { return *metrics; }
    // The signatures in force: what the first daemon that answers names, and
    // when they were built (signatureage::inForce). Any thread.
    signatureage::InForce signatureInForce() const;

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
    bool isScanActive() const;
    bool isFreshRunning() const { return signatureUpdater.isRunning(); }

private:
    // The scan queue, wired to this manager's records, settings and engines
    // (manager_scan.cpp).
    std::unique_ptr<ScanQueue> makeScanQueue();
    std::unique_ptr<RealtimeProtection> makeRealtime();
    std::unique_ptr<Notifier> makeNotifier();
    std::unique_ptr<DaemonMonitor> makeDaemonMonitor();
    std::unique_ptr<MetricsExporter> makeMetricsExporter();
    // The daemons the watch looks at: the configuration's, else the local one.
    QList<ClamdEndpoint> watchedDaemons() const;
    bool recordFigures(MetricsExporter::RecordFigures* figures);
    // Reads the configuration key `metricsfile` (loadConfigure).
    void configureMetrics(const QJsonObject& config);
    // Ends the exporter, then the watch (the destructor, first).
    void stopMetrics();
    // The events of what the components report (manager_notify.cpp).
    void noteRunEnded(const QString& path, const ClamavTask& task);
    void noteUpdateEnded(bool success, const QString& why);
    void noteOverflow(const QStringList& folders);
    void noteDaemonChange(const QString& name, bool up, const QString& why);

    // recoverInterrupted's work, run while no scan pass can start.
    int recoverWhileIdle(OV2Journals& journal, const QString& root);

    // Written by loadConfigure on the main thread before the server listens;
    // read-only afterwards.
    ServiceConfig serviceConfig;
    // The scheduled scans and the timer thread; the settings apply the schedules.
    ScanSchedules schedules;
    // The user settings and the values in force from them.
    ServiceSettings userSettings{schedules};

    // The records database and the operations on logs and missions; its
    // connection is shared by every thread (serialized).
    ScanRecords records;

    // The signature update and the daily update's due time; its run thread is
    // its own, joined by the destructor.
    SignatureUpdater signatureUpdater{SignatureUpdater::Setup::installed()};

    // The scan requests, their worker thread and the running scan's progress.
    // Made by the constructor; stopped by the destructor before the records go.
    std::unique_ptr<ScanQueue> scanQueue;

    // The outbox of events and their delivery thread. Made by the constructor
    // before the parts that post; started once the records are open; stopped
    // by the destructor after them.
    std::unique_ptr<Notifier> notifier;

    // Files checked as they arrive; its threads start when the settings ask
    // for it. Made by the constructor; stopped by the destructor first, before
    // the scan queue it queues fallback scans in.
    std::unique_ptr<RealtimeProtection> realtime;
    // Set by tests before the settings are applied; read by applyRealtime.
    ArrivalQueue::Limits arrivalLimits;
    // Set by tests before scans run; read by each scan task as it is made.
    CleanRecord::Clock verdictClock;
    // The timer thread's (checkSignatureAge): when the signatures' age was
    // last looked at, and whether they were found stale then.
    QDateTime staleCheckedAt;
    bool staleAnnounced = false;

    // The watch over the daemons (its thread from startUp, or the first
    // settings load, on) and the metrics exporter, which reads the records,
    // the watch and the real-time protection. Made with the manager; stopped
    // first by the destructor.
    std::unique_ptr<DaemonMonitor> daemonWatch{makeDaemonMonitor()};
    std::unique_ptr<MetricsExporter> metrics{makeMetricsExporter()};

    // The quarantine, on the records' connection. Declared last: destroyed
    // first, so the moves of its restores finish while everything else is
    // still there.
    QuarantineStore quarantine{records.database()};
};
