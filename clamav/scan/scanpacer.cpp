/*
 * Spaces out the files of a scan according to how busy the system is. awaitTurn() holds each
 * caller until the current spacing since the last turn has passed, and sampleIfDue() renews that
 * spacing from the kernel's pressure counters, or from the load average when neither counter can
 * be read. There is no sampling thread: samples are taken by whoever calls awaitTurn() or
 * reading(), under the lock that guards the shared state.
 */
#include "scanpacer.h"

#include <unistd.h>

#include <QFile>
#include <QList>
#include <algorithm>
#include <chrono>
#include <thread>

#include "ov2fixedpath.h"

ScanPacer::Sources ScanPacer::systemSources() {
    Sources s;
    s.ioPressure = fixedPath(QStringLiteral("/proc/pressure/io"));
    s.cpuPressure = fixedPath(QStringLiteral("/proc/pressure/cpu"));
    s.loadAverage = fixedPath(QStringLiteral("/proc/loadavg"));
    // sysconf returns -1 on failure, which becomes 1 core.
    s.cores = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    return s;
}

ScanPacer::ScanPacer(Sources sources, Thresholds thresholds, Clock clock)
    : sources(std::move(sources)), thresholds(thresholds), clock(std::move(clock)) {}

qint64 ScanPacer::now() const {
    if (clock) return clock();
    // The steady clock does not jump when the system time is set, which would distort the waits.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns the milliseconds waited, or -1 once stop is set; a stopped wait is not added to the
// totals.
int ScanPacer::awaitTurn(const std::atomic<bool>& stop) {
    const qint64 began = now();
    for (;;) {
        if (stop) return -1;
        qint64 left = 0;
        {
            OV2MutexLock locked(lock);
            const qint64 at = now();
            sampleIfDue(at);
            // Spacing is between any two files of the run, whichever invoker
            // takes them, so the run's pace does not grow with its invokers.
            const int spacing = current.spacingMs;
            // Checking and claiming the turn under one lock keeps two invokers from using the same
            // gap. With a spacing of 100 and the last turn at 1000, a caller at 1030 has 70 ms
            // left.
            if (spacing <= 0 || lastTurnMs < 0 || at - lastTurnMs >= spacing) {
                lastTurnMs = at;
                lastWait = int(at - began);
                waitedMs += lastWait;
                return lastWait;
            }
            left = spacing - (at - lastTurnMs);
        }
        // A sample falls due meanwhile: the spacing follows the pressure as it
        // changes, and the stop is seen soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(left, kStopCheckMs)));
    }
}

ScanPacer::Reading ScanPacer::reading() {
    OV2MutexLock locked(lock);
    sampleIfDue(now());
    return current;
}

qint64 ScanPacer::totalWaitedMs() const {
    OV2MutexLock locked(lock);
    return waitedMs;
}

int ScanPacer::lastWaitMs() const {
    OV2MutexLock locked(lock);
    return lastWait;
}

QString ScanPacer::readError() const {
    OV2MutexLock locked(lock);
    return error;
}

// Linear ramp from 0 at quiet to 1 at busy: with 10 and 30, a value of 15 gives 0.25. A negative
// value means not measured and adds no delay.
double ScanPacer::share(double value, double quiet, double busy) {
    if (value < 0 || value <= quiet) return 0;
    if (value >= busy) return 1;
    return (value - quiet) / (busy - quiet);
}

void ScanPacer::sampleIfDue(qint64 nowMs) {
    if (sampledAtMs >= 0 && nowMs - sampledAtMs < kSampleMs) return;
    // Set before the files are read, so a failed read also waits kSampleMs for its next try.
    sampledAtMs = nowMs;
    QString why;
    Sample sample;
    sample.atMs = nowMs;
    sample.ioStallUs = someTotal(sources.ioPressure, &why);
    sample.cpuStallUs = someTotal(sources.cpuPressure, &why);
    Reading next;
    // One readable counter is enough to go on; the missing one becomes -1 percent and so a share
    // of 0.
    if (sample.ioStallUs < 0 && sample.cpuStallUs < 0) {
        // A kernel without pressure stall information: the load average.
        samples.clear();
        next.loadPerCore = loadPerCore(&why);
        next.spacingMs = int(thresholds.mostSpacingMs *
                             share(next.loadPerCore, thresholds.loadQuiet, thresholds.loadBusy));
        error = next.loadPerCore < 0 ? why : QString();
        current = next;
        return;
    }
    error.clear();
    // The loop below drops old samples but keeps the newest one that is at least kWindowMs old as
    // the base. With a window of 10000 and samples at 0, 5000, 10000 and 15000, the base becomes
    // 5000.
    samples.push_back(sample);
    while (samples.size() > 2 && nowMs - samples[1].atMs >= kWindowMs) samples.pop_front();
    const Sample& first = samples.front();
    const qint64 spanUs = (nowMs - first.atMs) * 1000;
    if (samples.size() >= 2 && spanUs > 0) {
        // A counter that went back (a file replaced) reads as no pressure.
        auto percent = [spanUs](qint64 from, qint64 to) {
            if (from < 0 || to < 0) return -1.0;
            return std::min(100.0, std::max(0.0, double(to - from) * 100.0 / double(spanUs)));
        };
        // Stall time as a share of elapsed time: 1,000,000 us stalled within 10,000,000 us is 10
        // percent.
        next.ioPercent = percent(first.ioStallUs, sample.ioStallUs);
        next.cpuPercent = percent(first.cpuStallUs, sample.cpuStallUs);
        // The stronger of the two pressures sets the pace; they are not added up.
        const double most =
            std::max(share(next.ioPercent, thresholds.ioQuiet, thresholds.ioBusy),
                     share(next.cpuPercent, thresholds.cpuQuiet, thresholds.cpuBusy));
        next.spacingMs = int(thresholds.mostSpacingMs * most + 0.5);
    }
    current = next;
}

// The `total=` of the "some" line, in microseconds; -1 when the file cannot
// be read or holds none.
qint64 ScanPacer::someTotal(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return -1;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.startsWith("some ")) continue;
        const int at = line.indexOf("total=");
        bool number = false;
        // Skips the 6 characters of "total=". Without that field, number stays false and the line
        // is refused.
        const qint64 total = at < 0 ? -1 : line.mid(at + 6).trimmed().toLongLong(&number);
        if (number && total >= 0) return total;
    }
    *error = path + QStringLiteral(": no \"some ... total=\" line");
    return -1;
}

double ScanPacer::loadPerCore(QString* error) const {
    QFile file(sources.loadAverage);
    if (!file.open(QIODevice::ReadOnly)) {
        *error += QStringLiteral("; ") + sources.loadAverage + QStringLiteral(": ") +
                  file.errorString();
        return -1;
    }
    bool number = false;
    // The first field is the one-minute average; a load of 6.00 on 4 cores gives 1.5.
    const double load = file.readAll().split(' ').first().toDouble(&number);
    if (!number || load < 0) {
        *error += QStringLiteral("; ") + sources.loadAverage + QStringLiteral(": no load average");
        return -1;
    }
    return load / std::max(1, sources.cores);
}
