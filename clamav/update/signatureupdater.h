// SignatureUpdater: the service's signature update. One run at a time fetches
// the update index, downloads the listed files that changed into the database
// directory (all of them verified before any replaces an old one), runs
// freshclam for the version record and has the daemons that load the
// directory reload it, one at a time, each out of the pools meanwhile
// (DaemonReload: a running scan loses no file, and the memory peak is one
// extra engine, not one per daemon). It also keeps the daily update: whether
// it is on and when it is next due.
//
// Owned by NCClamavManager, one per manager. Threads: connection threads call
// start, stop, progress, setDaily and dailyArmed (clamav_fresh_*); the timer
// thread calls autoTick once a second; the run itself goes on the worker thread
// `av-update`, a std::thread the updater owns. start makes it; a later start
// joins the ended one before it makes the next; shutdown (and the destructor)
// stops the run and joins it, after which nothing starts again. Every public
// method may be called from any thread.
//
// What a run needs is given in at construction: the files it reads and writes
// (the owner resolves their fixed paths), the tools it calls (freshclamtools by
// default), and the clock that sets the daily due time. A run writes no
// journal: callers see its figures and the reason of a failure in words through
// progress.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>
#include <condition_variable>
#include <functional>
#include <thread>

#include "daemonreload.h"
#include "ov2process.h"
#include "ov2threadsafety.h"

class SignatureUpdater {
public:
    // The files of a run.
    struct Setup {
        QString serviceConfig;  // the service's configuration: its `url` names the update index
        QString clamdConf;      // clamd's configuration: its DatabaseDirectory is where files go
        QString versionRecord;  // freshclam's report of the versions in force, as JSON
        QString freshclamLog;   // freshclam's log, removed after each run
        // The service's own fixed paths (QVCLAMAV_SYSROOT moves them for tests).
        static Setup installed();
    };
    // The external programs a run calls, each a seam of freshclamtools.
    struct Tools {
        std::function<void(const QString& dir)> chownToClamav;
        std::function<void()> endOtherUpdaters;
        // keepWaiting() false ends freshclam.
        std::function<OV2ProcessResult(const QString& logPath,
                                       const std::function<bool()>& keepWaiting)>
            runFreshclam;
        // The questions each daemon is asked for its reload, on its own endpoint.
        DaemonReload::Asker reloadAsker;
        // The freshclamtools functions: the installed ClamAV tools found on PATH.
        static Tools installed();
    };
    using Clock = std::function<QDateTime()>;

    // The figures of the run that goes on, or else of the last one.
    struct Figures {
        bool running = false;
        bool success = false;  // the last run succeeded (false while one runs)
        int rate = 0;          // percent of `total` downloaded
        qint64 total = 0;      // bytes the index gives for the files to fetch
        qint64 position = 0;   // bytes downloaded so far
        QString lastError;     // why the last run failed; empty while one runs
    };

    explicit SignatureUpdater(Setup setup, Tools tools = Tools::installed(),
                              Clock clock = &QDateTime::currentDateTime);
    // shutdown().
    ~SignatureUpdater();
    SignatureUpdater(const SignatureUpdater&) = delete;
    SignatureUpdater& operator=(const SignatureUpdater&) = delete;

    // Starts a run on the worker thread. False when one runs already (`busy`,
    // when given, then says so), after shutdown, or when no thread can be made.
    bool start(bool* busy = nullptr) OV2_EXCLUDES(lock);
    // Asks the run to end and waits for it at most waitMs. A stop that comes
    // before the worker began is not lost: the run then ends at its first step.
    // The run sees the request between download chunks, while a download waits
    // for data (at least once a second), and every 2 s while freshclam runs.
    // True when no run is active any more.
    bool stop(int waitMs) OV2_EXCLUDES(lock);
    // Stops the run and joins the worker; later starts are refused.
    void shutdown() OV2_EXCLUDES(lock);
    bool isRunning() const OV2_EXCLUDES(lock);
    // All figures at one moment: a run seen ended has its outcome in place.
    Figures progress() const OV2_EXCLUDES(lock);

    // Told on the worker thread as each run ends: whether it succeeded, and why
    // not. Set before the first run; may be empty.
    void setRunEnded(std::function<void(bool success, const QString& why)> told) {
        runEndedHook = std::move(told);
    }

    // The daemons the scans use (the configuration's `clamddaemons`, else the
    // local one), asked at each reload; unset: the daemon of Setup::clamdConf.
    // Set before the first run.
    void setDaemons(std::function<QList<ClamdEndpoint>()> daemons) {
        daemonsInUse = std::move(daemons);
    }
    // The reload's limits (DaemonReload::Options); a run reads them when it reloads.
    void setReloadOptions(const DaemonReload::Options& options) OV2_EXCLUDES(lock);
    // How each daemon's reload went in the last run that reached the reload.
    QList<DaemonReload::Outcome> lastReloads() const OV2_EXCLUDES(lock);

    // Time-outs of the index fetch and of each download (30 s and 600 s unless a
    // test shortens them); a run reads them when it begins.
    void setTimeouts(int indexSeconds, int downloadSeconds) OV2_EXCLUDES(lock);

    // The daily update: an hour of 0 to 23 arms it at that hour, due next at
    // nextDailyUpdate(clock(), hour); any other hour switches it off (false).
    bool setDaily(int hour) OV2_EXCLUDES(lock);
    // Whether the daily update is on, and when it is next due.
    bool dailyArmed(QDateTime* due) const OV2_EXCLUDES(lock);
    // The timer's hook: once the due time is behind `now` and no run is active,
    // starts a run and moves the due time to the first one after `now`. While a
    // run is active the due time stays, so the daily run follows it. Returns
    // whether it started a run.
    bool autoTick(const QDateTime& now) OV2_EXCLUDES(lock);
    // The first time at hour:00 local time that is not before `now`: today's when
    // the hour has not passed yet (equal counts as not passed), else tomorrow's.
    static QDateTime nextDailyUpdate(const QDateTime& now, int hour);

    // Reads the database directory out of clamd's configuration and creates it
    // when missing (owned by clamav). False when none is named or it cannot be
    // made. Called by the run; tests call it directly.
    bool readDatabaseDir(QDir* dir = nullptr) const;

private:
    // Makes the worker for a run; the caller checked that none runs.
    bool startLocked() OV2_REQUIRES(lock);
    // Body of the worker: one run, then its outcome under the lock.
    void work() OV2_EXCLUDES(lock);
    // The reload of every daemon that loads `databaseDir`: why it failed, or empty.
    QString reloadDaemons(const QDir& databaseDir) OV2_EXCLUDES(lock);
    // The run's steps. Returns why it failed, or an empty text once it has succeeded.
    QString runSteps(int indexTimeout, int downloadTimeout) OV2_EXCLUDES(lock);
    // freshclam and its report as the version record. With a failure, why.
    bool resaveVirusDbVer(QString* why) OV2_EXCLUDES(lock);
    // Counts a downloaded chunk (0 bytes: a transfer waiting for data); false
    // once a stop was asked.
    bool downloading(unsigned long bytes) OV2_EXCLUDES(lock);
    bool stopAsked() const OV2_EXCLUDES(lock);

    // Constant after construction.
    const Setup setup;
    const Tools tools;
    const Clock clock;
    std::function<void(bool, const QString&)> runEndedHook;  // set before the first run
    std::function<QList<ClamdEndpoint>()> daemonsInUse;       // set before the first run

    // Everything that changes. Guarded by lock: written by the worker, by
    // start/stop requests and by the timer's tick; read by every caller.
    mutable OV2Mutex lock;
    // Signalled when a run ends.
    std::condition_variable runEnded;
    // The worker of the last run; joined before the next one or by shutdown.
    std::thread worker OV2_GUARDED_BY(lock);
    bool running OV2_GUARDED_BY(lock) = false;
    bool stopRequested OV2_GUARDED_BY(lock) = false;
    bool closing OV2_GUARDED_BY(lock) = false;  // shutdown began: no run starts any more
    bool success OV2_GUARDED_BY(lock) = false;
    int rate OV2_GUARDED_BY(lock) = 0;
    qint64 total OV2_GUARDED_BY(lock) = 0;
    qint64 position OV2_GUARDED_BY(lock) = 0;
    QString lastError OV2_GUARDED_BY(lock);
    int indexTimeoutSeconds OV2_GUARDED_BY(lock) = 30;
    int downloadTimeoutSeconds OV2_GUARDED_BY(lock) = 600;
    bool dailyEnabled OV2_GUARDED_BY(lock) = false;
    QDateTime nextDaily OV2_GUARDED_BY(lock);
    DaemonReload::Options reloadOptions OV2_GUARDED_BY(lock);
    QList<DaemonReload::Outcome> reloads OV2_GUARDED_BY(lock);
};
