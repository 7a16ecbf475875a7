// Locks the compiler checks. clang's thread-safety analysis reads the
// attributes below: a field marked OV2_GUARDED_BY(m) may only be touched while
// m is held, a function marked OV2_REQUIRES(m) only be called with it held, one
// marked OV2_EXCLUDES(m) only without it. Built with -Wthread-safety
// (QVCLAMAV_THREAD_SAFETY=ON) a field touched without its lock does not
// compile. Other compilers see no attributes.
//
// libstdc++'s std::mutex carries no attributes, so the annotated state is
// locked through OV2Mutex and OV2MutexLock, thin wrappers around std::mutex
// and std::unique_lock. A thread waiting on a std::condition_variable waits
// through OV2MutexLock::wait*, which hands the condition the native lock.
// Any thread may use them; they add nothing at run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define OV2_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OV2_THREAD_ANNOTATION(x)
#endif

#define OV2_CAPABILITY(name) OV2_THREAD_ANNOTATION(capability(name))
#define OV2_SCOPED_CAPABILITY OV2_THREAD_ANNOTATION(scoped_lockable)
#define OV2_GUARDED_BY(m) OV2_THREAD_ANNOTATION(guarded_by(m))
#define OV2_PT_GUARDED_BY(m) OV2_THREAD_ANNOTATION(pt_guarded_by(m))
#define OV2_ACQUIRED_BEFORE(...) OV2_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define OV2_ACQUIRED_AFTER(...) OV2_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OV2_REQUIRES(...) OV2_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OV2_EXCLUDES(...) OV2_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OV2_REQUIRES_SHARED(...) OV2_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OV2_ACQUIRE(...) OV2_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OV2_ACQUIRE_SHARED(...) OV2_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OV2_RELEASE_SHARED(...) OV2_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OV2_RELEASE(...) OV2_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OV2_TRY_ACQUIRE(...) OV2_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OV2_ASSERT_CAPABILITY(m) OV2_THREAD_ANNOTATION(assert_capability(m))
#define OV2_NO_THREAD_SAFETY_ANALYSIS OV2_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis knows as a lock.
class OV2_CAPABILITY("mutex") OV2Mutex {
public:
    OV2Mutex() = default;
    OV2Mutex(const OV2Mutex&) = delete;
    OV2Mutex& operator=(const OV2Mutex&) = delete;

    void lock() OV2_ACQUIRE() { mutex_.lock(); }
    void unlock() OV2_RELEASE() { mutex_.unlock(); }
    bool try_lock() OV2_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis the caller holds the lock where it cannot see it
    // (checks nothing at run time).
    void assertHeld() const OV2_ASSERT_CAPABILITY(this) {}

    // The wrapped mutex, for OV2MutexLock's condition waits only.
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds an OV2Mutex for its scope, like std::unique_lock: it may let go and
// take it again, and waits on a std::condition_variable with it.
class OV2_SCOPED_CAPABILITY OV2MutexLock {
public:
    explicit OV2MutexLock(OV2Mutex& mutex) OV2_ACQUIRE(mutex) : lock_(mutex.native()) {}
    // Takes over a lock the caller holds already (after OV2Mutex::try_lock).
    OV2MutexLock(OV2Mutex& mutex, std::adopt_lock_t) OV2_REQUIRES(mutex)
        : lock_(mutex.native(), std::adopt_lock) {}
    ~OV2MutexLock() OV2_RELEASE() {}
    OV2MutexLock(const OV2MutexLock&) = delete;
    OV2MutexLock& operator=(const OV2MutexLock&) = delete;

    void unlock() OV2_RELEASE() { lock_.unlock(); }
    void lock() OV2_ACQUIRE() { lock_.lock(); }

    // The waits of std::condition_variable; the lock is held again on return.
    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    template <typename Rep, typename Period>
    std::cv_status waitFor(std::condition_variable& condition,
                           const std::chrono::duration<Rep, Period>& timeout) {
        return condition.wait_for(lock_, timeout);
    }
    // The predicate runs with the lock held, but the analysis cannot see that
    // inside it: it suits conditions on atomics, not on guarded fields.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::condition_variable& condition,
                 const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
        return condition.wait_for(lock_, timeout, std::move(done));
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// A std::shared_mutex the analysis knows: readers hold it shared (a guarded
// field may be read, not written), writers exclusively.
class OV2_CAPABILITY("shared mutex") OV2SharedMutex {
public:
    OV2SharedMutex() = default;
    OV2SharedMutex(const OV2SharedMutex&) = delete;
    OV2SharedMutex& operator=(const OV2SharedMutex&) = delete;

    void lock() OV2_ACQUIRE() { mutex_.lock(); }
    void unlock() OV2_RELEASE() { mutex_.unlock(); }
    void lock_shared() OV2_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() OV2_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds an OV2SharedMutex exclusively for its scope.
class OV2_SCOPED_CAPABILITY OV2WriterLock {
public:
    explicit OV2WriterLock(OV2SharedMutex& mutex) OV2_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~OV2WriterLock() OV2_RELEASE() { mutex_.unlock(); }
    OV2WriterLock(const OV2WriterLock&) = delete;
    OV2WriterLock& operator=(const OV2WriterLock&) = delete;

private:
    OV2SharedMutex& mutex_;
};

// Holds an OV2SharedMutex shared for its scope.
class OV2_SCOPED_CAPABILITY OV2ReaderLock {
public:
    explicit OV2ReaderLock(OV2SharedMutex& mutex) OV2_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~OV2ReaderLock() OV2_RELEASE() { mutex_.unlock_shared(); }
    OV2ReaderLock(const OV2ReaderLock&) = delete;
    OV2ReaderLock& operator=(const OV2ReaderLock&) = delete;

private:
    OV2SharedMutex& mutex_;
};
