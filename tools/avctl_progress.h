// The figures of `avctl scan`'s live line: files per second over the recent
// past, and whether the walk has finished counting, so that the time left can
// be shown. Fed with the progress the client reads and the time it read it.
// One object per followed path, on the client's main thread.
#pragma once

#include <QString>
#include <deque>

namespace avctl {

class RateMeter {
public:
    // Files/s is measured over this stretch of the recent past.
    static constexpr int kWindowMs = 10000;
    // The walk publishes its count of files at least once a second while it
    // finds files, and finds none while more than kWalkQueueLimit wait for a
    // scanner. A count that has stood still for kWalkSettledMs with fewer
    // waiting is taken as the final one: the service has no word for the
    // walk's end.
    static constexpr int kWalkQueueLimit = 10000;
    static constexpr int kWalkSettledMs = 3000;

    void restart();
    // One look at the progress: the files begun (`scans`) and counted (`total`).
    void add(qint64 nowMs, int scans, int total);
    bool measured() const { return samples.size() >= 2; }
    double filesPerSecond() const;
    bool walkFinished(bool singleFile) const;
    // Seconds left at the current rate, or -1 while that cannot be told.
    qint64 secondsLeft(bool singleFile) const;

private:
    struct Sample {
        qint64 ms;
        int scans;
    };
    std::deque<Sample> samples;
    int lastTotal = -1;
    int lastScans = 0;
    qint64 totalSince = 0;
    qint64 lastMs = 0;
};

// "42 s", "3 m 05 s", "2 h 07 m".
QString durationText(qint64 seconds);

}  // namespace avctl
