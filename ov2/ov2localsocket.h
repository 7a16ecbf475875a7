// OV2LocalSocket: one accepted connection of the local server, served on its own
// detached thread. DESIGN: the thread blocks on the descriptor (no polling while
// idle), appends what arrives to `buffer`, takes whole datagrams off its front and
// answers each request in order: reset the call journal, dispatch through the
// server, write the journal into the reply, send the reply datagram. It ends when
// the peer closes (or the server shuts the descriptor down), then frees itself.
//
// A datagram that declares more than kMaxDatagramBytes ends the connection at
// once instead of buffering without bound; other connections go on.
#pragma once

#include <QByteArray>
#include <atomic>

#include "ov2cabinet.h"

class OV2LocalServer;

// Not a QObject: it is made on the main thread and ends on its own thread, and
// nothing about it needs signals or an event loop.
class OV2LocalSocket {
public:
    static constexpr qint64 kMaxDatagramBytes = 4 * 1024 * 1024;

    // Starts the connection thread, which owns this object from then on and
    // deletes it when it ends. Takes ownership of the descriptor.
    OV2LocalSocket(OV2LocalServer* server, quintptr descriptor, bool* debuggingFlag);
    ~OV2LocalSocket();
    OV2LocalSocket(const OV2LocalSocket&) = delete;
    OV2LocalSocket& operator=(const OV2LocalSocket&) = delete;

    void run();

private:
    // Answers the requests whole in `buffer`; false when the connection must end.
    bool takeRequests();
    bool answer(const QJsonObject& request);

    OV2LocalServer* const server;  // borrowed; outlives the connection (its destructor waits)
    const int descriptor;          // owned; closed when the thread ends
    bool* const debuggingFlag;     // the server's flag, read anew per reply
    // Touched only by the connection thread.
    QByteArray buffer;
    OV2Cabinet environment;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
};
