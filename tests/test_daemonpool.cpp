// A pool of daemons behind the direct engine: the endpoints the configuration
// may name, where each file goes (a TCP daemon only up to its stream limit),
// and whole scan runs over two or three real private daemons, one of them
// stopped while it holds files.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "clamavenv.h"
#include "scan/clamavtask.h"
#include "daemons/clamdendpoint.h"
#include "daemons/clamdengine.h"
#include "gatedengine.h"
#include "ncclamavmanager.h"
#include "ov2journals.h"
#include "scan/scansteps.h"
#include "scopedtestenv.h"
#include "testsupport.h"

namespace {

// The path is bytes already encoded for the file system, as QFile::encodeName gives them. Mode
// "wb" empties a file that exists, so a loop of cases can write one name again and again.
bool writeNative(const QByteArray& path, const QByteArray& content) {
    FILE* f = fopen(path.constData(), "wb");
    if (!f) return false;
    fwrite(content.constData(), 1, size_t(content.size()), f);
    return fclose(f) == 0;
}

// Restarts the environment's daemon listening on TCP at 127.0.0.1 as well,
// with `extra` configuration lines; returns the port (0 on failure).
int listenOnTcp(ClamavEnv& env, const QByteArray& extra = QByteArray()) {
    const int port = freePort();
    // The daemon is stopped before its extra configuration is rewritten, and only startDaemon()
    // brings it back. Opening the file WriteOnly empties it, so a second call replaces the port
    // and options of the first one rather than adding to them; any endpoint built from the earlier
    // port is then out of date. On a return of 0 the daemon may be left stopped.
    env.stop();
    QFile conf(env.clamdDir() + "/clamd.extra.conf");
    if (port == 0 || !conf.open(QIODevice::WriteOnly)) return 0;
    conf.write("TCPSocket " + QByteArray::number(port) + "\nTCPAddr 127.0.0.1\n" + extra);
    conf.close();
    return env.startDaemon() ? port : 0;
}

// Parses an entry the test expects to be good. A refusal is recorded with the parser's reason, but
// the test goes on with a default endpoint: the ASSERT macros return without a value and so cannot
// be used in a function that returns one.
ClamdEndpoint endpoint(const QJsonValue& entry) {
    ClamdEndpoint parsed;
    QString why;
    EXPECT_TRUE(ClamdEndpoint::parse(entry, &parsed, &why)) << qPrintable(why);
    return parsed;
}

// A limit of 0 leaves the key out, so the parser's default stream limit applies; an explicit
// streammaxlength of 0 would be refused, as the table of the first test shows. The number is given
// as a double because that is how JSON numbers are held.
ClamdEndpoint tcpAt(int port, qint64 limit = 0) {
    QJsonObject entry{{"address", QString("tcp:127.0.0.1:%1").arg(port)}};
    if (limit > 0) entry.insert("streammaxlength", double(limit));
    return endpoint(entry);
}

// The endpoint names the socket only and states no limits, so clamd's default sizes are held
// against a file, not what the daemon's own configuration file says.
ClamdEndpoint unixOf(const ClamavEnv& env) { return endpoint("unix:" + env.clamdSocket()); }

int sum(const QList<int>& values) {
    int total = 0;
    for (int v : values) total += v;
    return total;
}

// Each row is one entry and what parse() must make of it. Among the refused ones are a relative
// socket path, a path of 121 bytes (a Unix socket address on Linux holds 108), a line break inside
// a path, the ports 0 and 65536 on either side of the valid range, and hosts with characters no
// host name has. Limits are refused when they are not a size, negative, or, for the stream limit,
// zero.
TEST(ClamdEndpointParse, TakesOnlyWhatNamesASocketOrAHostAndPort) {
    struct Case {
        QJsonValue entry;
        bool ok;
        const char* name;   // name() of a parsed endpoint
        qint64 limit;       // its stream limit
        // Rows that leave these two out expect clamd's defaults. A stated 0 is kept as 0 and not
        // replaced by the default, and "3G" is 3221225472, which no longer fits 32 bits, hence the
        // 64-bit fields.
        qint64 maxFile = DaemonLimits::kDefaultMaxFileSize;
        qint64 maxScan = DaemonLimits::kDefaultMaxScanSize;
    } cases[] = {
        {"unix:/run/clamav/clamd.ctl", true, "unix:/run/clamav/clamd.ctl", 0},
        {"tcp:127.0.0.1:3310", true, "tcp:127.0.0.1:3310", ClamdEndpoint::kDefaultStreamLimit},
        {"tcp:scan-2.lan:3310", true, "tcp:scan-2.lan:3310", ClamdEndpoint::kDefaultStreamLimit},
        {"tcp:[::1]:3310", true, "tcp:[::1]:3310", ClamdEndpoint::kDefaultStreamLimit},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"streammaxlength", "25M"}}, true,
         "tcp:10.0.0.2:3310", 25 * 1024 * 1024},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"streammaxlength", 4096}}, true,
         "tcp:10.0.0.2:3310", 4096},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"maxfilesize", "1M"}}, true,
         "tcp:10.0.0.2:3310", ClamdEndpoint::kDefaultStreamLimit, 1024 * 1024},
        {QJsonObject{{"address", "unix:/run/c.ctl"}, {"maxfilesize", 0}, {"maxscansize", "3G"}},
         true, "unix:/run/c.ctl", 0, 0, 3LL * 1024 * 1024 * 1024},
        {"unix:relative/clamd.ctl", false, "", 0},
        {"unix:", false, "", 0},
        {"unix:/" + QString(120, 'a'), false, "", 0},
        {"unix:/tmp/a\nLocalSocket /x", false, "", 0},
        {"tcp:127.0.0.1", false, "", 0},
        {"tcp:127.0.0.1:0", false, "", 0},
        {"tcp:127.0.0.1:65536", false, "", 0},
        {"tcp:127.0.0.1:33x", false, "", 0},
        {"tcp:-oProxyCommand=x:3310", false, "", 0},
        {"tcp:host;rm -rf /:3310", false, "", 0},
        {"tcp:[::1;x]:3310", false, "", 0},
        {"tcp::3310", false, "", 0},
        {"http://127.0.0.1:3310", false, "", 0},
        {"/run/clamav/clamd.ctl", false, "", 0},
        {3310, false, "", 0},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"streammaxlength", "lots"}}, false, "", 0},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"streammaxlength", 0}}, false, "", 0},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"streammaxlength", -5}}, false, "", 0},
        {QJsonObject{{"streammaxlength", 4096}}, false, "", 0},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"maxfilesize", "big"}}, false, "", 0},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"maxscansize", -1}}, false, "", 0},
        {QJsonObject{{"address", "tcp:10.0.0.2:3310"}, {"maxscansize", "5G"}}, false, "", 0},
    };
    for (const Case& c : cases) {
        // A JSON document holds an array or an object at its top, so the entry, which may be a
        // bare string or number, is wrapped in an array to be printed.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.entry}).toJson(QJsonDocument::Compact).toStdString());
        ClamdEndpoint parsed;
        QString why;
        const bool ok = ClamdEndpoint::parse(c.entry, &parsed, &why);
        EXPECT_EQ(ok, c.ok);
        // A refusal must come with a reason. Nothing else of a refused endpoint is looked at, so
        // the name and limit in those rows are only fillers.
        if (!ok) {
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        EXPECT_EQ(parsed.name(), QString(c.name));
        // The stream limit matters for TCP alone; the 0 in the rows of Unix sockets is not
        // compared.
        if (parsed.kind == ClamdEndpoint::Tcp) EXPECT_EQ(parsed.streamLimit, c.limit);
        EXPECT_EQ(parsed.limitsInForce().maxFileSize, c.maxFile) << "stated, else clamd's own";
        EXPECT_EQ(parsed.limitsInForce().maxScanSize, c.maxScan);
    }

    // The whole key: junk is left out, nothing given means the local daemon.
    const ClamdEndpoint fallback = ClamdEndpoint::configFile("/etc/clamav/clamd.conf");
    QStringList refused;
    QList<ClamdEndpoint> list = ClamdEndpoint::parseList(
        QJsonArray{"tcp:127.0.0.1:3310", "nonsense", "unix:/run/c.ctl"}, fallback, &refused);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].name(), QString("tcp:127.0.0.1:3310"));
    EXPECT_EQ(list[1].name(), QString("unix:/run/c.ctl"));
    EXPECT_EQ(refused.size(), 1);
    // An absent key and an empty array are treated alike: the fallback comes back as the only
    // entry, recognised here by its kind. The list of refused entries is not cleared between these
    // calls, which is why it is emptied before the next check.
    for (const QJsonValue& none : {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonArray())}) {
        list = ClamdEndpoint::parseList(none, fallback, &refused);
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].kind, ClamdEndpoint::ConfigFile);
    }
    refused.clear();
    EXPECT_TRUE(ClamdEndpoint::parseList(QJsonArray{"junk"}, fallback, &refused).isEmpty())
        << "named daemons that are all junk scan nothing rather than another daemon";
}

TEST(ClamdEndpointParse, TheConfigurationNamesTheDaemonsAndJunkIsLeftOut) {
    ensureCoreApplication();
    struct Case {
        const char* name;
        QJsonValue daemons;  // undefined: no key
        // Tells "no daemons named" from "daemons named, none of them usable": the row with junk
        // only expects true together with an empty list.
        bool configured;
        QStringList names;
    } cases[] = {
        {"no key", QJsonValue(QJsonValue::Undefined), false, {}},
        {"two and junk", QJsonArray{"tcp:127.0.0.1:3310", "tcp:x;y:1", "unix:/run/c.ctl"}, true,
         {"tcp:127.0.0.1:3310", "unix:/run/c.ctl"}},
        {"junk only", QJsonArray{"ftp:x"}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortTempDir dir;
        NCClamavManager manager;
        OV2Journals journal;
        QJsonObject config{{"database", dir.file("records.db")}, {"url", "http://127.0.0.1:9/i"}};
        if (!c.daemons.isUndefined()) config.insert("clamddaemons", c.daemons);
        ASSERT_TRUE(manager.loadConfigure(journal, config));
        // Starts as the opposite of what is expected, so that a call which never writes the flag
        // fails the test. For "no key" it starts true and has to come back false.
        bool configured = !c.configured;
        QStringList names;
        for (const ClamdEndpoint& e : manager.configuredDaemons(&configured)) names << e.name();
        EXPECT_EQ(configured, c.configured);
        // Without the key the list is whatever the manager falls back to, and it is not compared.
        if (c.configured) EXPECT_EQ(names, c.names);
    }
}

// The limits are inclusive: under MaxFileSize 1M a file of 1048576 bytes is read whole and one of
// 1048577 is not. With every configured limit off, the hard one still applies, and the reason then
// quotes 2147483647 instead of an option's name.
TEST(DaemonLimits, AFileIsReadWholeOnlyWithinEveryLimitAndTheHardOne) {
    const qint64 hard = DaemonLimits::kHardMaxFileSize;
    DaemonLimits none = DaemonLimits::none();
    // MaxScanSize 0 switches that limit off, so MaxFileSize is the only configured one that can be
    // named in a reason.
    const DaemonLimits oneMeg = DaemonLimits::fromConfig("MaxFileSize 1M\nMaxScanSize 0\n");
    const struct {
        // A reference, so the limits declared above have to outlive the table.
        const DaemonLimits& limits;
        qint64 size;
        const char* named;  // the limit the reason names; null: read whole
    } cases[] = {
        {none, hard, nullptr},          {none, hard + 1, "2147483647"},
        {none, 5000LL * 1000000, "2147483647"},
        {oneMeg, 1024 * 1024, nullptr}, {oneMeg, 1024 * 1024 + 1, "MaxFileSize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const QString why = c.limits.exceededBy(c.size, "tcp:10.0.0.2:3310");
        EXPECT_EQ(why.isEmpty(), c.named == nullptr) << qPrintable(why);
        if (c.named) {
            EXPECT_TRUE(why.contains(c.named)) << qPrintable(why);
            EXPECT_TRUE(why.contains("tcp:10.0.0.2:3310")) << qPrintable(why);
        }
    }
    // The local daemon's configuration file, read for the default endpoint.
    ShortTempDir dir;
    QFile conf(dir.file("clamd.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    // clamd takes the first line of an option.
    conf.write("LocalSocket /run/x.ctl\nMaxFileSize 25M\nMaxFileSize 0\n");
    conf.close();
    // The first MaxFileSize line gives 26214400 bytes and the later 0 does not switch the limit
    // off. MaxScanSize is missing from the file, which means clamd's default and not "no limit".
    const DaemonLimits local = ClamdEndpoint::configFile(conf.fileName()).limitsInForce();
    EXPECT_EQ(local.maxFileSize, 25 * 1024 * 1024);
    EXPECT_EQ(local.maxScanSize, DaemonLimits::kDefaultMaxScanSize);
}

// A stranger at a TCP address that takes the daemon's requests (zIDSESSION,
// zINSTREAM with its chunks, zPING) and answers the first `fair` scan requests
// it gets, on any connection, "N: stream: OK" after `delayMs`; every later one
// it answers as told: nothing at all (pings included), or garbage.
class FakeTcpDaemon {
public:
    enum Misbehaviour { Silent, Garbage };

    // Binds to port 0 on the loopback address, so the kernel picks a free port, and getsockname()
    // tells which. If any of the three calls fails, port() stays 0, which the tests check before
    // they go on. The acceptor thread is started last, when the fields it reads are set, and
    // started in either case, so the destructor has a thread to join.
    FakeTcpDaemon(Misbehaviour how, int fair, int delayMs = 0)
        : how(how), fair(fair), delayMs(delayMs) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 16) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptLoop(); });
    }
    // The order matters. The flag is set first, so every loop sees it within one 50 ms poll. The
    // acceptor is joined before the handlers, because it appends to their vector and could
    // otherwise change it during the loop. The listener is closed last, once no thread polls its
    // descriptor number any more.
    ~FakeTcpDaemon() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        for (std::thread& t : handlers) t.join();
        ::close(listener);
    }
    int port() const { return port_; }

private:
    // Polls for 50 ms at a time instead of blocking in accept, so that the stop flag is noticed.
    // Each connection gets a thread of its own, kept in the vector until the destructor joins it,
    // so a slow reply on one connection does not delay the others.
    void acceptLoop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) handlers.emplace_back([this, fd] { serve(fd); });
        }
    }
    // TCP may deliver fewer bytes than asked for: a 4-byte length can arrive as 1 byte and then 3,
    // so the loop moves the pointer on and asks for the rest. It gives up on an error or when the
    // peer closes, and also reports failure when the daemon is being stopped, even if the data
    // came in full.
    bool readExactly(int fd, char* data, size_t size) {
        while (size > 0 && !stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, data, size, 0);
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return !stopping;
    }
    // A command ends at its NUL byte. It is read one byte at a time because the chunks of a
    // zINSTREAM follow directly, and a larger read would swallow the start of them.
    bool readCommand(int fd, QByteArray* command) {
        command->clear();
        char c = 0;
        while (readExactly(fd, &c, 1) && c != '\0') command->append(c);
        return !stopping && c == '\0';
    }
    // The chunks of a zINSTREAM, up to the one of length 0.
    bool readStream(int fd) {
        for (;;) {
            unsigned char length[4];
            if (!readExactly(fd, reinterpret_cast<char*>(length), 4)) return false;
            // The length of a chunk comes in network byte order: the bytes 00 00 10 00 mean 16 <<
            // 8, that is 4096.
            const quint32 n = quint32(length[0]) << 24 | quint32(length[1]) << 16 |
                              quint32(length[2]) << 8 | quint32(length[3]);
            if (n == 0) return true;
            // The content is thrown away, but it has to be read in full, or the next length or
            // command would be looked for in the middle of it.
            QByteArray chunk(int(n), '\0');
            if (!readExactly(fd, chunk.data(), n)) return false;
        }
    }
    // Handles one connection. The request number and the silence belong to the connection, while
    // the count of scans is shared by all of them, so the fair answers run out for the daemon as a
    // whole. A silent daemon also stops answering pings on a connection once it has withheld a
    // reply there; a garbage one goes on answering them.
    void serve(int fd) {
        QByteArray command;
        int number = 0;
        bool silent = false;
        while (readCommand(fd, &command)) {
            if (command == "zIDSESSION") continue;
            if (command == "zEND") break;
            // Replies in a session carry the number of their request, counted from 1 on each
            // connection. zIDSESSION and zEND are handled above and take no number, but a zPING
            // does.
            ++number;
            if (command == "zINSTREAM") {
                // The stream is read to its end before the daemon decides how to behave, so the
                // client can finish sending and is then left waiting for the reply.
                if (!readStream(fd)) break;
                // One atomic increment both counts and decides, so exactly `fair` scans get a
                // proper answer however many connections ask at once. With 20, the twentieth is
                // answered and the twenty-first is not; with 0 none is.
                if (++scans > fair) {
                    if (how == Silent) silent = true;
                    // The text lacks the "N: " that ties a reply to its request.
                    if (how == Garbage) reply(fd, "what is a stream?");
                    continue;
                }
                if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                reply(fd, QByteArray::number(number) + ": stream: OK");
            } else if (!silent) {
                reply(fd, QByteArray::number(number) + ": PONG");
            }
        }
        ::close(fd);
    }
    // One byte more than the text is sent: the NUL that QByteArray keeps after its data, which
    // ends a reply in this form of the protocol. MSG_NOSIGNAL turns a write to a closed connection
    // into an error; without it SIGPIPE would end the whole test process.
    void reply(int fd, const QByteArray& text) {
        ::send(fd, text.constData(), size_t(text.size()) + 1, MSG_NOSIGNAL);
    }

    const Misbehaviour how;
    const int fair;
    const int delayMs;
    int listener = -1;
    int port_ = 0;
    // Written by the destructor while the acceptor and the handlers read it, hence atomic.
    std::atomic<bool> stopping{false};
    std::atomic<int> scans{0};
    std::thread acceptor;
    std::vector<std::thread> handlers;  // touched by the acceptor, then by the destructor
};

// Gives a test two real daemons: the shared one, reached by its Unix socket, and one of the
// fixture's own on TCP. Since gtest builds a new fixture for each test, the TCP daemon can be
// reconfigured, frozen or stopped without touching other tests; the shared one must be left as it
// is.
class DaemonPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        ASSERT_TRUE(tcpEnv.ok()) << qPrintable(tcpEnv.error());
        tcpPort = listenOnTcp(tcpEnv);
        ASSERT_GT(tcpPort, 0) << qPrintable(tcpEnv.error());
        // The directory findings are moved to, kept as encoded bytes because the engine takes and
        // returns paths in that form.
        moveDir = QFile::encodeName(dir.file("q/.qra"));
        ASSERT_TRUE(QDir().mkpath(dir.file("q/.qra")));
        ASSERT_TRUE(QDir().mkpath(dir.file("t")));
    }
    void TearDown() override { QProcess::execute("rm", {"-rf", dir.path()}); }

    // Writes the file anew on each call. The loops rely on this, because a case that finds the
    // file infected has moved it away.
    QByteArray fileWith(const QString& name, const QByteArray& content) {
        const QByteArray path = QFile::encodeName(dir.file("t/" + name));
        EXPECT_TRUE(writeNative(path, content));
        return path;
    }

    ShortTempDir dir;
    // Declared as a member rather than shared, so its daemon belongs to one test.
    ClamavEnv tcpEnv;
    int tcpPort = 0;
    QByteArray moveDir;
    // The stop flag handed to each scan. No test sets it, so no scan here ends because it was told
    // to stop.
    std::atomic<bool> noStop{false};
};

TEST_F(DaemonPoolTest, ATcpDaemonTakesFilesUpToItsLimitAndLargerOnesGoToALocalDaemon) {
    // EICAR first, then padding: 2,000 bytes in all.
    const QByteArray large = ClamavEnv::eicar() + QByteArray(2000 - 68, '\n');
    struct Case {
        const char* name;
        bool withLocal;
        qint64 limit;
        int size;  // bytes of the infected file
        ScanOutcome::Kind kind;
        // The counts also show how the file was routed: {0, 1} means the TCP daemon was passed
        // over and the local one answered.
        QList<int> answered;  // per daemon: TCP first, then the local one
    } cases[] = {
        {"small enough for TCP", false, 1000, 68, ScanOutcome::Infected, {1}},
        {"exactly the limit", false, 2000, 2000, ScanOutcome::Infected, {1}},
        {"too large, no local daemon", false, 1999, 2000, ScanOutcome::Limited, {0}},
        {"too large, a local daemon", true, 1000, 2000, ScanOutcome::Infected, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is inclusive: 2000 bytes go to a daemon with a limit of 2000, but not to one
        // with 1999. In that case, with no other daemon to turn to, the outcome is Limited and not
        // an error.
        QList<ClamdEndpoint> daemons{tcpAt(tcpPort, c.limit)};
        if (c.withLocal) daemons.append(unixOf(ClamavEnv::shared()));
        // A new engine for each case, so the counts of answers start from zero.
        ClamdEngine engine(daemons);
        const QByteArray file =
            fileWith("eicar.com", c.size == 68 ? ClamavEnv::eicar() : large.left(c.size));
        const ScanOutcome o = engine.scanFile(file, moveDir, noStop);
        EXPECT_EQ(o.kind, c.kind) << o.stderrText.constData() << " " << qPrintable(o.virus);
        EXPECT_EQ(engine.answeredPerDaemon(), c.answered);
        if (c.kind == ScanOutcome::Infected) {
            EXPECT_EQ(o.virus, ClamavEnv::eicarVirusName());
            EXPECT_EQ(o.movedPath, moveDir + "/eicar.com") << "moved here, whoever scanned it";
            // Frees the name in the move directory. The next infected case expects exactly
            // "/eicar.com" there again.
            EXPECT_TRUE(QFile::remove(QFile::decodeName(o.movedPath)));
        } else {
            EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(file))) << "left in its place";
            EXPECT_TRUE(o.movedPath.isEmpty());
        }
    }
    // Clean content over TCP, several chunks of it.
    ClamdEngine engine({tcpAt(tcpPort)});
    const ScanOutcome o =
        engine.scanFile(fileWith("big.txt", QByteArray(300 * 1024, 'x')), moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Clean) << o.stderrText.constData();
}

// A sparse file of `size` bytes holding the EICAR string near its end.
bool eicarNearTheEnd(const QByteArray& path, qint64 size) {
    FILE* f = fopen(path.constData(), "wb");
    if (!f) return false;
    const QByteArray e = ClamavEnv::eicar();
    // Only the 68 bytes of the signature are written, 4096 bytes before the end; for 3000000000
    // bytes they start at 2999995904. What comes before stays a hole and takes next to no disk
    // space. A size below 4096 makes the offset negative, and the function returns false.
    bool ok = fseeko(f, size - 4096, SEEK_SET) == 0 &&
              fwrite(e.constData(), 1, size_t(e.size()), f) == size_t(e.size());
    // fclose() stands first so that the file is closed even after a failed write. It also has to
    // come before truncate(), which sets the final size, because it flushes the buffered
    // signature.
    ok = fclose(f) == 0 && ok;
    return ok && truncate(path.constData(), off_t(size)) == 0;
}

// For maxfilesize and maxscansize, 0 and "left out" differ: 0 switches the limit off, a missing
// key means clamd's default. That is why the second limit defaults to Undefined and is inserted
// only when given.
ClamdEndpoint withLimits(const QString& address, const QJsonValue& maxFileSize,
                         const QJsonValue& maxScanSize = QJsonValue(QJsonValue::Undefined)) {
    QJsonObject entry{{"address", address}, {"maxfilesize", maxFileSize}};
    if (!maxScanSize.isUndefined()) entry.insert("maxscansize", maxScanSize);
    return endpoint(entry);
}

TEST_F(DaemonPoolTest, EachFileIsHeldAgainstTheLimitsOfTheDaemonThatWouldScanIt) {
    // The TCP daemon reads no file above 1 MiB, and its entry says so.
    tcpPort = listenOnTcp(tcpEnv, "MaxFileSize 1M\n");
    ASSERT_GT(tcpPort, 0) << qPrintable(tcpEnv.error());
    const QString tcp = QString("tcp:127.0.0.1:%1").arg(tcpPort);
    const QString local = "unix:" + ClamavEnv::shared().clamdSocket();
    // The local daemon through a configuration of its own with every limit off.
    const QString offConf = dir.file("off.conf");
    ASSERT_TRUE(writeNative(QFile::encodeName(offConf),
                            "LocalSocket " + QFile::encodeName(ClamavEnv::shared().clamdSocket()) +
                                "\nMaxFileSize 0\nMaxScanSize 0\n"));
    // Exactly 2 MiB with the signature at the very start, so a daemon that accepts the file is
    // bound to find it, and one held to 1 MiB must not be given it.
    const QByteArray twoMiB = ClamavEnv::eicar() + QByteArray(2 * 1024 * 1024 - 68, 'x');
    const QByteArray huge = QFile::encodeName(dir.file("t/huge.iso"));
    // Above 2147483647 bytes, so it is too large even with all configured limits off. The cases
    // that use it leave it in place, so one file serves them both.
    ASSERT_TRUE(eicarNearTheEnd(huge, 3000LL * 1000 * 1000));
    struct Case {
        const char* name;
        QList<ClamdEndpoint> daemons;
        bool huge;           // the 3 GB file, else 2 MiB with the signature first
        const char* named;   // in the reason of a file not scanned; null: infected
        QList<int> answered;
    } cases[] = {
        {"the TCP daemon's own MaxFileSize", {withLimits(tcp, "1M")}, false, "MaxFileSize", {0}},
        {"then a daemon that reads it scans it", {withLimits(tcp, "1M"), endpoint(local)}, false,
         nullptr, {0, 1}},
        {"a local daemon named by its socket, limits stated", {withLimits(local, 1048576)}, false,
         "MaxFileSize", {0}},
        {"no limit stated is the hard one still", {withLimits(local, 0, 0)}, true, "2147483647",
         {0}},
        {"the local configuration's limits off", {ClamdEndpoint::configFile(offConf)}, true,
         "2147483647", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClamdEngine engine(c.daemons);
        const QByteArray file = c.huge ? huge : fileWith("eicar.com", twoMiB);
        const ScanOutcome o = engine.scanFile(file, moveDir, noStop);
        // A count of 0 for a file over the limit shows that the engine decided by itself, before
        // any daemon gave an answer.
        EXPECT_EQ(engine.answeredPerDaemon(), c.answered);
        if (!c.named) {
            EXPECT_EQ(o.kind, ScanOutcome::Infected) << o.stderrText.constData();
            EXPECT_TRUE(QFile::remove(QFile::decodeName(o.movedPath)));
            continue;
        }
        EXPECT_EQ(o.kind, ScanOutcome::Limited) << o.stderrText.constData();
        EXPECT_TRUE(o.limitWhy.contains(c.named)) << qPrintable(o.limitWhy);
        // The daemon given by its configuration file is left out here: only endpoints named by an
        // address must appear by name in the reason.
        if (c.daemons.first().kind != ClamdEndpoint::ConfigFile)
            EXPECT_TRUE(o.limitWhy.contains(c.daemons.first().name())) << qPrintable(o.limitWhy);
        EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(file))) << "left in its place";
    }
}

TEST_F(DaemonPoolTest, AFindingInWhatWasSentStandsWhenTheFileGrowsPastTheStreamLimit) {
    // The file fits the stream limit when it is opened and grows past it
    // before its content is sent: only the first 4,096 bytes reach the daemon.
    struct Case {
        const char* name;
        QByteArray start;
        ScanOutcome::Kind kind;
    } cases[] = {
        {"the signature in what was sent", ClamavEnv::eicar(), ScanOutcome::Infected},
        {"nothing in what was sent", QByteArray(1000, 'x'), ScanOutcome::Limited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files pass the check at opening, with 68 and 1000 bytes against 4096. After the
        // hook has added 8192 they have 8260 and 9192, so part of each is never sent. A signature
        // in the part that was sent is proof enough, while a clean answer about a part says
        // nothing of the rest and becomes Limited.
        ClamdEngine engine({tcpAt(tcpPort, 4096)});
        // Runs between the opening of the file and the sending of its content, which makes the
        // growth happen at the same point in each run instead of depending on timing.
        engine.setBeforeSend([](const QByteArray& file) {
            QFile grow(QFile::decodeName(file));
            ASSERT_TRUE(grow.open(QIODevice::Append));
            grow.write(QByteArray(8192, 'y'));
        });
        const QByteArray file = fileWith("grows.com", c.start);
        const ScanOutcome o = engine.scanFile(file, moveDir, noStop);
        EXPECT_EQ(o.kind, c.kind) << o.stderrText.constData() << " " << qPrintable(o.virus);
        // The daemon did answer in both cases, unlike a file that is refused for its size before
        // it is sent.
        EXPECT_EQ(engine.answeredPerDaemon(), QList<int>{1});
        if (c.kind == ScanOutcome::Infected) {
            EXPECT_EQ(o.virus, ClamavEnv::eicarVirusName());
            EXPECT_EQ(o.movedPath, moveDir + "/grows.com");
            EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(file))) << "moved as any finding";
            // The whole grown file is moved, 8260 bytes, not just the 4096 that were scanned.
            EXPECT_EQ(QFileInfo(QFile::decodeName(o.movedPath)).size(), 68 + 8192);
            EXPECT_TRUE(QFile::remove(QFile::decodeName(o.movedPath)));
        } else {
            EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(file)));
        }
    }
}

TEST_F(DaemonPoolTest, AFileFailsOnlyWhenNoDaemonIsLeft) {
    // A port with no listener, so connections to it are refused.
    const int nobody = freePort();
    const QByteArray file = fileWith("c.txt", "clean");
    {
        ClamdEngine engine({tcpAt(nobody), unixOf(ClamavEnv::shared())});
        // Repeated to show that the dead daemon, though first in the list, costs no file: the
        // other one answers all three, and the failed attempts are not counted as answers.
        for (int i = 0; i < 3; ++i) {
            const ScanOutcome o = engine.scanFile(file, moveDir, noStop);
            EXPECT_EQ(o.kind, ScanOutcome::Clean) << o.stderrText.constData();
        }
        EXPECT_EQ(engine.answeredPerDaemon(), (QList<int>{0, 3}));
    }
    ClamdEngine engine({tcpAt(nobody), endpoint("unix:" + dir.file("none.sock"))});
    const ScanOutcome o = engine.scanFile(file, moveDir, noStop);
    EXPECT_EQ(o.kind, ScanOutcome::Error);
    EXPECT_TRUE(o.unreachable) << "no daemon answered at all";
    // An empty list is what a configuration with nothing but junk yields. It has to be reported as
    // unreachable too, and never as a clean file.
    ClamdEngine none(QList<ClamdEndpoint>{});
    EXPECT_TRUE(none.scanFile(file, moveDir, noStop).unreachable);
}

// A daemon that takes a request and never answers it cannot hold a scan: the
// request fails as the daemon lost at its deadline, a base and an allowance
// for the file's size, so a large file is given the longer time it needs.
TEST_F(DaemonPoolTest, ARequestFailsAsTheDaemonLostAtADeadlineThatGrowsWithTheFile) {
    // With 1000 fair answers this one never gets as far as its silence in this test; only its
    // delay counts.
    FakeTcpDaemon slow(FakeTcpDaemon::Silent, 1000, 1500);  // answers, after 1.5 s
    FakeTcpDaemon silent(FakeTcpDaemon::Silent, 0);        // never answers
    ASSERT_GT(slow.port(), 0);
    ASSERT_GT(silent.port(), 0);
    ClamdClient::Options options;
    options.quietMs = 3600000;  // no ping: only the deadline can end the wait
    // The small file gets little more than the base of 300 ms, which is less than the 1500 ms the
    // slow daemon takes, so it is given up. The large one is 1 MiB and gets 300 + 4000 = 4300 ms,
    // enough for the same daemon's answer.
    options.replyMs = 300;
    options.replyMsPerMiB = 4000;
    const QByteArray small = fileWith("small.txt", "clean");
    const QByteArray large = fileWith("large.txt", QByteArray(1 << 20, 'x'));
    struct Case {
        const char* name;
        int port;
        QByteArray file;
        ClamdReply::Kind kind;
        bool lost;
    } cases[] = {
        {"a small file, a slow daemon", slow.port(), small, ClamdReply::Failed, true},
        {"a large file, the same daemon", slow.port(), large, ClamdReply::Clean, false},
        {"a silent daemon", silent.port(), small, ClamdReply::Failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClamdClient client(tcpAt(c.port), options);
        // The test opens the descriptor and closes it after the scan; the client only reads from
        // it.
        const int fd = ::open(c.file.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ClamdReply reply;
        EXPECT_TRUE(endsWithin(30, [&] { reply = client.scanDescriptor(fd, noStop); }));
        ::close(fd);
        EXPECT_EQ(reply.kind, c.kind) << reply.text.constData();
        EXPECT_EQ(reply.daemonLost, c.lost) << reply.text.constData();
        if (c.lost) EXPECT_TRUE(reply.text.contains("no answer")) << reply.text.constData();
    }
}

// --- Whole runs ------------------------------------------------------------------

class PoolRunTest : public DaemonPoolTest {
protected:
    void SetUp() override {
        DaemonPoolTest::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function only, so without this
        // check the set-up would go on with no daemon running.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ClamavEnv::shared().copyConfInto(testEnv.sysroot()));
        manager = std::make_unique<NCClamavManager>();
        OV2Journals journal;
        ASSERT_TRUE(manager->loadConfigure(
            journal,
            QJsonObject{{"database", dir.file("records.db")}, {"url", "http://127.0.0.1:9/i"}}));
        // Infected files in several folders, some of one name.
        for (int i = 0; i < files; ++i) {
            const bool infected = i % (files / kInfected) == 0;
            const int k = i / (files / kInfected);
            const QString folder = QString("t/d%1").arg(infected ? k % 6 : i % 6);
            ASSERT_TRUE(QDir().mkpath(dir.file(folder)));
            const QString name = infected ? QString("eicar%1.com").arg(k / 6)
                                          : QString("f%1.txt").arg(i);
            ASSERT_TRUE(writeNative(QFile::encodeName(dir.file(folder + "/" + name)),
                                    infected ? ClamavEnv::eicar() : "clean " + QByteArray::number(i)));
        }
    }
    // The manager goes first, because its database file lies in the directory that the base class
    // then removes.
    void TearDown() override {
        manager.reset();
        DaemonPoolTest::TearDown();
    }

    // The task is handed the addresses of the fixture's progress and of the manager's database, so
    // it must be gone before TearDown() resets the manager. The tests keep it as a local variable,
    // which ensures that.
    std::unique_ptr<ClamavTask> makeTask(std::shared_ptr<ScanEngine> engine) {
        const int summary = beginPathRequest(manager->database(), dir.file("t"));
        return std::make_unique<ClamavTask>(&progress, &manager->database(), 2, summary,
                                            dir.file("t"), QDir(dir.file("q")), std::move(engine));
    }

    // Every infected file is in the quarantine once, with one record each, and
    // nothing is left in the move directory or where it was.
    void expectQuarantinedOnce() {
        const QStringList quarantined =
            QDir(dir.file("q/quarantined")).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(quarantined.size(), kInfected) << qPrintable(quarantined.join(' '));
        EXPECT_TRUE(QDir(dir.file("q/.qra")).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QList<QJsonObject> rows;
        int changes = 0, id = 0;
        ASSERT_TRUE(
            manager->database().exec(changes, id, rows, "SELECT ift_quarantined FROM t_infectes"));
        QSet<QString> places;
        // The number of rows and the number of distinct places are both compared with 12. A file
        // recorded twice would give 13 rows, and two records for one place would leave fewer than
        // 12 places.
        for (const QJsonObject& row : rows) places.insert(row.value("ift_quarantined").toString());
        EXPECT_EQ(rows.size(), kInfected);
        EXPECT_EQ(places.size(), kInfected) << "one record per quarantined file";
        QProcess find;
        // Looks for the names of the infected files only, so a file that holds the signature under
        // another name, such as one too large to be scanned, may stay in the tree.
        find.start("find", {dir.file("t"), "-name", "eicar*"});
        find.waitForFinished();
        EXPECT_TRUE(find.readAllStandardOutput().isEmpty()) << "no infected file left in place";
    }

    // Returns the rows of t_logfile as lines of JSON. It is used only in failure messages, so a
    // failed query simply gives an empty text.
    QString recordedReasons() {
        QList<QJsonObject> rows;
        int changes = 0, id = 0;
        manager->database().exec(changes, id, rows, "SELECT * FROM t_logfile");
        QStringList reasons;
        for (const QJsonObject& row : rows)
            reasons << QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
        return reasons.join('\n');
    }

    // This has to stay a multiple of kInfected, since SetUp() places an infected file at every
    // (files / kInfected)-th index. With 605 files the step would still be 50, and 13 files would
    // be infected instead of 12.
    static constexpr int files = 600;
    static constexpr int kInfected = 12;
    // Built from `dir`, which is a member of the base class and therefore already exists at this
    // point.
    ScopedTestEnv testEnv{dir.file("sysroot")};  // the clamd engine's configuration below it
    std::unique_ptr<NCClamavManager> manager;
    ScanProgress progress;  // what the tasks report through
};

// The only daemon answers garbage or nothing: at once (no file ever reaches
// it: the run ends as Unreachable after the first few), or after 20 files (the
// run waits for it, then ends as ScannerLost). Either way step 7, within the
// request's deadline and the wait, and only the files answered count as scanned.
TEST_F(PoolRunTest, ADaemonThatAnswersGarbageOrNothingEndsTheRunWithStep7) {
    struct Case {
        const char* name;
        FakeTcpDaemon::Misbehaviour how;
        int fair;
        ClamavTask::Ending ending;
        const char* begins;
    } cases[] = {
        {"silent", FakeTcpDaemon::Silent, 0, ClamavTask::Ending::Unreachable,
         scansteps::kEndedNoScanner},
        {"garbage", FakeTcpDaemon::Garbage, 0, ClamavTask::Ending::Unreachable,
         scansteps::kEndedNoScanner},
        {"silent after 20 files", FakeTcpDaemon::Silent, 20, ClamavTask::Ending::ScannerLost,
         scansteps::kEndedScannerLost},
        {"garbage after 20 files", FakeTcpDaemon::Garbage, 20, ClamavTask::Ending::ScannerLost,
         scansteps::kEndedScannerLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the engine and the task, so it is destroyed after them, when no client
        // is using its connections any more.
        FakeTcpDaemon fake(c.how, c.fair);
        ASSERT_GT(fake.port(), 0);
        DaemonPool::Options options;
        options.client.quietMs = 3600000;  // no ping: the request's deadline decides
        options.client.replyMs = 300;
        auto engine = std::make_shared<ClamdEngine>(QList<ClamdEndpoint>{tcpAt(fake.port())},
                                                    options);
        auto task = makeTask(engine);
        task->setScannerWait(500, 20);
        EXPECT_TRUE(endsWithin(60, [&] { task->run(); }));
        EXPECT_EQ(task->ending(), c.ending);
        QList<QJsonObject> logs;
        int changes = 0, id = 0;
        ASSERT_TRUE(manager->database().exec(
            changes, id, logs,
            QString("SELECT * FROM t_log WHERE log_no = %1").arg(task->logNumber())));
        ASSERT_EQ(logs.size(), 1);
        EXPECT_EQ(logs[0].value("log_step").toInt(), scansteps::kCancelled);
        const QString description = logs[0].value("log_description").toString();
        EXPECT_TRUE(description.startsWith(QString::fromUtf8(c.begins))) << qPrintable(description);
        if (c.fair > 0) {
            // More files than these were sent before the daemon was given up. Those without a
            // proper answer count neither as scanned nor as errors.
            EXPECT_EQ(task->filesScannedCount(), c.fair);
            EXPECT_EQ(logs[0].value("log_scans").toInt(), c.fair);
            EXPECT_EQ(task->errorCount(), 0) << qPrintable(recordedReasons());
        } else {
            // An upper bound and not an exact number: several callers scan at once, so a few more
            // files can be counted before the run ends.
            EXPECT_LE(task->filesScannedCount(), ClamavTask::kUnreachableAfter + 8);
        }
    }
}

TEST_F(PoolRunTest, ThreeDaemonsShareOneTreeAndEveryInfectedFileIsQuarantinedOnce) {
    // A third daemon for this test alone, as the fixture has only two.
    ClamavEnv second;
    ASSERT_TRUE(second.ok()) << qPrintable(second.error());
    const int secondPort = listenOnTcp(second);
    ASSERT_GT(secondPort, 0) << qPrintable(second.error());
    auto engine = std::make_shared<ClamdEngine>(
        QList<ClamdEndpoint>{unixOf(ClamavEnv::shared()), tcpAt(tcpPort), tcpAt(secondPort)});
    auto task = makeTask(engine);
    endsWithin(300, [&] { task->run(); });
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
    EXPECT_EQ(task->filesScannedCount(), files);
    EXPECT_EQ(task->errorCount(), 0);
    EXPECT_EQ(task->notScannedCount(), 0);
    const QList<int> answered = engine->answeredPerDaemon();
    EXPECT_EQ(sum(answered), files) << "each file answered once";
    // The sum would also be right if one daemon had done all the work, so each count is checked by
    // itself.
    for (int n : answered) EXPECT_GT(n, 0) << "every daemon had files";
    expectQuarantinedOnce();
}

TEST_F(PoolRunTest, AFileBeyondTheLimitsOfTheDaemonThatScansItIsNotScannedNotClean) {
    tcpPort = listenOnTcp(tcpEnv, "MaxFileSize 1M\n");
    ASSERT_GT(tcpPort, 0) << qPrintable(tcpEnv.error());
    // Its name does not begin with "eicar", so the search in expectQuarantinedOnce() passes it
    // over, although it holds the signature and stays in the tree. With the padding it has 2097220
    // bytes, well over the 1 MiB limit.
    const QString big = dir.file("t/big.bin");
    ASSERT_TRUE(writeNative(QFile::encodeName(big),
                            ClamavEnv::eicar() + QByteArray(2 * 1024 * 1024, 'x')));
    const ClamdEndpoint tcp =
        endpoint(QJsonObject{{"address", QString("tcp:127.0.0.1:%1").arg(tcpPort)},
                             {"maxfilesize", "1M"}});
    auto task = makeTask(std::make_shared<ClamdEngine>(QList<ClamdEndpoint>{tcp}));
    endsWithin(300, [&] { task->run(); });
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
    // The large file is part of this count, 601 in all, and is counted once more as not scanned.
    // It is not an error.
    EXPECT_EQ(task->filesScannedCount(), files + 1);
    EXPECT_EQ(task->errorCount(), 0);
    EXPECT_EQ(task->notScannedCount(), 1);
    QList<QJsonObject> rows;
    int changes = 0, id = 0;
    ASSERT_TRUE(manager->database().exec(changes, id, rows,
                                         "SELECT * FROM t_logfile WHERE lgf_outcome = 'notscanned'"));
    ASSERT_EQ(rows.size(), 1) << qPrintable(recordedReasons());
    EXPECT_EQ(rows[0].value("lgf_path").toString(), big);
    const QString reason = rows[0].value("lgf_reason").toString();
    EXPECT_TRUE(reason.contains("MaxFileSize") && reason.contains(tcp.name())) << qPrintable(reason);
    QList<QJsonObject> cleanRows;
    ASSERT_TRUE(
        manager->database().exec(changes, id, cleanRows, "SELECT clf_path FROM t_cleanfile"));
    QStringList clean;
    for (const QJsonObject& row : cleanRows) clean << row.value("clf_path").toString();
    // 600 files less the 12 infected leave 588 clean records; the large file must not add one.
    EXPECT_EQ(clean.size(), files - kInfected);
    EXPECT_FALSE(clean.contains(big)) << "not read whole, so not recorded clean";
    EXPECT_TRUE(QFileInfo::exists(big));
    expectQuarantinedOnce();
}

TEST_F(PoolRunTest, ADaemonStoppedWhileItHoldsFilesLosesNoneAndCountsNoneTwice) {
    auto inner = std::make_shared<ClamdEngine>(
        QList<ClamdEndpoint>{unixOf(ClamavEnv::shared()), tcpAt(tcpPort)});
    // The wrapper holds the calls of the task back until open(), while the test keeps the inner
    // engine to read the counts of each daemon.
    auto gated = std::make_shared<GatedEngine>(inner, 100);
    auto task = makeTask(gated);
    // The 2 is the same number that makeTask() passes to the task, so the two have to be changed
    // together, or the wait for all invokers below would not be met.
    const int invokers = 2 * inner->callersPerScanner();
    // The run needs a thread of its own, because this one has to freeze the daemon, open the gate
    // and stop the daemon while the run is under way.
    std::thread run([&] { endsWithin(300, [&] { task->run(); }); });

    // Every invoker held at the gate, nothing in flight: then the TCP daemon is
    // frozen, so the files it is given next stay in flight until it ends.
    EXPECT_TRUE(waitFor([&] { return gated->held() == invokers; }));
    EXPECT_EQ(inner->inFlightPerDaemon(), (QList<int>{0, 0}));
    const qint64 frozen = tcpEnv.daemonPid();
    ASSERT_GT(frozen, 0);
    // A stopped process keeps its sockets open, and the kernel still takes connections and data
    // for it. Files sent to it therefore do not fail at once but stay in flight, which is the
    // state this test is about.
    ASSERT_EQ(::kill(pid_t(frozen), SIGSTOP), 0);
    gated->open();
    EXPECT_TRUE(waitFor([&] { return inner->inFlightPerDaemon().value(1) >= 2; }))
        << "files wait on the frozen daemon";
    // Taken before the daemon ends, to show below that answers already counted are not taken back
    // when it is lost.
    const int answeredBefore = inner->answeredPerDaemon().value(1);
    tcpEnv.stop();  // ends it (it is woken to take the signal)
    // The results are read only after the join, since until then the other thread is still
    // changing the task and the engine's counts.
    run.join();

    EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
    EXPECT_EQ(task->filesScannedCount(), files);
    EXPECT_EQ(task->errorCount(), 0) << "the files it held were scanned by the other: "
                                     << qPrintable(recordedReasons());
    // A file lost with the daemon would leave the sum below 600, and one counted for both daemons
    // would push it above.
    const QList<int> answered = inner->answeredPerDaemon();
    EXPECT_EQ(sum(answered), files) << "each file answered once";
    EXPECT_GE(answered.value(1), answeredBefore);
    EXPECT_GT(answered.value(0), 0);
    expectQuarantinedOnce();
}

}  // namespace
