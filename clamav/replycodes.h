// The contract's codes between the service and its client avctl: the code of
// every reply (the journal's code, 0 for success) and how a scan log ended
// (`ending` of clamav_log_alload, clamav_log_files and the progress of
// clamav_scan_running), and the keys and warning codes of a log's coverage
// report. Shared by the service and avctl, which gets this header
// alone beside scansteps.h; constants only, no dependencies. Callers decide on
// these codes, never on the service's texts, which may be reworded at will.
#pragma once

namespace replycodes {

constexpr int kOk = 0;
constexpr int kSettingMissing = 9869;   // a needed setting is missing (no quarantine folder)
constexpr int kAlreadyRunning = 9871;   // a scan or an update runs already
constexpr int kNothingRunning = 9872;   // no scan runs that could be paused
constexpr int kNoSuchMethod = 9885;     // the method is not one of the service's
constexpr int kCheckFailed = 9886;      // checking the path failed
constexpr int kAddFailed = 9969;        // adding a record failed
constexpr int kStatementFailed = 9975;  // a database statement failed
// 9978 is restorecodes::kPartlyRestored.
constexpr int kExists = 9993;          // already exists
constexpr int kNotFound = 9994;        // not found
constexpr int kBadParameter = 9995;    // missing or invalid parameter
constexpr int kFailed = 9999;          // the operation failed without saying why
constexpr int kReserved = 10000;       // reserved

}  // namespace replycodes

namespace scanendings {

// How a scan log ended (t_log.log_ending, the `ending` key). Empty while the
// scan runs, and for a log written before the service stored endings whose
// ending could not be told: the client then goes by the step alone.
constexpr char kDone[] = "done";                // ran to its end (step 9)
constexpr char kStopped[] = "stopped";          // stopped on request (step 7)
constexpr char kRefused[] = "refused";          // the path is missing or in the quarantine
constexpr char kNoScanner[] = "noscanner";      // no file ever reached the scanner
constexpr char kScannerLost[] = "scannerlost";  // the scanner was lost mid-run, not back in time
constexpr char kInterrupted[] = "interrupted";  // the service ended during the scan

}  // namespace scanendings

// Why the running scan is paused (`pausedby` of clamav_scan_running): a pause
// asked for (clamav_scan_pause) wins over the window of a scheduled scan.
namespace pausereasons {
constexpr char kRequest[] = "request";  // clamav_scan_pause, until clamav_scan_resume
constexpr char kWindow[] = "window";    // a scheduled scan outside the settings' `window`
}  // namespace pausereasons

// The keys of a log's coverage report ("coverage": what became of every file
// the run met) and the codes of its coverage warning ("warning"), which
// callers decide on; the texts beside them are for people.
namespace coverage {
// Counts of files.
constexpr char kClean[] = "clean";          // scanned, nothing found
constexpr char kUnchanged[] = "unchanged";  // skipped: unchanged since found clean
constexpr char kRechecked[] = "rechecked";  // of those scanned: unchanged, verdict due again
constexpr char kInfected[] = "infected";
// Objects of counts by kind.
constexpr char kErrors[] = "errors";          // the scanner could not check them
constexpr char kNotScanned[] = "notscanned";  // not fully scanned, by reason
constexpr char kExcluded[] = "excluded";      // left out, by the rule that matched
// Error kinds.
constexpr char kErrorFolder[] = "folder";        // a folder could not be opened or read
constexpr char kErrorVanished[] = "vanished";    // the file was gone before its scan
constexpr char kErrorScanner[] = "scanner";      // the scanner reported an error
constexpr char kErrorNoScanner[] = "noscanner";  // no scanner could be reached
// Reasons for not fully scanned.
constexpr char kMaxFileSize[] = "maxfilesize";    // over the daemon's MaxFileSize
constexpr char kMaxScanSize[] = "maxscansize";    // over the daemon's MaxScanSize
constexpr char kArchiveLimit[] = "archivelimit";  // a limit reached inside (an archive)
constexpr char kOver2GiB[] = "over2gib";          // beyond what the daemon can read
constexpr char kSpecial[] = "special";            // a pipe, socket or device
constexpr char kLink[] = "link";                  // a symbolic link, not followed
constexpr char kUnscannable[] = "unscannable";    // the scanner cannot take it (a path too long)
// The rule name of the size exclusion, followed by its limit: "excludesize=N".
constexpr char kExcludeSizeRule[] = "excludesize=";
// Warning codes; "" for none.
constexpr char kWarningNoFiles[] = "nofiles";    // the scan covered no file
constexpr char kWarningFewFiles[] = "fewfiles";  // under half the last full scan's files
}  // namespace coverage

// The kinds of events told to the receivers of `notify` (the outbox's
// evt_kind, `kind` of clamav_events and of each message). A syslog line and a
// mail subject carry the kind's identifier, "QVCLAMAV_" and the kind in capitals
// (QVCLAMAV_INFECTED), so journal and mail filters can match it.
namespace eventkinds {
constexpr char kInfected[] = "infected";            // a file found infected (a scan or on arrival)
constexpr char kScanErrors[] = "scanerrors";        // a scan ended with files in error
constexpr char kNoScanner[] = "noscanner";          // a scan ended without a scanner, or lost it
constexpr char kCoverage[] = "coverage";            // a scan ended with a coverage warning
constexpr char kUpdateFailed[] = "updatefailed";    // a signature update failed
constexpr char kStale[] = "stalesignatures";        // the signatures are older than staledays
constexpr char kDaemonLost[] = "daemonlost";        // a daemon that answered answers no more
constexpr char kDaemonBack[] = "daemonback";        // and answers again
constexpr char kOverflow[] = "overflow";            // arrivals were lost by the watcher
constexpr char kTest[] = "test";                    // avctl notify-test
constexpr char kIdentifierPrefix[] = "QVCLAMAV_";
}  // namespace eventkinds
