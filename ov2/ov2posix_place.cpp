/*
 * Locks files and directories down for the calling process and moves a file to an absolute target
 * path without following links in the target's folders. The work runs through open descriptors, so
 * a name that is swapped later does not redirect a step already bound to its file. placeFile opens
 * and checks the source first, walks the home path twice and compares the two folders, then tries
 * a rename and falls back to a copy when the rename reports EXDEV. Errors travel as errno values
 * in the small functions and as text plus a PlaceFailure in placeFile.
 */
#include "ov2posix_place.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "ov2posix.h"

namespace ov2posix {

namespace {

int openNoFollow(int dirFd, const char* name, int flags) {
    int fd;
    do {
        // O_NOFOLLOW guards the last component of the name only; links in earlier components would
        // still be followed. That is why openFolderNoFollow passes one component at a time.
        fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openFileToRead(int dirFd, const char* name) {
    // Opening a FIFO for reading would wait for a writer; with O_NONBLOCK the open returns at once
    // and the caller can refuse the file by its kind.
    return openNoFollow(dirFd, name, O_RDONLY | O_NONBLOCK);
}

QString text(const QByteArray& path) { return QFile::decodeName(path); }

// Splits an absolute or relative path into its folder and its last component.
void splitPath(const QByteArray& path, QByteArray* folder, QByteArray* name) {
    // "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and "b" gives "." and "b". A trailing
    // slash, as in "/a/", leaves an empty name, which plainName refuses.
    const int slash = path.lastIndexOf('/');
    *folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    *name = path.mid(slash + 1);
}

bool plainName(const QByteArray& name) { return !name.isEmpty() && name != "." && name != ".."; }

// Owner and group first: a change of owner clears the set-id bits, which the
// mode then puts back.
int applyStatus(int fd, const FileStatus& status) {
    // When the owner cannot be set, the mode and times are still applied, but a mode of 04755
    // becomes 0755: the set-id bits must not take effect for a different owner.
    unsigned mode = status.mode;
    if (::fchown(fd, uid_t(status.uid), gid_t(status.gid)) != 0)
        mode &= ~unsigned(S_ISUID | S_ISGID);  // not ours to give away: no set-id bits
    if (::fchmod(fd, mode_t(mode)) != 0) return errno;
    const struct timespec times[2] = {{time_t(status.accessSec), long(status.accessNsec)},
                                      {time_t(status.modifySec), long(status.modifyNsec)}};
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

}  // namespace

int lockDownDescriptor(int fd) {
    const FileStatus status = statDescriptor(fd);
    // Checked on the open file, so nothing but a regular file has its owner or mode changed.
    if (status.kind != NativeStat::Regular) return EINVAL;
    // Only the owner may change the mode; a service that is not root owns the
    // files it moved already.
    if (status.uid != unsigned(::geteuid()) || status.gid != unsigned(::getegid())) {
        if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return errno;
    }
    // The mode comes after the change of owner, so the file ends at exactly 0400 whatever bits it
    // had before.
    return ::fchmod(fd, 0400) == 0 ? 0 : errno;
}

FileStatus lockedStatus(const FileStatus& status) {
    FileStatus locked = status;
    locked.uid = unsigned(::geteuid());
    locked.gid = unsigned(::getegid());
    locked.mode = 0400;
    return locked;
}

int lockDownFile(const QByteArray& path, FileStatus* before) {
    const Descriptor fd(openFileToRead(AT_FDCWD, path.constData()));
    if (!fd.valid()) return errno;
    // Read from the same descriptor and before the lock, as the old owner and mode are gone
    // afterwards. *before is filled even when the lock then fails.
    if (before) *before = statDescriptor(fd.get());
    return lockDownDescriptor(fd.get());
}

int lockDownDirectory(const QByteArray& path) {
    const Descriptor fd(openNoFollow(AT_FDCWD, path.constData(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return errno;
    return ::fchmod(fd.get(), 0700) == 0 ? 0 : errno;
}

FileStatus statPath(const QByteArray& path) { return statAt(AT_FDCWD, path); }

Descriptor openFolderNoFollow(const QByteArray& path, QString* why) {
    if (!path.startsWith('/')) {
        *why = QStringLiteral("not an absolute path: ") + text(path);
        return Descriptor();
    }
    // The walk starts at the root and keeps one open folder as its position. For the path "/" each
    // part is empty, so this descriptor is the result.
    Descriptor folder(openNoFollow(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
    if (!folder.valid()) {
        *why = errorText(QStringLiteral("cannot open /"), errno);
        return Descriptor();
    }
    QByteArray reached;
    for (const QByteArray& part : path.split('/')) {
        // Doubled slashes, a trailing slash and "." name no new folder: "//a/./b/" opens just a
        // and then b.
        if (part.isEmpty() || part == ".") continue;
        reached += '/' + part;
        if (part == "..") {
            *why = QStringLiteral("the path goes up a folder (..): ") + text(path);
            return Descriptor();
        }
        // Looked up relative to the folder already open, so renaming a folder higher up cannot
        // send the walk elsewhere.
        const int next = openNoFollow(folder.get(), part.constData(), O_RDONLY | O_DIRECTORY);
        if (next < 0) {
            // Saved first, because the status lookup that follows may overwrite errno.
            const int err = errno;
            // The refusal is already decided; this lookup only picks the wording, and the entry
            // may have changed since the open failed.
            const FileStatus entry = statAt(folder.get(), part);
            if (entry.kind == NativeStat::Link)
                *why = QStringLiteral("the folder ") + text(reached) +
                       QStringLiteral(" of the path is a link; links are not followed");
            else if (entry.kind == NativeStat::Missing)
                *why = QStringLiteral("the folder ") + text(reached) + QStringLiteral(" is missing");
            else if (entry.kind != NativeStat::Directory)
                *why = text(reached) + QStringLiteral(" is not a folder");
            else
                *why = errorText(QStringLiteral("cannot open the folder ") + text(reached), err);
            return Descriptor();
        }
        folder = Descriptor(next);
    }
    return folder;
}

bool placeFile(const QByteArray& source, const QByteArray& target, const PlaceOptions& options,
               QString* why, PlaceFailure* failure) {
    why->clear();
    PlaceFailure ignored;
    PlaceFailure& failed = failure ? *failure : ignored;
    failed = PlaceFailure::None;
    QByteArray homePath, name, sourcePath, sourceName;
    splitPath(target, &homePath, &name);
    splitPath(source, &sourcePath, &sourceName);
    if (!target.startsWith('/') || !plainName(name)) {
        *why = QStringLiteral("not a file path: ") + text(target);
        failed = PlaceFailure::HomeUnreachable;
        return false;
    }
    if (!plainName(sourceName)) {
        *why = QStringLiteral("not a file path: ") + text(source);
        failed = PlaceFailure::Source;
        return false;
    }

    int err = 0;
    // Kept open for the whole move: the rename, the removal of the source and the last sync all
    // name the source relative to this descriptor.
    const Descriptor from = openDirectory(sourcePath, &err);
    if (!from.valid()) {
        *why = errorText(QStringLiteral("cannot open the folder of ") + text(source), err);
        failed = PlaceFailure::Source;
        return false;
    }
    const Descriptor file(openFileToRead(from.get(), sourceName.constData()));
    if (!file.valid()) {
        *why = errorText(QStringLiteral("cannot open ") + text(source), errno);
        failed = PlaceFailure::Source;
        return false;
    }
    // Taken from the open file rather than its name. It also supplies the owner, mode and times of
    // a copy when options.original is null.
    const FileStatus held = statDescriptor(file.get());
    if (held.kind != NativeStat::Regular) {
        *why = text(source) + QStringLiteral(" is not a regular file");
        failed = PlaceFailure::Source;
        return false;
    }

    const Descriptor home = openFolderNoFollow(homePath, why);
    if (!home.valid()) {
        failed = PlaceFailure::HomeUnreachable;
        return false;
    }
    if (options.beforePlace) options.beforePlace();

    // The folder must still be the one at the home path: a folder swapped for a
    // link meanwhile is refused rather than filled under another name.
    QString changed;
    // The path is walked again from the root, and the result must be the same folder as `home`.
    // The first descriptor alone would stay valid even after its folder was moved away.
    const Descriptor again = openFolderNoFollow(homePath, &changed);
    if (!again.valid()) {
        *why = QStringLiteral("the home path changed during the restore: ") + changed;
        failed = PlaceFailure::HomeUnreachable;
        return false;
    }
    const FileStatus folder = statDescriptor(home.get());
    if (!statDescriptor(again.get()).sameFileAs(folder)) {
        *why = QStringLiteral("the home path changed during the restore: ") + text(homePath) +
               QStringLiteral(" is another folder now");
        failed = PlaceFailure::HomeUnreachable;
        return false;
    }
    // Identity is compared first, then owner and group, then the permission bits. The mask 07777
    // leaves out the file type, and the message prints four octal digits, such as 0755.
    if (options.homeFolder) {
        // A folder made anew under the old name, or given to someone else, may
        // let another user read what its first owner kept from them.
        const FileStatus& kept = *options.homeFolder;
        QString differs;
        if (!folder.sameFileAs(kept))
            differs = QStringLiteral("is another folder than the one the file was taken from");
        else if (folder.uid != kept.uid || folder.gid != kept.gid)
            differs = QStringLiteral("has another owner (%1:%2, was %3:%4)")
                          .arg(folder.uid)
                          .arg(folder.gid)
                          .arg(kept.uid)
                          .arg(kept.gid);
        else if ((folder.mode & 07777u) != (kept.mode & 07777u))
            differs = QStringLiteral("has other permissions (%1, was %2)")
                          .arg(folder.mode & 07777u, 4, 8, QLatin1Char('0'))
                          .arg(kept.mode & 07777u, 4, 8, QLatin1Char('0'));
        if (!differs.isEmpty()) {
            *why = QStringLiteral("the folder ") + text(homePath) + QLatin1Char(' ') + differs;
            failed = PlaceFailure::HomeChanged;
            return false;
        }
    }
    // Gives an early, clear refusal. It cannot hold the name free, so the rename and the copy
    // below refuse an existing target themselves and report EEXIST.
    if (statAt(home.get(), name).kind != NativeStat::Missing) {
        *why = QStringLiteral("something is already at ") + text(target);
        failed = PlaceFailure::Occupied;
        return false;
    }

    const FileStatus& wanted = options.original ? *options.original : held;
    // EXDEV is what a rename between file systems reports, so forceCopy reaches the copy branch
    // without trying the rename.
    int rc = options.forceCopy ? EXDEV : renameAtNoReplace(from.get(), sourceName, home.get(), name);
    if (rc == 0) {
        // The descriptor still holds the placed file, whatever its name says now.
        if (options.original) {
            // The file has already moved, so a failure here does not undo it: the call returns
            // true with *failure at None, and *why carries a warning. Callers should look at *why
            // after success too.
            rc = applyStatus(file.get(), wanted);
            if (rc != 0)
                *why = errorText(QStringLiteral("placed, but its owner, mode or times could not "
                                                "be restored"),
                                 rc);
        }
        // Syncs the folder, since the new name is an entry of the folder and not part of the file.
        syncDescriptor(home.get());
        return true;
    }
    // Any error other than EXDEV ends the move here, with the source still under its old name.
    if (rc != EXDEV) {
        *why = rc == EEXIST ? QStringLiteral("something is already at ") + text(target)
                            : errorText(QStringLiteral("cannot place ") + text(target), rc);
        failed = rc == EEXIST ? PlaceFailure::Occupied : PlaceFailure::Failed;
        return false;
    }

    // Another file system: a synced copy under the final name (created, never
    // replacing), then the quarantined file goes.
    rc = copyInto(file.get(), wanted, home.get(), name);
    if (rc != 0) {
        *why = rc == EEXIST ? QStringLiteral("something is already at ") + text(target)
                            : errorText(QStringLiteral("cannot copy to ") + text(target), rc);
        failed = rc == EEXIST ? PlaceFailure::Occupied : PlaceFailure::Failed;
        return false;
    }
    // The new entry is synced before the source is unlinked; in the other order a crash between
    // the two could lose both names.
    syncDescriptor(home.get());
    rc = unlinkAt(from.get(), sourceName);
    // Both files exist now, and the finished copy stays at the target. A second attempt would
    // therefore end as Occupied.
    if (rc != 0) {
        *why = errorText(QStringLiteral("copied to ") + text(target) +
                             QStringLiteral(", but the quarantined file cannot be removed"),
                         rc);
        failed = PlaceFailure::Failed;
        return false;
    }
    syncDescriptor(from.get());
    return true;
}

}  // namespace ov2posix
