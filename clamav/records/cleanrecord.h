// CleanRecord: the files last found clean, so that a scan of changed files can
// skip the others. Each entry (table t_cleanfile, keyed by path) keeps the
// identity the file had when it was scanned clean: device, inode, size,
// modification time and change time to the nanosecond. A changed-only scan
// skips a file only while all five are still the recorded ones; every other
// file is scanned: new, changed, renamed into place, last found infected,
// failed or not fully scanned (those lose their entry), or a file whose
// identity cannot be read. Setting the times back (touch -d) does not hide a
// change where the kernel keeps the change time itself: no call can set it and
// every write moves it. That holds only on some file systems (fileSystemKind):
// on others (FUSE, FAT, exFAT, NTFS, SMB, NFS, ...) the change time is made up
// from other times or comes from a program or a server that may be told what
// to say. Files there are never skipped and get no entry; a changed-only run
// names those file systems in its log (untrustedNote). The type is read once
// per device (statfs), through a probe a test may replace.
//
// Every run writes: a file found clean gains (or renews) its entry, any other
// outcome drops it. A full run that completes also drops the entries below its
// root that it did not renew, which are the files that are gone, so the record
// holds only what exists. Entries are written in batches of kBatch, each one
// statement (one transaction). A changed-only run loads the entries below its
// root into memory (kLoadPage rows per statement) while its walk begins, and
// looks files up there once they are loaded; a path is kept as a 64-bit key,
// the identity in full, so a key shared by two paths can never let a changed
// file pass. The entries are grouped by a bucket of their key, so a look-up
// reads one bucket of a few entries.
//
// Checked again: each entry also keeps when the file was found clean and the
// signatures' version it was found clean with (the daemon's VERSION answer).
// With reverify days set (setReverify), an unchanged file whose verdict has
// fallen due (verdictDue) is looked on as due instead of unchanged, and a
// changed-only run scans it again: a file named only by signatures that came
// later is found although it never changed.
//
// The log of each run keeps its mode and the number of files skipped as
// unchanged (table t_logscan).
//
// Threads: one object per scan run. setRoot() and setReverify() run on the
// thread that calls ClamavTask::run before the walk starts, load() on that
// thread while the walk runs; look() and unchanged() on the walk thread, which
// finds nothing unchanged until loaded() (or waitLoaded()) says the load is
// over; setSignatureVersion() on any thread;
// observe(), scannedClean() and forget() on the walk and invoker threads at
// once; finish() and untrustedNote() after they have all ended. forgetPaths()
// and fileSystemKind() are for any thread.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ov2posix_native.h"
#include "ov2threadsafety.h"

class OV2DBSqlite;

// Realtime: the log of the files checked as they arrived on watched shares;
// its runs scan what they are given, skip nothing and drop no entry they did
// not scan.
enum class ScanMode { Full, Changed, Realtime };

// "full", "changed", "realtime": the names callers see.
QString scanModeName(ScanMode mode);
// The mode a caller may ask a scan for ("full" or "changed", case and blanks
// ignored). False for any other text.
bool scanModeFromName(const QString& name, ScanMode* mode);

// What identifies a file's content without reading it.
struct FileIdentity {
    bool known = false;  // a regular file whose status could be read
    long long device = 0;
    long long inode = 0;
    long long size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;

    // The identity of the regular file at `path` (a link is not followed);
    // unknown for anything else or when its status cannot be read.
    static FileIdentity of(const QByteArray& path);
    // The same of the file open at `fd`.
    static FileIdentity ofDescriptor(int fd);
    // The same of the entry `name` of the folder open at `dirFd`: what the
    // walk listed, read without resolving the folder's path again.
    static FileIdentity ofEntry(int dirFd, const QByteArray& name);
    bool sameAs(const FileIdentity& other) const {
        return known && other.known && device == other.device && inode == other.inode &&
               size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
    }
};

// A file's identity with the time (the clock files are stamped by) read just
// before it, and whether the kernel keeps its change time.
struct ObservedFile {
    FileIdentity identity;
    long long clockNs = 0;
    bool changeTimeKept = false;
};

// A file system type (statfs f_type) as this service judges it.
struct FileSystemKind {
    QString name;  // "ext2/ext3/ext4", "fuse", ...; empty for a type not in the table
    // The kernel sets the change time on every change and keeps it with the
    // file, and no call can set it: only then does an unchanged change time
    // mean an unchanged file.
    bool keepsChangeTime = false;
};
FileSystemKind fileSystemKind(unsigned long long type);
// The type as the log names it: "fuse (0x65735546)"; "0x1234" when unknown.
QString fileSystemLabel(unsigned long long type);

// Whether a file seen with `identity` when the file clock read `clockNs` may be
// recorded clean: any change after that moment must give it another change
// time. A change time not older than the clock could be shared by a write made
// just after the look (the clock ticks coarsely), and a file system that keeps
// whole seconds (no nanoseconds) could share a change time for up to its
// granularity, taken as two seconds; such files are scanned again next time.
bool settledAt(const FileIdentity& identity, long long clockNs);

// The key a path is looked up by.
unsigned long long cleanPathKey(const QByteArray& native);

// Whether the clean verdict given at `checkedSeconds` to the file of `key` is
// due again at `nowSeconds` when verdicts are checked again every `days` days
// (0: never). Each file falls due once per period, at a moment in it set by
// its key, so files found clean on one day fall due spread over the period.
bool verdictDue(long long checkedSeconds, long long nowSeconds, unsigned long long key, int days);

class CleanRecord {
public:
    // Entries written per statement.
    static constexpr int kBatch = 1000;
    // Entries read per statement when a changed-only run loads its root's entries.
    static constexpr int kLoadPage = 20000;

    // Writes the log's mode (its count of unchanged files follows with finish).
    CleanRecord(OV2DBSqlite* database, int logNo, ScanMode mode);
    CleanRecord(const CleanRecord&) = delete;
    CleanRecord& operator=(const CleanRecord&) = delete;

    ScanMode mode() const { return runMode; }

    // The native path the walk starts at, and whether it is a single file.
    void setRoot(const QByteArray& root, bool singleFile);
    // The clock verdicts are dated and judged by, in seconds since the epoch
    // (the wall clock unless a test replaces it).
    using Clock = std::function<long long()>;
    // Verdicts older than this many days fall due (0: never); `clock` null
    // keeps the clock. Set before load().
    void setReverify(int days, Clock clock = Clock());
    // The signatures' version the files found clean from now on are recorded
    // with. Any thread.
    void setSignatureVersion(const QString& version) OV2_EXCLUDES(lock);

    // Loads the entries below the root, then says the load is over (loaded(),
    // waitLoaded()) whatever its outcome. False (nothing loaded, so nothing is
    // skipped) when the records cannot be read. Called once.
    bool load(QString* error = nullptr);
    // Whether load() is over: only then may look() find a file unchanged.
    bool loaded() const { return loadDone.load(std::memory_order_acquire); }
    // Returns once load() is over.
    void waitLoaded() const;
    // After the load.
    size_t loadedCount() const { return entries.size(); }
    // Loaded entries whose verdict was due when they were loaded.
    size_t dueCount() const { return dueKeys.size(); }

    // What reads the file system of a path (ov2posix::fileSystemNative unless
    // replaced). Set before the walk starts.
    using FileSystemProbe = std::function<ov2posix::NativeFileSystem(const QByteArray& path)>;
    void setFileSystemProbe(FileSystemProbe probe) { fileSystemOf = std::move(probe); }

    // How the file at `path` stands: Unchanged while it has the identity it
    // was found clean with, on a file system whose kernel keeps the change
    // time; Due when it is unchanged but its verdict has fallen due; Changed
    // otherwise. `seen` gets the identity read, when one was.
    enum class Look { Changed, Unchanged, Due };
    Look look(const QByteArray& path, FileIdentity* seen = nullptr);
    // The same for the file at `path` seen with `now` (read by the caller).
    Look look(const QByteArray& path, const FileIdentity& now);
    bool unchanged(const QByteArray& path) { return look(path) == Look::Unchanged; }
    // The identity of `path` now, with the clock read just before it.
    ObservedFile observe(const QByteArray& path);
    // The file was scanned clean as observed before its scan. It gains an
    // entry only where its change time is kept and settled.
    void scannedClean(const QByteArray& path, const ObservedFile& before);
    // The file was not found clean: it has no entry any more.
    void forget(const QByteArray& path);

    // Writes what waits, the log's count of unchanged files, and, for a full run
    // that completed, drops the root's entries it did not renew.
    bool finish(bool completed, int unchangedFiles, QString* error = nullptr);

    // For the log of a changed-only run that met files on file systems whose
    // change time is not kept: why those files were not skipped, naming the
    // types. Empty otherwise.
    QString untrustedNote() const;

    // The identities recorded clean below `folder` (a native path), for a
    // caller that keeps them at hand; empty when the records cannot be read.
    static std::vector<FileIdentity> identitiesBelow(OV2DBSqlite* database,
                                                     const QByteArray& folder,
                                                     QString* error = nullptr);

    // Drops the entries of these paths (text form), as a quarantine or a
    // restore does.
    static bool forgetPaths(OV2DBSqlite& database, const QStringList& paths,
                            QString* error = nullptr);

private:
    // A reader that writes nothing (identitiesBelow).
    explicit CleanRecord(OV2DBSqlite* database)
        : database(database),
          logNo(0),
          runMode(ScanMode::Changed),
          fileSystemOf(ov2posix::fileSystemNative),
          nowSeconds(wallSeconds) {}
    static long long wallSeconds();

    // 48 bytes, and 1 or 2 more of the bucket index: a million entries take
    // about 50 MB while a changed-only run lasts.
    struct Entry {
        unsigned long long key;
        long long device, inode, size, mtimeNs, ctimeNs;
        bool sameAs(const FileIdentity& id) const {
            return id.known && device == id.device && inode == id.inode && size == id.size &&
                   mtimeNs == id.mtimeNs && ctimeNs == id.ctimeNs;
        }
    };

    // The range of paths (text form) below the root: from <= path < to.
    void rootRange(QString* from, QString* to) const;
    bool loadEntries(QString* error);
    // Sorts the entries by bucket and makes the bucket index.
    void indexEntries();
    // The entries whose key is `key`, as [first, last).
    std::pair<const Entry*, const Entry*> entriesOf(unsigned long long key) const;
    bool write(const QJsonArray& clean, const QStringList& gone, QString* error);
    bool flush(QString* error);
    // Whether the kernel keeps the change time of the file at `path`, whose
    // status gave `device`; decided once per device.
    bool changeTimeKept(const QByteArray& path, long long device);

    // Constant after construction.
    OV2DBSqlite* const database;  // borrowed
    const int logNo;
    const ScanMode runMode;

    // Set before the walk starts; read-only while it runs.
    QByteArray root;
    bool rootIsFile = false;
    FileSystemProbe fileSystemOf;
    int reverifyDays = 0;
    Clock nowSeconds;

    // Written by load() before it sets loadDone; read-only once it is set.
    // The entries sorted by bucket (the top bits of their key mixed), and for
    // each bucket the index of its first entry, with the end last.
    std::vector<Entry> entries;
    std::vector<uint32_t> bucketStart;
    int bucketShift = 64;
    std::vector<unsigned long long> dueKeys;  // keys of the loaded entries due, sorted
    std::atomic<bool> loadDone{false};

    // Guarded by lock, held only for a moment by the walk and the invokers:
    // the devices judged so far (a handful per run, searched in order), the
    // types met whose change time is not kept, and what waits to be written.
    mutable OV2Mutex lock;
    struct DeviceJudged {
        long long device;
        bool changeTimeKept;
    };
    std::vector<DeviceJudged> devicesJudged OV2_GUARDED_BY(lock);
    std::vector<unsigned long long> untrustedTypes OV2_GUARDED_BY(lock);
    QJsonArray waitingClean OV2_GUARDED_BY(lock);
    QStringList waitingGone OV2_GUARDED_BY(lock);
    QString signatureVersion OV2_GUARDED_BY(lock);

    // Serializes the writes, so a batch never overtakes the one before it.
    OV2Mutex writeLock;
};
