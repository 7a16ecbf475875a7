/*
 * Numbers each scan call with an atomic counter and parks those beyond the free count on a
 * condition variable until the gate opens for good.
 */
#include "gatedengine.h"

GatedEngine::GatedEngine(std::shared_ptr<ScanEngine> inner, int free)
    : inner(std::move(inner)), free(free) {}

ScanOutcome GatedEngine::scanFile(const QByteArray& file, const QByteArray& moveDir,
                                  const std::atomic<bool>& stop) {
    // With free 2, calls 1 and 2 pass and call 3 waits.
    if (++started > free) {
        OV2MutexLock guard(lock);
        ++waiting;
        while (!isOpen) guard.wait(opened);
        --waiting;
    }
    return inner->scanFile(file, moveDir, stop);
}

void GatedEngine::open() {
    OV2MutexLock guard(lock);
    isOpen = true;
    opened.notify_all();
}

int GatedEngine::held() {
    OV2MutexLock guard(lock);
    return waiting;
}
