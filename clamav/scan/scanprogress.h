// ScanProgress: how far the scan run that runs now has come, for
// clamav_scan_running. The scan queue begins it for each run (begin), the
// run's threads (its walk and its invokers) report through it, and connection
// threads take samples. Everything sits behind one lock, so a sample is one
// moment of one run: its request id, path, mode, counts, current file and
// wait always belong to the same run. Any thread may call any method.
#pragma once

#include <QString>

#include "ov2threadsafety.h"
#include "records/cleanrecord.h"

// A run waiting for a scanner it lost (see ClamavTask): since when (ms since
// the epoch; 0: not waiting), how long it waits at most, and why.
struct ScannerWait {
    qint64 sinceMs = 0;
    int limitMs = 0;
    QString cause;
};

// One sample of the progress; a copy that shares no text with the run.
struct ScanSample {
    int requestId = 0;  // the run's t_summary row; 0 before any run began
    QString path;
    QString file;       // the file whose scan began last
    int total = 0;      // files found so far
    int scanned = 0;    // files whose scan began (and files skipped as unchanged)
    int infected = 0;
    int errors = 0;      // files the scanner could not check
    int notScanned = 0;  // files not fully scanned (limits, special files, links)
    int unchanged = 0;   // files skipped as unchanged (counted in scanned too)
    int excluded = 0;    // files and folders left out by an exclusion rule (never scanned)
    int rechecked = 0;   // unchanged files sent to be scanned again: their verdict was due
    ScanMode mode = ScanMode::Full;
    ScannerWait waiting;
    // A run that yields (priority idle): the milliseconds its last file waited
    // for its turn (see ScanPacer); -1 for a run that is never paced.
    int pacedMs = -1;
};

class ScanProgress {
public:
    // A new run: its id, path and mode, every count 0, no file, no wait. The
    // values stay after the run until the next one begins.
    void begin(int requestId, const QString& path, ScanMode mode) OV2_EXCLUDES(lock);

    // A file's scan begins: counted, and shown as the current file.
    void scanBegins(const QString& file) OV2_EXCLUDES(lock);
    // A file counted by scanBegins never reached a scanner after all.
    void scanUndone() OV2_EXCLUDES(lock);
    // A file skipped as unchanged: scanned and unchanged; the total keeps
    // at least `found` (the walk outruns its once-a-second total).
    void skippedUnchanged(int found) OV2_EXCLUDES(lock);
    void setTotal(int found) OV2_EXCLUDES(lock);
    void addInfected() OV2_EXCLUDES(lock);
    void addError() OV2_EXCLUDES(lock);
    void addNotScanned() OV2_EXCLUDES(lock);
    void addExcluded() OV2_EXCLUDES(lock);
    void addRechecked() OV2_EXCLUDES(lock);
    // The run waits for a lost scanner, or (a default wait) waits no more.
    void setWaiting(const ScannerWait& wait) OV2_EXCLUDES(lock);
    // A file of a yielding run waited `ms` for its turn (0: none).
    void setPaced(int ms) OV2_EXCLUDES(lock);

    ScanSample sample() const OV2_EXCLUDES(lock);

private:
    mutable OV2Mutex lock;
    ScanSample current OV2_GUARDED_BY(lock);
};
