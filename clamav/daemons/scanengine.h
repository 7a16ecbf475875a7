// The scanner seam: how the scan task hands one file to the virus scanner, and
// what came back. Everything the task knows of the scanner goes through
// ScanEngine::scanFile; ClamdscanEngine runs the ClamAV client once per file.
// Engines are shared by the invokers of one task and called from several
// threads at once; they keep no state between calls.
//
// Paths are native bytes (QFile::encodeName form) so that a file name that is
// not valid text in the locale reaches the scanner unchanged.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "quarantine/freenames.h"  // the names an infected file gets in the move directory
#include "daemonlimits.h"
#include "ov2posix_fd.h"

struct OV2ProcessResult;

struct ScanOutcome {
    enum Kind {
        Clean,     // the scanner checked the file and found nothing
        Infected,  // the scanner found a virus (see virus, movedPath)
        Error,     // the scanner ran but could not check the file (file gone, daemon down...)
        Failed,    // the scanner did not start, hung, crashed, or was ended by a stop
        Limited,   // the daemon stopped at one of its limits (virus holds the
                   // Heuristics.Limits.Exceeded name); the file is not a finding and
                   // stays in its place
    };
    Kind kind = Failed;
    QString virus;          // the virus name, when the scanner gave one
    // Limited by a size limit the engine judged itself (judgesSizeLimits):
    // which limit of which daemon, in the log's words; empty otherwise.
    QString limitWhy;
    // Which limit that was (the first, when several daemons were beyond theirs).
    DaemonLimits::Exceeded limitKind = DaemonLimits::Exceeded::None;
    QByteArray movedPath;   // where the scanner moved the infected file; empty: not moved
    int infectedCount = 0;  // the scanner's own count of infected files
    int exitCode = -1;      // the scanner's exit code, -1 when it did not exit normally
    QByteArray stderrText;  // what the scanner wrote on standard error
    // The file as it was at its place before the scan (owner, mode, times), so
    // the quarantine can keep where it came from; kind Missing when unknown.
    ov2posix::FileStatus beforeScan;
    // Error, Failed: the scanner could not be reached at all (the program did not
    // start, no daemon answers at its socket, its configuration cannot be read),
    // so no other file will fare better.
    bool unreachable = false;
    // Error, Failed: the scanner was reached but lost before it answered (its
    // daemon ended, broke off, answered garbage or nothing in time), so the
    // fault is the scanner's, not the file's: the same file may fare better
    // once the scanner is back.
    bool scannerLost = false;
};

// Names the daemon gives a file it stopped scanning at a limit (with
// AlertExceedsMax): "Heuristics.Limits.Exceeded.MaxFileSize" and the like. They
// are not viruses, and such a file is never quarantined.
bool isLimitName(const QString& virus);

class ScanEngine {
public:
    virtual ~ScanEngine() = default;
    // Scans one file (an absolute native path). When it is infected the engine
    // moves it into moveDir, an existing directory, and reports the new path.
    // `stop` is set by another thread to end the run of a task: the engine then
    // returns soon; a scan under way gets a short grace to finish first.
    virtual ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                                 const std::atomic<bool>& stop) = 0;
    // Callers of scanFile a task runs per scanner it is allowed: more than one
    // where a call mostly waits for a daemon that scans many files at once, so
    // the daemon's threads never wait for the next file.
    virtual int callersPerScanner() const { return 1; }
    // True when scanFile itself holds each file against the size limits of the
    // daemon that would scan it (see DaemonLimits) and reports a file beyond
    // them as Limited with limitWhy. Otherwise the task holds each file against
    // the limits of the local daemon's configuration before the scan.
    virtual bool judgesSizeLimits() const { return false; }

    // The folder the task walks (a native path), set by the task before its
    // invokers start. An engine that opens each file itself opens it from this
    // folder down, one component at a time and never through a link, so a
    // folder of the tree swapped for a link after the walk leads nowhere, and
    // the depth of the path does not matter. Engines that wrap another pass it
    // on. Empty (the default): files are opened by their path.
    virtual void setWalkRoot(const QByteArray& root) { walkRootPath = root; }
    // Why this engine cannot take `file` at all (for instance a path too long
    // for a program that opens it by path), or empty. Such a file is not
    // scanned, and the reason is recorded.
    virtual QString cannotScan(const QByteArray& file) const {
        Q_UNUSED(file);
        return QString();
    }
    // The scanner's version with that of its signatures, as the daemon answers
    // VERSION, trimmed, its first line: "ClamAV 1.4.6/27000/Mon Dec 14 09:00:00
    // 2026" with the official databases, "ClamAV 1.4.6" alone when the daemon
    // loaded only databases of its own (an .ndb and no daily.cvd): such a
    // daemon tells no signature version. The clean record keeps it beside each
    // file found clean, so a run knows which files were judged by older
    // signatures. Empty with the reason in *why when it cannot be learnt
    // (nothing answers, or too late): the run goes on without.
    // Asked once per run, by the thread that runs the task, before any file is
    // scanned; it may take a moment but is bounded (a few seconds, also against
    // a daemon that takes the connection and never answers). Engines that wrap
    // another pass it on. The default: this scanner tells no version.
    virtual QString signatureVersion(QString* why = nullptr);

protected:
    const QByteArray& walkRoot() const { return walkRootPath; }

private:
    QByteArray walkRootPath;  // set before use; then read-only
};

// `clamdscan --move=<moveDir> --fdpass <file>`, one process per file.
class ClamdscanEngine : public ScanEngine {
public:
    struct Limits {
        int finishMs = 3600000;  // a run must end within an hour
        int stopGraceMs = 3000;  // after a stop request, before the run is ended
        int versionMs = 3000;    // `--version` must end within this, or is ended
    };
    explicit ClamdscanEngine(const QByteArray& program = QByteArrayLiteral("clamdscan"));
    ClamdscanEngine(const QByteArray& program, const Limits& limits);

    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override;
    // clamdscan opens the file by its path, which the system refuses from
    // kPathMax bytes on.
    QString cannotScan(const QByteArray& file) const override;
    static constexpr int kPathMax = 4096;

    // The three arguments, in order: --move=<moveDir>, --fdpass, the file.
    static QList<QByteArray> arguments(const QByteArray& file, const QByteArray& moveDir);

    // Reads the outcome of one run for `file` from its exit code and output.
    // clamdscan echoes the path as given, so the lines are found by that exact
    // prefix (a name may hold ": ", quotes or even newlines):
    //   FILE: NAME FOUND                                 the virus
    //   FILE: moved to 'DEST'                            the move (clamdscan 1.x)
    //   FILE (real path: 'REAL'): moved to 'DEST'        the move, through a linked folder
    //   <tab>to: DEST                                    the move (older clients)
    //   Infected files: N                                the count
    // Exit 0 is clean, 1 infected (when a count or a name says so; Limited when
    // the name is a limit's), anything else an error, unreachable when the
    // client says it could not connect to the daemon or read its configuration.
    static ScanOutcome parseOutput(const QByteArray& file, int exitCode, const QByteArray& out,
                                   const QByteArray& err);

    // `<program> --version`, its first line. clamdscan asks the daemon of its
    // configuration and prints the answer ("ClamAV 1.4.6" from the private
    // test daemon, which loads only an .ndb). With no daemon there it prints
    // its own version instead, still exit 0, and "ERROR: Could not connect to
    // clamd ..." on standard error; that is not what the daemon scans with, so
    // the answer is then empty with that line as the reason. A daemon that
    // takes the connection and never answers holds clamdscan until it closes:
    // clamdscan is ended after Limits::versionMs (and exits 0 having printed
    // nothing when the daemon closes first).
    QString signatureVersion(QString* why = nullptr) override;

private:
    // The one way this engine runs its program (for a scan and for its
    // version): ended after finishMs, and when keepWaiting (may be empty),
    // asked every 100 ms, says no. A program that did not start says so on
    // its standard error.
    OV2ProcessResult runClient(const QList<QByteArray>& arguments, int finishMs,
                               const std::function<bool()>& keepWaiting) const;

    const QByteArray program;
    const Limits limits;
};

// The engine a scan task uses unless it is handed another.
std::shared_ptr<ScanEngine> makeDefaultScanEngine();

// The engines by the name the settings key `engine` gives: "clamdscan" (one
// clamdscan process per file, the default) and "clamd" (ClamdEngine, the
// daemon's own protocol).
extern const char* const kDefaultScanEngineName;  // "clamdscan"
bool isScanEngineName(const QString& name);
// The engine of that name; the default engine for any other name.
std::shared_ptr<ScanEngine> makeScanEngine(const QString& name);
// The same, with the daemons the engine "clamd" spreads files over (see
// DaemonPool) instead of the local daemon of /etc/clamav/clamd.conf.
// "clamdscan" always asks the local daemon.
struct ClamdEndpoint;
std::shared_ptr<ScanEngine> makeScanEngine(const QString& name,
                                           const QList<ClamdEndpoint>& daemons);
