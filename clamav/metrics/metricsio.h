// The raw POSIX calls of the metrics exporter, kept in this one file: the
// listening TCP socket and its clients, the wake-up pipe of its thread, one
// poll over all of them, and the atomic write of the metrics file. Errors
// come back as text made by ov2posix::errorText, the service's one
// conversion of errno. Every function is safe to call from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace metricsio {

// A TCP socket listening on `address` (an IPv4 or IPv6 literal) and `port`
// (0: one the system picks), non-blocking and close-on-exec, with
// SO_REUSEADDR so that a port given up a moment ago can be taken again.
// Returns it, or -1 with *why set.
int listenTcp(const QString& address, int port, QString* why);
// The address and port a socket is bound to ("127.0.0.1", 9105); false when
// it is not a bound TCP socket.
bool boundAddress(int fd, QString* address, int* port);
// One waiting connection, non-blocking and close-on-exec; -1 when none waits.
int acceptClient(int listenFd);

// A pipe that wakes the thread polling its read end. The write end never
// blocks: a wake-up already pending is enough.
class WakePipe {
public:
    WakePipe();   // check valid()
    ~WakePipe();  // closes both ends
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    bool valid() const { return readEnd >= 0; }
    int readFd() const { return readEnd; }
    void wake();   // any thread
    void drain();  // the polling thread: takes every pending wake-up

private:
    int readEnd = -1;
    int writeEnd = -1;
};

// One descriptor of a poll: what to wait for, and what came.
struct Watch {
    int fd = -1;
    bool read = false;
    bool write = false;
    bool readable = false;  // set by waitAny (also on a hang-up or an error)
    bool writable = false;  // set by waitAny (also on a hang-up or an error)
};
// Waits until one of `watches` is ready or timeoutMs passes (-1: no limit);
// retries on EINTR. Returns how many are ready, 0 on time-out, -1 on error.
int waitAny(std::vector<Watch>& watches, int timeoutMs);

// Replaces the file at `path` in one step with `data`: written to `path`.tmp
// in the same directory, created with O_EXCL|O_NOFOLLOW (so a link planted at
// that name is never followed: it is removed and the file made again once),
// given `mode` whatever the umask, synced, then renamed over `path`. A reader
// of `path` sees the old file or the new one, never a part. False with *why
// set (the temporary file removed) otherwise.
bool writeFileAtomically(const QString& path, const QByteArray& data, unsigned mode, QString* why);

}  // namespace metricsio
