/*
 * Every writer here follows one pattern: texts are deep-copied before the lock is taken, and only
 * counter updates and swaps happen while it is held, so the scanning threads block each other
 * briefly. Readers get a whole copy from one locked moment.
 */
#include "scanprogress.h"

#include <utility>

#include "ov2utils.h"

void ScanProgress::begin(int requestId, const QString& path, ScanMode mode) {
    ScanSample fresh;
    fresh.requestId = requestId;
    fresh.path = unsharedCopy(path);
    fresh.mode = mode;
    OV2MutexLock hold(lock);
    // Swapped, not copied: no text is shared with a local that goes outside the lock.
    std::swap(current, fresh);
}

// The lock is declared after the copy and so is released first; the previous file's text, now held
// by the copy, is freed outside it.
void ScanProgress::scanBegins(const QString& file) {
    QString copy = unsharedCopy(file);
    OV2MutexLock hold(lock);
    ++current.scanned;
    current.file.swap(copy);
}

// Takes back the count alone; the current file keeps its name until another scan begins.
void ScanProgress::scanUndone() {
    OV2MutexLock hold(lock);
    --current.scanned;
}

void ScanProgress::skippedUnchanged(int found) {
    OV2MutexLock hold(lock);
    // Raises the total but never lowers it: with a total of 100, a found of 130 makes it 130,
    // while 90 leaves it at 100.
    if (current.total < found) current.total = found;
    ++current.scanned;
    ++current.unchanged;
}

void ScanProgress::setTotal(int found) {
    OV2MutexLock hold(lock);
    current.total = found;
}

void ScanProgress::addInfected() {
    OV2MutexLock hold(lock);
    ++current.infected;
}

void ScanProgress::addError() {
    OV2MutexLock hold(lock);
    ++current.errors;
}

void ScanProgress::addNotScanned() {
    OV2MutexLock hold(lock);
    ++current.notScanned;
}

void ScanProgress::addExcluded() {
    OV2MutexLock hold(lock);
    ++current.excluded;
}

void ScanProgress::addRechecked() {
    OV2MutexLock hold(lock);
    ++current.rechecked;
}

void ScanProgress::setWaiting(const ScannerWait& wait) {
    ScannerWait copy = wait;
    copy.cause = unsharedCopy(wait.cause);
    OV2MutexLock hold(lock);
    std::swap(current.waiting, copy);
}

void ScanProgress::setPaced(int ms) {
    OV2MutexLock hold(lock);
    current.pacedMs = ms;
}

ScanSample ScanProgress::sample() const {
    OV2MutexLock hold(lock);
    ScanSample copy = current;
    // Unshared: the run replaces its own texts on other threads.
    copy.path = unsharedCopy(current.path);
    copy.file = unsharedCopy(current.file);
    copy.waiting.cause = unsharedCopy(current.waiting.cause);
    return copy;
}
