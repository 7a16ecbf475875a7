// Raw POSIX calls on files held open by descriptor, for the scan engine that
// opens each file itself and moves an infected one into the quarantine: it
// works on the descriptor and on directory descriptors, so a name that changes
// under it (a file swapped for a link, a folder for a link elsewhere) is seen
// and never followed. Part of the ov2posix layer: every function is safe to
// call from any thread.
#pragma once

#include <QByteArray>
#include <functional>

#include "ov2posix_native.h"

namespace ov2posix {

// An open descriptor, closed when its holder goes. Move-only.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What fstat or fstatat tells of a file.
struct FileStatus {
    NativeStat::Kind kind = NativeStat::Missing;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned mode = 0;  // permission bits, with set-id and sticky bits
    unsigned uid = 0;
    unsigned gid = 0;
    long long accessSec = 0;
    long long accessNsec = 0;
    long long modifySec = 0;
    long long modifyNsec = 0;
    long long size = 0;  // bytes

    // The same file (device and inode) as `other`, and both exist.
    bool sameFileAs(const FileStatus& other) const {
        return kind != NativeStat::Missing && other.kind != NativeStat::Missing &&
               device == other.device && inode == other.inode;
    }
};

// Opens a file for reading without following a link at its last component,
// without making it the controlling terminal and without waiting (a FIFO or a
// device opens at once): O_RDONLY|O_NOFOLLOW|O_NOCTTY|O_NONBLOCK|O_CLOEXEC.
// Invalid with *err set on failure (ELOOP: the name is a link).
Descriptor openToRead(const QByteArray& path, int* err);
// Opens a directory to work in by entry name (links on the way are followed;
// the entries are then checked by statAt). Invalid with *err set on failure.
Descriptor openDirectory(const QByteArray& path, int* err);

// Folders reached by descriptor, whatever the length of their path: a path of
// PATH_MAX bytes or more cannot be opened in one call, so it is opened one
// component at a time, each from its parent's descriptor.
//
// The folder at `path`, links on the way followed as open(2) follows them, the
// last component only with followLast. Invalid with *err set on failure.
Descriptor openFolderPath(const QByteArray& path, bool followLast, int* err);
// The folder `dir`, which is `root` or lies below it: `root` as openFolderPath
// opens it (links on the way to it are followed, as whoever named it chose; a
// link at its last component is not), then every component below it from its
// parent's descriptor with O_NOFOLLOW, so no link below `root` is ever followed
// (ELOOP). EINVAL when `dir` is not `root` or below it, or has an empty, "." or
// ".." component below it.
Descriptor openFolderBeneath(const QByteArray& root, const QByteArray& dir, int* err);
// The subfolder `name` of an open folder, never through a link (ELOOP; ENOTDIR
// when it is no folder).
Descriptor openSubfolder(int dirFd, const QByteArray& name, int* err);
// The folder that holds an open folder (its ".."; at the root of a mount, the
// folder holding the mount point).
Descriptor openParentFolder(int dirFd, int* err);
// The file `name` of an open folder, opened as openToRead opens a path.
Descriptor openToReadAt(int dirFd, const QByteArray& name, int* err);

// Lists an open folder through a descriptor of its own (the given one is left
// as it is), calling `visit` for each entry but "." and ".." in the order the
// file system gives them; `visit` returns false to stop. False with *err set
// when the folder cannot be read; an error part-way ends the listing after the
// entries visited so far.
bool listFolder(int dirFd, const std::function<bool(const NativeEntry&)>& visit, int* err);

// The status of an open file; kind Missing when fstat fails.
FileStatus statDescriptor(int fd);
// Sets an open file's offset back to its start (for a reader that reads from
// the offset, such as a daemon handed the descriptor).
void rewindDescriptor(int fd);
// The entry `name` of an open directory, not following a link; kind Missing
// when there is none.
FileStatus statAt(int dirFd, const QByteArray& name);

// Renames an entry of one open directory to a name in another only when that
// name is free, in one step where the file system allows it (renameat2
// RENAME_NOREPLACE, else link and unlink). Returns 0, EEXIST when the name is
// taken, EXDEV across file systems, or another errno value.
int renameAtNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to);

// Creates `name` in an open directory (EEXIST when taken) holding the whole
// content of `source`, read by offset so the descriptor's position (which the
// daemon shares) does not matter; gives it the owner, permission bits and
// access and modification times of `status`, and syncs it to disk. An owner
// the caller may not give (not root) stays the caller's, and then the set-id
// bits are dropped. Returns 0 or an errno value; a failed copy is removed.
int copyInto(int source, const FileStatus& status, int dirFd, const QByteArray& name);

// 0 when `path` is a directory the caller may create entries in (on a file
// system that is not read-only), else an errno value (ENOTDIR, EACCES, EROFS...).
int checkWritableDirectory(const QByteArray& path);

// Removes the entry `name` (not a directory) of an open directory: 0 or errno.
int unlinkAt(int dirFd, const QByteArray& name);
// Flushes a file or an open directory to disk: 0 or errno.
int syncDescriptor(int fd);

}  // namespace ov2posix
