/*
 * Estimates a scan's speed and remaining time from progress samples. add() keeps a sliding window
 * and notes when the total last changed; secondsLeft() divides the files left by the window's rate
 * once walkFinished() accepts the total as final.
 */
#include "avctl_progress.h"

#include <QLatin1Char>

namespace avctl {

void RateMeter::restart() {
    samples.clear();
    // No real count equals -1, so the next add() starts totalSince afresh, even for a total of 0.
    lastTotal = -1;
}

void RateMeter::add(qint64 nowMs, int scans, int total) {
    samples.push_back({nowMs, scans});
    // The oldest sample kept is the last one at least a window old.
    while (samples.size() > 2 && nowMs - samples[1].ms >= kWindowMs) samples.pop_front();
    if (total != lastTotal) {
        lastTotal = total;
        totalSince = nowMs;
    }
    lastScans = scans;
    lastMs = nowMs;
}

double RateMeter::filesPerSecond() const {
    if (samples.size() < 2) return 0;
    const qint64 ms = samples.back().ms - samples.front().ms;
    return ms > 0 ? (samples.back().scans - samples.front().scans) * 1000.0 / ms : 0;
}

bool RateMeter::walkFinished(bool singleFile) const {
    if (singleFile) return true;
    return lastTotal >= 0 && lastMs - totalSince >= kWalkSettledMs &&
           lastTotal - lastScans <= kWalkQueueLimit;
}

qint64 RateMeter::secondsLeft(bool singleFile) const {
    const double rate = filesPerSecond();
    if (!walkFinished(singleFile) || rate <= 0 || lastTotal < lastScans) return -1;
    // Adding 0.5 rounds to the nearest second: 100 files left at 8 a second make 12.5, returned as
    // 13.
    return qint64((lastTotal - lastScans) / rate + 0.5);
}

QString durationText(qint64 seconds) {
    if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 m %2 s")
            .arg(seconds / 60)
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 m")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace avctl
