/*
 * Carries one restore move from its inputs to its outcome: the constructor keeps its own copies,
 * and run() turns them into placement options, calls ov2posix::placeFile and reports to the
 * callback.
 */
#include "filemoverunnable.h"

#include "ov2posix.h"

FileMoveRunnable::FileMoveRunnable(const QByteArray& source, const QByteArray& target,
                                   const ov2posix::FileStatus& original,
                                   const ov2posix::FileStatus& homeFolder, Finished finished,
                                   std::function<void()> beforePlace)
    : source(source),
      target(target),
      original(original),
      homeFolder(homeFolder),
      finished(std::move(finished)),
      beforePlace(std::move(beforePlace)) {
    setAutoDelete(true);
}

void FileMoveRunnable::run() {
    ov2posix::setThreadName("av-move");
    ov2posix::PlaceOptions options;
    // The options point into this object's members, which outlive the call because the pool
    // deletes the runnable after run().
    if (original.kind == ov2posix::NativeStat::Regular) options.original = &original;
    if (homeFolder.kind == ov2posix::NativeStat::Directory) options.homeFolder = &homeFolder;
    options.beforePlace = beforePlace;
    QString why;
    ov2posix::PlaceFailure failure = ov2posix::PlaceFailure::None;
    const bool placed = ov2posix::placeFile(source, target, options, &why, &failure);
    if (finished) finished(placed, why, failure);
}
