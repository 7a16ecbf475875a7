/*
 * Keeps what is needed to hold a file in quarantine and describe it later: the lock on it, its
 * record, and the mode, owner and times it had before. lockDown yields the status a file arrived
 * with, originOf chooses between that and the status seen before the scan, and appendRecord stores
 * the choice under the number of the new record. readOrigin gets it back by that number. No state
 * is held here; the database connection comes from the caller.
 */
#include "quarantinehold.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QThread>

#include "ov2dbsqlite.h"
#include "ov2posix.h"
#include "ov2posix_place.h"
#include "ov2utils.h"

namespace quarantinehold {

void lockDownDirectories(const QString& root) {
    // An empty QDir means the working directory, so going on would lock directories of these names
    // there.
    if (root.isEmpty()) return;
    const QDir dir(root);
    for (const char* name : {".qra", "quarantined"})
        ov2posix::lockDownDirectory(QFile::encodeName(dir.absoluteFilePath(QLatin1String(name))));
}

ov2posix::FileStatus lockDown(const QByteArray& path, QString* error) {
    ov2posix::FileStatus arrived;
    const int rc = ov2posix::lockDownFile(path, &arrived);
    if (rc == 0) return arrived;
    if (error)
        *error = ov2posix::errorText(
            QStringLiteral("cannot lock the quarantined file ") + QFile::decodeName(path), rc);
    return ov2posix::FileStatus();
}

ov2posix::FileStatus originOf(const ov2posix::FileStatus& beforeScan,
                              const ov2posix::FileStatus& arrived) {
    if (beforeScan.kind != ov2posix::NativeStat::Regular) return arrived;
    if (arrived.kind == ov2posix::NativeStat::Missing || arrived.sameFileAs(beforeScan))
        return beforeScan;
    // Across devices a move is a copy, so the identity can't match. The earlier status is used,
    // but without setuid and setgid: 04755 becomes 0755.
    if (arrived.device != beforeScan.device) {
        ov2posix::FileStatus seen = beforeScan;
        seen.mode &= ~unsigned(S_ISUID | S_ISGID);
        return seen;
    }
    // On the same device a different identity means that the earlier status describes another
    // file.
    return arrived;
}

namespace {
// A write that lost to a busy database gets two more tries: a quarantined file
// without its record could not be listed, restored or deleted.
template <typename Write>
bool writeWithRetries(Write write) {
    // Any failure is retried, and the calling thread sleeps up to 400 ms in all.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) QThread::msleep(200);
        if (write()) return true;
    }
    return false;
}
}  // namespace

int appendRecord(OV2DBSqlite& db, const QJsonObject& row, const ov2posix::FileStatus& origin,
                 QString* error) {
    int changes = 0;
    int number = 0;
    if (!writeWithRetries(
            [&] { return db.call(changes, number, QStringLiteral("infectes_append"), row); })) {
        if (error) *error = db.lastError();
        return 0;
    }
    // The record then stands without an origin, and readOrigin returns false for its number.
    if (origin.kind != ov2posix::NativeStat::Regular) return number;
    // JSON numbers are doubles, which hold every 32-bit id exactly; as an int, uid 4294967294
    // would turn into -2.
    const QJsonObject kept{{QStringLiteral("iftno"), number},
                           {QStringLiteral("mode"), int(origin.mode)},
                           {QStringLiteral("uid"), double(origin.uid)},
                           {QStringLiteral("gid"), double(origin.gid)},
                           {QStringLiteral("atime"), double(origin.accessSec)},
                           {QStringLiteral("atimens"), double(origin.accessNsec)},
                           {QStringLiteral("mtime"), double(origin.modifySec)},
                           {QStringLiteral("mtimens"), double(origin.modifyNsec)}};
    // A failure here still returns the number, so a caller can see a valid record and *error set
    // together.
    if (!writeWithRetries(
            [&] { return db.call(QStringLiteral("infectes_origin_append"), kept); }) &&
        error)
        *error = db.lastError();
    return number;
}

bool readOrigin(OV2DBSqlite& db, int iftNo, ov2posix::FileStatus* origin) {
    QList<QJsonObject> rows;
    if (!db.call(rows, QStringLiteral("infectes_origin_get"),
                 QJsonObject{{QStringLiteral("iftno"), iftNo}}) ||
        rows.isEmpty())
        return false;
    const QJsonObject& row = rows.first();
    auto number = [&](const char* column) { return toInt64(row.value(QLatin1String(column))); };
    origin->kind = ov2posix::NativeStat::Regular;
    // Drops file type bits and keeps permissions with setuid, setgid and sticky: 0100644 gives
    // 0644.
    origin->mode = unsigned(number("ifo_mode")) & 07777u;
    origin->uid = unsigned(number("ifo_uid"));
    origin->gid = unsigned(number("ifo_gid"));
    origin->accessSec = number("ifo_atime");
    origin->accessNsec = number("ifo_atime_ns");
    origin->modifySec = number("ifo_mtime");
    origin->modifyNsec = number("ifo_mtime_ns");
    return true;
}

}  // namespace quarantinehold
