// OV2RpcClient: a blocking client of the service's local socket, speaking the
// datagram framing. Used by the command-line client, the tests and the benches.
// One object per connection, used by one thread at a time.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class OV2RpcClient {
public:
    OV2RpcClient() = default;
    ~OV2RpcClient();
    OV2RpcClient(const OV2RpcClient&) = delete;
    OV2RpcClient& operator=(const OV2RpcClient&) = delete;

    // Connects to the socket file at path (or, for a name without '/', the
    // same temporary-directory path the server's QLocalServer would use).
    bool connectTo(const QString& socketName);
    void close();
    bool isConnected() const { return fd >= 0; }

    // Sends raw bytes (tests use this to send anything at all).
    bool sendRaw(const QByteArray& bytes);
    // Waits for the next whole reply datagram; false on time-out, end of stream
    // or bytes that are not a datagram.
    bool readReply(QJsonObject& reply, int timeoutMs);
    // Sends one request and waits for its reply.
    bool call(const QJsonObject& request, QJsonObject& reply, int timeoutMs = 30000);
    // Convenience: {"cmd": method, "params": params}.
    bool call(const QString& method, const QJsonObject& params, QJsonObject& reply,
              int timeoutMs = 30000);
    // True when the peer has closed (end of stream seen within timeoutMs).
    bool waitClosed(int timeoutMs);

    QString errorString() const { return error; }
    // The JSON text of the last reply taken by readReply, byte for byte as the
    // service sent it (callers that pass the reply on unchanged print this).
    QByteArray lastReplyText() const { return replyText; }

private:
    int fd = -1;
    QByteArray buffer;
    QString error;
    QByteArray replyText;
};

// The socket file a socket name stands for (as QLocalServer resolves it).
QString socketPathForName(const QString& socketName);
