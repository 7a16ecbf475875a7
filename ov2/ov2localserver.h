// OV2LocalServer: listens on the service's named local socket and hands every
// accepted connection to an OV2LocalSocket, which serves it on a thread of its
// own. It owns the root router that requests are dispatched to.
//
// Threads: constructed, configured and started on the main thread, whose event
// loop runs incomingConnection(). doCall() runs on the connection threads, many
// at once; it only reads state that is fixed before start().
//
// Access: the socket file is created for its owner and group only (0660); a
// named group may be given to it, and world access (0666) only when asked for.
// At most maxConnections connections are served at once; a connection beyond
// that is closed as soon as it is accepted, so the peer reads end of stream.
#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QSet>
#include <QString>
#include <condition_variable>
#include <mutex>

#include "ov2cabinet.h"
#include "ov2todorouter.h"

class OV2LocalServer : public QLocalServer {
    Q_OBJECT
public:
    static constexpr int kDefaultMaxConnections = 512;

    explicit OV2LocalServer(QObject* parent = nullptr);
    // Stops listening, wakes every connection thread and waits for them to end.
    ~OV2LocalServer() override;

    bool start(const QString& name);
    void stop();
    void add(OV2TodoRouter* router);
    bool doCall(QJsonObject& reply, const QJsonObject& request, OV2Cabinet* environment);

    // Access to the socket file, set before start().
    void setAccess(const QString& group, bool worldAccess);
    void setMaxConnections(int max);
    int activeConnections() const;

    // Set once before start(), read by every connection for every reply.
    bool debugging = false;
    // The name listened under, set by a successful start().
    QString name;
    // Holds the registered routers; owned by value, not parented.
    OV2TodoRouter rootRouter;

protected:
    void incomingConnection(quintptr descriptor) override;

private:
    friend class OV2LocalSocket;
    // Called by a connection thread when it begins and ends.
    bool enter(int descriptor);
    void leave(int descriptor);

    QString socketGroup;       // fixed before start()
    bool worldAccess = false;  // fixed before start()
    int maxConnections = kDefaultMaxConnections;

    mutable std::mutex connectionsLock;
    std::condition_variable connectionsGone;  // signalled when `live` becomes empty
    QSet<int> live;                  // guarded by connectionsLock: descriptors being served
    bool closing = false;            // guarded by connectionsLock: no new connections
};
