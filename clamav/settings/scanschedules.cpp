// The schedules' times and the timer thread; see scanschedules.h.
#include "scanschedules.h"

#include <algorithm>

#include "ov2posix.h"
#include "ov2utils.h"

namespace {

// How often the timer looks whether something is due.
constexpr std::chrono::seconds kTimerPeriod(1);

// A schedule's mode; a name that is neither "full" nor "changed" scans in full.
ScanMode scheduleMode(const QJsonObject& schedule) {
    ScanMode mode = ScanMode::Full;
    scanModeFromName(toString(schedule.value(QStringLiteral("mode"))), &mode);
    return mode;
}

}  // namespace

ScanSchedules::ScanSchedules(ServiceClock clock)
    : clock(clock ? std::move(clock) : ServiceClock([] { return QDateTime::currentDateTime(); })) {}

ScanSchedules::~ScanSchedules() { stop(); }

// Gives the first time strictly after `now`, in seconds since the epoch, or 0 when the interval is
// not 1, 2 or 3. takeDue relies on "strictly": a daily 02:30 asked at 02:30:00 gives tomorrow's
// 02:30, not the same run again.
qint64 ScanSchedules::nextScanTime(const QJsonObject& schedule, const QDateTime& now) {
    const int interval = toInt(schedule.value(QStringLiteral("interval")));
    if (interval < 1 || interval > 3) return 0;
    const QTime at(qBound(0, toInt(schedule.value(QStringLiteral("hour"))), 23),
                   qBound(0, toInt(schedule.value(QStringLiteral("minute"))), 59));
    const QDate today = now.date();
    auto when = [&](const QDate& date) { return QDateTime(date, at, Qt::LocalTime); };

    if (interval == 1) {  // daily
        QDateTime next = when(today);
        if (next <= now) next = when(today.addDays(1));
        return next.toSecsSinceEpoch();
    }
    if (interval == 2) {  // weekly, 1 Monday .. 7 Sunday; anything else is Sunday
        int week = toInt(schedule.value(QStringLiteral("week")));
        if (week < 1 || week > 7) week = 7;
        for (int i = 0; i < 7; ++i) {
            const QDate date = today.addDays(i);
            if (date.dayOfWeek() == week && when(date) > now) return when(date).toSecsSinceEpoch();
        }
        // Reached when today is the chosen weekday and its time has passed: on a Wednesday at
        // 11:00, week 3 at 10:00 fails for today, the next six days are other weekdays, and the
        // answer is Wednesday a week on.
        return when(today.addDays(7)).toSecsSinceEpoch();
    }
    // Monthly on `day` (1..31). A month without that day scans on its last day
    // (day 31 gives 30 April and 28 or 29 February); December is followed by
    // January of the next year.
    const int day = qBound(1, toInt(schedule.value(QStringLiteral("day"))), 31);
    // Counted from the first of the month, because adding months to a 31st would move it to a
    // shorter month's last day. Day 31 at 09:00, asked on 30 April at noon, finds 30 April past
    // and gives 31 May.
    QDate month(today.year(), today.month(), 1);
    for (int i = 0; i < 3; ++i, month = month.addMonths(1)) {
        const QDate date(month.year(), month.month(), std::min(day, month.daysInMonth()));
        if (when(date) > now) return when(date).toSecsSinceEpoch();
    }
    return 0;  // not reached: a later month always has a later date
}

QList<ScanSchedules::Schedule> ScanSchedules::timed(const QJsonArray& schedules,
                                                    const QDateTime& now) {
    QList<Schedule> gained;
    for (const QJsonValue& value : schedules) {
        const QJsonObject schedule = value.toObject();
        gained.append({schedule, nextScanTime(schedule, now)});
    }
    return gained;
}

qint64 ScanSchedules::setSchedule(const QJsonObject& schedule) {
    const qint64 next = nextScanTime(schedule, clock());
    OV2MutexLock lock(scheduleLock);
    mainSchedule = {schedule, next};
    return next;
}

void ScanSchedules::setSchedules(const QJsonObject& schedule, const QJsonArray& more) {
    // One clock reading serves all the schedules, and both parts are replaced under one lock, so
    // takeDue never sees the new main schedule beside the old others.
    const QDateTime at = clock();
    const Schedule main{schedule, nextScanTime(schedule, at)};
    const QList<Schedule> gained = timed(more, at);
    OV2MutexLock lock(scheduleLock);
    mainSchedule = main;
    moreSchedules = gained;
}

qint64 ScanSchedules::nextTime() const {
    OV2MutexLock lock(scheduleLock);
    return mainSchedule.next;
}

QList<qint64> ScanSchedules::moreTimes() const {
    QList<qint64> times;
    OV2MutexLock lock(scheduleLock);
    for (const Schedule& more : moreSchedules) times.append(more.next);
    return times;
}

bool ScanSchedules::takeDue(const QDateTime& now, ScanMode* mode) {
    const qint64 seconds = now.toSecsSinceEpoch();
    bool due = false;
    bool full = false;
    OV2MutexLock lock(scheduleLock);
    auto take = [&](Schedule& schedule) {
        if (schedule.next <= 0 || seconds < schedule.next) return;
        // Counted from `now`, not from the time missed, so a daily schedule three days overdue
        // gives one scan, not three.
        schedule.next = nextScanTime(schedule.schedule, now);
        due = true;
        if (scheduleMode(schedule.schedule) == ScanMode::Full) full = true;
    };
    take(mainSchedule);
    for (Schedule& more : moreSchedules) take(more);
    // Schedules due together give one scan, in full if one of them asks for that. With nothing
    // due, `*mode` is left as it was.
    if (due && mode) *mode = full ? ScanMode::Full : ScanMode::Changed;
    return due;
}

void ScanSchedules::start(std::function<void(const QDateTime& now)> tick) {
    OV2MutexLock lock(timerLock);
    if (timerStopping || timer.joinable()) return;
    timer = std::thread([this, tick = std::move(tick)] {
        ov2posix::setThreadName("av-timer");
        timerRun(tick);
    });
}

void ScanSchedules::stop() {
    std::thread ending;
    {
        OV2MutexLock lock(timerLock);
        timerStopping = true;
        ending = std::move(timer);
    }
    timerWake.notify_all();
    // Waits for a tick in progress to end, so `tick` itself must not call stop: the thread would
    // be joining itself.
    if (ending.joinable()) ending.join();
}

void ScanSchedules::timerRun(const std::function<void(const QDateTime&)>& tick) {
    OV2MutexLock lock(timerLock);
    while (!timerStopping) {
        // Released during the tick so that stop can set its flag meanwhile. The first tick comes
        // at once, and the period runs from the end of each tick, so a slow one delays the next
        // and they never overlap.
        lock.unlock();
        tick(clock());
        lock.lock();
        // The next look a period on; only stop wakes the thread before.
        const auto deadline = std::chrono::steady_clock::now() + kTimerPeriod;
        while (!timerStopping) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // A wait may end early without a notify, so the time left is worked out again on each
            // round. The steady clock keeps the period unchanged when the system time is set.
            lock.waitFor(timerWake, left);
        }
    }
}
