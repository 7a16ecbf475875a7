#include "ov2localserver.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "ov2localsocket.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "ov2utils.h"

namespace {
// How often the listening socket is looked at (see watchListener).
constexpr int kListenWatchMs = 1000;
// A burst is at least this many connections at once; its end trims the heap.
// One connection after another reuses the same memory and needs no trim.
constexpr int kBurstConnections = 4;
// Qt listens with a backlog of 50; the cap's own backlog never goes below it.
constexpr int kQtBacklog = 50;
}  // namespace

OV2LocalServer::OV2LocalServer(QObject* parent) : QLocalServer(parent), listenWatch(this) {
    setMaxPendingConnections(1024);
    listenWatch.setInterval(kListenWatchMs);
    connect(&listenWatch, &QTimer::timeout, this, &OV2LocalServer::watchListener);
}

OV2LocalServer::~OV2LocalServer() {
    stop();
    OV2MutexLock lock(connectionsLock);
    closing = true;
    for (OV2LocalSocket* c : live) ov2posix::shutdownSocket(c->socketDescriptor());
    for (OV2LocalSocket* c : evicted) ov2posix::shutdownSocket(c->socketDescriptor());
    while (!live.isEmpty() || !evicted.isEmpty()) lock.wait(connectionsGone);
}

void OV2LocalServer::setAccess(const QString& group, bool world) {
    socketGroup = group.trimmed();
    worldAccess = world;
}

void OV2LocalServer::setMaxConnections(int max) { maxConnections = max > 0 ? max : 1; }

int OV2LocalServer::activeConnections() const {
    OV2MutexLock lock(connectionsLock);
    return live.size() + evicted.size();
}

int OV2LocalServer::idleConnections() const {
    OV2MutexLock lock(connectionsLock);
    return int(std::count_if(live.begin(), live.end(),
                             [](const OV2LocalSocket* c) { return c->isIdle(); }));
}

bool OV2LocalServer::start(const QString& socketName) {
    if (isListening()) return true;
    if (socketName.contains('/')) {
        QDir().mkpath(QFileInfo(socketName).absolutePath());
    }
    // Owner and group only, unless the configuration opens it to everyone.
    setSocketOptions(worldAccess ? QLocalServer::WorldAccessOption
                                 : (QLocalServer::UserAccessOption |
                                    QLocalServer::GroupAccessOption));
    if (!listen(socketName)) {
        if (serverError() == QAbstractSocket::AddressInUseError) {
            QLocalServer::removeServer(socketName);
            listen(socketName);
        }
    }
    if (!isListening()) return false;
    // A burst of connects up to the cap waits in the kernel's queue instead of
    // being refused while the main thread accepts.
    ov2posix::setListenBacklog(int(socketDescriptor()), std::max(maxConnections, kQtBacklog));
    // Qt leaves execute bits on the socket; read/write is all a peer needs.
    QString error;
    ov2posix::chmodPath(fullServerName(), worldAccess ? 0666 : 0660, &error);
    if (!socketGroup.isEmpty()) {
        if (!ov2posix::chownToGroup(fullServerName(), socketGroup, &error)) {
            PRINTLN_WITHTIME(QStringLiteral("socket group not applied: ") + error);
            close();
            return false;
        }
    }
    name = socketName;
    listenDescriptor = int(socketDescriptor());
    listenIdentity = ov2posix::statDescriptor(listenDescriptor);
    listenWatch.start();
    return true;
}

void OV2LocalServer::stop() {
    listenWatch.stop();
    if (isListening()) close();
}

void OV2LocalServer::watchListener() {
    // Closed, or its number already reused for another file: either way Qt
    // has given the socket up.
    if (ov2posix::statDescriptor(listenDescriptor).sameFileAs(listenIdentity)) return;
    // Qt gave the socket up after a failed accept; close() makes it forget the
    // name so that start() listens again (and removes what is left of the file).
    const QString again = name;
    if (!listenerLost) {
        PRINTLN_WITHTIME(QStringLiteral("listening socket lost (") + errorString() +
                         QStringLiteral("), opening it again: ") + again);
    }
    close();
    listenerLost = !start(again);  // on failure the next look tries again
    if (!listenerLost) {
        ++reopens;
        PRINTLN_WITHTIME(QStringLiteral("listening again: ") + again);
    }
}

void OV2LocalServer::add(OV2TodoRouter* router) { rootRouter.add(router); }

bool OV2LocalServer::doCall(QJsonObject& reply, const QJsonObject& request,
                            OV2Cabinet* environment) {
    if (rootRouter.doCall(reply, request, environment)) return true;
    if (rootRouter.doSlot(reply, request, environment)) return true;
    if (environment) {
        environment->setErr(OV2Journals::kNoSuchMethod, QStringLiteral("被调用的方法不存在: ") +
                                      request.value(QStringLiteral("cmd")).toString());
    }
    return false;
}

void OV2LocalServer::incomingConnection(quintptr descriptor) {
    OV2MutexLock lock(connectionsLock);
    if (closing || (live.size() >= maxConnections && !evictIdleLongest())) {
        ov2posix::closeDescriptor(int(descriptor));
        return;
    }
    // Made under the lock: its thread may end at once and must find it in `live`.
    live.insert(new OV2LocalSocket(this, descriptor, &debugging));  // frees itself
    peakSinceTrim = std::max(peakSinceTrim, live.size() + evicted.size());
}

bool OV2LocalServer::evictIdleLongest() {
    OV2LocalSocket* oldest = nullptr;
    for (OV2LocalSocket* c : live) {
        if (c->isIdle() && (!oldest || c->lastActivity() < oldest->lastActivity())) oldest = c;
    }
    // It may have turned busy since it was looked at; then it keeps its place.
    if (!oldest || !oldest->evict()) return false;
    live.remove(oldest);
    evicted.insert(oldest);
    ov2posix::shutdownSocket(oldest->socketDescriptor());  // wakes its thread
    return true;
}

void OV2LocalServer::leave(OV2LocalSocket* connection) {
    bool trim = false;
    {
        OV2MutexLock lock(connectionsLock);
        if (!live.remove(connection)) evicted.remove(connection);
        if (!live.isEmpty() || !evicted.isEmpty()) return;
        connectionsGone.notify_all();
        trim = peakSinceTrim >= kBurstConnections;
        peakSinceTrim = 0;
    }
    // Threads of a burst leave their arenas' free memory behind; give it back.
    if (trim) ov2posix::releaseFreeHeap();
}
