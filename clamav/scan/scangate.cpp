/*
 * Combines the pause request and the scan window into one held state that scan threads can wait
 * on. Each setter notes the old state, changes its flag and lets changed() publish the result, all
 * under one lock.
 */
#include "scangate.h"

#include <QDateTime>

void ScanGate::setRequested(bool paused) {
    OV2MutexLock hold(lock);
    const bool was = heldNow();
    requested = paused;
    changed(was);
}

void ScanGate::setWindowClosed(bool closed) {
    OV2MutexLock hold(lock);
    const bool was = heldNow();
    windowClosed = closed;
    changed(was);
}

void ScanGate::setRunScheduled(bool scheduled) {
    OV2MutexLock hold(lock);
    const bool was = heldNow();
    runScheduled = scheduled;
    changed(was);
}

void ScanGate::changed(bool wasHeld) {
    const bool now = heldNow();
    heldNowFlag.store(now, std::memory_order_release);
    // The start time is set only on entering the held state, so a second reason to hold does not
    // restart it.
    if (now && !wasHeld) heldSinceMs = QDateTime::currentMSecsSinceEpoch();
    if (!now) heldSinceMs = 0;
    if (wasHeld && !now) opened.notify_all();
}

void ScanGate::waitWhileHeld(const std::atomic<bool>& stop) {
    if (!held()) return;
    OV2MutexLock hold(lock);
    while (heldNow() && !stop) hold.wait(opened);
}

void ScanGate::wake() {
    OV2MutexLock hold(lock);
    // Notifying under the lock means a waiter cannot miss this between checking its flag and
    // falling asleep.
    opened.notify_all();
}

ScanGate::State ScanGate::state() const {
    OV2MutexLock hold(lock);
    State s;
    s.held = heldNow();
    s.requested = requested;
    s.window = windowClosed && runScheduled;
    s.sinceMs = heldSinceMs;
    return s;
}
