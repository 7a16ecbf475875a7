// First-in first-out queue behind one lock, of values that any number of
// threads may push to and pop from at once; the scan task's walk thread pushes
// file paths and its invokers pop them. tryPop never waits for a value. The
// queue owns the values it holds and destroys those still queued when it is
// destroyed.
//
// Design: one mutex around a std::deque, with the count kept in an atomic so
// that size() never takes the lock. A lock-free linked list would have to
// solve node reclamation (a popper may free a node another thread still
// reads) and ABA; the scan queue feeds one external scanner process per value,
// so the lock is never the bottleneck and the simple form is easy to trust.
// The count changes under the same lock as the deque, so it never lags the
// contents and never goes negative; readers of size() may still see a value
// that is stale by the time they act on it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "ov2threadsafety.h"

template <typename T>
class OV2LockedQueue {
public:
    OV2LockedQueue() = default;
    OV2LockedQueue(const OV2LockedQueue&) = delete;
    OV2LockedQueue& operator=(const OV2LockedQueue&) = delete;

    // Appends a copy of the value at the tail.
    void push(const T& value) {
        OV2MutexLock lock(mutex_);
        items_.push_back(value);
        count_.fetch_add(1, std::memory_order_relaxed);
    }

    void push(T&& value) {
        OV2MutexLock lock(mutex_);
        items_.push_back(std::move(value));
        count_.fetch_add(1, std::memory_order_relaxed);
    }

    // Moves the value at the head into out and returns true; returns false at
    // once, leaving out untouched, when the queue is empty.
    bool tryPop(T& out) {
        OV2MutexLock lock(mutex_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        count_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    // Values pushed and not yet popped.
    int size() const { return count_.load(std::memory_order_relaxed); }

private:
    OV2Mutex mutex_;
    std::deque<T> items_ OV2_GUARDED_BY(mutex_);
    // Written under mutex_, read without it.
    std::atomic<int> count_{0};
};
