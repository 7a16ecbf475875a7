/*
 * Carries one file placement on a pool thread: paths and callbacks are stored at construction,
 * run() hands them to placeFile and passes its result to the finished callback.
 */
#include "filemoverunnable.h"

#include <QFile>

#include "ov2posix.h"
#include "ov2posix_place.h"

FileMoveRunnable::FileMoveRunnable(const QString& source, const QString& target,
                                   const ov2posix::FileStatus& original, Finished finished,
                                   std::function<void()> beforePlace)
    : source(QFile::encodeName(source)),
      target(QFile::encodeName(target)),
      original(original),
      finished(std::move(finished)),
      beforePlace(std::move(beforePlace)) {
    setAutoDelete(true);
}

void FileMoveRunnable::run() {
    ov2posix::setThreadName("av-move");
    ov2posix::PlaceOptions options;
    // A Missing status, for example, leaves this option at its default; the pointer refers to a
    // member, which outlives the call below.
    if (original.kind == ov2posix::NativeStat::Regular) options.original = &original;
    options.beforePlace = beforePlace;
    QString why;
    const bool placed = ov2posix::placeFile(source, target, options, &why);
    // Runs on the pool thread, on failure too.
    if (finished) finished(placed, why);
}
