// ClamdClient: a client of the ClamAV daemon's own socket protocol, for the scan
// engine that hands files to the daemon directly instead of through one
// clamdscan process per file.
//
// It talks to one daemon, at the endpoint it is given (see ClamdEndpoint: the
// LocalSocket of the daemon's configuration file, a Unix socket, or TCP), and
// keeps up to Options::sessions connections, each a session of the daemon
// (zIDSESSION). On a local socket a scan sends zFILDES and the open file as a
// descriptor (an SCM_RIGHTS message), so the daemon reads the file the caller
// opened, not a path; over TCP it sends zINSTREAM and the file's content in
// chunks, read from the caller's descriptor. Several requests are in flight on
// one session at once, and the daemon answers each with its request number
// ("N: fd[M]: OK", "N: stream: NAME FOUND", "N: ... ERROR"), in any order.
//
// A session that closes, fails, or answers something that is not the reply to
// a request it was sent (garbage) is given up: every request in flight on it
// fails, and later requests use a new connection. A session whose requests get
// no reply for quietMs is pinged (zPING); no PONG within pongMs ends it too, so
// a daemon or a stranger at the socket that never answers cannot hang a scan.
// A daemon that answers pings but not a request cannot either: each request has
// a deadline (Options::replyMs plus replyMsPerMiB for each MiB of the file),
// past which it fails as the daemon lost (ClamdReply::daemonLost).
//
// askVersion is a question of its own, outside the sessions: a fresh
// connection, zVERSION, one NUL-terminated reply, closed again, all within
// Options::versionMs, so it tells which daemon and signatures a run is about
// to use without touching the sessions its scans share. ping asks zPING the
// same way, for the watch over the daemons (DaemonMonitor).
//
// DESIGN (threads): any number of threads call scanDescriptor at once. Each
// session has one reader thread ("clamd-session") that reads the replies,
// hands each to the thread that waits for it, and pings a quiet session. The
// callers write their requests themselves, one at a time per session. The
// client must outlive every scanDescriptor call; destroying it closes the
// sessions and joins their readers.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "clamdendpoint.h"
#include "ov2threadsafety.h"

struct ClamdReply {
    enum Kind {
        Clean,     // the daemon scanned the file and found nothing
        Infected,  // the daemon found `virus`
        Error,     // the daemon could not scan the file, or was not reachable, or
                   // the session broke (the daemon ended, or answered garbage)
        Failed,    // no answer in time (the daemon lost), or the caller's stop ended the wait
        TooLarge,  // more content than the endpoint's stream limit: not sent whole;
                   // or (from DaemonPool) beyond the size limits of every daemon
    };
    Kind kind = Failed;
    QString virus;    // Infected: the name the daemon gave
    QByteArray text;  // Error, Failed, TooLarge: what went wrong, one line
    // TooLarge from DaemonPool: which limit of which daemon the file is beyond,
    // in the log's words; empty when the file outgrew the stream on its way.
    QString limitWhy;
    DaemonLimits::Exceeded limitKind = DaemonLimits::Exceeded::None;  // of limitWhy's first
    // Error: no connection to the daemon could be made at all (its
    // configuration cannot be read or names no socket, nothing answers there).
    bool unreachable = false;
    // Error, Failed: the daemon or the link to it failed, not this file (no
    // connection, the session closed or broke, no PONG, no answer before the
    // request's deadline): another daemon, or this one once it is back, may
    // scan the file.
    bool daemonLost = false;
};

class ClamdClient {
public:
    // The deadline of one request: a base, generous beside the daemon's own
    // scan time limit (MaxScanTime, 2 minutes by default), and an allowance per
    // MiB of the file for reading or streaming it.
    static constexpr int kReplyBaseMs = 300000;
    static constexpr int kReplyMsPerMiB = 1000;

    struct Options {
        int sessions = 8;             // connections at most; more requests share them
        int connectMs = 5000;         // to connect to the socket
        int sendMs = 10000;           // for the daemon to take a request
        int quietMs = 15000;          // no reply this long while requests wait: ping
        int pongMs = 30000;           // the ping must be answered within this
        int replyMs = kReplyBaseMs;   // each request must be answered within this,
        int replyMsPerMiB = kReplyMsPerMiB;  // plus this per MiB of the file
        int stopGraceMs = 3000;       // after the caller's stop, before it is given up
        int idleReconnectMs = 20000;  // a session unused this long is replaced
        // The whole of one askVersion: connect, ask, answer. A run waits for it
        // before its first file, so a daemon that takes the connection and
        // says nothing costs the run this long and no more (a TCP name with
        // several addresses that all keep silent: this long for each).
        int versionMs = 3000;
    };

    // `configPath`: the daemon's configuration file, read at every connection so
    // a changed LocalSocket is followed.
    explicit ClamdClient(const QString& configPath);
    ClamdClient(const QString& configPath, const Options& options);
    ClamdClient(const ClamdEndpoint& endpoint, const Options& options);
    ~ClamdClient();
    ClamdClient(const ClamdClient&) = delete;
    ClamdClient& operator=(const ClamdClient&) = delete;

    // Scans the open file `fd` (the caller keeps and closes it): passed as it is
    // to a local daemon, its content from offset 0 streamed to a TCP one (more
    // than the stream limit: TooLarge). `stop` is set by another thread to end a
    // run: the wait then ends after stopGraceMs.
    ClamdReply scanDescriptor(int fd, const std::atomic<bool>& stop);

    // The daemon's answer to VERSION, trimmed, its first line: "ClamAV
    // 1.4.6/27000/Mon Dec 14 09:00:00 2026" with an official daily database;
    // with only databases of our own (.ndb, no daily.cvd) the daemon names no
    // signature version and answers the engine's alone, "ClamAV 1.4.6".
    // Empty with *why set (one line that names the daemon) when no connection
    // can be made, the daemon refuses or does not answer within versionMs.
    // Any thread, at any time, beside scans.
    QByteArray askVersion(QByteArray* why) const;
    // Whether the daemon answers zPING with PONG on a fresh connection within
    // limitMs (connect, ask, answer), the way askVersion asks; false with *why
    // set otherwise. Any thread, at any time, beside scans.
    bool ping(int limitMs, QByteArray* why) const;
    // Asks the daemon to reload its databases (zRELOAD) on a fresh connection
    // within limitMs; true when it answers RELOADING, which it does at once:
    // whether the reload succeeds shows only later (see DaemonReload).
    bool requestReload(int limitMs, QByteArray* why) const;

    // Closes every session no request uses now; later requests open new ones.
    // A daemon with `ConcurrentDatabaseReload no` begins a reload only once no
    // session is open (see DaemonDrain).
    void closeIdleSessions() OV2_EXCLUDES(sessionsLock);

    const ClamdEndpoint& endpoint() const { return where; }

    // The value of the daemon configuration's LocalSocket line ("LocalSocket
    // PATH", '#' comments); empty when there is none.
    static QByteArray localSocketIn(const QByteArray& configText);

    // Sessions open now (for tests).
    int sessionCount();

private:
    class Session;
    std::shared_ptr<Session> pickSession(QByteArray* error);
    // A new connection to the daemon (its configuration's LocalSocket read
    // now), waiting at most timeoutMs: the descriptor, or -1 with *why set.
    // *place names where the daemon was sought, for messages.
    int connectToDaemon(int timeoutMs, QByteArray* place, QByteArray* why) const;
    // One question outside the sessions: a fresh connection, "z" + command,
    // the first line of its NUL-terminated answer (trimmed) in *answer, all
    // within limitMs; *place names where the daemon was sought. False with
    // *why set when no whole answer came.
    bool askOnce(const QByteArray& command, int limitMs, QByteArray* answer, QByteArray* place,
                 QByteArray* why) const;

    // Constant after construction.
    const ClamdEndpoint where;
    const Options options;

    // Guarded by sessionsLock, which is also held while a new session connects.
    OV2Mutex sessionsLock;
    std::vector<std::shared_ptr<Session>> sessions OV2_GUARDED_BY(sessionsLock);
};
