// FileMoveRunnable: one file move of a quarantine restore, run on the manager's
// movePool (the pool deletes it after run). The move is done by the system's
// `mv`, which keeps owner and mode and crosses file systems. It never replaces
// anything already at the target and never moves the file into a directory
// that appears there meanwhile; what happened is for the caller to see in the
// file system, and `finished` (when given) is called on the pool thread with
// mv's outcome once the program has ended or been killed.
#pragma once

#include <QRunnable>
#include <QString>
#include <functional>

#include "ov2process.h"

class FileMoveRunnable : public QRunnable {
public:
    using Finished = std::function<void(const OV2ProcessResult& result)>;

    FileMoveRunnable(const QString& source, const QString& target, Finished finished = nullptr);

    // Runs mv and waits for it: up to 10 s to start, up to 24 hours to end
    // (then it is killed).
    void run() override;

    // The argument list given to mv.
    static QStringList arguments(const QString& source, const QString& target);

private:
    // Constant after construction.
    const QString source;
    const QString target;
    const Finished finished;
};
