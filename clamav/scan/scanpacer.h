// ScanPacer: how a run that yields to the machine's users (priority "idle")
// spaces the files it hands to the daemon. The daemon's threads read and scan
// every file at their own priority, which a run cannot change per request, so
// a yielding run sends fewer files while others wait for the disk or the
// processors: nothing is held back on a quiet machine, the spacing between
// files grows with the pressure, and at most it is the thresholds'
// mostSpacingMs, so a run never stops (at least 1000 / mostSpacingMs files a
// second go on, 4 by default).
//
// How busy the machine is comes from the kernel's pressure stall counters
// (/proc/pressure/io and /proc/pressure/cpu, the `total=` microseconds of the
// "some" line: time in which at least one task waited), sampled at most every
// kSampleMs by whichever invoker asks, as a share of the last kWindowMs of
// wall time; where those files are absent, from the load average
// (/proc/loadavg) per core. The run's own files stall the daemon's reads too:
// the quiet thresholds lie above what a yielding run alone causes (measured
// by bench/run-yield.sh), so it keeps its speed when no one else is busy.
//
// Threads: one pacer per yielding run, made by the run before its threads
// start; its invokers call awaitTurn before each file, tests and the run read
// the figures. One lock guards the samples and the turns.
#pragma once

#include <QString>
#include <atomic>
#include <deque>
#include <functional>

#include "ov2threadsafety.h"

// How a run's threads share the machine: Normal as any other process; Idle at
// the idle I/O class and nice 19, with its files paced by a ScanPacer.
enum class ScanPriority { Normal, Idle };

// Where a pacer's figures come from: by default the system's fixed paths
// (fixedPath, so QVCLAMAV_SYSROOT moves them) and its cores.
struct PacerSources {
    QString ioPressure;
    QString cpuPressure;
    QString loadAverage;
    int cores = 1;
};

// The share of time stalled (percent, "some") at and below which no file
// waits, and at and above which files are spaced the most (mostSpacingMs);
// the same for the load average per core where no pressure is kept. Chosen by
// bench/run-yield.sh on a 15-core machine with a fast virtio disk: a normal
// scan alone stalls on I/O 1-2% of the time, an idle one 2-7% (its own
// threads wait at the idle I/O class, and the kernel counts that too) and
// both 10-16% on the processors (the daemon's threads, one per core); a
// direct writer alone stalls on I/O 8-70%. Below 10% on I/O an idle scan
// alone is rarely paced; from 30% on it sends 4 files a second.
struct PacerThresholds {
    double ioQuiet = 10, ioBusy = 30;
    double cpuQuiet = 20, cpuBusy = 60;
    double loadQuiet = 0.9, loadBusy = 2.0;
    int mostSpacingMs = 250;
};

class ScanPacer {
public:
    using Sources = PacerSources;
    static Sources systemSources();
    using Thresholds = PacerThresholds;
    static constexpr int kSampleMs = 250;
    static constexpr int kWindowMs = 1000;
    // A wait looks at the run's stop this often.
    static constexpr int kStopCheckMs = 20;

    // Milliseconds of a steady clock; the default is the monotonic clock
    // (tests give their own to sample fixed figures).
    using Clock = std::function<qint64()>;
    explicit ScanPacer(Sources sources = systemSources(), Thresholds thresholds = Thresholds(),
                       Clock clock = Clock());

    // Invoker threads, before each file: waits until the run's next file may
    // begin. Returns the milliseconds it waited, or -1 when `stop` was set
    // meanwhile (within kStopCheckMs).
    int awaitTurn(const std::atomic<bool>& stop) OV2_EXCLUDES(lock);

    // The spacing in force now (a sample is taken when one is due), and the
    // figures it came from.
    struct Reading {
        int spacingMs = 0;
        double ioPercent = -1;   // -1: not known (no pressure file, or one sample yet)
        double cpuPercent = -1;
        double loadPerCore = -1;  // -1: pressure was read instead, or not known
    };
    Reading reading() OV2_EXCLUDES(lock);
    // Milliseconds all turns of the run waited in all, and the last turn's wait.
    qint64 totalWaitedMs() const OV2_EXCLUDES(lock);
    int lastWaitMs() const OV2_EXCLUDES(lock);
    // What could not be read (empty: all was), for the run's trace.
    QString readError() const OV2_EXCLUDES(lock);

private:
    struct Sample {
        qint64 atMs = 0;
        qint64 ioStallUs = -1;  // -1: not read
        qint64 cpuStallUs = -1;
    };
    qint64 now() const;
    void sampleIfDue(qint64 nowMs) OV2_REQUIRES(lock);
    static qint64 someTotal(const QString& path, QString* error);
    double loadPerCore(QString* error) const;
    static double share(double value, double quiet, double busy);

    // Constant after construction.
    const Sources sources;
    const Thresholds thresholds;
    const Clock clock;

    mutable OV2Mutex lock;
    std::deque<Sample> samples OV2_GUARDED_BY(lock);  // the last kWindowMs, oldest first
    qint64 sampledAtMs OV2_GUARDED_BY(lock) = -1;
    Reading current OV2_GUARDED_BY(lock);
    qint64 lastTurnMs OV2_GUARDED_BY(lock) = -1;  // when the last file was let go
    qint64 waitedMs OV2_GUARDED_BY(lock) = 0;
    int lastWait OV2_GUARDED_BY(lock) = 0;
    QString error OV2_GUARDED_BY(lock);
};
