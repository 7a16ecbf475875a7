// ClamavTask: one scan run over one path, a directory tree or a single file.
// Every regular file is handed to the scan engine once; each file the engine
// reports infected and has moved into the quarantine's move directory (.qra) is
// renamed into the quarantine directory (quarantined) under a free name and
// recorded in t_infectes. The run writes one t_log row, keeps the total of its
// t_summary row up to date and reports its progress through the ScanProgress
// it is handed.
//
// DESIGN (threads): the scan worker constructs the task and calls run() on its
// own thread. run() starts one walk thread ("scan-walk"), which lists the tree
// and queues the native path of every regular file, and threadCount times the
// engine's callersPerScanner() invoker threads ("scan-invoker"), which take paths from the queue
// and scan them. The walk pauses while more than kQueueLimit paths wait. run() joins the walk
// thread, joins the invokers, accounts for any file the scanner may have moved without saying so,
// and completes the log row; then it returns, and the worker destroys the task. cancel() may be
// called from any thread: the walk ends, the queue is dropped, no new scan begins and running scans
// are ended after a short grace; run() still joins every thread before it returns.
//
// Walk rules: links are neither scanned nor followed (the scan path itself may
// be one), hidden entries (names beginning with a dot) are skipped, and a
// directory met again below itself (a bind-mount loop) is not walked twice.
// The walk goes by descriptors: each directory is opened from its parent's
// descriptor without following a link, so its depth does not matter and a
// directory swapped for a link during the run leads nowhere; the quarantine's
// directories (its root, .qra, quarantined) are known by device and inode when
// the run begins and never entered under any name or mount. A directory that
// cannot be opened or listed is recorded as an error with the reason. The
// queue carries paths (of any length); the engine is told the walk's root
// (ScanEngine::setWalkRoot) and opens each file from there down, and a file
// the engine cannot take at all (ScanEngine::cannotScan) is recorded as not
// scanned with the reason.
//
// Outcomes: every file that is not plainly clean is recorded with the log (see
// scanoutcome.h): infected, error, or not scanned. Links and special files the
// walk meets, and files larger than the daemon reads (its MaxFileSize or
// MaxScanSize, read from its configuration when the run begins, and always
// the daemon's hard limit of 2^31-1 bytes; an engine that judges the limits of
// the daemon it picks for a file does so itself, see DaemonLimits), count as
// not scanned; a file that is no longer a regular file when its turn comes, too.
// When the first files all find the scanner unreachable (kUnreachableAfter of
// them, or every file of a smaller run) the run ends at once as Unreachable,
// with the cause in the log's description.
// Scanner lost: once files have reached the scanner, a file that finds no
// scanner (its daemon gone or restarting, answering garbage or nothing in
// time) is no finding about the file. Its invoker holds it and tries it again
// every probe interval; the others do the same with the files they take, so
// the queue is not burnt through as errors. The progress says the run waits.
// When a file reaches the scanner again the run goes on; when none has for
// the whole wait (kScannerWaitMs) the run ends as ScannerLost, and the files
// still held or queued are not counted as scanned. A file that keeps failing
// while other files reach the scanner is recorded as an error after a few tries.
// Changed-only runs (setMode): the walk counts a file unchanged since it was
// last found clean (see cleanrecord.h) as scanned and unchanged instead of
// queueing it; every run keeps the record of clean files up to date. Files on
// a file system whose change time is not kept are always scanned, and the
// log's description names that file system. The thread that calls run() loads
// the record while the walk begins: the walk reads each file's status from its
// folder's descriptor and holds the files it finds (kSeenWhileLoadingBytes at
// most, then it waits) until the record is loaded, then looks them up.
// Within a directory the files come first, in the order the file system gives
// them, then its subdirectories sorted by name without regard to case.
// Exclusions (setExclusions): glob patterns matched against each entry's path
// below the run's path, and a size above which a file is left out. An
// excluded folder is not entered and an excluded file is not read (the size is
// read from its status); both count as excluded, never as clean, per rule in
// the coverage report, and the first few of each rule are kept as examples
// with the log's entries.
// Coverage: each file met is counted by outcome and reason (ScanCoverage),
// kept with the log; a completed run over a folder that covered no file, or
// fewer than half the files of the last completed full scan of the same path,
// ends with a coverage warning.
// Checked again (setReverify): a changed-only run also scans the unchanged
// files whose clean verdict has fallen due (see cleanrecord.h), counted as
// rechecked.
// Pauses (setGate): while the scan queue's gate holds, the walk waits between
// entries and each invoker before it takes its next file; nothing is dropped,
// and the run goes on where it stopped.
// Arrivals (setArrivals): instead of walking its path, a run takes the files
// and folders seen arriving below it (a file is scanned, a folder walked) and
// records them with a log that outlives the run (the day's log of files
// checked on arrival), through that log's recorder and clean record. Such a
// run neither makes nor completes a log, and drops no clean entry it did not
// scan; it tells each file's verdict to the caller as it comes.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemons/daemonlimits.h"
#include "daemons/scanengine.h"
#include "ov2glob.h"
#include "ov2lockedqueue.h"
#include "ov2posix_native.h"
#include "ov2threadsafety.h"
#include "records/cleanrecord.h"
#include "scancoverage.h"
#include "scanoutcome.h"
#include "scanpacer.h"
#include "scanprogress.h"

class OV2DBSqlite;
class ScanGate;

// What a run found of one file, told to the caller of an arrivals run.
enum class FileVerdict {
    Clean,       // scanned, nothing found
    Infected,    // a virus found (quarantined, or recorded as not quarantined)
    Error,       // the scanner could not check it
    NotScanned,  // not fully scanned (a limit, a special file, a link)
    Unscanned,   // never reached a scanner (a stop, the scanner lost)
};

// A folder's identity: device and inode.
using FolderId = std::pair<unsigned long long, unsigned long long>;

class ClamavTask {
public:
    // How run() ended.
    enum class Ending {
        NotRun,       // the log row could not be written
        Refused,      // the path is missing or lies in the quarantine (log step 7)
        Completed,    // every file was handed to the scanner (log step 9)
        Cancelled,    // cancel() cut the run short (log step 7)
        Unreachable,  // the scanner could not be reached at all (log step 7)
        ScannerLost,  // the scanner was lost mid-run and not back within the wait (log step 7)
    };

    // Paths waiting in the queue above which the walk pauses.
    static constexpr int kQueueLimit = 10000;
    // Files whose scan found the scanner unreachable, before any file reached
    // it, that end the run.
    static constexpr int kUnreachableAfter = 3;
    // How long a run waits for a scanner lost mid-run (a daemon restarting
    // after an update or a crash loads its signatures in tens of seconds), and
    // how often a held file is tried again meanwhile.
    static constexpr int kScannerWaitMs = 90000;
    static constexpr int kScannerProbeMs = 1000;
    // Invoker threads at most, whatever threadCount times the engine's callers
    // per scanner comes to.
    static constexpr int kMaxInvokers = 256;
    // Bytes of files a changed-only walk holds at most while the record loads
    // (about 150 bytes a file with a path of 40 bytes); then it waits for the
    // load. The load reads entries about a third faster than the walk finds
    // files, so this much hides the whole load of a record of some 150,000
    // entries; a larger one shows by the time it takes beyond that.
    static constexpr size_t kSeenWhileLoadingBytes = 16 << 20;

    // `engine` null means the default engine (clamdscan). Creates the
    // quarantine's subdirectories .qra and quarantined below quarantineRoot.
    // `progress` is borrowed: the run reports through it from its threads.
    ClamavTask(ScanProgress* progress, OV2DBSqlite* database, int threadCount, int summaryNo,
               const QString& scanPath, const QDir& quarantineRoot,
               std::shared_ptr<ScanEngine> engine = nullptr);
    ~ClamavTask();
    ClamavTask(const ClamavTask&) = delete;
    ClamavTask& operator=(const ClamavTask&) = delete;

    // Full (the default) scans every file; Changed skips the files unchanged
    // since they were last found clean (see cleanrecord.h). Set before run().
    void setMode(ScanMode scanMode) { mode = scanMode; }
    // While `busy` answers true the invokers take no new file, so that others
    // (files arriving on watched shares) reach the daemons first; a file in
    // hand is finished. Set before run().
    void setYieldTo(std::function<bool()> busy) { yieldTo = std::move(busy); }
    static constexpr int kYieldPollMs = 2;
    // The queue's gate (borrowed; outlives the run): while it holds, the walk
    // and the invokers start nothing new, and go on where they stopped once
    // it opens. Set before run(); none for runs outside the queue.
    void setGate(ScanGate* queueGate) { gate = queueGate; }
    // Idle: the walk and the invokers run at the idle I/O class and nice 19,
    // and the files are paced while the machine is busy (see scanpacer.h).
    // Set before run(); `pacer`, when given, paces instead of one on the
    // system's figures (tests).
    void setPriority(ScanPriority given, std::unique_ptr<ScanPacer> pacer = nullptr) {
        priority = given;
        filePacer = std::move(pacer);
    }
    // The run's pacer (null unless the run is idle); made by run(). Its
    // figures may be read while the run goes on.
    const ScanPacer* pacer() const { return filePacer.get(); }
    // Other bounds for the wait for a lost scanner (tests). Set before run().
    void setScannerWait(int waitMs, int probeMs) {
        scannerWaitMs = waitMs;
        scannerProbeMs = probeMs;
    }

    // Told of each infected file the run records (see LogFileRecorder). Set
    // before run(); an arrivals run tells through its log's recorder instead.
    void setFindingSink(LogFileRecorder::FindingSink sink) { findingSink = std::move(sink); }

    // What the run leaves out. Set before run().
    struct Exclusions {
        OV2GlobSet patterns;    // matched against paths below the run's path
        qint64 largerThan = 0;  // files of more bytes are left out; 0: no limit
        bool empty() const { return patterns.empty() && largerThan <= 0; }
    };
    void setExclusions(Exclusions given);
    // Examples of each exclusion rule kept with the log's entries.
    static constexpr int kExcludedExamples = 10;
    // Verdicts older than `days` days fall due in a changed-only run (0:
    // never), by `clock` (null: the wall clock). Set before run().
    void setReverify(int days, CleanRecord::Clock clock = CleanRecord::Clock()) {
        reverifyDays = days;
        verdictClock = std::move(clock);
    }

    // A run over arrivals instead of a walk of the path (which is then the
    // folder they lie below, a canonical path). Set before run().
    struct Arrivals {
        int logNo = 0;                        // the log they are recorded with
        LogFileRecorder* recorder = nullptr;  // borrowed: that log's, shared across runs
        CleanRecord* cleanRecord = nullptr;   // borrowed: that log's
        std::vector<QByteArray> entries;      // native paths below the path
        // Called on the invoker threads as each file is done, with the identity
        // it had before its scan. Must not block for long.
        std::function<void(const QByteArray& file, const FileIdentity& identity,
                           FileVerdict verdict)>
            fileDone;
    };
    void setArrivals(Arrivals given) {
        arrivals = std::move(given);
        arrivalsRun = true;
    }

    // Performs the whole run on the calling thread. Called once.
    void run();
    // Any thread, any time (also before run): ends the run as described above.
    void cancel();

    // Read after run() has returned.
    Ending ending() const { return endedAs; }
    // The t_summary row (the request's id) this task runs for.
    int requestId() const { return summaryNo; }
    // The stable code of an ending (scanendings::k...), stored with the log.
    static const char* endingCode(Ending ending);
    int logNumber() const { return logNo; }
    int elapsedSeconds() const { return runSeconds; }
    int filesFoundCount() const { return filesFound; }
    int filesScannedCount() const { return filesScanned; }
    int errorCount() const { return recorder ? recorder->errors() : 0; }
    int notScannedCount() const { return recorder ? recorder->notScanned() : 0; }
    // Files skipped as unchanged; they count among the scanned files too.
    int unchangedCount() const { return unchangedFiles; }
    int excludedCount() const { return coverageCounts ? coverageCounts->excludedCount() : 0; }
    int recheckedCount() const { return coverageCounts ? coverageCounts->count(ScanCoverage::Rechecked) : 0; }
    // The coverage warning the run ended with (coverage::kWarning...), or empty.
    QString coverageWarning() const { return warningCode; }
    QString coverageWarningText() const { return warningText; }

private:
    friend class ClamavInvoker;

    struct Uncertain {
        QByteArray file;        // the path that was scanned
        QString virus;          // the virus name, when the scanner gave one
        bool reportedInfected;  // counted in notQuarantined (else a failed scan)
    };

    bool refusal(QString* description);
    void pathSearch();
    void searchArrivals();
    void walkTree(const QByteArray& top);
    bool isQuarantineFolder(const FolderId& id) const;
    void afterEntry();
    // The file at `path`, which is the entry `name` of the folder open at
    // `dirFd` when that is not -1 (its status is then read from there).
    void queueFile(const QByteArray& path, int dirFd = -1, const QByteArray& name = QByteArray());
    void pushFile(const QByteArray& path);
    bool skipUnchanged(const QByteArray& path, const FileIdentity& seen);
    // Looks up the files held while the record loaded, once it has.
    void settleSeen();
    // The part of `path` below the walk's root, as a view into `path`.
    QByteArray relativeOf(const QByteArray& path) const;
    // Whether an exclusion rule leaves the entry out; counted when it does.
    bool excludedFolder(const QByteArray& path);
    bool excludedFile(const QByteArray& path);
    bool excludedBelow(const QByteArray& path);  // by a rule for a folder it lies in
    bool excludedBySize(const QByteArray& path, qint64 size);
    void countExcluded(int rule, const QByteArray& path);
    void saveCoverage();
    // `walkOver`: the last update, when the walk has ended.
    void updateFileTotal(bool walkOver = false);
    bool takeFilePath(QByteArray& out);
    // At the start of each of the run's threads: the run's priority.
    void takePriority();
    // Invokers, before each file: waits for the pacer's turn; false when the
    // run was cancelled meanwhile.
    bool paceBeforeFile();
    void invoke();
    void antiVirus(const QByteArray& file);
    bool checkBeforeScan(const QByteArray& file, FileVerdict* verdict);
    void tellVerdict(const QByteArray& file, const ObservedFile& before, FileVerdict verdict);
    void readQuarantinePlaces();
    // Runs `search` on the walk thread and the invokers beside it, joins them,
    // drops the queue after a cancel and looks for unreported moves.
    // `meanwhile`, when given, runs on the calling thread once the walk has
    // begun, before the invokers start.
    void scanWithThreads(const std::function<void()>& search,
                         const std::function<void()>& meanwhile = nullptr);
    void runArrivals();
    void handleInfected(const QByteArray& file, const ScanOutcome& outcome);
    void handleLimited(const QByteArray& file, const ScanOutcome& outcome);
    void handleFailure(const QByteArray& file, const ScanOutcome& outcome);
    bool insideMoveDir(const QByteArray& path) const;
    QByteArray moveIntoQuarantine(const QByteArray& moved, const QByteArray& baseName)
        OV2_REQUIRES(quarantineLock);
    // Takes the moved file into the quarantine (locked to the service's user)
    // and records it with where it came from (`beforeScan`, when known).
    // Returns where the file now is, with its record's number.
    QuarantinedAt quarantineAndRecord(
        const QByteArray& file, const QByteArray& moved, const QString& virus,
        const ov2posix::FileStatus& beforeScan = ov2posix::FileStatus());
    void recordOutcome(FileOutcome outcome, ScanCoverage::What what, const QByteArray& file,
                       const QString& reason, const QString& virus = QString(),
                       const QuarantinedAt& place = QuarantinedAt());
    void recordSkippedEntry(const QByteArray& path, ov2posix::NativeStat::Kind kind);
    void scannerReached();
    void scannerUnreachable(const QString& why);
    bool awaitScanner(const QByteArray& file, ScanOutcome* outcome);
    void noteScannerLost(const QString& why);
    void reconcileMoveDir();
    void completeLog(int step, const QString& description);
    void trace(int bits, const QString& line) const;

    // Constant after construction.
    ScanProgress* const progress;  // borrowed: the queue's, read by progress samples
    OV2DBSqlite* const database;   // borrowed: the records' connection
    const int threadCount;
    const int summaryNo;
    const QString scanPath;
    const QDir quarantineRoot;
    const QDir quarantinedDir;
    const QDir moveDir;
    const std::shared_ptr<ScanEngine> engine;

    // Set by run() before the walk and the invokers start; read-only while they run.
    int logNo = 0;
    QByteArray walkRoot;  // native path the walk starts at
    ov2posix::NativeStat::Kind walkRootKind = ov2posix::NativeStat::Missing;
    std::vector<FolderId> quarantineIds;  // the quarantine root, .qra and quarantined
    QByteArray moveDirPath;               // native canonical path handed to the scanner
    QByteArray moveDirGiven;              // native absolute path, as configured
    QByteArray quarantinedPath;           // native canonical path
    DaemonLimits limits;  // the daemon's size limits, read when the run begins (see run)
    // The log's outcome records and the files found clean: this run's own,
    // created once the log row exists, or the arrivals' log's; then shared.
    LogFileRecorder* recorder = nullptr;
    CleanRecord* cleanRecord = nullptr;
    std::unique_ptr<LogFileRecorder> ownRecorder;
    std::unique_ptr<CleanRecord> ownCleanRecord;
    bool arrivalsRun = false;
    Arrivals arrivals;
    ScanMode mode = ScanMode::Full;
    std::function<bool()> yieldTo;  // set before run; then read-only
    ScanGate* gate = nullptr;       // borrowed: the queue's; set before run
    ScanPriority priority = ScanPriority::Normal;  // set before run; then read-only
    // Made by run() before the threads start when idle (or given); its own lock.
    std::unique_ptr<ScanPacer> filePacer;
    Exclusions exclusions;          // set before run; then read-only
    LogFileRecorder::FindingSink findingSink;  // set before run; then read-only
    QStringList ruleNames;          // the patterns, then the size rule when set
    int reverifyDays = 0;
    CleanRecord::Clock verdictClock;
    // Made by run() before the walk; counted by the walk and the invokers.
    std::unique_ptr<ScanCoverage> coverageCounts;
    QString warningCode;          // run()'s thread
    QString warningText;          // run()'s thread
    QJsonObject pendingCoverage;  // run()'s thread: written with the log
    int scannerWaitMs = kScannerWaitMs;
    int scannerProbeMs = kScannerProbeMs;

    // Shared by all threads of the run.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> searching{false};       // the walk runs
    std::atomic<bool> searchFinished{false};  // run() has seen the walk end
    std::atomic<int> filesFound{0};
    std::atomic<int> filesScanned{0};
    std::atomic<int> unchangedFiles{0};
    std::atomic<int> notQuarantined{0};       // infected files that could not be quarantined
    std::atomic<bool> reachedScanner{false};  // some file got an answer from the scanner
    std::atomic<int> unreachableScans{0};     // files that found it unreachable before that
    std::atomic<bool> unreachable{false};     // the run ends: the scanner cannot be reached
    // Steady-clock ms since which files find the scanner lost after files had
    // reached it; 0 while it answers.
    std::atomic<qint64> lostSince{0};
    std::atomic<bool> scannerGone{false};  // the run ends: the wait for it ran out
    std::atomic<int> scannerReturns{0};    // times a lost scanner answered again

    // Set by run() before the walk: the record loads while the walk begins.
    bool recordLoading = false;

    // Touched only by the walk thread.
    QElapsedTimer totalTimer;
    int totalReported = 0;
    // The files found while the record loaded, with their status then, and
    // about the memory they take.
    struct SeenFile {
        QByteArray path;
        FileIdentity identity;
    };
    std::vector<SeenFile> seenWhileLoading;
    size_t seenBytes = 0;

    // The lock of the three conditions (waited on through OV2MutexLock); it
    // guards no field: the queue has its own lock and the counters are atomic.
    OV2Mutex queueLock;
    std::condition_variable fileQueued;   // a path was queued, the walk ended, or a cancel
    std::condition_variable spaceFreed;   // the queue dropped to kQueueLimit, or a cancel
    std::condition_variable scannerBack;  // a file reached a lost scanner, or a cancel
    OV2LockedQueue<QByteArray> fileQueue;

    // Guarded by quarantineLock, which also serializes the naming and renaming
    // of files into the quarantine directory.
    OV2Mutex quarantineLock;
    // Move-directory paths this run has taken.
    QSet<QByteArray> claimedMoves OV2_GUARDED_BY(quarantineLock);
    // Scans that may have moved a file unreported.
    QList<Uncertain> uncertain OV2_GUARDED_BY(quarantineLock);
    QString unreachableWhy OV2_GUARDED_BY(quarantineLock);  // the first unreachable scan's cause
    QString lostWhy OV2_GUARDED_BY(quarantineLock);         // why the scanner was last found lost

    // Touched only by the thread that calls run().
    std::thread walkThread;
    QElapsedTimer runTimer;
    Ending endedAs = Ending::NotRun;
    int runSeconds = 0;

    // The invoker threads, one per scanner allowed at once. Started and joined
    // by the thread that calls run() (and joined by the destructor as a last
    // resort), so every invoker has ended before the task goes away.
    std::vector<std::thread> invokers;
    void joinInvokers();
};

// The queue consumer: takes paths and scans them until the walk is over and the
// queue is empty, or the run is cancelled. A plain function object: each of the
// task's invoker threads runs one (std::thread), and the task joins them.
class ClamavInvoker {
public:
    explicit ClamavInvoker(ClamavTask* task) : task(task) {}
    void operator()();

private:
    ClamavTask* const task;  // borrowed; outlives its invoker threads
};
