// What `avctl realtime` and `avctl set` share about real-time protection: the
// status the service reports (clamav_realtime_status), read by its keys only,
// and the folders it names made fit for a line. Runs on the client's main
// thread only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "avctl_commands.h"

namespace avctl {

// The `results` of clamav_realtime_status. False when there are none, with why
// printed on stderr and *exitCode set: kNoService when the service cannot be
// reached, kServiceError when it answered a code (a service without real-time
// protection answers "no such method", and avctl says so).
bool realtimeStatus(CommandContext& context, QJsonObject& status, int* exitCode);

// Whether a key of the status is 1 (`enabled`, `watching`).
bool realtimeFlag(const QJsonObject& status, const char* key);

// The folders of a status list (`folders`, `blocking`), joined by ", ".
QString folderList(const QJsonArray& folders);

}  // namespace avctl
