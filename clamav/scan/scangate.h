// ScanGate: whether the runs of the scan queue may go on. A run is held at the
// gate while someone paused the pass (clamav_scan_pause) or while a scheduled
// run is outside the scan window (settings key `window`); it goes on, where it
// stopped, once neither holds. A held run starts no new file: its walk waits
// between entries and its invokers before they take the next file; the files
// already handed to a scanner finish. A pause asked for holds the whole pass,
// the runs queued behind the running one too, until it is resumed or the pass
// ends (a stop ends it: a scan asked for afterwards is not born paused).
//
// Threads: connection threads pause and resume, the timer thread tells the
// window, the scan worker tells which run runs, the run's walk and invokers
// wait, and progress readers look. Everything sits behind one lock; waiters
// wait on its condition, which every change and every wake() signals.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>

#include "ov2threadsafety.h"

class ScanGate {
public:
    struct State {
        bool held = false;       // the running run starts no new file now
        bool requested = false;  // a pause asked for holds the pass
        bool window = false;     // the run is scheduled and outside the scan window
        qint64 sinceMs = 0;      // since when it is held (ms since the epoch); 0: not held
    };

    // A pause asked for (true) or lifted (false).
    void setRequested(bool paused) OV2_EXCLUDES(lock);
    // Whether the scan window is closed now (always false without a window).
    void setWindowClosed(bool closed) OV2_EXCLUDES(lock);
    // Whether the run that runs now is a scheduled one (the window holds
    // only those); false between runs.
    void setRunScheduled(bool scheduled) OV2_EXCLUDES(lock);

    // Returns at once while the gate is open; else waits until it opens or
    // `stop` is true (whoever sets it calls wake()).
    void waitWhileHeld(const std::atomic<bool>& stop) OV2_EXCLUDES(lock);
    // Wakes every waiter, so that it looks at its stop flag.
    void wake() OV2_EXCLUDES(lock);

    State state() const OV2_EXCLUDES(lock);
    // Whether it holds now, without the lock: the walk and the invokers ask
    // before every entry and file.
    bool held() const { return heldNowFlag.load(std::memory_order_acquire); }

private:
    bool heldNow() const OV2_REQUIRES(lock) { return requested || (windowClosed && runScheduled); }
    // Called after every change: keeps sinceMs and wakes waiters.
    void changed(bool wasHeld) OV2_REQUIRES(lock);

    mutable OV2Mutex lock;
    std::condition_variable opened;  // any change, or wake()
    bool requested OV2_GUARDED_BY(lock) = false;
    bool windowClosed OV2_GUARDED_BY(lock) = false;
    bool runScheduled OV2_GUARDED_BY(lock) = false;
    qint64 heldSinceMs OV2_GUARDED_BY(lock) = 0;
    std::atomic<bool> heldNowFlag{false};  // heldNow(), written under lock
};
