#include "clamdclient.h"

#include <errno.h>

#include <QFile>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "ov2posix.h"
#include "ov2posix_fd.h"

namespace {

// A reply longer than this without its terminating NUL is not the daemon's.
const int kMaxReplyBytes = 64 * 1024;
// How often the reader looks at the clock while nothing arrives.
const int kReaderTickMs = 100;
// How often a waiting caller looks at its stop flag.
const int kCallerTickMs = 50;

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray errnoText(const QByteArray& context, int err) {
    return ov2posix::errorText(QString::fromUtf8(context), err).toUtf8();
}

// Something the daemon should not have said, shortened to a printable line.
QByteArray printable(const QByteArray& text) {
    QByteArray shown;
    for (char c : text.left(80)) shown.append((c >= 0x20 && c < 0x7f) ? c : '?');
    if (text.size() > 80) shown.append("...");
    return shown;
}

bool allDigits(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The body of a scan reply, after its request number: "fd[M]: OK", "stream:
// NAME FOUND", "fd[M]: ... ERROR" (fd[M] is the daemon's own number for a
// passed file, "stream:" a streamed one). An error without either names no
// file: the daemon's protocol state is broken (a daemon shutting down answers
// "PROTOCOL ERROR: ..." for requests half read), so *sessionBroken is set; only
// a stream over the daemon's own limit is about the file.
ClamdReply readScanBody(QByteArray body, bool* sessionBroken) {
    ClamdReply reply;
    bool aboutTheFile = false;
    if (body.startsWith("fd[")) {
        const int close = body.indexOf("]: ");
        if (close > 3 && allDigits(body.mid(3, close - 3))) {
            body = body.mid(close + 3);
            aboutTheFile = true;
        }
    } else if (body.startsWith("stream: ")) {
        body = body.mid(8);
        aboutTheFile = true;
    }
    if (body == "OK") {
        reply.kind = ClamdReply::Clean;
    } else if (body.endsWith(" FOUND") && !body.left(body.size() - 6).trimmed().isEmpty()) {
        reply.kind = ClamdReply::Infected;
        reply.virus = QString::fromUtf8(body.left(body.size() - 6)).trimmed();
    } else if (body.endsWith(" ERROR")) {
        reply.kind = ClamdReply::Error;
        reply.text = "ERROR: " + printable(body.left(body.size() - 6).trimmed());
        if (body.startsWith("INSTREAM size limit exceeded"))
            reply.kind = ClamdReply::TooLarge;
        else if (!aboutTheFile)
            *sessionBroken = true;
    } else {
        reply.kind = ClamdReply::Error;
        reply.text = "ERROR: unexpected answer from clamd: " + printable(body);
    }
    return reply;
}

ClamdReply failure(ClamdReply::Kind kind, const QByteArray& text) {
    ClamdReply reply;
    reply.kind = kind;
    reply.text = text;
    return reply;
}

// The daemon or the link failed, not the file.
ClamdReply lost(ClamdReply::Kind kind, const QByteArray& text) {
    ClamdReply reply = failure(kind, text);
    reply.daemonLost = true;
    return reply;
}

// Bytes of file content per zINSTREAM chunk.
const int kStreamChunk = 64 * 1024;

QByteArray bigEndian32(quint32 value) {
    QByteArray bytes(4, '\0');
    bytes[0] = char(value >> 24);
    bytes[1] = char(value >> 16);
    bytes[2] = char(value >> 8);
    bytes[3] = char(value);
    return bytes;
}

}  // namespace

// --- Session ----------------------------------------------------------------------

class ClamdClient::Session {
public:
    // Takes over `fd`, a connection on which zIDSESSION has been sent. With
    // `streamLimit` > 0 files are streamed (zINSTREAM), at most that many bytes.
    Session(int fd, const Options& options, qint64 streamLimit);
    ~Session();

    // Sends one scan request for `fileFd` and waits for its reply. The caller
    // has reserved a place with reserve().
    ClamdReply scan(int fileFd, const std::atomic<bool>& stop);

    void reserve() {
        ++load_;
        lastUsed_ = nowMs();
    }
    int load() const { return load_; }
    bool broken() const { return ended_; }
    qint64 lastUsed() const { return lastUsed_; }

private:
    struct Pending {
        bool done = false;
        bool abandoned = false;  // its caller has gone; the reply is dropped
        ClamdReply reply;
        // The waiting caller's own condition (on its stack), so a reply wakes
        // only the thread it is for; null once the caller has gone.
        std::condition_variable* wake = nullptr;
    };

    void readLoop();
    bool takeReply(const QByteArray& raw) OV2_REQUIRES(lock);
    void lookAtTheClock() OV2_EXCLUDES(lock, writeLock);
    void breakUp(ClamdReply::Kind kind, const QByteArray& why) OV2_REQUIRES(lock);
    bool anyOutstanding() const OV2_REQUIRES(lock);
    // How long the request for `fileFd` may wait for its answer (Options).
    qint64 replyAllowanceMs(int fileFd) const;
    // Sends the request for `fileFd`, with writeLock held: false when the link
    // failed (*err set). A file that cannot be read, or holds more than the
    // stream limit, still ends its stream properly; *localError or *tooLarge
    // then says why its answer is not taken.
    bool sendRequest(int fileFd, int* err, QByteArray* localError, bool* tooLarge)
        OV2_REQUIRES(writeLock);

    // Constant after construction.
    const int fd;
    const Options options;
    const qint64 streamLimit;  // 0: pass descriptors

    // Held by a writer for the whole of one request: the daemon numbers the
    // requests in the order they arrive. Taken before `lock`.
    OV2Mutex writeLock OV2_ACQUIRED_BEFORE(lock);

    mutable OV2Mutex lock;
    bool isBroken OV2_GUARDED_BY(lock) = false;
    ClamdReply::Kind brokenKind OV2_GUARDED_BY(lock) = ClamdReply::Error;
    QByteArray brokenWhy OV2_GUARDED_BY(lock);
    quint32 nextId OV2_GUARDED_BY(lock) = 1;  // the number the daemon gives the next request
    std::map<quint32, Pending> pending OV2_GUARDED_BY(lock);
    quint32 pingId OV2_GUARDED_BY(lock) = 0;  // an unanswered ping; 0 for none
    qint64 pingSentAt OV2_GUARDED_BY(lock) = 0;
    // The last reply, or the request that ended an idle time.
    qint64 quietSince OV2_GUARDED_BY(lock) = 0;

    // Atomic: read by the client's choice of a session without `lock`.
    std::atomic<int> load_{0};  // callers using the session now
    std::atomic<qint64> lastUsed_{0};
    std::atomic<bool> ended_{false};   // isBroken, readable without the lock
    std::atomic<bool> closing{false};  // the destructor runs

    // Touched only by the reader thread.
    QByteArray inbox;

    // Declared last: started once everything above exists.
    std::thread reader;
};

ClamdClient::Session::Session(int fd, const Options& options, qint64 streamLimit)
    : fd(fd), options(options), streamLimit(streamLimit), quietSince(nowMs()), lastUsed_(nowMs()) {
    reader = std::thread([this] {
        ov2posix::setThreadName("clamd-session");
        readLoop();
    });
}

ClamdClient::Session::~Session() {
    closing = true;
    if (!ended_) ov2posix::writeAll(fd, QByteArray("zEND", 5), 0);
    ov2posix::shutdownSocket(fd);
    if (reader.joinable()) reader.join();
    ov2posix::closeDescriptor(fd);
}

bool ClamdClient::Session::anyOutstanding() const {
    for (const auto& entry : pending)
        if (!entry.second.done) return true;
    return false;
}

void ClamdClient::Session::breakUp(ClamdReply::Kind kind, const QByteArray& why) {
    // Called with `lock` held. Every request in flight gets the same answer.
    if (isBroken) return;
    isBroken = true;
    ended_ = true;
    brokenKind = kind;
    brokenWhy = why;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.abandoned) {
            it = pending.erase(it);
            continue;
        }
        if (!it->second.done) {
            it->second.done = true;
            it->second.reply = lost(kind, why);
            if (it->second.wake) it->second.wake->notify_one();
        }
        ++it;
    }
    ov2posix::shutdownSocket(fd);  // wakes the reader
}

bool ClamdClient::Session::sendRequest(int fileFd, int* err, QByteArray* localError,
                                       bool* tooLarge) {
    if (streamLimit <= 0) {
        if (!ov2posix::writeAll(fd, QByteArray("zFILDES", 8), options.sendMs)) {
            *err = EPIPE;
            return false;
        }
        return ov2posix::sendDescriptor(fd, fileFd, options.sendMs, err);
    }
    if (!ov2posix::writeAll(fd, QByteArray("zINSTREAM", 10), options.sendMs)) {
        *err = EPIPE;
        return false;
    }
    QByteArray chunk(4 + kStreamChunk, Qt::Uninitialized);
    qint64 offset = 0;
    for (;;) {
        // One byte beyond the limit is asked for, to see that there is more.
        const qint64 want = std::min<qint64>(kStreamChunk, streamLimit - offset + 1);
        const qint64 n = ov2posix::readAt(fileFd, chunk.data() + 4, want, offset);
        if (n < 0) {
            *localError = errnoText("ERROR: Can't read file", errno);
            break;
        }
        if (n == 0) break;
        // More than the limit: what fits is still sent, as a finding in it
        // stands (a file that grew since its size was taken).
        const qint64 fits = std::min<qint64>(n, streamLimit - offset);
        if (fits > 0) {
            const QByteArray length = bigEndian32(quint32(fits));
            memcpy(chunk.data(), length.constData(), 4);
            if (!ov2posix::writeAll(fd, QByteArray::fromRawData(chunk.constData(), int(4 + fits)),
                                    options.sendMs)) {
                *err = EPIPE;
                return false;
            }
            offset += fits;
        }
        if (fits < n) {
            *tooLarge = true;
            break;
        }
    }
    if (!ov2posix::writeAll(fd, bigEndian32(0), options.sendMs)) {
        *err = EPIPE;
        return false;
    }
    return true;
}

ClamdReply ClamdClient::Session::scan(int fileFd, const std::atomic<bool>& stop) {
    struct Release {
        std::atomic<int>& load;
        ~Release() { --load; }
    } release{load_};

    std::condition_variable answered;  // notified under `lock` when the reply is in
    quint32 id = 0;
    QByteArray localError;  // the file could not be read for its stream
    bool tooLarge = false;  // the file holds more than the stream limit
    {
        OV2MutexLock writing(writeLock);
        {
            OV2MutexLock guard(lock);
            if (isBroken) return lost(brokenKind, brokenWhy);
            if (!anyOutstanding()) quietSince = nowMs();
            id = nextId++;
            pending[id].wake = &answered;
        }
        int err = 0;
        if (!sendRequest(fileFd, &err, &localError, &tooLarge)) {
            OV2MutexLock guard(lock);
            breakUp(ClamdReply::Error, errnoText("ERROR: could not send a request to clamd", err));
        }
    }

    const qint64 startedAt = nowMs();
    const qint64 deadline = startedAt + replyAllowanceMs(fileFd);
    qint64 stopDeadline = 0;
    OV2MutexLock guard(lock);
    for (;;) {
        auto it = pending.find(id);
        if (it == pending.end()) return failure(ClamdReply::Error, "ERROR: request lost");
        if (it->second.done) {
            ClamdReply reply = it->second.reply;
            pending.erase(it);
            if (reply.daemonLost) return reply;
            // A finding in what was sent stands, even when the file could not
            // be sent whole (it grew past the limit, or a read failed on the way).
            if (reply.kind == ClamdReply::Infected) return reply;
            if (!localError.isEmpty()) return failure(ClamdReply::Error, localError);
            if (tooLarge)
                return failure(ClamdReply::TooLarge,
                               "more than the daemon's stream limit of " +
                                   QByteArray::number(streamLimit) + " bytes");
            return reply;
        }
        const qint64 now = nowMs();
        if (stop && stopDeadline == 0) stopDeadline = now + options.stopGraceMs;
        const bool stopped = stopDeadline != 0 && now >= stopDeadline;
        if (stopped || now >= deadline) {
            // The reply may still come; the reader then drops it.
            it->second.abandoned = true;
            it->second.wake = nullptr;
            if (stopped) return failure(ClamdReply::Failed, "scan ended by a stop request");
            // A daemon that takes a request and never answers it is as good as gone.
            return lost(ClamdReply::Failed, "ERROR: no answer from clamd within " +
                                                QByteArray::number(deadline - startedAt) + " ms");
        }
        guard.waitFor(answered, std::chrono::milliseconds(kCallerTickMs));
    }
}

qint64 ClamdClient::Session::replyAllowanceMs(int fileFd) const {
    const qint64 size = std::max<qint64>(0, ov2posix::statDescriptor(fileFd).size);
    return qint64(std::max(0, options.replyMs)) +
           size * std::max(0, options.replyMsPerMiB) / (1 << 20);
}

bool ClamdClient::Session::takeReply(const QByteArray& raw) {
    // Called with `lock` held. False: the session is not talking our protocol.
    QByteArray reply = raw;
    if (reply.endsWith('\n')) reply.chop(1);
    const int colon = reply.indexOf(": ");
    if (colon <= 0 || colon > 10 || !allDigits(reply.left(colon))) return false;
    const qulonglong number = reply.left(colon).toULongLong();
    if (number == 0 || number >= nextId) return false;  // never asked
    const quint32 id = quint32(number);
    const QByteArray body = reply.mid(colon + 2);
    quietSince = nowMs();

    if (id == pingId) {
        pingId = 0;
        return body == "PONG";
    }
    auto it = pending.find(id);
    // A request already answered or given up: a late or second answer (an
    // all-match scan names every virus) changes nothing.
    if (it == pending.end() || it->second.done) return true;
    if (it->second.abandoned) {
        pending.erase(it);
        return true;
    }
    bool sessionBroken = false;
    ClamdReply answer = readScanBody(body, &sessionBroken);
    if (sessionBroken) {
        // Every request in flight here, this one too, goes to another daemon.
        breakUp(ClamdReply::Error, answer.text);
        return true;
    }
    it->second.reply = answer;
    it->second.done = true;
    if (it->second.wake) it->second.wake->notify_one();
    return true;
}

void ClamdClient::Session::lookAtTheClock() {
    const qint64 now = nowMs();
    {
        OV2MutexLock guard(lock);
        if (isBroken) return;
        if (pingId != 0) {
            if (now - pingSentAt > options.pongMs)
                breakUp(ClamdReply::Failed, "ERROR: clamd does not answer (no reply for " +
                                                QByteArray::number(now - quietSince) + " ms)");
            return;
        }
        if (!anyOutstanding() || now - quietSince <= options.quietMs) return;
    }
    // A request is busy on the writer side; look again at the next tick.
    if (!writeLock.try_lock()) return;
    OV2MutexLock writing(writeLock, std::adopt_lock);
    {
        OV2MutexLock guard(lock);
        if (isBroken || pingId != 0) return;
        pingId = nextId++;
        pingSentAt = now;
    }
    if (!ov2posix::writeAll(fd, QByteArray("zPING", 6), options.sendMs)) {
        OV2MutexLock guard(lock);
        breakUp(ClamdReply::Error, "ERROR: could not send a request to clamd");
    }
}

void ClamdClient::Session::readLoop() {
    char buffer[16384];
    while (!closing && !ended_) {
        const int ready = ov2posix::waitReadable(fd, kReaderTickMs);
        if (closing || ended_) break;
        if (ready == 0) {
            lookAtTheClock();
            continue;
        }
        const qint64 n = ready < 0 ? -1 : ov2posix::readSome(fd, buffer, sizeof buffer);
        const int err = errno;
        if (n < 0 && ready > 0 && (err == EAGAIN || err == EWOULDBLOCK)) continue;
        if (n <= 0) {
            OV2MutexLock guard(lock);
            breakUp(ClamdReply::Error, n == 0 ? QByteArray("ERROR: clamd closed the connection")
                                              : errnoText("ERROR: reading from clamd", err));
            break;
        }
        inbox.append(buffer, int(n));
        {
            OV2MutexLock guard(lock);
            int start = 0;
            for (;;) {
                const int end = inbox.indexOf('\0', start);
                if (end < 0) break;
                const QByteArray reply = inbox.mid(start, end - start);
                start = end + 1;
                if (!takeReply(reply)) {
                    breakUp(ClamdReply::Error,
                            "ERROR: clamd answered garbage: " + printable(reply));
                    break;
                }
            }
            inbox.remove(0, start);
            if (!isBroken && inbox.size() > kMaxReplyBytes)
                breakUp(ClamdReply::Error, "ERROR: clamd answered garbage: " + printable(inbox));
        }
        lookAtTheClock();
    }
}

// --- Client -----------------------------------------------------------------------

ClamdClient::ClamdClient(const QString& configPath) : ClamdClient(configPath, Options()) {}

ClamdClient::ClamdClient(const QString& configPath, const Options& options)
    : ClamdClient(ClamdEndpoint::configFile(configPath), options) {}

ClamdClient::ClamdClient(const ClamdEndpoint& endpoint, const Options& options)
    : where(endpoint), options(options) {}

ClamdClient::~ClamdClient() {
    OV2MutexLock guard(sessionsLock);
    sessions.clear();
}

QByteArray ClamdClient::localSocketIn(const QByteArray& configText) {
    QByteArray found;
    for (QByteArray line : configText.split('\n')) {
        line = line.simplified();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const int space = line.indexOf(' ');
        if (space <= 0 || line.left(space) != "LocalSocket") continue;
        found = line.mid(space + 1);  // the daemon takes the last one
    }
    return found;
}

int ClamdClient::sessionCount() {
    OV2MutexLock guard(sessionsLock);
    return int(std::count_if(sessions.begin(), sessions.end(),
                             [](const std::shared_ptr<Session>& s) { return !s->broken(); }));
}

int ClamdClient::connectToDaemon(int timeoutMs, QByteArray* place, QByteArray* why) const {
    QByteArray socketPath = where.path;
    if (where.kind == ClamdEndpoint::ConfigFile) {
        QFile config(QFile::decodeName(where.path));
        if (!config.open(QIODevice::ReadOnly)) {
            *place = where.path;
            *why = "ERROR: Can't open the clamd configuration " + where.path;
            return -1;
        }
        socketPath = localSocketIn(config.readAll());
        if (socketPath.isEmpty()) {
            *place = where.path;
            *why = "ERROR: No LocalSocket in the clamd configuration " + where.path;
            return -1;
        }
    }
    *place = where.kind == ClamdEndpoint::Tcp ? where.name().toUtf8() : "LocalSocket " + socketPath;
    int err = 0;
    const int fd = where.kind == ClamdEndpoint::Tcp
                       ? ov2posix::connectTcp(where.host, where.port, timeoutMs, &err)
                       : ov2posix::connectLocal(socketPath, timeoutMs, &err);
    if (fd < 0) *why = errnoText("ERROR: Could not connect to clamd on " + *place, err);
    return fd;
}

bool ClamdClient::askOnce(const QByteArray& command, int limitMs, QByteArray* answer,
                          QByteArray* place, QByteArray* why) const {
    const qint64 deadline = nowMs() + std::max(0, limitMs);
    auto left = [&] { return int(std::max<qint64>(0, deadline - nowMs())); };
    const ov2posix::Descriptor fd(connectToDaemon(std::min(options.connectMs, left()), place, why));
    if (!fd.valid()) return false;
    if (!ov2posix::writeAll(fd.get(), "z" + command + '\0', left())) {
        *why = "ERROR: could not send " + command + " to clamd on " + *place;
        return false;
    }
    QByteArray inbox;
    char buffer[4096];
    for (;;) {
        const int nul = inbox.indexOf('\0');
        if (nul >= 0) {
            inbox.truncate(nul);
            break;
        }
        if (inbox.size() > kMaxReplyBytes) {
            *why = "ERROR: clamd on " + *place + " answered garbage to " + command + ": " +
                   printable(inbox);
            return false;
        }
        const int wait = left();
        // A daemon that took the question and says nothing must not hold the caller.
        const int ready = wait > 0 ? ov2posix::waitReadable(fd.get(), wait) : 0;
        if (ready == 0) {
            *why = "ERROR: no answer to " + command + " from clamd on " + *place + " within " +
                   QByteArray::number(limitMs) + " ms";
            return false;
        }
        const qint64 n = ready < 0 ? -1 : ov2posix::readSome(fd.get(), buffer, sizeof buffer);
        const int err = errno;
        if (n < 0 && ready > 0 && (err == EAGAIN || err == EWOULDBLOCK)) continue;
        if (n < 0) {
            *why = errnoText("ERROR: reading the answer to " + command + " from clamd on " + *place,
                             err);
            return false;
        }
        if (n == 0) {
            // The daemon ends every reply with a NUL: without it the answer was cut off.
            *why = "ERROR: clamd on " + *place + " closed the connection before it answered " +
                   command;
            return false;
        }
        inbox.append(buffer, int(n));
    }
    const int newline = inbox.indexOf('\n');
    *answer = (newline < 0 ? inbox : inbox.left(newline)).trimmed();
    return true;
}

QByteArray ClamdClient::askVersion(QByteArray* why) const {
    QByteArray version, place;
    if (!askOnce("VERSION", options.versionMs, &version, &place, why)) return QByteArray();
    // The daemon's refusals ("UNKNOWN COMMAND", "... ERROR") name no version.
    if (version.isEmpty() || version == "UNKNOWN COMMAND" || version.endsWith(" ERROR")) {
        *why = "ERROR: clamd on " + place + " told no version: " + printable(version);
        return QByteArray();
    }
    return version;
}

bool ClamdClient::ping(int limitMs, QByteArray* why) const {
    QByteArray answer, place;
    if (!askOnce("PING", limitMs, &answer, &place, why)) return false;
    if (answer == "PONG") return true;
    *why = "ERROR: clamd on " + place + " answered " + printable(answer) + " to PING";
    return false;
}

bool ClamdClient::requestReload(int limitMs, QByteArray* why) const {
    QByteArray answer, place;
    if (!askOnce("RELOAD", limitMs, &answer, &place, why)) return false;
    if (answer == "RELOADING") return true;
    *why = "ERROR: clamd on " + place + " answered " + printable(answer) + " to RELOAD";
    return false;
}

void ClamdClient::closeIdleSessions() {
    // A session's load rises only here under sessionsLock (pickSession), so one
    // seen idle stays idle until it is gone.
    std::vector<std::shared_ptr<Session>> closing;
    {
        OV2MutexLock guard(sessionsLock);
        auto idle = std::stable_partition(sessions.begin(), sessions.end(),
                                          [](const std::shared_ptr<Session>& s) {
                                              return s->load() > 0;
                                          });
        closing.assign(idle, sessions.end());
        sessions.erase(idle, sessions.end());
    }
    closing.clear();  // each joins its reader outside the lock
}

std::shared_ptr<ClamdClient::Session> ClamdClient::pickSession(QByteArray* error) {
    OV2MutexLock guard(sessionsLock);
    const qint64 now = nowMs();
    // A broken session is dropped; so is one left unused for long, which the
    // daemon may close at any moment (its idle time-out).
    sessions.erase(
        std::remove_if(sessions.begin(), sessions.end(),
                       [&](const std::shared_ptr<Session>& s) {
                           return s->broken() ||
                                  (s->load() == 0 && now - s->lastUsed() > options.idleReconnectMs);
                       }),
        sessions.end());
    std::shared_ptr<Session> best;
    for (const auto& s : sessions)
        if (!best || s->load() < best->load()) best = s;

    if (!best || (best->load() > 0 && int(sessions.size()) < std::max(1, options.sessions))) {
        QByteArray why;
        QByteArray place;
        int fd = connectToDaemon(options.connectMs, &place, &why);
        if (fd >= 0 && !ov2posix::writeAll(fd, QByteArray("zIDSESSION", 11), options.sendMs)) {
            why = "ERROR: Could not start a session with clamd on " + place;
            ov2posix::closeDescriptor(fd);
            fd = -1;
        }
        if (fd >= 0) {
            best = std::make_shared<Session>(
                fd, options, where.kind == ClamdEndpoint::Tcp ? where.streamLimit : 0);
            sessions.push_back(best);
        } else if (!best) {
            *error = why;
            return nullptr;
        }
    }
    best->reserve();
    return best;
}

ClamdReply ClamdClient::scanDescriptor(int fd, const std::atomic<bool>& stop) {
    QByteArray error;
    std::shared_ptr<Session> session = pickSession(&error);
    if (!session) {
        ClamdReply reply = lost(ClamdReply::Error, error);
        reply.unreachable = true;
        return reply;
    }
    return session->scan(fd, stop);
}
