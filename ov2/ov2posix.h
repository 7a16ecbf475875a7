// The few raw POSIX calls of the service, kept in one place: descriptor I/O for
// the connection threads, connections to the scanner daemon that pass open
// files as descriptors, the signal self-pipe of the main thread, socket group
// ownership, thread names, and the one conversion of errno to text.
// All functions are safe to call from any thread; the signal pipe is installed
// once by the main thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <initializer_list>

namespace ov2posix {

// "context: strerror(err)"; the service's one way to turn errno into text.
QString errorText(const QString& context, int err);

// Blocks until fd is readable or the peer hung up (or timeoutMs passes; -1 waits
// forever). Returns 1 readable/hung up, 0 timed out, -1 on error. Retries on EINTR.
int waitReadable(int fd, int timeoutMs);
// One recv; retries on EINTR. Returns bytes read, 0 at end of stream, -1 on error.
qint64 readSome(int fd, char* data, qint64 size);
// Writes all bytes without raising SIGPIPE, waiting at most timeoutMs in total
// for the socket to drain. False when the peer has gone or the time ran out.
bool writeAll(int fd, const QByteArray& data, int timeoutMs);
// recv without waiting: bytes read, 0 at end of stream, kWouldBlock when nothing
// is there yet, -1 on error. Retries on EINTR.
constexpr qint64 kWouldBlock = -2;
qint64 readNow(int fd, char* data, qint64 size);
// One send without waiting and without SIGPIPE: bytes sent (0 when the socket
// has no room now), -1 when the peer has gone. Retries on EINTR.
qint64 sendSome(int fd, const char* data, qint64 size);
// Waits until fd is readable (when `read`), writable (when `write`) or hung up,
// at most timeoutMs (-1: no limit). Returns a mask of kReadable, kWritable and
// kHungUp (kReadable is also set on a hang-up when `read` was asked), 0 on
// time-out, -1 on error. Retries on EINTR.
enum Ready { kReadable = 1, kWritable = 2, kHungUp = 4 };
int waitReady(int fd, bool read, bool write, int timeoutMs);
// Sets the queue of connections a listening socket holds before they are
// accepted (listen(2) again on a socket that listens already).
bool setListenBacklog(int fd, int backlog);
// Ends both directions of a socket so that a thread blocked on it wakes up.
void shutdownSocket(int fd);
void closeDescriptor(int fd);

// Hands the listed signals to a self-pipe: the handler only writes the signal
// number to the pipe (async-signal-safe); the returned descriptor becomes
// readable on the main thread, which does the real work. Signals in `ignored`
// get a handler that does nothing, so they neither end the process nor stay
// ignored in child programs. Returns the read end, or -1.
int installSignalPipe(std::initializer_list<int> forwarded, std::initializer_list<int> ignored);
// Reads one forwarded signal number from the pipe; 0 when none was pending.
int takeSignal(int pipeReadFd);

// Gives the file to the named group (owner unchanged). False with *error set
// when the group is unknown or chown fails.
bool chownToGroup(const QString& path, const QString& group, QString* error);

// Sets the permission bits of a path; false with *error set on failure.
bool chmodPath(const QString& path, unsigned mode, QString* error);

// Renames `from` to `to` in one step, replacing `to` if it exists (rename(2)), so
// a reader of `to` sees the old file or the new one, never none. Both must be on
// one file system. False with *error set on failure.
bool renameReplacing(const QString& from, const QString& to, QString* error);

// The process's heap. limitHeapArenas caps the malloc arenas (each thread that
// meets contention gets one, and an arena keeps its freed memory), set once at
// start before threads run. releaseFreeHeap returns the free memory of every
// arena to the system (malloc_trim). Both do nothing where glibc is absent.
void limitHeapArenas(int arenas);
void releaseFreeHeap();
// Raises the soft limit of open descriptors to the hard limit; returns the
// limit now in force (-1 when it cannot be read, LONG_MAX when unlimited).
long raiseDescriptorLimit();

// Names the calling thread (at most 15 characters), so stack dumps read well.
void setThreadName(const char* name);

// Connects a stream socket to the Unix socket at `path`, waiting at most
// timeoutMs. The descriptor is non-blocking and close-on-exec; use waitReadable,
// readSome, writeAll and sendDescriptor on it. Returns it, or -1 with *err set
// to the errno value (ENAMETOOLONG for a path that does not fit a socket address).
int connectLocal(const QByteArray& path, int timeoutMs, int* err);
// Sends one byte carrying a copy of `passedFd` in an SCM_RIGHTS control message,
// waiting at most timeoutMs for room in the socket. False when the peer has gone
// or the time ran out; *err then holds the errno value (ETIMEDOUT for the time).
bool sendDescriptor(int socketFd, int passedFd, int timeoutMs, int* err);
// Connects a stream socket to HOST:PORT over TCP (a name is resolved; each
// address it has is tried in turn), waiting at most timeoutMs for each. The
// descriptor is non-blocking and close-on-exec. Returns it, or -1 with *err set
// to the errno value (EHOSTUNREACH when the name does not resolve).
int connectTcp(const QByteArray& host, int port, int timeoutMs, int* err);
// pread(2): reads up to `size` bytes at `offset`, leaving the descriptor's own
// offset alone. Bytes read, 0 at end of file, -1 with errno set. Retries on EINTR.
qint64 readAt(int fd, char* data, qint64 size, qint64 offset);

}  // namespace ov2posix
