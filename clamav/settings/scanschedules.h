// ScanSchedules: when the scheduled scans are due, and the thread "av-timer"
// that looks once a second whether something is. The schedules come from the
// settings (key `schedule`, and the further ones of `schedules`); each keeps its
// next time (seconds since the epoch, 0 for none), computed by the clock given
// in at construction, so that a test can move the time.
//
// Threads: settings loads and saves (main thread at start-up, connection threads
// afterwards) set the schedules; the timer thread takes what is due; tests and
// status readers read the times. start and stop are called by the manager (its
// startUp and its destructor). The schedules sit behind scheduleLock, the timer
// thread's life behind timerLock; neither is held while the other is taken, nor
// while the tick runs.
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "ov2threadsafety.h"
#include "records/cleanrecord.h"

// The time as the service sees it: the wall clock, unless a test gives its own.
using ServiceClock = std::function<QDateTime()>;

class ScanSchedules {
public:
    // Without a clock, the wall clock (QDateTime::currentDateTime).
    explicit ScanSchedules(ServiceClock clock = ServiceClock());
    // Stops the timer thread.
    ~ScanSchedules();
    ScanSchedules(const ScanSchedules&) = delete;
    ScanSchedules& operator=(const ScanSchedules&) = delete;

    QDateTime now() const { return clock(); }

    // The first time after `now` that a schedule names (interval 1 daily, 2
    // weekly on `week`, 3 monthly on `day`; 0 for none).
    static qint64 nextScanTime(const QJsonObject& schedule, const QDateTime& now);

    // Takes `schedule` as the main schedule and returns its next time.
    qint64 setSchedule(const QJsonObject& schedule) OV2_EXCLUDES(scheduleLock);
    // Takes the main schedule and the further ones in one step, so that the
    // timer never sees one new and the other old.
    void setSchedules(const QJsonObject& schedule, const QJsonArray& more)
        OV2_EXCLUDES(scheduleLock);
    qint64 nextTime() const OV2_EXCLUDES(scheduleLock);
    QList<qint64> moreTimes() const OV2_EXCLUDES(scheduleLock);
    // Whether a schedule is due at `now`. Each due one moves on to its next
    // time, so that a due time makes one scan; `mode` says how to scan: in full
    // when any due schedule asks for full (a schedule's `mode`, "full" by
    // default), else changed files only.
    bool takeDue(const QDateTime& now, ScanMode* mode) OV2_EXCLUDES(scheduleLock);

    // Starts the timer thread: it calls `tick` with the clock's time once a
    // second, from the start on, until stop. Does nothing when the thread runs
    // or was stopped.
    void start(std::function<void(const QDateTime& now)> tick) OV2_EXCLUDES(timerLock);
    // Wakes the timer thread and joins it; a tick under way ends first. Any
    // thread but the timer's own; the timer does not start again.
    void stop() OV2_EXCLUDES(timerLock);

private:
    struct Schedule {
        QJsonObject schedule;
        qint64 next = 0;  // seconds since the epoch; 0 none
    };
    static QList<Schedule> timed(const QJsonArray& schedules, const QDateTime& now);
    void timerRun(const std::function<void(const QDateTime&)>& tick) OV2_EXCLUDES(timerLock);

    const ServiceClock clock;  // constant after construction

    mutable OV2Mutex scheduleLock;
    Schedule mainSchedule OV2_GUARDED_BY(scheduleLock);
    QList<Schedule> moreSchedules OV2_GUARDED_BY(scheduleLock);

    OV2Mutex timerLock;
    std::condition_variable timerWake;  // signalled by stop
    bool timerStopping OV2_GUARDED_BY(timerLock) = false;
    std::thread timer OV2_GUARDED_BY(timerLock);
};
