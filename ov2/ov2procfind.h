// Looks running processes up in the Linux /proc file system, by process name
// (the `comm` file) or, for a name holding a '/', by executable path (the
// `exe` link). Stateless and callable from any thread; never fails: unreadable
// entries simply do not match.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

// One record per matching /proc directory, in the order of the directory
// names sorted as text ("10" before "9"):
//   pid     - the directory name as a decimal number, 0 when it is not one
//             (such as "self", which stands for the caller)
//   cmdargs - the arguments from `cmdline`, blank ones dropped
//   cmdline - `cmdline` with its NUL separators as spaces, trimmed
// A name is compared exactly and case-sensitively with the trimmed `comm`; a
// path is compared exactly with the `exe` link target and never with `comm`.
QJsonArray findProcess(const QString& name);

// The same lookup below another directory laid out like /proc, so that tests
// can fabricate entries the running system does not offer.
QJsonArray findProcessIn(const QString& procRoot, const QString& name);

// One process's parent and name (`comm`), from /proc/PID/stat in one read;
// false when it is gone.
bool processParentAndName(int pid, int* parent, QByteArray* name);
