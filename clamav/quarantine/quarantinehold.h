// How the quarantine holds a file: the quarantine's directories and files are
// for the service's own user only (directories 0700, files 0400), and each
// record keeps where its file came from (owner, group, mode, times, in the
// additive table t_infectes_origin) so that a restore puts them back, and
// where it goes back (the exact bytes of the home path and the folder that held
// it, in the additive table t_infectes_home). Used by
// the scan task when it takes a file into the quarantine, by the recovery at
// start, and by the restore. Stateless; any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "ov2posix_fd.h"

class OV2DBSqlite;

namespace quarantinehold {

// Sets the quarantine's directories below `root` (.qra and quarantined) to
// 0700; missing ones are left missing.
void lockDownDirectories(const QString& root);

// Locks a file that has just arrived in the quarantine (owner the service's
// user, mode 0400) and gives the status it had on arrival (kind Missing when it
// could not be opened or locked; *error then says why).
ov2posix::FileStatus lockDown(const QByteArray& path, QString* error);

// The status to keep for a quarantined file. `beforeScan` is what the scanner's
// caller saw at the file's place before the scan (kind Missing when unknown);
// `arrived` is the file as it arrived in the quarantine. The same file (device
// and inode) or no earlier look: what arrived. A copy across file systems (a
// scanner's copy belongs to the scanner): what was seen before, without set-id
// bits, as nothing proves the copy is of that very file. Another file on the
// same file system (swapped between the look and the move): what arrived.
ov2posix::FileStatus originOf(const ov2posix::FileStatus& beforeScan,
                              const ov2posix::FileStatus& arrived);

// Where a quarantined file goes back: the exact bytes of its home path, and
// the folder that held it when it was taken (kind Directory when known). A
// restore refuses a folder that is another one now (device, inode) or has
// another owner, group or mode: it could hand the file to someone who could not
// read it before.
struct Home {
    QByteArray path;
    ov2posix::FileStatus folder;
};

// The home of a file that is (or just was) at `file`: its path and the status
// of its folder now (the folder itself, not a link's target).
Home homeOf(const QByteArray& file);

// Runs infectes_append with `row`, then keeps `origin` for the new record (when
// it is a regular file's status) and `home` (when given). A busy database gets
// a few tries: a quarantined file must have its record. The new record's
// number, or 0 with *error set when no record was written. A record whose
// origin or home could not be kept is still returned (and *error set): it
// restores its file as it is, to the text form of its path.
int appendRecord(OV2DBSqlite& db, const QJsonObject& row, const ov2posix::FileStatus& origin,
                 QString* error, const Home* home = nullptr);

// The kept origin of a record. False when it has none (a record made before
// origins were kept, or the table is unreadable).
bool readOrigin(OV2DBSqlite& db, int iftNo, ov2posix::FileStatus* origin);

// The kept home of a record. False when it has none (a record made before homes
// were kept, or the table is unreadable); `home->folder` is Missing when the
// folder was not known.
bool readHome(OV2DBSqlite& db, int iftNo, Home* home);

}  // namespace quarantinehold
