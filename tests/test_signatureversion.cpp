// The signature version a scan run learns from its scanner
// (ScanEngine::signatureVersion): both engines against the real private
// daemon, daemons that are down, that take the connection and never answer or
// answer no version, and pools that mix them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "clamavenv.h"
#include "daemons/clamdendpoint.h"
#include "daemons/clamdengine.h"
#include "daemons/scanengine.h"
#include "ov2file.h"
#include "testsupport.h"

namespace {

// A stranger at a Unix socket: it takes every connection, reads the command,
// and then answers `reply` byte for byte (empty: nothing) and either closes
// or keeps the connection open until it is destroyed.
class VersionListener {
public:
    VersionListener(const QByteArray& socketPath, const QByteArray& reply, bool holdOpen)
        : reply(reply), holdOpen(holdOpen) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener, 16) == 0;
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~VersionListener() {
        stopping = true;
        acceptor.join();
        for (int fd : held) ::close(fd);
        ::close(listener);
    }
    bool listening() const { return ok; }

private:
    void acceptLoop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The command ends with its NUL; a short wait is enough on a local socket.
            char c = 1;
            for (pollfd q{fd, POLLIN, 0}; c != '\0' && ::poll(&q, 1, 1000) > 0;)
                if (::recv(fd, &c, 1, 0) != 1) break;
            if (!reply.isEmpty()) ::send(fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
            if (holdOpen)
                held.push_back(fd);
            else
                ::close(fd);
        }
    }

    const QByteArray reply;
    const bool holdOpen;
    int listener = -1;
    bool ok = false;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<int> held;  // touched by the acceptor, then by the destructor after its join
};

// A socket file nobody listens at any more: connections are refused.
bool makeStaleSocket(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

ClamdEndpoint endpoint(const QString& entry) {
    ClamdEndpoint parsed;
    QString why;
    EXPECT_TRUE(ClamdEndpoint::parse(QJsonValue(entry), &parsed, &why)) << qPrintable(why);
    return parsed;
}

class SignatureVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
    }

    QByteArray socketAt(const QString& name) const { return QFile::encodeName(dir.file(name)); }
    // A clamd configuration whose LocalSocket is `socket`.
    QString configFor(const QByteArray& socket, const QString& name) {
        const QString conf = dir.file(name);
        EXPECT_TRUE(OV2File::saveBinary("LocalSocket " + socket + "\n", conf));
        return conf;
    }
    // A clamdscan that reads `conf` instead of the system's configuration, as
    // the environment's bin directory does for the private daemon.
    QByteArray clamdscanFor(const QString& conf, const QString& name) {
        const QString real = QStandardPaths::findExecutable(QStringLiteral("clamdscan"));
        EXPECT_FALSE(real.isEmpty());
        const QString script = dir.file(name);
        EXPECT_TRUE(OV2File::saveBinary("#!/bin/sh\nexec " + QFile::encodeName(real) +
                                            " --config-file=" + QFile::encodeName(conf) +
                                            " \"$@\"\n",
                                        script));
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return QFile::encodeName(script);
    }
    static ClamdEndpoint realDaemon() {
        return endpoint(QStringLiteral("unix:") + ClamavEnv::shared().clamdSocket());
    }

    ShortTempDir dir;
};

TEST_F(SignatureVersionTest, BothEnginesTellTheRealDaemonsAnswer) {
    ClamavEnv& env = ClamavEnv::shared();
    ClamdEngine direct(env.clamdConf());
    ClamdscanEngine client(QFile::encodeName(env.binDir() + "/clamdscan"));
    QString directWhy, clientWhy;
    const QString fromDirect = direct.signatureVersion(&directWhy);
    const QString fromClient = client.signatureVersion(&clientWhy);
    EXPECT_TRUE(fromDirect.startsWith(QLatin1String("ClamAV "))) << qPrintable(directWhy);
    EXPECT_TRUE(fromClient.startsWith(QLatin1String("ClamAV "))) << qPrintable(clientWhy);
    // The same text by either road: no NUL, newline or blank kept from the wire.
    EXPECT_EQ(fromDirect, fromClient);
    EXPECT_EQ(fromDirect, fromDirect.trimmed());
    EXPECT_FALSE(fromDirect.contains(QChar('\0')));
    RecordProperty("version", fromDirect.toStdString());
    // Asked beside the scans, never on one of their sessions; the scans that
    // follow still find their daemon.
    EXPECT_EQ(direct.sessionCount(), 0);
    const QString moveDir = dir.file("q");
    ASSERT_TRUE(QDir().mkpath(moveDir));
    const QString eicar = ClamavEnv::writeEicar(dir.path());
    std::atomic<bool> noStop{false};
    const ScanOutcome scanned =
        direct.scanFile(QFile::encodeName(eicar), QFile::encodeName(moveDir), noStop);
    EXPECT_EQ(scanned.kind, ScanOutcome::Infected) << scanned.stderrText.constData();
    EXPECT_EQ(scanned.virus, ClamavEnv::eicarVirusName());
    EXPECT_EQ(direct.sessionCount(), 1);
    EXPECT_EQ(direct.signatureVersion(), fromDirect);
}

// Neither engine passes off an answer that is not the daemon's: clamdscan
// prints its own version when it cannot reach the daemon.
TEST_F(SignatureVersionTest, NoDaemonToAskIsNoVersionWithTheReason) {
    const QByteArray missing = socketAt("none.sock");
    const QByteArray stale = socketAt("stale.sock");
    ASSERT_TRUE(makeStaleSocket(stale));
    const QString missingConf = configFor(missing, "missing.conf");
    const QString staleConf = configFor(stale, "stale.conf");
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ScanEngine>()> make;
        const char* reason;  // a part of *why
    } cases[] = {
        {"clamd: no socket", [&] { return std::make_unique<ClamdEngine>(missingConf); },
         "Could not connect"},
        {"clamd: a stale socket", [&] { return std::make_unique<ClamdEngine>(staleConf); },
         "Connection refused"},
        {"clamd: no configuration",
         [&] { return std::make_unique<ClamdEngine>(dir.file("absent.conf")); },
         "clamd configuration"},
        {"clamd: an empty pool",
         [&] { return std::make_unique<ClamdEngine>(QList<ClamdEndpoint>{}); }, "no clamd"},
        {"clamdscan: no socket",
         [&] { return std::make_unique<ClamdscanEngine>(clamdscanFor(missingConf, "cs-missing")); },
         "Could not connect"},
        {"clamdscan: a stale socket",
         [&] { return std::make_unique<ClamdscanEngine>(clamdscanFor(staleConf, "cs-stale")); },
         "Connection refused"},
        {"clamdscan: no such program",
         [&] { return std::make_unique<ClamdscanEngine>(socketAt("no-such-clamdscan")); },
         "no-such-clamdscan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScanEngine> engine = c.make();
        QString why;
        EXPECT_EQ(engine->signatureVersion(&why), QString());
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << qPrintable(why);
        EXPECT_TRUE(engine->signatureVersion().isEmpty());  // *why may be left out
    }
}

// A socket that takes the connection and answers nothing, or answers no
// version: the run learns none, within the bound as shipped.
TEST_F(SignatureVersionTest, AStrangerThatSaysNoVersionCostsAFewSecondsAtMost) {
    const int kBoundMs = 6000;  // the engines' time-outs and the end of a program
    struct Case {
        const char* name;
        QByteArray reply;
        bool holdOpen;
        bool viaClamdscan;
        const char* reason;
    } cases[] = {
        {"clamd: silent", "", true, false, "no answer"},
        {"clamdscan: silent", "", true, true, "did not end"},
        {"clamd: cut off before its NUL", "ClamAV 1.4", false, false, "closed the connection"},
        {"clamd: an unknown command", QByteArray("UNKNOWN COMMAND", 16), true, false, "no version"},
        {"clamd: an empty line", QByteArray("\n", 2), true, false, "no version"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray socket = socketAt(QStringLiteral("s%1.sock").arg(n));
        VersionListener stranger(socket, c.reply, c.holdOpen);
        ASSERT_TRUE(stranger.listening());
        const QString conf = configFor(socket, QStringLiteral("s%1.conf").arg(n));
        std::unique_ptr<ScanEngine> engine;
        if (c.viaClamdscan)
            engine = std::make_unique<ClamdscanEngine>(
                clamdscanFor(conf, QStringLiteral("cs%1").arg(n)));
        else
            engine = std::make_unique<ClamdEngine>(conf);
        ++n;
        QString why;
        QString version = QStringLiteral("unset");
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(endsWithin(30, [&] { version = engine->signatureVersion(&why); }));
        EXPECT_LT(clock.elapsed(), kBoundMs);
        EXPECT_EQ(version, QString());
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << qPrintable(why);
    }
}

// Daemons are asked in the order of the pool; one that is down or silent is
// left out, and different answers are all kept, each once.
TEST_F(SignatureVersionTest, APoolAnswersWithWhatItsDaemonsAnswer) {
    ClamdEngine alone(ClamavEnv::shared().clamdConf());
    const QString real = alone.signatureVersion();
    ASSERT_FALSE(real.isEmpty());

    const QByteArray silentSocket = socketAt("silent.sock");
    VersionListener silent(silentSocket, QByteArray(), true);
    const QByteArray otherSocket = socketAt("other.sock");
    const QByteArray otherVersion = "ClamAV 1.0.9/27001/Tue Dec 15 09:00:00 2026";
    VersionListener other(otherSocket, otherVersion + '\0', false);
    ASSERT_TRUE(silent.listening() && other.listening());
    const ClamdEndpoint down = endpoint(QStringLiteral("unix:") + dir.file("down.sock"));
    const ClamdEndpoint downTcp = endpoint(QStringLiteral("tcp:127.0.0.1:%1").arg(freePort()));
    const ClamdEndpoint mute = endpoint(QStringLiteral("unix:") + QFile::decodeName(silentSocket));
    const ClamdEndpoint differs =
        endpoint(QStringLiteral("unix:") + QFile::decodeName(otherSocket));
    const QString otherText = QString::fromUtf8(otherVersion);

    struct Case {
        const char* name;
        QList<ClamdEndpoint> pool;
        QString expected;
    } cases[] = {
        {"down, then the real one", {down, realDaemon()}, real},
        {"the real one, then down on TCP", {realDaemon(), downTcp}, real},
        {"silent twice, then the real one", {mute, mute, realDaemon()}, real},
        {"the same daemon twice", {realDaemon(), realDaemon()}, real},
        {"real, then another version", {realDaemon(), differs}, real + " | " + otherText},
        {"another version first", {differs, down, realDaemon(), differs}, otherText + " | " + real},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClamdEngine engine(c.pool);
        QString why;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(engine.signatureVersion(&why), c.expected) << qPrintable(why);
        // Asked at once: silent daemons cost one time-out between them.
        EXPECT_LT(clock.elapsed(), 5000);
    }

    // None answering: the reason of each daemon.
    ClamdEngine none(QList<ClamdEndpoint>{down, mute});
    QString why;
    EXPECT_EQ(none.signatureVersion(&why), QString());
    EXPECT_TRUE(why.contains(dir.file("down.sock"))) << qPrintable(why);
    EXPECT_TRUE(why.contains(QFile::decodeName(silentSocket))) << qPrintable(why);
}

}  // namespace
