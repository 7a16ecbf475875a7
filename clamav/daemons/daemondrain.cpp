/*
 * Keeps one table of daemons, each with an out flag, a count of files being scanned and a time
 * until which it counts as down. Scan threads bracket each file with enter and leave, and the
 * updater brackets a reload with close and open. Both sides use the same mutex, so once close has
 * set the out flag the count can only fall. The waits test the table again after each wakeup
 * rather than trusting the signal.
 */
#include "daemondrain.h"

#include <QFile>
#include <chrono>

#include "clamdclient.h"

namespace {

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Neither the stop flag nor keepGoing signals `changed`, so the waits sleep in slices of at most
// this length and look at them in between.
const int kStopLookMs = 200;

}  // namespace

DaemonDrain& DaemonDrain::shared() {
    static DaemonDrain drain;
    return drain;
}

QString DaemonDrain::keyOf(const ClamdEndpoint& endpoint) {
    switch (endpoint.kind) {
    case ClamdEndpoint::Tcp:
        return endpoint.name();
    case ClamdEndpoint::LocalSocket:
        return QStringLiteral("unix:") + QFile::decodeName(endpoint.path);
    case ClamdEndpoint::ConfigFile: {
        QFile config(QFile::decodeName(endpoint.path));
        if (!config.open(QIODevice::ReadOnly)) return QString();
        const QByteArray socket = ClamdClient::localSocketIn(config.readAll());
        return socket.isEmpty() ? QString() : QStringLiteral("unix:") + QFile::decodeName(socket);
    }
    }
    return QString();
}

void DaemonDrain::addClient(const QString& key, ClamdClient* client) {
    OV2MutexLock guard(lock);
    daemons[key].clients.append(client);
}

void DaemonDrain::removeClient(const QString& key, ClamdClient* client) {
    OV2MutexLock guard(lock);
    auto it = daemons.find(key);
    // Looked up with find so that an unknown key adds no entry. The entry itself stays when its
    // last client goes, because the out flag and the counts belong to the daemon, not to a pool.
    if (it != daemons.end()) it->clients.removeAll(client);
}

bool DaemonDrain::enter(const QString& key) {
    OV2MutexLock guard(lock);
    Daemon& d = daemons[key];
    // Test and count happen under one hold of the lock: a concurrent close either sees this file
    // counted or has already turned it away.
    if (d.out) return false;
    ++d.inFlight;
    return true;
}

void DaemonDrain::leave(const QString& key) {
    OV2MutexLock guard(lock);
    Daemon& d = daemons[key];
    --d.inFlight;
    // Only close waits for the count to reach zero, and it sets `out` first, so a daemon that is
    // in needs no signal here.
    if (d.inFlight == 0 && d.out) changed.notify_all();
}

bool DaemonDrain::isOut(const QString& key) const {
    OV2MutexLock guard(lock);
    auto it = daemons.constFind(key);
    return it != daemons.constEnd() && it->out;
}

qint64 DaemonDrain::downUntil(const QString& key) const {
    OV2MutexLock guard(lock);
    auto it = daemons.constFind(key);
    return it == daemons.constEnd() ? 0 : it->downUntil;
}

DaemonDrain::Standing DaemonDrain::standing(const QString& key) const {
    OV2MutexLock guard(lock);
    auto it = daemons.constFind(key);
    if (it == daemons.constEnd()) return Standing();
    return Standing{it->out, it->downUntil};
}

int DaemonDrain::inFlight(const QString& key) const {
    OV2MutexLock guard(lock);
    auto it = daemons.constFind(key);
    return it == daemons.constEnd() ? 0 : it->inFlight;
}

bool DaemonDrain::waitAnyOpen(const QStringList& keys, const std::atomic<bool>& stop, int maxMs) {
    const qint64 deadline = nowMs() + maxMs;
    OV2MutexLock guard(lock);
    for (;;) {
        // A key without an entry yields a default Daemon, which is not out, so it counts as open.
        for (const QString& key : keys)
            if (!daemons.value(key).out) return true;
        const qint64 left = deadline - nowMs();
        // Tested after the keys, so even maxMs 0 gets one look. With 450 ms left the sleeps are at
        // most 200, 200 and 50 ms.
        if (stop || left <= 0) return false;
        guard.waitFor(changed, std::chrono::milliseconds(std::min<qint64>(left, kStopLookMs)));
    }
}

bool DaemonDrain::close(const QString& key, int maxMs, const std::function<bool()>& keepGoing) {
    const qint64 deadline = nowMs() + maxMs;
    OV2MutexLock guard(lock);
    // Set before the count is read, or new files could keep it above zero. A false return leaves
    // it set, so the caller must still call open.
    daemons[key].out = true;
    for (;;) {
        const Daemon& d = daemons[key];
        if (d.inFlight <= 0) break;
        const qint64 left = deadline - nowMs();
        // keepGoing runs with the lock held, so it must be quick and must not call back into this
        // object.
        if (left <= 0 || (keepGoing && !keepGoing())) return false;
        guard.waitFor(changed, std::chrono::milliseconds(std::min<qint64>(left, kStopLookMs)));
    }
    // No file is in flight and none can start: every session is idle.
    for (ClamdClient* client : daemons[key].clients) client->closeIdleSessions();
    return true;
}

void DaemonDrain::open(const QString& key, int downForMs) {
    OV2MutexLock guard(lock);
    Daemon& d = daemons[key];
    d.out = false;
    // Zero also clears a mark left by an earlier open. With the clock at 100000, downForMs 5000
    // gives 105000.
    d.downUntil = downForMs > 0 ? nowMs() + downForMs : 0;
    changed.notify_all();
}
