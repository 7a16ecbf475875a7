/*
 * Keeps waiting paths in a list plus a hash from path to list node, both changed together under
 * one lock. add fills them, takeDue empties them, and a generation counter lets waitForChange
 * sleep until add or wake moves it. Due times are computed on demand from the stored times.
 */
#include "arrivalqueue.h"

#include <algorithm>
#include <chrono>

bool ArrivalQueue::add(const QByteArray& path, qint64 nowMs) {
    OV2MutexLock held(lock);
    const auto found = where.constFind(path);
    if (found != where.constEnd()) {
        // firstMs stays, so rewriting cannot postpone a scan forever: with the default limits, a
        // file first seen at 0 and changed at 2900 is due at 3000, not 3100.
        found.value()->lastMs = nowMs;
    } else {
        if (static_cast<int>(order.size()) >= limits.cap) {
            ++overflows;
            return false;
        }
        order.push_back(Waiting{path, nowMs, nowMs});
        where.insert(path, std::prev(order.end()));
    }
    ++generation;
    held.unlock();
    changed.notify_all();
    return true;
}

void ArrivalQueue::countOverflow() {
    OV2MutexLock held(lock);
    ++overflows;
}

std::vector<QByteArray> ArrivalQueue::takeDue(qint64 nowMs, int most, bool storming) {
    // In the order first seen: the longest waiting go first, and a file still
    // changing stays while later settled ones go.
    std::vector<QByteArray> due;
    OV2MutexLock held(lock);
    for (auto it = order.begin(); it != order.end() && static_cast<int>(due.size()) < most;) {
        if (dueOf(*it, storming) <= nowMs) {
            due.push_back(it->path);
            where.remove(it->path);
            // Erasing a list node leaves the other iterators held in `where` valid.
            it = order.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

qint64 ArrivalQueue::nextDueMs() const {
    OV2MutexLock held(lock);
    qint64 next = -1;
    // The list is not sorted by due time, so all entries are compared.
    for (const Waiting& waiting : order) {
        const qint64 due = dueOf(waiting);
        if (next < 0 || due < next) next = due;
    }
    return next;
}

ArrivalQueue::Counts ArrivalQueue::counts(qint64 nowMs) const {
    OV2MutexLock held(lock);
    Counts counts;
    counts.queued = static_cast<int>(order.size());
    if (!order.empty()) counts.oldestAgeMs = std::max<qint64>(0, nowMs - order.front().firstMs);
    counts.overflows = overflows;
    return counts;
}

void ArrivalQueue::waitForChange(qint64 timeoutMs) {
    OV2MutexLock held(lock);
    const quint64 seen = generation;
    // The predicate makes a spurious wakeup go on waiting.
    held.waitFor(changed, std::chrono::milliseconds(std::max<qint64>(0, timeoutMs)),
                 [&]() OV2_REQUIRES(lock) { return generation != seen; });
}

void ArrivalQueue::wake() {
    {
        OV2MutexLock held(lock);
        ++generation;
    }
    changed.notify_all();
}
