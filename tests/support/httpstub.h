// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and the
// signature update. It serves fixed answers and the files of a directory, counts
// requests, and can be told to misbehave (404, 500, stall, cut, drop, trickle).
// It listens from construction on an ephemeral port; one thread accepts and one
// thread serves each connection (one request, then close). All methods may be
// called from any thread while it runs. The destructor stops it, ending stalled
// and trickling answers, and joins every thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class HttpStub {
public:
    enum class Fault {
        None,         // answer normally
        NotFound,     // 404 with a small HTML page
        ServerError,  // 500 with a small HTML page
        Stall,        // send the head and half the body, then nothing until the stub stops
        Cut,          // announce the full length, send half the body, close
        Drop,         // read the request, close without any answer
        Slow,         // send the body in small pieces with a pause between them
    };

    struct Response {
        int status = 200;
        QByteArray body;
        // Extra header lines ("Location: /x"); Content-Length and Connection are added.
        QList<QByteArray> headers;
    };

    struct Request {
        QByteArray method;
        QString path;     // without the query string
        QByteArray head;  // request line and header lines as received
        QByteArray body;  // what Content-Length announced (a POST's)
    };

    HttpStub();
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    bool isListening() const { return listenFd_ >= 0; }
    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path, which should start with '/'.
    QString url(const QString& path) const;

    // GET /name answers with the file dir/name; paths with ".." get 404.
    void serveDirectory(const QString& dir);
    // A fixed answer for one path; it takes precedence over the directory.
    void setResponse(const QString& path, const Response& response);
    void setResponse(const QString& path, const QByteArray& body) {
        setResponse(path, Response{200, body, {}});
    }
    // A fault for every path, or for one path (which wins over the global one).
    void setFault(Fault fault);
    void setFault(const QString& path, Fault fault);
    // Piece size and pause of Fault::Slow; defaults 1024 bytes and 20 ms.
    void setSlowPace(int bytesPerPiece, int pauseMs);

    int requestCount() const;
    int requestCount(const QString& path) const;
    QList<Request> requests() const;

    // Closes the listening socket (later connections are refused) and ends
    // every connection. Idempotent.
    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    void answer(int fd, const Request& request);
    bool sendAll(int fd, const char* data, size_t size);
    // Waits until the stub stops or ms pass; true when stopping.
    bool waitStopping(int ms);
    void forgetFd(int fd);

    int listenFd_ = -1;
    quint16 port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::thread acceptThread_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    QString directory_;
    QMap<QString, Response> responses_;
    QMap<QString, Fault> pathFaults_;
    Fault fault_ = Fault::None;
    int slowPiece_ = 1024;
    int slowPauseMs_ = 20;
    QList<Request> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> connectionThreads_;
};
