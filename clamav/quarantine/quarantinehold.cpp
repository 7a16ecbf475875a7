/*
 * Closes quarantined files to other users and keeps the facts needed to put them back. For a file
 * going in, homeOf notes its place, lockDown gives its arrival status, originOf picks the status
 * to keep, and appendRecord writes the record first, then the home and origin rows under the
 * record's new number. For a restore, readHome and readOrigin look those rows up by the same
 * number. Apart from the database, the functions share no state.
 */
#include "quarantinehold.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QThread>

#include "ov2dbsqlite.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2posix_place.h"
#include "ov2utils.h"

namespace quarantinehold {

void lockDownDirectories(const QString& root) {
    // QDir takes an empty path as the working directory, so going on would change folders of the
    // same names there.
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
    // A fresh status, so the caller sees kind Missing whatever lockDownFile wrote to arrived
    // before it failed.
    return ov2posix::FileStatus();
}

ov2posix::FileStatus originOf(const ov2posix::FileStatus& beforeScan,
                              const ov2posix::FileStatus& arrived) {
    if (beforeScan.kind != ov2posix::NativeStat::Regular) return arrived;
    // Missing here means the arrival status could not be had, which leaves the earlier look as the
    // only source.
    if (arrived.kind == ov2posix::NativeStat::Missing || arrived.sameFileAs(beforeScan))
        return beforeScan;
    if (arrived.device != beforeScan.device) {
        ov2posix::FileStatus seen = beforeScan;
        // For example, 04755 is kept as 0755.
        seen.mode &= ~unsigned(S_ISUID | S_ISGID);
        return seen;
    }
    return arrived;
}

namespace {
// A write that lost to a busy database gets two more tries: a quarantined file
// without its record could not be listed, restored or deleted.
template <typename Write>
bool writeWithRetries(Write write) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Pauses before the second and third try only, so a write that keeps failing holds the
        // calling thread for at least 400 ms.
        if (attempt > 0) QThread::msleep(200);
        if (write()) return true;
    }
    return false;
}
}  // namespace

Home homeOf(const QByteArray& file) {
    Home home;
    home.path = file;
    const ov2posix::FileStatus folder = ov2posix::statPath(ov2path::parentOf(file));
    // A parent that is a link or cannot be read leaves folder Missing, and a later restore then
    // accepts any folder there.
    if (folder.kind == ov2posix::NativeStat::Directory) home.folder = folder;
    return home;
}

namespace {
void keepHome(OV2DBSqlite& db, int number, const Home& home, QString* error) {
    // Device and inode go in as decimal text, since integers come back from the layer with only 32
    // bits. An unknown folder is stored as empty text, which readHome cannot parse and so reports
    // as Missing.
    const bool known = home.folder.kind == ov2posix::NativeStat::Directory;
    const QJsonObject kept{
        {QStringLiteral("iftno"), number},
        {QStringLiteral("pathhex"), QString::fromLatin1(home.path.toHex())},
        {QStringLiteral("dirdev"), known ? QString::number(home.folder.device) : QString()},
        {QStringLiteral("dirino"), known ? QString::number(home.folder.inode) : QString()},
        {QStringLiteral("diruid"), double(home.folder.uid)},
        {QStringLiteral("dirgid"), double(home.folder.gid)},
        {QStringLiteral("dirmode"), int(home.folder.mode)}};
    if (!writeWithRetries([&] { return db.call(QStringLiteral("infectes_home_append"), kept); }) &&
        error)
        *error = db.lastError();
}
}  // namespace

int appendRecord(OV2DBSqlite& db, const QJsonObject& row, const ov2posix::FileStatus& origin,
                 QString* error, const Home* home) {
    int changes = 0;
    int number = 0;
    if (!writeWithRetries(
            [&] { return db.call(changes, number, QStringLiteral("infectes_append"), row); })) {
        if (error) *error = db.lastError();
        return 0;
    }
    // From here on the record exists, so failures only set *error and the number is still
    // returned: callers must judge by the number. If both the home and the origin fail, the
    // origin's message replaces the home's.
    if (home) keepHome(db, number, *home, error);
    // Without a regular file's status no origin row is written, and readOrigin later returns false
    // for this record.
    if (origin.kind != ov2posix::NativeStat::Regular) return number;
    const QJsonObject kept{{QStringLiteral("iftno"), number},
                           {QStringLiteral("mode"), int(origin.mode)},
                           {QStringLiteral("uid"), double(origin.uid)},
                           {QStringLiteral("gid"), double(origin.gid)},
                           {QStringLiteral("atime"), double(origin.accessSec)},
                           {QStringLiteral("atimens"), double(origin.accessNsec)},
                           {QStringLiteral("mtime"), double(origin.modifySec)},
                           {QStringLiteral("mtimens"), double(origin.modifyNsec)}};
    if (!writeWithRetries(
            [&] { return db.call(QStringLiteral("infectes_origin_append"), kept); }) &&
        error)
        *error = db.lastError();
    return number;
}

bool readOrigin(OV2DBSqlite& db, int iftNo, ov2posix::FileStatus* origin) {
    QList<QJsonObject> rows;
    // On failure *origin stays as passed in. QuarantineStore::restore relies on this: it ignores
    // the result and hands on its default status.
    if (!db.call(rows, QStringLiteral("infectes_origin_get"),
                 QJsonObject{{QStringLiteral("iftno"), iftNo}}) ||
        rows.isEmpty())
        return false;
    const QJsonObject& row = rows.first();
    auto number = [&](const char* column) { return toInt64(row.value(QLatin1String(column))); };
    origin->kind = ov2posix::NativeStat::Regular;
    origin->mode = unsigned(number("ifo_mode")) & 07777u;
    // The cast undoes the sign of a large id: -2 becomes 4294967294.
    origin->uid = unsigned(number("ifo_uid"));
    origin->gid = unsigned(number("ifo_gid"));
    origin->accessSec = number("ifo_atime");
    origin->accessNsec = number("ifo_atime_ns");
    origin->modifySec = number("ifo_mtime");
    origin->modifyNsec = number("ifo_mtime_ns");
    return true;
}

bool readHome(OV2DBSqlite& db, int iftNo, Home* home) {
    QList<QJsonObject> rows;
    if (!db.call(rows, QStringLiteral("infectes_home_get"),
                 QJsonObject{{QStringLiteral("iftno"), iftNo}}) ||
        rows.isEmpty())
        return false;
    const QJsonObject& row = rows.first();
    const QByteArray hex = row.value(QStringLiteral("ifh_path_hex")).toString().toLatin1();
    // Returns before *home is touched, so the caller can fill in the text form of the path
    // instead.
    if (hex.isEmpty()) return false;
    home->path = QByteArray::fromHex(hex);
    home->folder = ov2posix::FileStatus();
    bool devOk = false, inoOk = false;
    const unsigned long long device =
        row.value(QStringLiteral("ifh_dir_dev")).toString().toULongLong(&devOk);
    const unsigned long long inode =
        row.value(QStringLiteral("ifh_dir_ino")).toString().toULongLong(&inoOk);
    // Both numbers must parse, as either alone does not identify a folder; otherwise folder stays
    // Missing.
    if (devOk && inoOk) {
        auto number = [&](const char* column) { return toInt64(row.value(QLatin1String(column))); };
        home->folder.kind = ov2posix::NativeStat::Directory;
        home->folder.device = device;
        home->folder.inode = inode;
        // The layer hands integers out as 32 bits with their sign: ids above
        // 2^31 come back negative and are made whole again here.
        home->folder.uid = unsigned(number("ifh_dir_uid"));
        home->folder.gid = unsigned(number("ifh_dir_gid"));
        home->folder.mode = unsigned(number("ifh_dir_mode")) & 07777u;
    }
    return true;
}

}  // namespace quarantinehold
