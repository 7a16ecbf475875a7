// RealtimeGuard: opens of files in the blocking folders wait for the file's
// verdict. A file known clean with the identity it has now (device, inode,
// size, modification and change time) opens at once; any other is handed to
// the scanners (scanUrgently) and its open waits until they give a verdict:
// Clean or Unknown (the scanner could not tell) let it proceed, Infected fails
// it with EPERM. Every wait has a deadline, after which the open proceeds (and
// is counted); the scan still goes on.
//
// Why it never hangs the machine: the kernel waits for an answer to a
// permission event without limit, so the marks sit on the directories of the
// blocking folders only (each directory below them too, and those made or
// moved in later through folderAppeared), never on a whole file system, and
// the responder thread ("av-guard") touches nothing under a mark: it reads the
// group, takes the open file's status from the descriptor the kernel hands
// over, looks it up in memory, and answers. It keeps every deadline itself,
// whatever the scanners do, and never waits on them: scanUrgently must not
// block. When the service ends the kernel lets every waiting open proceed.
//
// Also let through at once: anything but a regular file, an empty file (there
// is nothing in it to read yet; every new file is empty when it is made), a
// file whose path cannot be told (it is gone), one under neverGuarded, and
// the opens of ignored processes. The opens of one file (device and inode)
// wait together, behind one scanUrgently. A file given Infected is denied at
// once afterwards while it keeps the identity it was judged with (the last
// kInfectedKept of them); once it changes, or its inode is another file's, it
// is scanned again.
//
// A verdict is about the file as the scanner saw it. Infected and Unknown
// answer every waiting open of that device and inode. Clean lets an open
// proceed only when the file, as its descriptor shows it now, still has the
// identity the verdict names; otherwise it was changed after the scanner
// looked, so the file is handed to scanUrgently again and its opens keep
// waiting, to the same deadline.
//
// Why an open of a known-clean file costs next to nothing: once one open of
// it is let through as known clean, or on a Clean verdict about it as it is
// now, the kernel is told to let the file's later opens through without
// asking (at most ignoringCap files at once), until it is next modified (a
// write, a truncation: the kernel drops this by itself), fileWritten is told
// of it (which covers writes through a shared mapping, which the kernel does
// not count), or it is judged Infected. Each such file holds a mark of the
// group, counted against the user's fanotify marks, and keeps its inode in
// memory; the mark stays after the kernel dropped it on a write (it is then
// counted until fileWritten or the end), and goes when the file is deleted.
//
// Threads: start and stop on one thread (not both at once); verdict,
// noteClean, folderAppeared, fileWritten and counts from any thread (before
// start and after stop they do nothing, and counts keeps the last run's
// figures). folderAppeared and start walk the folders on the caller's thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ov2fanotify.h"
#include "ov2threadsafety.h"
#include "records/cleanrecord.h"

class RealtimeGuard {
public:
    enum class Verdict { Clean, Infected, Unknown };

    // At most this many files' opens are left to the kernel to let through at
    // once, and at most half the kernel's limit of marks per user
    // (fs.fanotify.max_user_marks), so that folders appearing can still be
    // marked; beyond it an open of a known-clean file is answered by the
    // responder.
    static constexpr int kIgnoringCap = 100000;

    struct Setup {
        // Canonical native paths of the blocking folders; every directory
        // below them is marked as well.
        QList<QByteArray> folders;
        // Never marked, never held, even below a blocking folder (the
        // quarantine, the service's own files).
        QList<QByteArray> neverGuarded;
        qint64 deadlineMs = 5000;
        // Opens by these processes proceed at once (the service itself, its
        // children, the daemon). Called on the responder thread: may read
        // /proc, nothing under a mark, and must not block.
        std::function<bool(int pid)> ignoredProcess;
        // An open of a file not known clean, for the scanners. Called on the
        // responder thread; must not block.
        std::function<void(const QByteArray& path)> scanUrgently;
        // How many files' opens may be left to the kernel at once; 0: none,
        // every open is answered by the responder.
        int ignoringCap = kIgnoringCap;
    };

    struct Counts {
        qint64 requests = 0;    // opens held up by the kernel for an answer
        qint64 knownClean = 0;  // let through at once: known clean
        qint64 ignored = 0;     // let through at once: the process is ignored
        qint64 allowed = 0;     // let through on a Clean or Unknown verdict
        qint64 denied = 0;      // failed with EPERM: infected
        qint64 deadlines = 0;   // let through at the deadline
        int waiting = 0;        // opens waiting now
        int marked = 0;         // directories marked
        int ignoring = 0;       // files whose opens are left to the kernel (a mark each)
    };

    // At most this many identities are kept known clean; beyond it a file
    // waits for its scan as any other.
    // noteClean adds nothing beyond it; a Clean verdict makes room by dropping
    // another identity.
    static constexpr int kCleanCap = 500000;
    // Identities judged infected kept, the oldest dropped first.
    static constexpr int kInfectedKept = 256;

    RealtimeGuard() = default;
    ~RealtimeGuard() { stop(); }
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;

    // Marks the folders and starts the responder. False with *why set when
    // blocking is not possible here (no fanotify, no capability, a folder that
    // cannot be marked); nothing is held then.
    bool start(Setup setup, QString* why);
    // Lets every waiting open proceed, lifts the marks and joins the responder.
    void stop();
    bool running() const { return responder.joinable(); }

    // The scanners' verdict on the file of `identity` (only its device and
    // inode are matched against waiting opens). Clean also makes it known clean.
    void verdict(const FileIdentity& identity, Verdict verdict);
    // Files known clean (from the clean record): their opens proceed at once
    // while they keep that identity.
    void noteClean(const std::vector<FileIdentity>& identities);
    // A folder made or moved in below a blocking folder: it and the folders
    // below it are marked.
    void folderAppeared(const QByteArray& path);
    // A file closed after writing: the kernel asks again for its opens, which
    // are then judged by its identity as it is now.
    void fileWritten(const QByteArray& path);

    Counts counts() const;

private:
    struct Impl;
    class Responder;
    std::shared_ptr<Impl> current() const OV2_EXCLUDES(implLock);

    // Guarded by implLock, held only to copy or swap the pointer: the state of
    // the last start, shared with its responder and kept after stop for its
    // counts.
    mutable OV2Mutex implLock;
    std::shared_ptr<Impl> impl OV2_GUARDED_BY(implLock);
    // Started and joined on the start and stop thread.
    std::thread responder;
};
