#include "ov2localsocket.h"

#include <algorithm>
#include <thread>

#include "ov2localserver.h"
#include "ov2posix.h"
#include "ov2rpcpacket.h"

namespace {

// Orders connections by their last request or keep-alive, across the process.
std::atomic<quint64> activityClock{0};

// Buffers grown by a burst go back to this size once they are empty, so a
// connection that sat through a large batch does not keep its peak while idle.
constexpr size_t kKeptCapacity = 64 * 1024;

void release(std::string& buffer) {
    buffer.clear();
    if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::max<long long>(0, left.count()));
}

}  // namespace

std::atomic<qint64> OV2ReplyBudget::held{0};
std::atomic<int> OV2ReplyBudget::waiters{0};
OV2Mutex OV2ReplyBudget::lock;
std::condition_variable OV2ReplyBudget::room;
qint64 OV2ReplyBudget::reserved = 0;
std::deque<quint64> OV2ReplyBudget::line;
quint64 OV2ReplyBudget::lastTicket = 0;
QSet<QString> OV2ReplyBudget::listings;

void OV2ReplyBudget::markListing(const QString& method) {
    OV2MutexLock guard(lock);
    listings.insert(method);
}

bool OV2ReplyBudget::isListing(const QJsonObject& request) {
    const QString method = request.value(QStringLiteral("cmd")).toString();
    OV2MutexLock guard(lock);
    return listings.contains(method);
}

bool OV2ReplyBudget::tryBeginListing(quint64* ticket) {
    OV2MutexLock guard(lock);
    const bool next = line.empty() || (*ticket != 0 && line.front() == *ticket);
    if (next && held.load() + reserved + kListingReserve <= kReplyBytes) {
        reserved += kListingReserve;
        if (*ticket != 0) {
            line.pop_front();
            *ticket = 0;
            // The one behind may fit too.
            room.notify_all();
        }
        return true;
    }
    if (*ticket == 0) {
        *ticket = ++lastTicket;
        line.push_back(*ticket);
    }
    return false;
}

void OV2ReplyBudget::abandonListing(quint64 ticket) {
    if (ticket == 0) return;
    OV2MutexLock guard(lock);
    for (auto it = line.begin(); it != line.end(); ++it) {
        if (*it == ticket) {
            line.erase(it);
            break;
        }
    }
    room.notify_all();
}

void OV2ReplyBudget::endListing() {
    OV2MutexLock guard(lock);
    reserved -= kListingReserve;
    room.notify_all();
}

void OV2ReplyBudget::take(qint64 bytes) {
    if (bytes <= 0) return;
    held -= bytes;
    // The waiter counts itself under the lock before it waits, so a waiter
    // that looked at the budget before this is either counted here or wakes
    // at the end of its slice.
    if (waiters.load() > 0) {
        OV2MutexLock guard(lock);
        room.notify_all();
    }
}

void OV2ReplyBudget::waitForRoom(int timeoutMs) {
    OV2MutexLock guard(lock);
    ++waiters;
    guard.waitFor(room, std::chrono::milliseconds(timeoutMs));
    --waiters;
}

OV2LocalSocket::OV2LocalSocket(OV2LocalServer* srv, quintptr fd, bool* flag)
    : server(srv), descriptor(int(fd)), debuggingFlag(flag) {
    environment.insert(QStringLiteral("protocol"), 128);
    stamp();
    running = true;
    stopRequested = false;
    std::thread([this] {
        ov2posix::setThreadName("ov2-conn");
        run();
        delete this;
    }).detach();
}

OV2LocalSocket::~OV2LocalSocket() = default;

void OV2LocalSocket::stamp() { activity.store(++activityClock); }

bool OV2LocalSocket::evict() {
    int expected = Idle;
    return phase.compare_exchange_strong(expected, Evicted);
}

bool OV2LocalSocket::becomeBusy() {
    int expected = Idle;
    if (phase.compare_exchange_strong(expected, Busy)) return true;
    return expected == Busy;
}

void OV2LocalSocket::settle() {
    // A request that waits for the reply budget is being answered.
    if (pendingOutput() > 0 || waitingForRoom) return;
    int expected = Busy;
    phase.compare_exchange_strong(expected, Idle);
}

void OV2LocalSocket::run() {
    running = true;
    char chunk[kReadChunk];
    bool peerWrites = true;  // false once the peer has closed its side
    while (!stopRequested) {
        if (silenced && Clock::now() >= silencedUntil) break;
        settle();
        if (waitingForRoom && pendingOutput() == 0 && !silenced) {
            // A listing waits for the reply budget and nothing of ours is
            // owed: wait in the budget, looking at the socket between slices
            // (a peer gone, or the server shutting the connection down).
            OV2ReplyBudget::waitForRoom(kRoomCheckMs);
            const int ready = ov2posix::waitReady(descriptor, false, false, 0);
            if (ready < 0 || (ready & ov2posix::kHungUp)) break;
            if (!serve()) break;
            continue;
        }
        if (pendingOutput() == 0 && !silenced) {
            if (!peerWrites) break;  // everything answered and sent
            // Blocks until bytes arrive or the peer hangs up: an idle connection
            // costs nothing.
            const qint64 n = ov2posix::readSome(descriptor, chunk, kReadChunk);
            if (n <= 0 || !becomeBusy()) break;
            input.append(chunk, size_t(n));
            if (!serve()) break;
            continue;
        }

        // Nothing is read while a request waits for the budget: the requests
        // behind it would only pile up.
        const bool wantRead =
            peerWrites && (silenced || (!waitingForRoom && pendingOutput() < kMaxPendingOutput));
        const bool wantWrite = pendingOutput() > 0;
        int timeoutMs = -1;
        if (wantWrite) {
            timeoutMs = millisecondsUntil(lastOutputProgress +
                                          std::chrono::milliseconds(kStalledOutputMs));
        }
        if (silenced) {
            const int grace = millisecondsUntil(silencedUntil);
            timeoutMs = timeoutMs < 0 ? grace : std::min(timeoutMs, grace);
        }
        if (waitingForRoom)
            timeoutMs = timeoutMs < 0 ? kRoomCheckMs : std::min(timeoutMs, int(kRoomCheckMs));
        const int ready = ov2posix::waitReady(descriptor, wantRead, wantWrite, timeoutMs);
        if (ready < 0) break;
        if (ready == 0) {
            if (wantWrite && Clock::now() - lastOutputProgress >=
                                 std::chrono::milliseconds(kStalledOutputMs))
                break;  // the peer took nothing for too long
            // A request waiting for the budget looks at it again below.
        }
        if ((ready & (ov2posix::kWritable | ov2posix::kHungUp)) && wantWrite) {
            if (!flush()) break;
        }
        if (wantRead && (ready & ov2posix::kReadable)) {
            const qint64 n = ov2posix::readNow(descriptor, chunk, kReadChunk);
            if (n == 0) {
                peerWrites = false;
                if (silenced) break;
            } else if (n < 0 && n != ov2posix::kWouldBlock) {
                break;
            } else if (n > 0 && !silenced) {
                input.append(chunk, size_t(n));
                held = true;  // serve() below takes what is whole
            }
            // Bytes after bad ones are read into `chunk` and thrown away.
        }
        if (held && !silenced && pendingOutput() < kMaxPendingOutput) {
            if (!serve()) break;
        }
    }
    running = false;
    OV2ReplyBudget::abandonListing(listingTicket);
    OV2ReplyBudget::take(pendingOutput());
    // Leave before closing: once closed, the descriptor number may be handed to
    // a new connection at once, which must not be taken off the list by us.
    server->leave(this);
    ov2posix::closeDescriptor(descriptor);
}

bool OV2LocalSocket::serve() {
    for (;;) {
        const Outcome outcome = takeRequests();
        if (outcome == Close) {
            flush();  // replies to the requests before it still go out if they can
            return false;
        }
        if (outcome == Silenced) silence();
        if (!flush()) return false;
        // Room again after the send: go on with requests held back for it; a
        // listing held back for this connection's own replies goes on once
        // they are all sent.
        if (outcome == Held && pendingOutput() < kMaxPendingOutput) continue;
        if (outcome == Waiting && waitingForOwnOutput && pendingOutput() == 0) continue;
        return true;
    }
}

OV2LocalSocket::Outcome OV2LocalSocket::takeRequests() {
    held = false;
    waitingForRoom = false;
    size_t offset = 0;
    Outcome outcome = Drained;
    OV2RpcPacket packet;
    while (!stopRequested) {
        if (pendingOutput() >= kMaxPendingOutput) {
            outcome = Held;
            held = true;
            break;
        }
        const char* data = input.data() + offset;
        const qint64 size = qint64(input.size() - offset);
        if (OV2RpcPacket::declaredLength(data, size) > kMaxDatagramBytes) {
            outcome = Close;
            break;
        }
        qint64 used = 0;
        const int result = packet.fromBytes(data, size, &used);
        if (result == OV2RpcPacket::NeedMore) break;
        if (result == OV2RpcPacket::NotDatagram) {
            outcome = Silenced;
            break;
        }
        // Keep-alives, and "{}" which counts as one, are not answered; the pass
        // goes on, so a request that arrived whole behind one is answered now.
        if (result == OV2RpcPacket::KeepAlive || packet.object.isEmpty()) {
            offset += size_t(used);
            stamp();
            continue;
        }
        bool listing = false;
        if (!mayAnswer(packet.object, &listing)) {
            // Stays in `input`, read again when it is looked at next.
            outcome = Waiting;
            held = true;
            waitingForRoom = true;
            break;
        }
        offset += size_t(used);
        stamp();
        const qint64 replyBytes = answer(packet.object);
        if (listing) {
            OV2ReplyBudget::endListing();
            // Building a large listing leaves free memory between the replies
            // that stay held; give it back, or every such listing would keep
            // what it cost to build.
            if (replyBytes >= kTrimAfterReplyBytes) ov2posix::releaseFreeHeap();
        }
    }
    if (offset == input.size()) {
        release(input);
    } else if (offset > 0) {
        input.erase(0, offset);
    }
    return outcome;
}

bool OV2LocalSocket::mayAnswer(const QJsonObject& request, bool* listing) {
    *listing = OV2ReplyBudget::isListing(request);
    waitingForOwnOutput = *listing && pendingOutput() > 0;
    if (*listing) return !waitingForOwnOutput && OV2ReplyBudget::tryBeginListing(&listingTicket);
    return pendingOutput() == 0 || !OV2ReplyBudget::spent();
}

qint64 OV2LocalSocket::answer(const QJsonObject& request) {
    // Copied from one shared object: cheaper than building it for every request.
    static const QJsonObject initialReply{{QStringLiteral("err"), OV2Journals::kFailed}};
    OV2RpcPacket reply;
    reply.object = initialReply;
    environment.reset(OV2Journals::kFailed, QString(), QJsonArray());
    environment.begin();
    server->doCall(reply.object, request, &environment);
    const bool detailed = debuggingFlag ? *debuggingFlag : false;
    // The journal's members go straight into the text, not into the object.
    ov2json::Member members[OV2Journals::kRetMembers];
    const int count = environment.toRetMembers(members, detailed);
    const size_t before = output.size();
    reply.appendDatagram(output, members, count);
    const qint64 bytes = qint64(output.size() - before);
    OV2ReplyBudget::add(bytes);
    return bytes;
}

bool OV2LocalSocket::flush() {
    const bool wasWaiting = waiting;
    while (pendingOutput() > 0) {
        const qint64 n = ov2posix::sendSome(descriptor, output.data() + sent, pendingOutput());
        if (n < 0) return false;
        if (n == 0) break;
        sent += size_t(n);
        OV2ReplyBudget::take(n);
        // Progress restarts the stall clock; no clock is read when all goes at once.
        if (wasWaiting) lastOutputProgress = Clock::now();
    }
    waiting = pendingOutput() > 0;
    if (waiting && !wasWaiting) lastOutputProgress = Clock::now();
    if (pendingOutput() == 0) {
        sent = 0;
        release(output);
    } else if (sent >= output.size() / 2) {
        // Drop what is gone so the buffer does not creep while the peer reads slowly.
        output.erase(0, sent);
        sent = 0;
    }
    return true;
}

void OV2LocalSocket::silence() {
    silenced = true;
    silencedUntil = Clock::now() + std::chrono::milliseconds(kSilencedGraceMs);
    held = false;
    std::string().swap(input);
}
