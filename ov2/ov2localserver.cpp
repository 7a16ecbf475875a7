#include "ov2localserver.h"

#include <QDir>
#include <QFileInfo>

#include "ov2localsocket.h"
#include "ov2posix.h"
#include "ov2utils.h"

OV2LocalServer::OV2LocalServer(QObject* parent) : QLocalServer(parent) {
    setMaxPendingConnections(1024);
}

OV2LocalServer::~OV2LocalServer() {
    stop();
    std::unique_lock<std::mutex> lock(connectionsLock);
    closing = true;
    for (int fd : live) ov2posix::shutdownSocket(fd);
    connectionsGone.wait(lock, [this] { return live.isEmpty(); });
}

void OV2LocalServer::setAccess(const QString& group, bool world) {
    socketGroup = group.trimmed();
    worldAccess = world;
}

void OV2LocalServer::setMaxConnections(int max) { maxConnections = max > 0 ? max : 1; }

int OV2LocalServer::activeConnections() const {
    std::lock_guard<std::mutex> lock(connectionsLock);
    return live.size();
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
    return true;
}

void OV2LocalServer::stop() {
    if (isListening()) close();
}

void OV2LocalServer::add(OV2TodoRouter* router) { rootRouter.add(router); }

bool OV2LocalServer::doCall(QJsonObject& reply, const QJsonObject& request,
                            OV2Cabinet* environment) {
    if (rootRouter.doCall(reply, request, environment)) return true;
    if (rootRouter.doSlot(reply, request, environment)) return true;
    if (environment) {
        environment->setErr(9885, QStringLiteral("被调用的方法不存在: ") +
                                      request.value(QStringLiteral("cmd")).toString());
    }
    return false;
}

void OV2LocalServer::incomingConnection(quintptr descriptor) {
    if (!enter(int(descriptor))) {
        ov2posix::closeDescriptor(int(descriptor));
        return;
    }
    new OV2LocalSocket(this, descriptor, &debugging);  // frees itself when its thread ends
}

bool OV2LocalServer::enter(int descriptor) {
    std::lock_guard<std::mutex> lock(connectionsLock);
    if (closing || live.size() >= maxConnections) return false;
    live.insert(descriptor);
    return true;
}

void OV2LocalServer::leave(int descriptor) {
    std::lock_guard<std::mutex> lock(connectionsLock);
    live.remove(descriptor);
    if (live.isEmpty()) connectionsGone.notify_all();
}
