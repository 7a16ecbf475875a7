// DaemonLimits: the size limits of the ClamAV daemon as its configuration file
// states them. clamd does not read a file larger than MaxFileSize or MaxScanSize
// at all and still answers OK for it (unless AlertExceedsMax is on), so the scan
// task looks at a file's size first and reports such a file as not scanned
// instead of clean. A value object; read once per scan run, then shared
// read-only by the run's threads.
#pragma once

#include <QByteArray>
#include <QString>

struct DaemonLimits {
    // clamd's built-in values (ClamAV 1.x), in force when the file has no line.
    static constexpr qint64 kDefaultMaxFileSize = 100LL * 1024 * 1024;
    static constexpr qint64 kDefaultMaxScanSize = 400LL * 1024 * 1024;

    qint64 maxFileSize = kDefaultMaxFileSize;  // 0: no limit
    qint64 maxScanSize = kDefaultMaxScanSize;  // 0: no limit

    // The limits a configuration text gives: the last `MaxFileSize` and
    // `MaxScanSize` lines, values in bytes or with a K, M or G suffix; a line
    // whose value cannot be read leaves the built-in value.
    static DaemonLimits fromConfig(const QByteArray& text);
    // The limits of the configuration file at `path`; the built-in values when
    // it cannot be read (clamd would not start without one, and then nothing
    // is scanned anyway).
    static DaemonLimits read(const QString& path);

    // Why the daemon would not read a file of `size` bytes, naming the limit;
    // empty when it would.
    QString exceededBy(qint64 size) const;
};
