/*
 * Controls the clamav-daemon systemd unit by running one systemctl command per call, keeping no
 * state between calls.
 */
#include "clamavdaemon.h"

#include <QString>
#include <QStringList>

#include "ov2process.h"

namespace {

const int kStartMs = 10000;
const int kFinishMs = 25000;

OV2ProcessResult runSystemctl(const char* verb) {
    return runProgram(QStringLiteral("systemctl"),
                      QStringList{QString::fromLatin1(verb), QStringLiteral("clamav-daemon")},
                      kStartMs, kFinishMs);
}

}  // namespace

bool clamavDaemonIsActive() {
    const OV2ProcessResult result = runSystemctl("is-active");
    // The output ends in a newline, hence the trim; "activating" or a failed call gives false.
    return result.succeeded() && result.out.trimmed() == "active";
}

// Enabling affects only later boots; the daemon runs now only after clamavDaemonStart().
bool clamavDaemonEnable() { return runSystemctl("enable").succeeded(); }
bool clamavDaemonDisable() { return runSystemctl("disable").succeeded(); }
bool clamavDaemonStart() { return runSystemctl("start").succeeded(); }
bool clamavDaemonStop() { return runSystemctl("stop").succeeded(); }
