// OV2LocalSocket: one accepted connection of the local server, served on its own
// detached thread, which owns the object and deletes it when it ends.
//
// DESIGN. The thread reads the byte stream in chunks of kReadChunk, takes whole
// datagrams off the front of `input` and answers each request in order: reset
// the call journal, dispatch through the server, write the journal into the
// reply, append the reply datagram to `output`. Output leaves with non-blocking
// sends as fast as the peer takes it while reading goes on, so a peer that
// writes many requests before it reads any reply is never deadlocked.
//  - Idle (nothing to send, not silenced): the thread blocks in recv, so an
//    idle connection costs no CPU.
//  - Replies waiting, or silenced: the thread waits in poll for readable or
//    writable. With kMaxPendingOutput bytes waiting it stops reading and
//    answering (back-pressure: nothing is dropped, the peer's writes wait); a
//    peer that takes no byte for kStalledOutputMs loses the connection.
//  - Bytes that are no datagram, or JSON text that does not parse: the
//    connection answers nothing more ("silenced"), reads and throws away what
//    arrives into one reused chunk (so the peer's writes neither block nor
//    fail), and closes kSilencedGraceMs after the bad bytes.
//  - A datagram that declares more than kMaxDatagramBytes ends the connection.
//  - Listings, and the requests of a connection that already holds replies,
//    are answered only as OV2ReplyBudget allows (below); until then the
//    request waits in `input`, nothing more is read, and the thread waits in
//    the budget (nothing of its own to send) or in poll (its replies going
//    out, the budget looked at again every kRoomCheckMs).
// So the connection never holds more than about kMaxDatagramBytes of input and
// kMaxPendingOutput plus one reply of output, and all connections together
// hold about OV2ReplyBudget::kReplyBytes of replies their peers do not take.
//
// Eviction. The server may take the place of an idle connection (nothing being
// answered, nothing waiting to be sent) for a newcomer when it is at its cap:
// `phase` goes Idle -> Evicted (server, under its lock) and the server shuts
// the socket down, which wakes the thread; the thread itself moves Idle <->
// Busy and never leaves Evicted. `activity` orders connections by their last
// request or keep-alive.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "ov2cabinet.h"

class OV2LocalServer;

// The service-wide budget of reply bytes that connections hold because their
// peers have not taken them yet. Every connection adds what it appends to its
// output and takes off what its peer takes; the figure is shared by all
// servers of the process. Two rules keep it bounded however many peers stop
// reading:
//  - A listing (a method whose reply grows with the records asked for; the
//    routers name theirs with markListing) is built only on a connection that
//    holds no reply bytes of its own, and only while the bytes held plus the
//    listings being built, each counted as kListingReserve (about what building
//    the largest window costs), stay within kReplyBytes. A listing that does not
//    fit waits for room, behind the listings that asked before it; at most
//    kReplyBytes / kListingReserve are built at once.
//  - Any other request of a connection that already holds replies waits while
//    kReplyBytes or more are held. A connection that holds nothing is answered
//    at once: its reply is small.
// Room comes back as peers read, and as connections whose peers take nothing
// for OV2LocalSocket::kStalledOutputMs are closed. Called from connection
// threads (and, for markListing, while routers are set up).
class OV2ReplyBudget {
public:
    static constexpr qint64 kReplyBytes = 64 * 1024 * 1024;
    static constexpr qint64 kListingReserve = 16 * 1024 * 1024;

    static void markListing(const QString& method);
    static bool isListing(const QJsonObject& request);
    // True with a listing's reservation taken; false while it does not fit or
    // listings that asked earlier still wait. Listings begin in the order they
    // first asked: a caller that must wait gets a place in line (*ticket, 0
    // before its first try) and passes it again; without the line, waiters woken
    // together race for the room and one of them can lose every time.
    static bool tryBeginListing(quint64* ticket);
    // Gives up a place in line (a connection that ends while it waits).
    static void abandonListing(quint64 ticket);
    // Gives the reservation back once the listing's reply is in the output.
    static void endListing();
    // Waits up to timeoutMs for room to change (bytes taken, a listing done).
    static void waitForRoom(int timeoutMs);
    static bool spent() { return held.load() >= kReplyBytes; }
    static void add(qint64 bytes) { held += bytes; }
    static void take(qint64 bytes);
    static qint64 heldBytes() { return held.load(); }

private:
    static std::atomic<qint64> held;    // reply bytes in connections' outputs
    static std::atomic<int> waiters;    // threads in waitForRoom
    static OV2Mutex lock;
    static std::condition_variable room;  // waited on with lock held
    // Listings being built x kListingReserve.
    static qint64 reserved OV2_GUARDED_BY(lock);
    // Tickets of listings waiting for room, oldest first.
    static std::deque<quint64> line OV2_GUARDED_BY(lock);
    static quint64 lastTicket OV2_GUARDED_BY(lock);
    static QSet<QString> listings OV2_GUARDED_BY(lock);
};

// Not a QObject: it is made on the main thread and ends on its own thread, and
// nothing about it needs signals or an event loop.
class OV2LocalSocket {
public:
    static constexpr qint64 kMaxDatagramBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxPendingOutput = 4 * 1024 * 1024;
    static constexpr int kReadChunk = 16 * 1024;
    static constexpr int kSilencedGraceMs = 2000;
    static constexpr int kStalledOutputMs = 30000;
    // How often a connection whose requests wait for the reply budget looks at
    // it again (it is also woken when room comes back).
    static constexpr int kRoomCheckMs = 200;
    // A listing reply at least this large gives the heap's free memory back.
    static constexpr qint64 kTrimAfterReplyBytes = 1024 * 1024;

    enum Phase { Idle, Busy, Evicted };

    // Starts the connection thread, which owns this object from then on and
    // deletes it when it ends. Takes ownership of the descriptor.
    OV2LocalSocket(OV2LocalServer* server, quintptr descriptor, bool* debuggingFlag);
    ~OV2LocalSocket();
    OV2LocalSocket(const OV2LocalSocket&) = delete;
    OV2LocalSocket& operator=(const OV2LocalSocket&) = delete;

    void run();

    // For the server, under its connections lock (the object lives while it is
    // in the server's sets). evict() moves an idle connection to Evicted and
    // returns true; a busy one is left alone.
    bool evict();
    bool isIdle() const { return phase.load() == Idle; }
    quint64 lastActivity() const { return activity.load(); }
    int socketDescriptor() const { return descriptor; }

private:
    using Clock = std::chrono::steady_clock;
    // Held: the output is full; Waiting: the next request waits for the reply
    // budget (or, a listing, for this connection's own replies to be taken).
    enum Outcome { Drained, Held, Waiting, Silenced, Close };

    bool serve();                // takes and answers requests, sends; false: end
    Outcome takeRequests();
    bool mayAnswer(const QJsonObject& request, bool* listing);
    qint64 answer(const QJsonObject& request);  // returns the reply's size in bytes
    bool flush();                // sends what the peer takes now; false: peer gone
    qint64 pendingOutput() const { return qint64(output.size() - sent); }
    void silence();
    bool becomeBusy();           // false once evicted
    void settle();               // Busy -> Idle when nothing waits to be sent
    void stamp();

    OV2LocalServer* const server;  // borrowed; outlives the connection (its destructor waits)
    const int descriptor;          // owned; closed when the thread ends
    bool* const debuggingFlag;     // the server's flag, read anew per reply
    // Touched only by the connection thread.
    std::string input;             // received bytes not yet taken as datagrams
    std::string output;            // reply bytes; output[0, sent) are gone already
    size_t sent = 0;
    bool held = false;             // whole requests wait in `input` for room in `output`
    bool waitingForRoom = false;   // the first of them waits for the reply budget
    bool waitingForOwnOutput = false;  // ... a listing, for this connection's replies to go
    quint64 listingTicket = 0;     // its place in the budget's line, 0 when none
    bool silenced = false;
    Clock::time_point silencedUntil;
    bool waiting = false;          // output is waiting for the peer to take it
    Clock::time_point lastOutputProgress;  // meaningful while `waiting`
    OV2Cabinet environment;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    // Shared with the server.
    std::atomic<int> phase{Idle};
    std::atomic<quint64> activity{0};
};
