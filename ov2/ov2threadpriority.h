// The CPU and I/O priority of the service's own threads, in one place: a
// thread that works for a run that yields to the machine's users puts itself
// at the idle I/O class (ioprio_set, IOPRIO_CLASS_IDLE) and the lowest CPU
// priority (setpriority, nice 19) when it starts. Both act on the calling
// thread only (its own tid), never on the process; a thread made idle stays
// so until it ends, so the threads of such a run end with it. Children it
// starts (a scanner program) inherit both.
// Any thread may call these functions; each call is about its own thread
// (and read() about any thread of this process).
#pragma once

#include <QString>

namespace ov2threadpriority {

// Linux's I/O classes (ioprio.h), as ioprio_get reports them.
enum IoClass { kIoNone = 0, kIoRealtime = 1, kIoBestEffort = 2, kIoIdle = 3 };
// The nice value of an idle thread: the lowest CPU priority.
constexpr int kIdleNice = 19;

// The calling thread's id (gettid).
int currentThread();

// Puts the calling thread at the idle I/O class and nice kIdleNice. Both are
// tried; false when either failed, with *error naming each failure
// (ov2posix::errorText).
bool makeCurrentThreadIdle(QString* error);

// What a thread of this process runs at: its nice value (from
// /proc/self/task/TID/stat) and its I/O class (ioprio_get). False with
// *error when either cannot be read.
struct Reading {
    int nice = 0;
    int ioClass = kIoNone;
};
bool read(int tid, Reading* reading, QString* error);

}  // namespace ov2threadpriority
