// Raw POSIX calls that keep the quarantine safe: locking a quarantined file and
// its directories to the service's own user, and placing a file back where it
// was found without ever following a link. The service runs as root and puts
// files back into folders that ordinary users can write, so every step works on
// descriptors: each folder of the home path is opened from / with O_NOFOLLOW, the
// file is placed with a rename that never replaces (a synced copy across file
// systems), and owner, mode and times are set on the open file, never by path.
// A caller may name the folder the file must go into (identity, owner, mode).
// Part of the ov2posix layer: every function is safe to call from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "ov2posix_fd.h"

namespace ov2posix {

// Gives an existing regular file at `path` (not a link) to the calling process's
// user and group with mode 0400, through its descriptor. Its status before the
// change goes to *before when given. 0 or an errno value (ELOOP: a link).
int lockDownFile(const QByteArray& path, FileStatus* before);

// The same for a file already open (as `fd`): 0 or an errno value.
int lockDownDescriptor(int fd);
// `status` as a locked quarantined file has it: the calling process's user and
// group, mode 0400, the times kept (for a copy made straight into the quarantine).
FileStatus lockedStatus(const FileStatus& status);

// Sets the mode of the directory at `path` to 0700 through a descriptor opened
// without following a link. 0 or an errno value.
int lockDownDirectory(const QByteArray& path);

// The status of `path` itself (lstat); kind Missing when there is none.
FileStatus statPath(const QByteArray& path);

// Opens the folder at the absolute path `path` one component at a time from /,
// never following a link. Invalid with *why set when a component is a link, is
// missing, is not a folder, or is "..".
Descriptor openFolderNoFollow(const QByteArray& path, QString* why);

struct PlaceOptions {
    // Owner, group, permission bits and times to give the placed file; null
    // keeps those the file has (as a rename would).
    const FileStatus* original = nullptr;
    // The folder the file is to go into, as it was when the file left it: the
    // open folder must be that one (device and inode) with the same owner,
    // group and mode, or nothing is placed. Null: any folder at the path.
    const FileStatus* homeFolder = nullptr;
    // For tests: runs after the target's folder was opened, before the file is
    // placed, so a test can change the folders of the path meanwhile.
    std::function<void()> beforePlace;
    // For tests: take the copy path as if source and target were on two file
    // systems.
    bool forceCopy = false;
};

// Moves the regular file `source` (not a link) to the absolute path `target`,
// where nothing may exist. The folder of `target` is reached with
// openFolderNoFollow and must still be the folder at that path just before the
// file is placed; the file goes there with renameat2(RENAME_NOREPLACE), or
// across file systems as a copy created with O_EXCL, synced, and only then is
// the source removed. Then owner, mode and times are set on the open file.
// Why placeFile placed nothing.
enum class PlaceFailure {
    None,
    Source,           // the file to place cannot be opened or is not a regular file
    HomeUnreachable,  // a folder of the home path is missing, a link, not a folder, or
                      // was swapped during the move
    HomeChanged,      // the home folder is not PlaceOptions::homeFolder any more
    Occupied,         // something is at the target
    Failed,           // the rename or copy failed, or the copied source stays
};

// True once the file is at `target` and gone from `source`; otherwise false with
// *why set (and *failure, when given), and `source` is still in place (a partial
// copy is removed).
bool placeFile(const QByteArray& source, const QByteArray& target, const PlaceOptions& options,
               QString* why, PlaceFailure* failure = nullptr);

}  // namespace ov2posix
