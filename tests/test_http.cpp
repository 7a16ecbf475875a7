// curlHttpGet and curlHttpDownloading against a local server of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "httpstub.h"
#include "ov2http.h"

namespace {

// Runs curlHttpGet and curlHttpDownloading against a local stub server and checks the return value
// together with what was left in the output variable or on disk. A test first registers responses
// and faults by path, then makes the client calls, then compares the result with the bytes that
// were sent. The fixture gives each test its own server and temporary directory, so request counts
// start from zero. ClosedPort supplies addresses where connecting must fail. Files are read back
// through readFile, which returns a marker text when a file cannot be opened, so a missing file is
// not mistaken for an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Enough bytes to arrive in many chunks, not a multiple of any buffer size,
// and not periodic, so a misplaced chunk shows up as a content mismatch.
QByteArray bigBody() {
    QByteArray body;
    body.reserve(3 * 1024 * 1024 + 17);
    // The fixed seed makes repeated calls return identical bytes. The multiplication wraps modulo
    // 2^32, and the top byte is taken because the low bits of such a generator repeat quickly. The
    // first step gives x = 3554416254, whose top byte is 211.
    quint32 x = 12345;
    while (body.size() < 3 * 1024 * 1024 + 17) {
        x = x * 1103515245u + 12345u;
        body.append(static_cast<char>(x >> 24));
    }
    return body;
}

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: a socket bound to it that never listens. It is bound without
// SO_REUSEADDR, so no other server (another test's stub) can take the port
// meanwhile.
class ClosedPort {
public:
    ClosedPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialising leaves sin_port at 0, which asks the kernel to pick a free port.
        // getsockname then overwrites this struct with the port actually chosen.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~ClosedPort() {
        if (fd >= 0) close(fd);
    }
    // The object owns the descriptor, so a copy would close it a second time, possibly after the
    // number had been reused.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    }

    // Held in host byte order. It stays 0 if the socket could not be created, bound or queried, so
    // tests assert that it is above 0 before using url().
    quint16 port = 0;

private:
    int fd = -1;
};

class Http : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so tests can use server and dir
    // without checking them again.
    void SetUp() override {
        ASSERT_TRUE(server.isListening());
        ASSERT_TRUE(dir.isValid());
    }
    HttpStub server;
    QTemporaryDir dir;
};

}  // namespace

TEST_F(Http, BodyFormReturnsBodyWhateverTheStatusAndDropsALeadingHeaderBlock) {
    const QByteArray notFoundPage = "<html><body><h1>404 Not Found</h1></body></html>";
    // Just the first header block is dropped: "/twice" loses "head" and its blank line but keeps
    // the second blank line. In "/blankfirst" the separator stands at offset 0 with nothing before
    // it, and the body is kept whole.
    static const struct {
        const char* path;
        int status;
        QByteArray sent;
        QByteArray expected;
    } cases[] = {
        {"/plain", 200, "hello", "hello"},
        {"/empty", 200, "", ""},
        {"/headed", 200, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npayload", "payload"},
        {"/blankfirst", 200, "\r\n\r\nrest", "\r\n\r\nrest"},
        {"/twice", 200, "head\r\n\r\nmiddle\r\n\r\ntail", "middle\r\n\r\ntail"},
        {"/missing", 404, notFoundPage, notFoundPage},
        {"/broken", 500, "server trouble", "server trouble"},
        {"/moved", 302, "moved away", "moved away"},  // redirects are not followed
    };
    // Responses are all registered before the first request, so the target of the redirect exists,
    // and a client that followed it would get "hello" instead of "moved away".
    for (const auto& c : cases) {
        HttpStub::Response response{c.status, c.sent, {}};
        if (c.status == 302) response.headers << "Location: /plain";
        server.setResponse(c.path, response);
    }
    for (const auto& c : cases) {
        // The old content must be replaced even when the reply is empty, which the "/empty" row
        // would not show if the variable started out empty.
        QByteArray body = "previous";
        EXPECT_TRUE(curlHttpGet(body, server.url(c.path), 10)) << c.path;
        EXPECT_EQ(body, c.expected) << c.path;
    }
    EXPECT_EQ(server.requestCount("/plain"), 1);  // the 302 was not followed
}

TEST_F(Http, BodyFormFailureLeavesOutputUnchanged) {
    server.setFault("/stall", HttpStub::Fault::Stall);
    server.setFault("/drop", HttpStub::Fault::Drop);
    server.setFault("/cut", HttpStub::Fault::Cut);
    server.setResponse("/stall", "0123456789");
    server.setResponse("/cut", "0123456789");
    // Must stay alive until the loop is done, because its destructor releases the port and another
    // process could then start listening there.
    const ClosedPort closed;
    ASSERT_GT(closed.port, 0);
    const QString urls[] = {
        server.url("/stall"),
        server.url("/drop"),
        server.url("/cut"),
        closed.url("/x"),
        QStringLiteral("notascheme://127.0.0.1/x"),
    };
    for (const QString& url : urls) {
        // Set anew for each URL, so a failure that changed the output is reported for the URL that
        // caused it.
        QByteArray body = "previous";
        EXPECT_FALSE(curlHttpGet(body, url, 1)) << qPrintable(url);
        EXPECT_EQ(body, QByteArray("previous")) << qPrintable(url);
    }
}

TEST_F(Http, ObjectFormAcceptsOnlyAJsonObject) {
    // Valid JSON is not enough: an array or a bare string is refused, and so is an object followed
    // by other text. The "/headed" row shows that a leading header block is removed before
    // parsing.
    static const struct {
        const char* path;
        int status;
        QByteArray sent;
        bool accepted;
    } cases[] = {
        {"/index", 200, R"({"url":"http://h/","items":[{"file":"main.cvd"}]})", true},
        {"/headed", 200, "HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"n\":1}", true},
        {"/array", 200, "[1,2,3]", false},
        {"/string", 200, "\"text\"", false},
        {"/page", 404, "<html><body>404 Not Found</body></html>", false},
        {"/truncated", 200, R"({"url":"http://h/","items":[)", false},
        {"/trailing", 200, R"({"a":1} junk)", false},
        {"/empty", 200, "", false},
    };
    for (const auto& c : cases)
        server.setResponse(c.path, HttpStub::Response{c.status, c.sent, {}});

    for (const auto& c : cases) {
        const QJsonObject previous{{"previous", true}};
        QJsonObject object = previous;
        EXPECT_EQ(curlHttpGet(object, server.url(c.path), 10), c.accepted) << c.path;
        if (!c.accepted) {
            EXPECT_EQ(object, previous) << c.path;
        }
    }

    QJsonObject index;
    ASSERT_TRUE(curlHttpGet(index, server.url("/index"), 10));
    EXPECT_EQ(index.value("url").toString(), QStringLiteral("http://h/"));
    EXPECT_EQ(index.value("items").toArray().at(0).toObject().value("file").toString(),
              QStringLiteral("main.cvd"));

    const ClosedPort closed;
    ASSERT_GT(closed.port, 0);
    QJsonObject object{{"previous", true}};
    EXPECT_FALSE(curlHttpGet(object, closed.url("/"), 5));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(object, (QJsonObject{{"previous", true}}));
}

TEST_F(Http, DownloadWritesWholeFileReportsEveryChunkAndSendsUserAgent) {
    const QByteArray body = bigBody();
    QTemporaryDir served;
    ASSERT_TRUE(served.isValid());
    {
        // The inner scope closes the file, which flushes its buffer, before the server is asked
        // for it.
        QFile file(served.filePath("main.cvd"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    server.serveDirectory(served.path());

    const QString target = dir.filePath("main.cvd");
    {
        // Without truncation the last 1000 'z' bytes would remain behind the new content, and the
        // comparison with body would fail.
        QFile stale(target);  // longer than nothing: must be truncated, not overwritten in place
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray(body.size() + 1000, 'z'));
    }
    unsigned long total = 0;
    int calls = 0;
    // Returning true lets the transfer go on. The argument is added up, so a callback that was
    // given running totals would push the sum past the body size.
    const OV2DownloadProgress progress = [&](unsigned long bytes) {
        total += bytes;
        ++calls;
        return true;
    };
    ASSERT_TRUE(curlHttpDownloading(target, server.url("/main.cvd"), progress, 30));
    EXPECT_EQ(readFile(target), body);
    EXPECT_EQ(total, static_cast<unsigned long>(body.size()));
    EXPECT_GT(calls, 1);  // per-chunk sizes, not one running total

    // Fatal, because the next check takes element 0 of the request list.
    ASSERT_EQ(server.requestCount("/main.cvd"), 1);
    EXPECT_TRUE(server.requests().at(0).head.contains(
        "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko"));
}

// A callback that returns false ends the transfer and makes the call return false. The chunk it
// was told about is already in the file by then, so the file equals the first `first` bytes of the
// body.
TEST_F(Http, DownloadCancelledOnFirstChunkKeepsThatChunk) {
    const QByteArray body = bigBody();
    server.setResponse("/big", body);
    const QString target = dir.filePath("big");
    unsigned long first = 0;
    int calls = 0;
    const bool ok = curlHttpDownloading(
        target, server.url("/big"),
        [&](unsigned long bytes) {
            if (++calls == 1) first = bytes;
            return false;
        },
        30);
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, 1);
    // With first at 0 the next comparison would pass on an empty file and prove nothing.
    ASSERT_GT(first, 0u);
    EXPECT_EQ(readFile(target), body.left(static_cast<int>(first)));
}

// A 404 does not count as a failed download: the call returns true and the error page ends up in
// the target file. Callers must therefore check the content themselves.
TEST_F(Http, DownloadOfErrorPageCompletesAndLeavesThePage) {
    server.setFault(HttpStub::Fault::NotFound);
    const QString target = dir.filePath("main.cvd");
    ASSERT_TRUE(curlHttpDownloading(
        target, server.url("/main.cvd"), [](unsigned long) { return true; }, 30));
    EXPECT_TRUE(readFile(target).contains("404 Not Found"));
}

TEST_F(Http, DownloadFailuresLeaveThePartialFile) {
    const QByteArray body = bigBody();
    server.setResponse("/cut", body);
    server.setResponse("/stall", body);
    server.setFault("/cut", HttpStub::Fault::Cut);
    server.setFault("/stall", HttpStub::Fault::Stall);
    server.setFault("/drop", HttpStub::Fault::Drop);
    static const struct {
        const char* path;
        bool partial;  // the server sends half the body before failing
    } cases[] = {{"/cut", true}, {"/stall", true}, {"/drop", false}};
    for (const auto& c : cases) {
        // mid(1) drops the leading slash, so "/cut" is saved as "cut" inside the temporary
        // directory.
        const QString target = dir.filePath(QString(c.path).mid(1));
        unsigned long total = 0;
        EXPECT_FALSE(curlHttpDownloading(
            target, server.url(c.path),
            [&](unsigned long bytes) {
                total += bytes;
                return true;
            },
            1))
            << c.path;
        // The target is created even when no body arrives, as in the "/drop" row, where it must
        // exist with size 0.
        ASSERT_TRUE(QFile::exists(target)) << c.path;
        const QByteArray kept = readFile(target);
        // Comparing with a prefix of the body's own length-cut copy shows that what was kept has
        // no gaps or foreign bytes, wherever the transfer stopped.
        EXPECT_EQ(kept, body.left(kept.size())) << c.path;
        EXPECT_EQ(static_cast<unsigned long>(kept.size()), total) << c.path;
        if (c.partial) {
            EXPECT_GT(kept.size(), 0) << c.path;
            EXPECT_LT(kept.size(), body.size()) << c.path;
        } else {
            EXPECT_EQ(kept.size(), 0) << c.path;
        }
    }

    const ClosedPort closed;
    ASSERT_GT(closed.port, 0);
    const QString target = dir.filePath("refused");
    EXPECT_FALSE(curlHttpDownloading(
        target, closed.url("/x"),
        [](unsigned long) { return true; }, 5));
}

TEST_F(Http, DownloadIntoMissingDirectoryFailsWithoutARequest) {
    server.setResponse("/main.cvd", "data");
    // The lambda's assignment both records the call and yields true. The flag staying false and
    // the request count staying 0 show that the target is opened before the server is contacted.
    bool called = false;
    EXPECT_FALSE(curlHttpDownloading(
        dir.filePath("absent/main.cvd"), server.url("/main.cvd"),
        [&](unsigned long) { return called = true; }, 5));
    EXPECT_FALSE(called);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath("absent")));
}

// A full disk: the short write must fail the download instead of being
// reported as bytes that reached the file.
TEST_F(Http, DownloadOntoFullDeviceFails) {
    // On Linux this device opens normally but fails each write with "no space left", so the error
    // appears during the transfer and not at opening.
    if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    server.setResponse("/big", bigBody());
    EXPECT_FALSE(curlHttpDownloading(
        "/dev/full", server.url("/big"), [](unsigned long) { return true; }, 30));
}

// Several threads download at once, in a process that has not used libcurl
// before, so the library's first start happens under contention.
TEST_F(Http, ConcurrentDownloadsEachGetTheirOwnFile) {
    constexpr int kThreads = 6;
    // Both length and letter depend on i, from 100000 times 'a' to 100005 times 'f', so data that
    // strayed into another thread's file is noticed.
    for (int i = 0; i < kThreads; ++i)
        server.setResponse(QStringLiteral("/f%1").arg(i), QByteArray(100000 + i, char('a' + i)));
    // Elements are int because std::vector<bool> packs its flags into shared words, and threads
    // writing neighbouring flags would race.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. The other locals are
        // captured by reference and stay valid because the threads are joined below.
        threads.emplace_back([&, i] {
            ok[i] = curlHttpDownloading(
                dir.filePath(QStringLiteral("f%1").arg(i)),
                server.url(QStringLiteral("/f%1").arg(i)), [](unsigned long) { return true; }, 30);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(ok[i]) << i;
        EXPECT_EQ(readFile(dir.filePath(QStringLiteral("f%1").arg(i))),
                  QByteArray(100000 + i, char('a' + i)));
    }
}
