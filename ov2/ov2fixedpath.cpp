/*
 * With root "/tmp/t", "/etc/clamav/x" becomes "/tmp/t/etc/clamav/x"; relative paths pass
 * unchanged.
 */
#include "ov2fixedpath.h"

#include <QDir>

QString fixedPath(const QString& path) {
    QByteArray root = qgetenv("QVCLAMAV_SYSROOT");
    if (root.isEmpty() || !path.startsWith('/')) return path;
    return QDir::cleanPath(QString::fromLocal8Bit(root) + path);
}
