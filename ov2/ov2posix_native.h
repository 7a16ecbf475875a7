// Raw POSIX calls on native (byte) file names, for the scan path: a file name
// on disk is a string of bytes, and Qt's QString conversion cannot hold one that
// is not valid in the locale's encoding (QDir even leaves such entries out of a
// listing). The scan walks, hands files to the scanner and moves them into the
// quarantine with these functions, so such files are scanned like any other.
// Part of the ov2posix layer: every function is safe to call from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <functional>
#include <vector>

struct dirent;

namespace ov2posix {

// What a path names, without following a link at the path itself (lstat) or
// following it (stat).
struct NativeStat {
    enum Kind { Missing, Directory, Regular, Link, Other };
    Kind kind = Missing;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;  // bytes; meaningful for a regular file
    unsigned mode = 0;   // the file type and permission bits (st_mode)
    long long mtimeNs = 0;  // modification time, nanoseconds since the epoch
    long long ctimeNs = 0;  // status change time, nanoseconds since the epoch
};
NativeStat statNative(const QByteArray& path, bool followLink);

// The file system that holds the entry at `path` (a link at `path` itself is
// not followed): its type (statfs f_type, a magic number of the kernel's) and
// the entry's device (st_dev). Both are read from one descriptor, so they
// belong to the same file even when the name is swapped meanwhile.
struct NativeFileSystem {
    bool known = false;  // false when the entry cannot be opened or read
    unsigned long long device = 0;
    unsigned long long type = 0;
};
NativeFileSystem fileSystemNative(const QByteArray& path);

// One entry of a directory listing (names "." and ".." are left out).
struct NativeEntry {
    QByteArray name;
    NativeStat::Kind kind = NativeStat::Other;
};

// Lists the directory at `path` and calls `visit` for each entry in the order
// the file system returns them; `visit` returns false to stop early. With
// followLink false a link at `path` is not opened. The directory's identity is
// stored in *self before the first entry. False when the directory cannot be
// opened; a read error ends the listing. (The scan walks by descriptor: see
// ov2posix::listFolder.)
bool listDirectoryNative(const QByteArray& path, bool followLink, NativeStat* self,
                         const std::function<bool(const NativeEntry&)>& visit);

// Renames `from` to `to` only when nothing exists at `to`, in one step where the
// file system allows it (renameat2 RENAME_NOREPLACE, else link and unlink), so
// two movers never overwrite each other's file. Returns 0 on success, EEXIST
// when `to` is taken, or another errno value.
int renameNoReplace(const QByteArray& from, const QByteArray& to);

// Outcome of a child program run by runChildNative.
struct NativeChild {
    bool started = false;
    bool finished = false;    // ended by itself (not ended by time-out or keepWaiting)
    bool normalExit = false;  // exited (not killed by a signal)
    int exitCode = -1;
    int startErrno = 0;  // why it did not start
    QByteArray out;
    QByteArray err;
};

// Runs `program` (looked up on PATH) with the arguments passed byte for byte,
// standard input from /dev/null, standard output and error read as they come.
// Waits up to finishMs for its end; every stepMs while it runs keepWaiting (may
// be empty) is asked, and false ends it early. A program ended early gets
// SIGTERM, then SIGKILL after two seconds; it is always reaped.
NativeChild runChildNative(const QByteArray& program, const QList<QByteArray>& arguments,
                           int finishMs, int stepMs, const std::function<bool()>& keepWaiting);

// The kind of a directory entry read from the folder open at dirFd: from
// d_type, or, where the file system leaves it unknown, from an lstat-like
// look that never follows a link.
NativeStat::Kind kindOfDirent(const struct dirent* entry, int dirFd);

// Terminal helpers for the command-line client.
bool isTerminal(int fd);
int terminalColumns(int fd);  // 0 when unknown

}  // namespace ov2posix
