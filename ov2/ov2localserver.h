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
//
// Connections: at most maxConnections are served at once, and the kernel queues
// as many not yet accepted (the listen backlog). A newcomer at the cap takes the
// place of the connection idle longest (no request being answered, no reply
// waiting; ordered by the last request or keep-alive), which is closed; only
// when every connection is busy is the newcomer closed at once, so the peer
// reads end of stream. Idle connections have no time-out of their own: callers
// hold connections open with keep-alives. When the last connection of a burst
// has gone, the heap's free memory is handed back to the system.
//
// Listening: QLocalServer closes its listening socket for good when one accept
// fails (no descriptor left, no memory), and still reports itself listening.
// A service that runs for months must not go deaf for that: a watch on the
// main thread looks once a second and listens again under the same name.
#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ov2cabinet.h"
#include "ov2posix_fd.h"
#include "ov2threadsafety.h"
#include "ov2todorouter.h"

class OV2LocalSocket;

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
    // Times the listening socket was found closed and opened again.
    int listenerReopens() const { return reopens.load(); }
    // Connections that could make room for a newcomer now (tests wait on it).
    int idleConnections() const;

    // Set once before start(), read by every connection for every reply.
    bool debugging = false;
    // The name listened under, set by a successful start().
    QString name;
    // Holds the registered routers; owned by value, not parented.
    OV2TodoRouter rootRouter;

protected:
    void incomingConnection(quintptr descriptor) override;

private slots:
    void watchListener();

private:
    friend class OV2LocalSocket;
    // Called by a connection thread as it ends, before it closes its descriptor.
    void leave(OV2LocalSocket* connection);
    // Under connectionsLock: evicts the connection idle longest; false when all are busy.
    bool evictIdleLongest() OV2_REQUIRES(connectionsLock);

    QString socketGroup;                          // fixed before start()
    bool worldAccess = false;                     // fixed before start()
    int maxConnections = kDefaultMaxConnections;  // fixed before start()

    // Main thread only: runs watchListener() while the server should listen.
    QTimer listenWatch;
    // What the listening socket was when start() opened it. Qt's own view of it
    // cannot be asked once it has given it up (it still reports a name), so
    // the watch compares the descriptor with this.
    int listenDescriptor = -1;            // main thread only
    ov2posix::FileStatus listenIdentity;  // main thread only
    bool listenerLost = false;            // main thread only: told once per loss
    std::atomic<int> reopens{0};          // written on the main thread, read by tests

    mutable OV2Mutex connectionsLock;
    std::condition_variable connectionsGone;  // signalled when no connection is left
    // A connection is in exactly one set from its acceptance until its thread
    // leaves; the objects are owned by their threads.
    QSet<OV2LocalSocket*> live OV2_GUARDED_BY(connectionsLock);  // counted against maxConnections
    // Shut down, their threads still ending.
    QSet<OV2LocalSocket*> evicted OV2_GUARDED_BY(connectionsLock);
    // Most connections at once since the heap was trimmed.
    int peakSinceTrim OV2_GUARDED_BY(connectionsLock) = 0;
    bool closing OV2_GUARDED_BY(connectionsLock) = false;  // no new connections
};
