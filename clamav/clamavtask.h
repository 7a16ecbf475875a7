// ClamavTask: one scan run over one path, a directory tree or a single file.
// Every regular file is handed to the scan engine once; each file the engine
// reports infected and has moved into the quarantine's move directory (.qra) is
// renamed into the quarantine directory (quarantined) under a free name and
// recorded in t_infectes. The run writes one t_log row, keeps the total of its
// t_summary row up to date and publishes its progress in the manager.
//
// DESIGN (threads): the scan worker constructs the task and calls run() on its
// own thread. run() starts one walk thread ("scan-walk"), which lists the tree
// and queues the native path of every regular file, and threadCount times the
// engine's callersPerScanner() invoker threads ("scan-invoker"), which take paths from the queue and scan them. The walk pauses while more than kQueueLimit paths wait. run() joins the
// walk thread, joins the invokers, accounts for any file the scanner may have
// moved without saying so, and completes the log row; then it returns, and the
// worker destroys the task. cancel() may be called from any thread: the walk
// ends, the queue is dropped, no new scan begins and running scans are ended
// after a short grace; run() still joins every thread before it returns.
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
// MaxScanSize, read from its configuration when the run begins), count as not
// scanned; a file that is no longer a regular file when its turn comes, too.
// When the first files all find the scanner unreachable (kUnreachableAfter of
// them, or every file of a smaller run) the run ends at once as Unreachable,
// with the cause in the log's description.
// Changed-only runs (setMode): the walk counts a file unchanged since it was
// last found clean (see cleanrecord.h) as scanned and unchanged instead of
// queueing it; every run keeps the record of clean files up to date. Files on
// a file system whose change time is not kept are always scanned, and the
// log's description names that file system.
// Within a directory the files come first, in the order the file system gives
// them, then its subdirectories sorted by name without regard to case.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QList>
#include <QRunnable>
#include <QSet>
#include <QString>
#include <QRunnable>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cleanrecord.h"
#include "daemonlimits.h"
#include "ov2lfqueue.h"
#include "ov2posix_native.h"
#include "scanengine.h"
#include "scanoutcome.h"

class NCClamavManager;
class OV2DBSqlite;

// A folder's identity: device and inode.
using FolderId = std::pair<unsigned long long, unsigned long long>;

class ClamavTask {
public:
    // How run() ended.
    enum class Ending {
        NotRun,     // the log row could not be written
        Refused,    // the path is missing or lies in the quarantine (log step 7)
        Completed,  // every file was handed to the scanner (log step 9)
        Cancelled,  // cancel() cut the run short (log step 7)
        Unreachable,  // the scanner could not be reached at all (log step 7)
    };

    // Paths waiting in the queue above which the walk pauses.
    static constexpr int kQueueLimit = 10000;
    // Files whose scan found the scanner unreachable, before any file reached
    // it, that end the run.
    static constexpr int kUnreachableAfter = 3;
    // Invoker threads at most, whatever threadCount times the engine's callers
    // per scanner comes to.
    static constexpr int kMaxInvokers = 256;

    // `engine` null means the default engine (clamdscan). Creates the
    // quarantine's subdirectories .qra and quarantined below quarantineRoot.
    ClamavTask(NCClamavManager* manager, OV2DBSqlite* database, int threadCount, int summaryNo,
               const QString& scanPath, const QDir& quarantineRoot,
               std::shared_ptr<ScanEngine> engine = nullptr);
    ~ClamavTask();
    ClamavTask(const ClamavTask&) = delete;
    ClamavTask& operator=(const ClamavTask&) = delete;

    // Full (the default) scans every file; Changed skips the files unchanged
    // since they were last found clean (see cleanrecord.h). Set before run().
    void setMode(ScanMode scanMode) { mode = scanMode; }

    // Performs the whole run on the calling thread. Called once.
    void run();
    // Any thread, any time (also before run): ends the run as described above.
    void cancel();

    // Read after run() has returned.
    Ending ending() const { return endedAs; }
    int logNumber() const { return logNo; }
    int elapsedSeconds() const { return runSeconds; }
    int filesFoundCount() const { return filesFound; }
    int filesScannedCount() const { return filesScanned; }
    int errorCount() const { return recorder ? recorder->errors() : 0; }
    int notScannedCount() const { return recorder ? recorder->notScanned() : 0; }
    // Files skipped as unchanged; they count among the scanned files too.
    int unchangedCount() const { return unchangedFiles; }

private:
    friend class ClamavInvoker;

    struct Uncertain {
        QByteArray file;        // the path that was scanned
        QString virus;          // the virus name, when the scanner gave one
        bool reportedInfected;  // counted in notQuarantined (else a failed scan)
    };

    bool refusal(QString* description);
    void pathSearch();
    void walkTree();
    bool isQuarantineFolder(const FolderId& id) const;
    void afterEntry();
    void queueFile(const QByteArray& path);
    bool skipUnchanged(const QByteArray& path);
    void updateFileTotal();
    bool takeFilePath(QByteArray& out);
    void invoke();
    void antiVirus(const QByteArray& file);
    bool checkBeforeScan(const QByteArray& file);
    void handleInfected(const QByteArray& file, const ScanOutcome& outcome);
    void handleLimited(const QByteArray& file, const ScanOutcome& outcome);
    void handleFailure(const QByteArray& file, const ScanOutcome& outcome);
    bool insideMoveDir(const QByteArray& path) const;
    QByteArray moveIntoQuarantine(const QByteArray& moved, const QByteArray& baseName);
    // Takes the moved file into the quarantine (locked to the service's user)
    // and records it with where it came from (`beforeScan`, when known).
    // Returns where the file now is.
    QByteArray quarantineAndRecord(const QByteArray& file, const QByteArray& moved,
                                   const QString& virus,
                                   const ov2posix::FileStatus& beforeScan = ov2posix::FileStatus());
    void recordOutcome(FileOutcome outcome, const QByteArray& file, const QString& reason,
                       const QString& virus = QString());
    void recordSkippedEntry(const QByteArray& path, ov2posix::NativeStat::Kind kind);
    void scannerReached() { reachedScanner = true; }
    void scannerUnreachable(const QString& why);
    void reconcileMoveDir();
    void completeLog(int step, const QString& description);
    void trace(int bits, const QString& line) const;

    // Constant after construction.
    NCClamavManager* const manager;  // borrowed: owns the progress fields
    OV2DBSqlite* const database;     // borrowed: the manager's recordsDb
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
    QByteArray moveDirPath;      // native canonical path handed to the scanner
    QByteArray moveDirGiven;     // native absolute path, as configured
    QByteArray quarantinedPath;  // native canonical path
    DaemonLimits limits;         // the daemon's size limits, read when the run begins
    // The log's outcome records; created once the log row exists, then shared.
    std::unique_ptr<LogFileRecorder> recorder;
    // The files found clean; created with the recorder, then shared.
    std::unique_ptr<CleanRecord> cleanRecord;
    ScanMode mode = ScanMode::Full;

    // Shared by all threads of the run.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> searching{false};       // the walk runs
    std::atomic<bool> searchFinished{false};  // run() has seen the walk end
    std::atomic<int> filesFound{0};
    std::atomic<int> filesScanned{0};
    std::atomic<int> unchangedFiles{0};
    std::atomic<int> notQuarantined{0};  // infected files that could not be quarantined
    std::atomic<bool> reachedScanner{false};  // some file got an answer from the scanner
    std::atomic<int> unreachableScans{0};     // files that found it unreachable before that
    std::atomic<bool> unreachable{false};     // the run ends: the scanner cannot be reached

    // Touched only by the walk thread.
    QElapsedTimer totalTimer;
    int totalReported = 0;

    // Guarded by queueLock: the two conditions; the queue has its own lock.
    std::mutex queueLock;
    std::condition_variable fileQueued;  // a path was queued, the walk ended, or a cancel
    std::condition_variable spaceFreed;  // the queue dropped to kQueueLimit, or a cancel
    OV2LFQueue<QByteArray> fileQueue;

    // Guarded by quarantineLock, which also serializes the naming and renaming
    // of files into the quarantine directory.
    std::mutex quarantineLock;
    QSet<QByteArray> claimedMoves;  // move-directory paths this run has taken
    QList<Uncertain> uncertain;     // scans that may have moved a file unreported
    QString unreachableWhy;         // the first unreachable scan's cause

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
// queue is empty, or the run is cancelled. Runs on one of the task's invoker threads.
class ClamavInvoker : public QRunnable {
public:
    explicit ClamavInvoker(ClamavTask* task) : task(task) {}
    void run() override;

private:
    ClamavTask* const task;  // borrowed; outlives its invoker threads
};
