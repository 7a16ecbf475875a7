// The kernel's file-access notifications (fanotify), for watching shares as
// files arrive. Two kinds of group:
//  - WatchGroup reports, after the fact, files written and closed and entries
//    moved into a folder, for whole file systems (every mount of them, in every
//    mount namespace: a container's or the SMB server's writes are seen too).
//    It reports a directory handle and a name, so no descriptor is held per
//    event and a rename into a folder is seen.
//  - GuardGroup makes opens of files in chosen folders wait for an answer
//    (permission events). Its marks sit on those folders' directories only,
//    never on a whole file system, so a responder that stalls can stall only
//    opens there; the kernel lets every waiting open proceed when the group is
//    closed (the service ends). Its descriptor is the process's highest, so
//    that a process that dies releases it before any other notification group
//    (the other way round, the kernel waits for ever).
// Both need CAP_SYS_ADMIN; open() says why when the kernel refuses. A group is
// read by one thread at a time; wake() and the marking calls are safe from any
// thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "ov2posix_fd.h"
#include "ov2threadsafety.h"

namespace ov2fanotify {

struct Event {
    enum Kind {
        Written,   // a file was closed after being opened for writing
        MovedIn,   // an entry was moved (renamed) into a folder
        Created,   // an entry was made: a folder, a file, or a (hard) link to a file
                   // (reported only when asked for)
        Overflow,  // the kernel's queue overflowed: events were lost
    };
    Kind kind = Written;
    bool folder = false;  // the entry is a directory
    int pid = 0;          // the process that caused it (0 for Overflow)
    // The entry's path as this process sees it; empty when it could not be
    // told any more (its folder is gone).
    QByteArray path;
};

class WatchGroup {
public:
    // `creations`: also report entries made (Created), for a caller that keeps
    // marks on every directory of a tree or wants links made into a folder. A
    // file made and then written is reported again when it is closed. Null with
    // *why set when the kernel refuses.
    static std::unique_ptr<WatchGroup> open(bool creations, QString* why);
    ~WatchGroup();
    WatchGroup(const WatchGroup&) = delete;
    WatchGroup& operator=(const WatchGroup&) = delete;

    // Watches the whole file system that holds `path`; again for the same file
    // system does nothing more.
    bool markFileSystemOf(const QByteArray& path, QString* why) OV2_EXCLUDES(lock);
    // Waits at most timeoutMs (-1: no limit) for events or wake(), and appends
    // those that came. False when the group cannot be read.
    bool read(std::vector<Event>* out, int timeoutMs) OV2_EXCLUDES(lock);
    // Ends a read() that waits, now or at its next call.
    void wake();

private:
    WatchGroup(int fd, int wakeFd, unsigned mask);
    struct Mounted;
    // The descriptor a handle of `fsid` is opened against, or -1.
    int mountFor(const unsigned char* fsid) OV2_EXCLUDES(lock);

    const int fd;      // owned
    const int wakeFd;  // owned (an eventfd)
    const unsigned mask;
    OV2Mutex lock;
    // One open directory of each file system marked, to open handles against.
    std::vector<std::unique_ptr<Mounted>> mounted OV2_GUARDED_BY(lock);
};

// An open waiting for an answer. The descriptor is the file the opener opens,
// readable by the service and passing no further events.
struct AccessRequest {
    ov2posix::Descriptor file;
    int pid = 0;
    QByteArray path;  // as this process sees it; empty when it cannot be told
};

class GuardGroup {
public:
    static std::unique_ptr<GuardGroup> open(QString* why);
    ~GuardGroup();
    GuardGroup(const GuardGroup&) = delete;
    GuardGroup& operator=(const GuardGroup&) = delete;

    // Makes opens of the files directly in the directory `folder` wait (its
    // subfolders need marks of their own). unmarkFolder lifts it.
    bool markFolder(const QByteArray& folder, QString* why);
    bool unmarkFolder(const QByteArray& folder, QString* why);
    // Waits at most timeoutMs for requests or wake(), and appends those that came.
    bool read(std::vector<AccessRequest>* out, int timeoutMs);
    // Lets the open proceed or fails it with EPERM. Every request must be
    // answered once: the opener waits until it is.
    bool answer(const AccessRequest& request, bool allow);
    // Lets later opens of the request's file proceed without asking, until
    // the file is next modified (the kernel then drops this by itself) or
    // stopIgnoring is called. Each such file holds a mark of the group.
    bool ignoreOpensOf(const AccessRequest& request, QString* why);
    // Asks again for the opens of the file at `path` (no open: a lookup only).
    // False when there was nothing to lift.
    bool stopIgnoring(const QByteArray& path);
    void wake();

private:
    GuardGroup(int fd, int wakeFd) : fd(fd), wakeFd(wakeFd) {}
    bool changeMark(unsigned action, const QByteArray& folder, QString* why);
    const int fd;      // owned
    const int wakeFd;  // owned
};

}  // namespace ov2fanotify
