// Probes of the lock annotations (ov2threadsafety.h). Compiled once per case
// with -DCASE=n; the control (CASE 0) takes every lock it needs and must
// compile with any compiler, each other case touches guarded state without its
// lock and must fail under clang's -Werror=thread-safety.
#include <condition_variable>

#include "ov2threadsafety.h"

#ifndef CASE
#define CASE 0
#endif

class Counter {
public:
    void add() OV2_EXCLUDES(lock) {
        OV2MutexLock held(lock);
        ++count;
        held.unlock();
        held.lock();
        while (count < 0) held.waitFor(changed, std::chrono::milliseconds(1));
        addLocked();
    }
    bool tryAdd() {
        if (!lock.try_lock()) return false;
        OV2MutexLock held(lock, std::adopt_lock);
        ++count;
        return true;
    }
    int probe();

private:
    void addLocked() OV2_REQUIRES(lock) { ++count; }

    OV2Mutex lock;
    std::condition_variable changed;
    int count OV2_GUARDED_BY(lock) = 0;
};

class Table {
public:
    int read() const {
        OV2ReaderLock reading(tableLock);
        return rows;
    }
    void grow() {
        OV2WriterLock writing(tableLock);
        ++rows;
    }
    void probe();

private:
    mutable OV2SharedMutex tableLock;
    int rows OV2_GUARDED_BY(tableLock) = 0;
};

void Table::probe() {
#if CASE == 4
    OV2ReaderLock reading(tableLock);
    ++rows;  // written while only read-locked
#endif
}

int Counter::probe() {
#if CASE == 0
    OV2MutexLock held(lock);
    return count;
#elif CASE == 1
    return count;  // read without the lock
#elif CASE == 2
    OV2MutexLock held(lock);
    held.unlock();
    count = 1;  // written after letting go
    return 0;
#elif CASE == 3
    addLocked();  // a function that needs the lock, called without it
    return 0;
#else
    OV2MutexLock held(lock);
    return count;
#endif
}

int main() {
    Counter counter;
    counter.add();
    counter.tryAdd();
    Table table;
    table.grow();
    table.probe();
    return counter.probe() + table.read();
}
