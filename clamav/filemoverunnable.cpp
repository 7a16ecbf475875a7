#include "filemoverunnable.h"

#include "ov2posix.h"

namespace {
constexpr int kStartMs = 10000;
constexpr int kFinishMs = 86400000;  // a day: a move across slow disks may be long
}  // namespace

FileMoveRunnable::FileMoveRunnable(const QString& source, const QString& target, Finished finished)
    : source(source), target(target), finished(std::move(finished)) {
    setAutoDelete(true);
}

QStringList FileMoveRunnable::arguments(const QString& source, const QString& target) {
    // -n: a file that appeared at the target since the caller looked stays.
    // -T: a directory that appeared there is not moved into.
    // --: no path is ever read as an option.
    return {QStringLiteral("-n"), QStringLiteral("-T"), QStringLiteral("--"), source, target};
}

void FileMoveRunnable::run() {
    ov2posix::setThreadName("av-move");
    const OV2ProcessResult result =
        runProgram(QStringLiteral("mv"), arguments(source, target), kStartMs, kFinishMs);
    if (finished) finished(result);
}
