// DaemonLimits: the size limits of one ClamAV daemon, as its configuration
// file states them (or as the `clamddaemons` entry of a daemon elsewhere
// states them). clamd does not read a file larger than MaxFileSize or
// MaxScanSize at all and still answers OK for it (unless AlertExceedsMax is
// on); and whatever its configuration says it cannot read past 2^31-1 bytes of
// a file, for which it answers OK as well. So a file is held against these
// limits before it is scanned and reported as not scanned instead of clean. A
// value object; made once per scan run, then shared read-only by the run's
// threads.
#pragma once

#include <QByteArray>
#include <QString>

struct DaemonLimits {
    // clamd's built-in values (ClamAV 1.x), in force when the file has no line.
    static constexpr qint64 kDefaultMaxFileSize = 100LL * 1024 * 1024;
    static constexpr qint64 kDefaultMaxScanSize = 400LL * 1024 * 1024;
    // The most bytes of a file the daemon reads, whatever its limits say
    // (even 0, no limit): a larger file is answered OK unread.
    static constexpr qint64 kHardMaxFileSize = 2147483647LL;

    qint64 maxFileSize = kDefaultMaxFileSize;  // 0: no limit
    qint64 maxScanSize = kDefaultMaxScanSize;  // 0: no limit

    // Every configurable limit off: only the hard limit holds.
    static DaemonLimits none();
    // The limits a configuration text gives: the first `MaxFileSize` and
    // `MaxScanSize` lines, as clamd takes the first line of an option; values
    // in bytes or with a K, M or G suffix. A line whose value cannot be read
    // is passed over.
    static DaemonLimits fromConfig(const QByteArray& text);
    // The limits of the configuration file at `path`; the built-in values when
    // it cannot be read (clamd would not start without one, and then nothing
    // is scanned anyway).
    static DaemonLimits read(const QString& path);

    // Which limit keeps the daemon from reading a file of `size` bytes whole.
    enum class Exceeded { None, FileSize, ScanSize, Hard };
    Exceeded which(qint64 size) const;

    // Why the daemon would not read a file of `size` bytes, naming the limit
    // (and `daemon`, when given, as the log's words name a daemon of several);
    // empty when it would read it whole.
    QString exceededBy(qint64 size, const QString& daemon = QString()) const;
};
