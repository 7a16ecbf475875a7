// The ClamAV side of a signature update: reading the database directory out of
// clamd's configuration, the checks on names from the update index, the parsing
// of freshclam's report, and the tool calls (chown, killall, freshclam), each
// through runProgram so that tests can put stand-ins first on PATH. The daemons
// are told to reload on their own sockets (DaemonReload), not here. Stateless;
// called by the update worker thread, and the parsers by tests from any thread.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <functional>

#include "ov2process.h"

namespace freshtools {

// The directory of the first line of a clamd.conf text whose first word is
// exactly "DatabaseDirectory" and that has a second word (tabs count as spaces,
// CR as a line end, a commented-out line never matches). Empty when none.
QString databaseDirectoryIn(const QByteArray& confText);
// The same for any option of clamd.conf (its name compared exactly).
QString clamdOptionIn(const QByteArray& confText, const QString& option);

// True for a plain file name that stays inside the directory it is joined to:
// not empty, not "." or "..", without '/' or NUL.
bool isPlainFileName(const QString& name);

// One {"file", "version"} object per line of freshclam's output that reports a
// current database ("... -> NAME database is up-to-date (version: N, ..."), in
// output order. Other lines are ignored.
QJsonArray upToDateDatabases(const QByteArray& output);

// `chown clamav:clamav DIR`, waited for without a limit; the outcome is ignored.
void chownToClamav(const QString& dir);
// `killall freshclam`, waited for without a limit: no other updater may hold the
// database directory while ours runs.
void endOtherUpdaters();
// `freshclam --verbose --log=LOG`: 2000 ms to start, then watched every 2000 ms;
// keepWaiting() false stops it.
OV2ProcessResult runFreshclam(const QString& logPath, const std::function<bool()>& keepWaiting);

// Why a tool run did not succeed, in words a person can act on: "NAME did not
// start", "NAME was ended before it finished", "NAME crashed", or "NAME exited
// with status N: LAST LINE" (the last line it wrote, error output first).
// Empty when it succeeded.
QString failureOf(const QString& name, const OV2ProcessResult& run);

}  // namespace freshtools
