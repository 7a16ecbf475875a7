// The one place where the service's fixed paths ("/vorn/...", "/etc/clamav/...",
// "/tmp/.clamav...") are resolved. When the environment variable QVCLAMAV_SYSROOT
// names a directory, every fixed path is looked up below it instead, so a local
// run or a test keeps all of them in its own directory. Unset (the installed
// service), the paths are used as they are. Thread-safe: reads the environment.
#pragma once

#include <QString>

QString fixedPath(const QString& path);
