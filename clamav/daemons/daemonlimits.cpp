/*
 * Turns clamd configuration text into two size limits and holds file sizes against them.
 * fromConfig does the parsing, which names the limit a size breaks, and exceededBy puts the same
 * verdict into words. Those two test the limits in the same order, so a change to one must be made
 * in the other. A limit of 0 switches its test off, while the hard limit applies regardless.
 */
#include "daemonlimits.h"

#include <QFile>
#include <QList>

namespace {

// "25M" -> 26214400; -1 when the text is no size.
qint64 readSize(QByteArray text) {
    qint64 factor = 1;
    if (!text.isEmpty()) {
        switch (text.at(text.size() - 1)) {
            case 'k':
            case 'K':
                factor = 1024;
                break;
            case 'm':
            case 'M':
                factor = 1024 * 1024;
                break;
            case 'g':
            case 'G':
                factor = 1024LL * 1024 * 1024;
                break;
            default:
                break;
        }
        // Only a known suffix is cut off. "25T" keeps its letter and fails the number parse below,
        // and a lone "K" leaves an empty text that fails too.
        if (factor != 1) text.chop(1);
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || value > (qint64(1) << 50)) return -1;
    return value * factor;
}

}  // namespace

DaemonLimits DaemonLimits::none() {
    DaemonLimits limits;
    limits.maxFileSize = 0;
    limits.maxScanSize = 0;
    return limits;
}

DaemonLimits DaemonLimits::fromConfig(const QByteArray& text) {
    DaemonLimits limits;
    // Flags are needed because a configured value may equal the built-in one. "MaxFileSize 10M"
    // followed by "MaxFileSize 50M" gives 10485760.
    bool fileSizeSeen = false;
    bool scanSizeSeen = false;
    for (const QByteArray& raw : text.split('\n')) {
        // Trims the line and turns each run of whitespace, tabs and a trailing carriage return
        // included, into one space, so the split yields no empty words.
        const QByteArray line = raw.simplified();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 2) continue;
        const qint64 value = readSize(words.at(1));
        // Also drops other options whose value is no size. No flag is set here, so a later
        // readable line of the same option still counts.
        if (value < 0) continue;
        if (words.at(0) == "MaxFileSize" && !fileSizeSeen) {
            limits.maxFileSize = value;
            fileSizeSeen = true;
        }
        if (words.at(0) == "MaxScanSize" && !scanSizeSeen) {
            limits.maxScanSize = value;
            scanSizeSeen = true;
        }
    }
    return limits;
}

DaemonLimits DaemonLimits::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return DaemonLimits();
    return fromConfig(file.readAll());
}

DaemonLimits::Exceeded DaemonLimits::which(qint64 size) const {
    // A size equal to the limit passes: with the defaults 104857600 fits and 104857601 is
    // FileSize. A 500 MiB file breaks both limits and is reported as FileSize.
    if (maxFileSize > 0 && size > maxFileSize) return Exceeded::FileSize;
    if (maxScanSize > 0 && size > maxScanSize) return Exceeded::ScanSize;
    if (size > kHardMaxFileSize) return Exceeded::Hard;
    return Exceeded::None;
}

QString DaemonLimits::exceededBy(qint64 size, const QString& daemon) const {
    const QString who =
        daemon.isEmpty() ? QStringLiteral("clamd") : QStringLiteral("clamd ") + daemon;
    const struct {
        const char* name;
        qint64 limit;
    } limits[] = {{"MaxFileSize", maxFileSize}, {"MaxScanSize", maxScanSize}};
    for (const auto& l : limits) {
        if (l.limit > 0 && size > l.limit)
            return QStringLiteral("文件大小 %1 字节，超过 %2 的 %3 限制 (%4 字节)，未查杀")
                .arg(size)
                .arg(who, QLatin1String(l.name))
                .arg(l.limit);
    }
    if (size > kHardMaxFileSize)
        return QStringLiteral("文件大小 %1 字节，超过 %2 能读取的上限 (%3 字节)，未查杀")
            .arg(size)
            .arg(who)
            .arg(kHardMaxFileSize);
    return QString();
}
