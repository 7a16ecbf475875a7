/*
 * Answers HTTP requests on a loopback port, one thread per connection, and can spoil the answers
 * on purpose. The accept thread hands each socket to a thread that reads one request, logs it,
 * picks a response, sends it and closes. Settings, the request log and the list of open sockets
 * are shared under one mutex, which is not held during network traffic. Stopping sets a flag,
 * wakes whatever blocks on a socket, the condition variable or the pipe, and then joins the accept
 * thread before the connection threads.
 */
#include "httpstub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <chrono>

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

HttpStub::Response errorPage(int status) {
    const QByteArray title = QByteArray::number(status) + " " + reasonPhrase(status);
    HttpStub::Response response;
    response.status = status;
    response.body = "<html><head><title>" + title + "</title></head><body><h1>" + title +
                    "</h1></body></html>\n";
    response.headers << "Content-Type: text/html";
    return response;
}

}  // namespace

HttpStub::HttpStub() {
    // The pipe comes first because the accept thread polls its read end to learn that it must end.
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return;
    }
    port_ = ntohs(address.sin_port);
    // Set before the thread starts, since acceptLoop reads it without the lock.
    listenFd_ = fd;
    acceptThread_ = std::thread(&HttpStub::acceptLoop, this);
}

HttpStub::~HttpStub() {
    stop();
    // Closed only after stop() has joined the accept thread, which polls this pipe.
    for (int& fd : wakePipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

QString HttpStub::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

void HttpStub::serveDirectory(const QString& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    directory_ = dir;
}

void HttpStub::setResponse(const QString& path, const Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.insert(path, response);
}

void HttpStub::setFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
}

void HttpStub::setFault(const QString& path, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    pathFaults_.insert(path, fault);
}

void HttpStub::setSlowPace(int bytesPerPiece, int pauseMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least one byte, because the slow loop in answer() advances by this amount and would never
    // end with zero.
    slowPiece_ = std::max(1, bytesPerPiece);
    slowPauseMs_ = std::max(0, pauseMs);
}

int HttpStub::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

int HttpStub::requestCount(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [&](const Request& r) { return r.path == path; }));
}

QList<HttpStub::Request> HttpStub::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpStub::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeated call, such as the destructor's after an explicit stop(), ends here.
        if (stopping_) return;
        stopping_ = true;
        // Wake every connection blocked in recv or send; the owning thread closes.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    // Ends the waits of stalled and slow answers in waitStopping().
    stopped_.notify_all();
    if (wakePipe_[1] >= 0) {
        const char byte = 0;
        (void)!write(wakePipe_[1], &byte, 1);
    }
    // Joined without holding the mutex, which acceptLoop may need to finish its current round.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;

    // The accept thread has ended, so no thread is added any more.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that the joins run unlocked: the ending threads still take the mutex to
        // log their request and to forget their socket.
        threads.swap(connectionThreads_);
    }
    for (std::thread& thread : threads) thread.join();
}

void HttpStub::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection accepted while stop() was running missed its shutdown pass over openFds_,
        // so it is closed here and gets no thread.
        if (stopping_) {
            close(fd);
            return;
        }
        // Socket and thread are registered under the same lock as the check above, so stop() finds
        // both or neither.
        openFds_.push_back(fd);
        connectionThreads_.emplace_back(&HttpStub::serve, this, fd);
    }
}

void HttpStub::serve(int fd) {
    QByteArray received;
    char buffer[4096];
    // Reads up to the blank line that ends the head, giving up at 64 KiB. Without that blank line
    // the request is neither logged nor answered.
    while (!received.contains("\r\n\r\n") && received.size() < 65536) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<int>(n));
    }
    const int headEnd = received.indexOf("\r\n\r\n");
    if (headEnd >= 0) {
        Request request;
        request.head = received.left(headEnd);
        // For "GET /a%20b?x=1 HTTP/1.1" the method is "GET" and the path "/a b"; missing words
        // come out empty.
        const QList<QByteArray> words = request.head.left(request.head.indexOf("\r\n")).split(' ');
        request.method = words.value(0);
        QByteArray target = words.value(1);
        const int query = target.indexOf('?');
        // Cut before decoding, so that an encoded question mark stays part of the path.
        if (query >= 0) target.truncate(query);
        request.path = QUrl::fromPercentEncoding(target);
        // The body a POST announces, read in full before the answer.
        int length = 0;
        for (const QByteArray& line : request.head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        // The first reads may already have brought part of the body along with the head.
        request.body = received.mid(headEnd + 4);
        while (request.body.size() < length && request.body.size() < (16 << 20)) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<int>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Logged before answering, so a client that has its reply finds the request counted,
            // and dropped requests count too.
            requests_.append(request);
        }
        answer(fd, request);
    }
    // Half-close and let the client finish reading before the socket goes, so
    // that unread request bytes cannot turn the close into a reset.
    shutdown(fd, SHUT_WR);
    // Ends when the client closes its side or stop() shuts the socket down.
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    forgetFd(fd);  // before close, so stop() never shuts a reused descriptor
    close(fd);
}

void HttpStub::answer(int fd, const Request& request) {
    Fault fault;
    Response response;
    bool found = false;
    QString directory;
    int slowPiece, slowPauseMs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A fault set for this path wins over the general one. Everything needed is copied under
        // the lock, so later setter calls do not change an answer under way.
        fault = pathFaults_.value(request.path, fault_);
        if (responses_.contains(request.path)) {
            response = responses_.value(request.path);
            found = true;
        }
        directory = directory_;
        slowPiece = slowPiece_;
        slowPauseMs = slowPauseMs_;
    }
    // A set response takes precedence over the directory. Only a whole ".." segment is refused:
    // "/a/../b" gets 404, while "/a..b" is looked up.
    if (!found && !directory.isEmpty() && request.path.startsWith(QLatin1Char('/')) &&
        !request.path.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        QFile file(directory + request.path);
        if (file.open(QIODevice::ReadOnly)) {
            response.body = file.readAll();
            found = true;
        }
    }
    if (!found) response = errorPage(404);
    // These faults replace even a response that was found.
    if (fault == Fault::NotFound) response = errorPage(404);
    if (fault == Fault::ServerError) response = errorPage(500);
    // Nothing is sent; serve() then half-closes, so the client sees the connection end without a
    // status line.
    if (fault == Fault::Drop) return;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " +
                      reasonPhrase(response.status) + "\r\n";
    for (const QByteArray& line : response.headers) head += line + "\r\n";
    // Names the full size even when a fault sends less, which is how a client can tell that the
    // body is incomplete.
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    const QByteArray& body = response.body;
    // Rounded down: a 5-byte body sends 2 bytes before the stall or cut.
    const size_t half = static_cast<size_t>(body.size() / 2);

    switch (fault) {
        case Fault::Stall:
            // Keeps the connection open with half the body sent until stop().
            if (sendAll(fd, head.constData(), head.size()) && sendAll(fd, body.constData(), half))
                waitStopping(-1);
            return;
        case Fault::Cut:
            if (sendAll(fd, head.constData(), head.size())) sendAll(fd, body.constData(), half);
            return;
        case Fault::Slow: {
            if (!sendAll(fd, head.constData(), head.size())) return;
            for (int at = 0; at < body.size(); at += slowPiece) {
                // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
                const int piece = std::min(slowPiece, body.size() - at);
                if (!sendAll(fd, body.constData() + at, piece)) return;
                // No pause follows the last piece, and stop() cuts a pause short.
                if (at + piece < body.size() && waitStopping(slowPauseMs)) return;
            }
            return;
        }
        // The error-page faults also end here, their page sent whole.
        default:
            if (sendAll(fd, head.constData(), head.size()))
                sendAll(fd, body.constData(), body.size());
            return;
    }
}

bool HttpStub::sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into an error return instead of a SIGPIPE, which by default would end the test
        // process.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool HttpStub::waitStopping(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A negative time waits for stop() without limit.
    if (ms < 0) {
        stopped_.wait(lock, [this] { return stopping_; });
        return true;
    }
    // True when stopping, false when the time ran out first; the predicate keeps spurious wakeups
    // from ending the pause early.
    return stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void HttpStub::forgetFd(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}
