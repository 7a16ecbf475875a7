// FileMoveRunnable: one file move of a quarantine restore, run on
// QuarantineStore's movePool (the pool deletes it after run). The service runs
// as root and the home path may lie in folders that ordinary users can write,
// so the move never follows a link: each folder of the home path is opened
// from / without following links, the file is placed with a rename that never
// replaces (a synced copy, then removal, across file systems), and owner, mode
// and times are set on the open file (ov2posix::placeFile). A home path with a
// link in it is refused, and so is a home folder that is not the one the file
// was taken from (when that was kept). `finished` (when given) is called on the pool
// thread with the outcome: whether the file was placed, why not (or what could
// not be put back on a placed file), and the kind of failure.
#pragma once

#include <QByteArray>
#include <QRunnable>
#include <QString>
#include <functional>

#include "ov2posix_fd.h"
#include "ov2posix_place.h"

class FileMoveRunnable : public QRunnable {
public:
    using Finished =
        std::function<void(bool placed, const QString& why, ov2posix::PlaceFailure failure)>;

    // `source` and `target` are the paths' exact bytes. `original`: owner,
    // group, mode and times to give the restored file; kind Missing keeps those
    // the quarantined file has. `homeFolder`: the folder of `target` as it was
    // when the file was taken; kind Missing accepts any folder there.
    // `beforePlace` (tests only) runs after the home folder was opened, before
    // the file is placed.
    FileMoveRunnable(const QByteArray& source, const QByteArray& target,
                     const ov2posix::FileStatus& original, const ov2posix::FileStatus& homeFolder,
                     Finished finished = nullptr, std::function<void()> beforePlace = nullptr);

    void run() override;

private:
    // Constant after construction.
    const QByteArray source;
    const QByteArray target;
    const ov2posix::FileStatus original;
    const ov2posix::FileStatus homeFolder;
    const Finished finished;
    const std::function<void()> beforePlace;
};
