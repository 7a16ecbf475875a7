// Telling people what happened, against real receivers: a local webhook
// (the test's HTTP server) that is down for a while or answers 500, a stand-in
// sendmail on PATH, and a syslog socket of the test's own at the system's
// /dev/log (moved with QVCLAMAV_SYSROOT); with the service's manager and the
// real private daemon, restarted in between where the test says so.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <memory>

#include "clamavenv.h"
#include "httpstub.h"
#include "ncclamavmanager.h"
#include "daemons/daemonmonitor.h"
#include "notify/notifier.h"
#include "ov2cabinet.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "replycodes.h"
#include "rpc/requestrouter.h"
#include "routercall.h"
#include "scopedtestenv.h"
#include "testsupport.h"

namespace {

// A datagram socket bound where the service looks for the system's syslog.
class SyslogSocket {
public:
    explicit SyslogSocket(const QString& path) : fd(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        memcpy(address.sun_path, p.constData(), size_t(p.size()));
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        struct timeval wait {0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~SyslogSocket() {
        if (fd >= 0) ::close(fd);
    }
    // The lines received so far.
    QStringList lines() {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            received << QString::fromUtf8(buffer, int(n));
        }
        return received;
    }
    const int fd;
    bool bound = false;
    QStringList received;
};

class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QDir().mkpath(sysroot + "/dev"));
        ASSERT_TRUE(ClamavEnv::shared().copyConfInto(sysroot));
        root = dir.file("quarantine");
        share = dir.file("share");
        for (const QString& d : {root, share}) ASSERT_TRUE(QDir().mkpath(d));
        start();
    }
    void TearDown() override { router.reset(); }

    // The service's manager on the records and settings of the test, as a
    // start of the service makes it; retries come quickly.
    void start() {
        router = routerIn(dir.path());
        ASSERT_TRUE(router);
        OV2Journals journal;
        Notifier::Timing quick;
        quick.firstRetryMs = 200;
        quick.mostRetryMs = 2000;
        manager().notifications().setTiming(quick);
        ASSERT_TRUE(router->settingsLoad(journal, nullptr));
    }
    void restart() {
        router.reset();
        start();
    }
    NCClamavManager& manager() { return *router->managerObject(); }

    void setReceivers(const QJsonArray& receivers) {
        const QJsonObject settings{
            {"isolation", root}, {"threads", 2}, {"engine", "clamd"}, {"notify", receivers}};
        ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"), settings, true));
        OV2Journals journal;
        ASSERT_TRUE(router->settingsLoad(journal, nullptr));
    }
    QJsonObject call(const char* method, const QJsonObject& params = {}) {
        return callRouter(*router, method, params);
    }
    QJsonArray events() {
        return call("clamav_events", {{"page", 1}, {"ofpage", 1000}})
            .value("results")
            .toObject()
            .value("records")
            .toArray();
    }
    // The bodies the webhook took (answered 2xx), in the order they came.
    static QList<QJsonObject> taken(const HttpStub& hook) {
        QList<QJsonObject> bodies;
        for (const HttpStub::Request& r : hook.requests())
            bodies << QJsonDocument::fromJson(r.body).object();
        return bodies;
    }
    bool scanned(const QString& path) {
        if (call("clamav_scan_start", {{"type", "path"}, {"path", path}}).value("err").toInt() != 0)
            return false;
        return waitFor([&] { return !manager().isScanActive(); });
    }

    ShortTempDir dir;
    const QString bin = dir.file("bin"), sysroot = dir.file("sysroot");
    // The test's own sendmail first on PATH, then the environment's tools.
    ScopedTestEnv testEnv{sysroot, ClamavEnv::shared(), bin};
    QString root, share;
    std::unique_ptr<RequestRouter> router;
};

}  // namespace

// Events that come while the webhook is down (it takes the connection and
// answers nothing), across a restart of the service, all arrive once it is
// back, in order and each once; afterwards nothing waits. Events kept before a
// receiver existed are not sent to it.
TEST_F(Notify, AWebhookDownForAMinuteGetsEveryEventInOrderOnceItIsBack) {
    HttpStub hook;
    ASSERT_TRUE(hook.isListening());
    hook.setResponse("/hook", "taken");
    manager().notifications().post(eventkinds::kUpdateFailed, "before the receiver");
    hook.setFault(HttpStub::Fault::Drop);
    setReceivers({QJsonObject{{"type", "webhook"}, {"url", hook.url("/hook")}, {"secret", "s3"}}});
    QElapsedTimer down;
    down.start();
    QStringList posted;
    for (int i = 0; i < 3; ++i) {
        posted << QString("first run %1").arg(i);
        manager().notifications().post(eventkinds::kUpdateFailed, posted.last());
    }
    ASSERT_TRUE(waitFor([&] { return hook.requestCount() >= 2; })) << "no retry";
    restart();
    for (int i = 0; i < 3; ++i) {
        posted << QString("second run %1").arg(i);
        manager().notifications().post(eventkinds::kUpdateFailed, posted.last());
    }
    EXPECT_EQ(manager().notifications().waiting(), 6);
    while (down.elapsed() < 60000) QThread::msleep(200);
    const int triedWhileDown = hook.requestCount();
    hook.setFault(HttpStub::Fault::None);
    ASSERT_TRUE(waitFor([&] { return manager().notifications().waiting() == 0; }, 30000));

    QStringList told;
    const QList<HttpStub::Request> requests = hook.requests();
    for (int i = triedWhileDown; i < requests.size(); ++i) {
        const QJsonObject body = QJsonDocument::fromJson(requests[i].body).object();
        EXPECT_EQ(body.value("identifier").toString(), "QVCLAMAV_UPDATEFAILED");
        told << body.value("text").toString();
        EXPECT_TRUE(requests[i].head.contains("X-Qvclamav-Secret: s3"));
    }
    EXPECT_EQ(told, posted);
    for (const QJsonValue& event : events()) {
        const QJsonObject e = event.toObject();
        const bool before = e.value("text").toString() == "before the receiver";
        EXPECT_EQ(e.value("delivered").toArray().isEmpty(), before) << e.value("text").toString().toStdString();
    }
}

// A receiver that answers 500 is tried again until it takes the event; the
// events' listing then names it.
TEST_F(Notify, AWebhookAnswering500IsTriedAgain) {
    HttpStub hook;
    hook.setResponse("/hook", "taken");
    hook.setFault(HttpStub::Fault::ServerError);
    setReceivers({QJsonObject{{"type", "webhook"}, {"url", hook.url("/hook")}, {"name", "ops"}}});
    manager().notifications().post(eventkinds::kDaemonLost, "the daemon is gone");
    ASSERT_TRUE(waitFor([&] { return hook.requestCount() >= 3; }));
    EXPECT_EQ(manager().notifications().waiting(), 1);
    hook.setFault(HttpStub::Fault::None);
    ASSERT_TRUE(waitFor([&] { return manager().notifications().waiting() == 0; }));
    const QJsonArray listed = events();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].toObject().value("delivered").toArray(), QJsonArray{"ops"});
    EXPECT_EQ(listed[0].toObject().value("kind").toString(), eventkinds::kDaemonLost);
}

// Each syslog line begins with the kind's identifier, one line per event.
TEST_F(Notify, SyslogLinesCarryTheKindsIdentifier) {
    SyslogSocket log(sysroot + "/dev/log");
    ASSERT_TRUE(log.bound);
    setReceivers({QJsonObject{{"type", "syslog"}}});
    const char* kinds[] = {eventkinds::kUpdateFailed, eventkinds::kStale, eventkinds::kDaemonBack,
                           eventkinds::kOverflow};
    for (const char* kind : kinds)
        manager().notifications().post(kind, QString("an event of kind %1\nsecond line").arg(kind));
    ASSERT_TRUE(waitFor([&] { return log.lines().size() >= 4; }, 10000))
        << manager().notifications().receiverNames().join(",").toStdString() << " waiting " << manager().notifications().waiting();
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QString id = "QVCLAMAV_" + QString(kinds[i]).toUpper();
        EXPECT_TRUE(lines[i].contains(QRegularExpression("^<2[89]>qvclamav\\[\\d+\\]: " + id + " ")))
            << lines[i].toStdString();
        EXPECT_FALSE(lines[i].contains('\n')) << lines[i].toStdString();
    }
}

// A scan that finds 1,000 files sends one mail (to the addresses given as
// arguments, never taken from the text) with the count and the first paths;
// the first finding is told within 5 s of its quarantine.
TEST_F(Notify, AThousandFindingsOfOneScanAreOneMailSoonAfter) {
    const QByteArray sendmail = "#!/bin/sh\n"
                                "n=$(ls '" + bin.toUtf8() + "'/mail.* 2>/dev/null | wc -l)\n"
                                "printf '%s\\n' \"$@\" >'" + bin.toUtf8() + "'/args.$n\n"
                                "cat >'" + bin.toUtf8() + "'/mail.$n\n";
    ASSERT_TRUE(OV2File::saveBinary(sendmail, bin + "/sendmail"));
    ASSERT_TRUE(QFile::setPermissions(bin + "/sendmail",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    setReceivers({QJsonObject{{"type", "mail"}, {"to", QJsonArray{"av@example.org", "ops@example.org"}}}});
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(ClamavEnv::writeEicar(share, QString("e%1.com").arg(i)).isEmpty());
    ASSERT_TRUE(scanned(share));
    const qint64 scanEnded = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(bin + "/mail.0"); }, 10000));
    const qint64 told = QDateTime::currentMSecsSinceEpoch();
    EXPECT_LT(told - scanEnded, 5000);
    QThread::msleep(2500);  // a later message would have come by now
    EXPECT_FALSE(QFile::exists(bin + "/mail.1"));
    const QString mail = QString::fromUtf8(OV2File::readAll(bin + "/mail.0"));
    EXPECT_TRUE(mail.contains("Subject: [qvclamav] 1000 events infected")) << mail.toStdString();
    EXPECT_TRUE(mail.contains("X-Qvclamav-Event: QVCLAMAV_INFECTED"));
    EXPECT_TRUE(mail.contains("1000 events in all"));
    EXPECT_TRUE(mail.contains(ClamavEnv::eicarVirusName()));
    EXPECT_EQ(QString::fromUtf8(OV2File::readAll(bin + "/args.0")).split('\n', Qt::SkipEmptyParts),
              (QStringList{"-oi", "--", "av@example.org", "ops@example.org"}));
    EXPECT_EQ(manager().notifications().waiting(), 0);
}

// A test message goes to every receiver now and says how each one fared.
TEST_F(Notify, ATestMessageReportsEachReceiver) {
    HttpStub hook;
    hook.setResponse("/ok", "taken");
    SyslogSocket log(sysroot + "/dev/log");
    setReceivers({QJsonObject{{"type", "webhook"}, {"url", hook.url("/ok")}, {"name", "hook"}},
                  QJsonObject{{"type", "webhook"}, {"url", hook.url("/bad")}, {"name", "bad"}},
                  QJsonObject{{"type", "syslog"}}});
    hook.setFault("/bad", HttpStub::Fault::ServerError);
    const QJsonArray results = call("clamav_notify_test").value("results").toArray();
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[0].toObject().value("ok").toBool(), true)
        << QJsonDocument(results).toJson().toStdString();
    EXPECT_EQ(results[1].toObject().value("ok").toBool(), false);
    EXPECT_TRUE(results[1].toObject().value("error").toString().contains("500"));
    EXPECT_EQ(results[2].toObject().value("ok").toBool(), true);
    EXPECT_TRUE(log.lines().value(0).contains("QVCLAMAV_TEST"));
    EXPECT_TRUE(events().isEmpty()) << "a test message is not an event";
}

// Signatures older than staledays are an event once, not at every look; the
// age comes from the signature files when the daemon names no build time.
TEST_F(Notify, StaleSignaturesAreAnEventOnce) {
    const QString db = dir.file("db");
    ASSERT_TRUE(QDir().mkpath(db));
    ASSERT_TRUE(OV2File::saveBinary("Test.Old:0:*:00112233445566778899\n", db + "/old.ndb"));
    const QDateTime built = QDateTime::currentDateTime().addDays(-5);
    QFile old(db + "/old.ndb");
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    ASSERT_TRUE(old.setFileTime(built, QFileDevice::FileModificationTime));
    old.close();
    // The daemon of the test names no build time; its configuration names the folder.
    const QByteArray conf = OV2File::readAll(ClamavEnv::shared().clamdConf());
    QByteArray rewritten;
    for (const QByteArray& line : conf.split('\n'))
        rewritten += line.startsWith("DatabaseDirectory") ? "DatabaseDirectory " + db.toUtf8() + "\n"
                                                          : line + "\n";
    ASSERT_TRUE(OV2File::saveBinary(rewritten, sysroot + "/etc/clamav/clamd.conf"));

    const QJsonObject settings{{"isolation", root}, {"staledays", 7}};
    ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"), settings, true));
    OV2Journals journal;
    ASSERT_TRUE(router->settingsLoad(journal, nullptr));
    QDateTime now = QDateTime::currentDateTime();
    manager().checkSignatureAge(now);
    EXPECT_TRUE(events().isEmpty()) << "five days are not seven";

    ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"), QJsonObject{{"isolation", root}, {"staledays", 3}}, true));
    ASSERT_TRUE(router->settingsLoad(journal, nullptr));
    now = now.addSecs(NCClamavManager::kStaleCheckSeconds + 1);
    manager().checkSignatureAge(now);
    now = now.addSecs(NCClamavManager::kStaleCheckSeconds + 1);
    manager().checkSignatureAge(now);
    const QJsonArray listed = events();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].toObject().value("kind").toString(), eventkinds::kStale);
}

// A webhook's secret is never shown: a load gives a stand-in, a save that
// sends the stand-in back keeps the secret, and the file that holds it is the
// service's alone.
TEST_F(Notify, AWebhooksSecretIsNeverShownAndSurvivesARoundTrip) {
    HttpStub hook;
    hook.setResponse("/hook", "taken");
    OV2Cabinet cabinet;
    QJsonObject reply;
    const QJsonObject settings{
        {"isolation", root},
        {"notify", QJsonArray{QJsonObject{
                       {"type", "webhook"}, {"url", hook.url("/hook")}, {"secret", "hunter2"}}}}};
    ASSERT_TRUE(router->doSlot(reply, QJsonObject{{"cmd", "clamav_settings_save"}, {"params", settings}},
                               &cabinet));
    ASSERT_EQ(cabinet.err(), 0) << cabinet.errmsg().toStdString();
    const QJsonObject loaded = call("clamav_settings_load").value("results").toObject();
    const QString shown = QJsonDocument(loaded).toJson();
    EXPECT_FALSE(shown.contains("hunter2")) << shown.toStdString();
    EXPECT_EQ(loaded.value("notify").toArray()[0].toObject().value("secret").toString(), "********");
    // Saved back as loaded, as a client that changes another key does.
    OV2Cabinet again;
    ASSERT_TRUE(router->doSlot(reply, QJsonObject{{"cmd", "clamav_settings_save"}, {"params", loaded}},
                               &again));
    ASSERT_EQ(again.err(), 0);
    manager().notifications().post(eventkinds::kUpdateFailed, "told with the secret");
    ASSERT_TRUE(waitFor([&] { return hook.requestCount() >= 1; }));
    EXPECT_TRUE(hook.requests()[0].head.contains("X-Qvclamav-Secret: hunter2"));
    const QFile::Permissions stored = QFile::permissions(dir.file("settings.json.ext"));
    EXPECT_TRUE(stored & QFile::ReadOwner);
    for (const QFile::Permission other : {QFile::ReadGroup, QFile::WriteGroup, QFile::ReadOther,
                                          QFile::WriteOther})
        EXPECT_FALSE(stored & other);
}

// A daemon that answered and answers no more is an event, and so is its
// return; each is told once.
TEST_F(Notify, ADaemonLostAndBackAreEventsOnce) {
    ClamavEnv own;  // its own daemon: the test stops it
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    ASSERT_TRUE(own.copyConfInto(sysroot));
    DaemonMonitor& watch = manager().daemonMonitor();
    auto round = [&] {
        const int before = watch.rounds();
        watch.lookNow();
        return waitFor([&] { return watch.rounds() > before; }, 20000);
    };
    auto kinds = [&] {
        QStringList seen;
        for (const QJsonValue& e : events()) seen << e.toObject().value("kind").toString();
        return seen;
    };
    ASSERT_TRUE(round());
    ASSERT_TRUE(round());
    EXPECT_EQ(kinds(), QStringList());
    own.stop();
    ASSERT_TRUE(round());
    ASSERT_TRUE(round());
    EXPECT_EQ(kinds(), QStringList{eventkinds::kDaemonLost});
    ASSERT_TRUE(own.startDaemon()) << qPrintable(own.error());
    ASSERT_TRUE(round());
    ASSERT_TRUE(round());
    EXPECT_EQ(kinds(), (QStringList{eventkinds::kDaemonLost, eventkinds::kDaemonBack}));
}

// The end of a scan that covered nothing, and a failed signature update, are
// events with their facts.
TEST_F(Notify, AScanThatCoveredNothingAndAFailedUpdateAreEvents) {
    setReceivers({});  // the quarantine, no receiver: events are kept all the same
    const QString empty = dir.file("empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    ASSERT_TRUE(scanned(empty));
    OV2Journals journal;
    ASSERT_TRUE(manager().freshclamStart(journal));  // its index address answers nothing
    ASSERT_TRUE(waitFor([&] { return !manager().isFreshRunning(); }));
    QMap<QString, QJsonObject> byKind;
    QList<QJsonObject> rows;
    int changes = 0, id = 0;
    ASSERT_TRUE(manager().database().exec(changes, id, rows,
                                          "SELECT evt_kind, evt_data FROM t_event ORDER BY evt_no"));
    for (const QJsonObject& row : rows)
        byKind.insert(row.value("evt_kind").toString(),
                      QJsonDocument::fromJson(row.value("evt_data").toString().toUtf8()).object());
    ASSERT_EQ(byKind.keys(), (QStringList{eventkinds::kCoverage, eventkinds::kUpdateFailed}));
    EXPECT_EQ(byKind.value(eventkinds::kCoverage).value("warning").toString(),
              coverage::kWarningNoFiles);
    EXPECT_EQ(byKind.value(eventkinds::kCoverage).value("path").toString(), empty);
    EXPECT_FALSE(byKind.value(eventkinds::kUpdateFailed).value("error").toString().isEmpty());
}

// A service without receivers posts the findings of scan after scan: each
// burst is let go once it has gone quiet, so what the notifier holds stays the
// bursts still growing however many scans there were.
TEST_F(Notify, BurstsThatWentQuietAreNotHeldWithoutAReceiver) {
    qint64 clockMs = 1000000;
    Notifier own(Notifier::Context{&manager().database(), [&clockMs] { return clockMs; }});
    ASSERT_TRUE(own.prepare());
    const int quiet = Notifier::Timing().burstQuietMs;
    for (int scan = 1; scan <= 200; ++scan) {
        for (int finding = 0; finding < 3; ++finding) {
            ASSERT_GT(own.post(eventkinds::kInfected, "found", {}, QString("log:%1").arg(scan)), 0);
            clockMs += 10;
        }
        clockMs += quiet;
    }
    EXPECT_LE(own.burstsOpen(), 1);
    // One still growing is held beside none of the quiet ones.
    own.post(eventkinds::kInfected, "found", {}, "log:live");
    clockMs += quiet / 2;
    own.post(eventkinds::kInfected, "found", {}, "log:live");
    EXPECT_EQ(own.burstsOpen(), 1);
}

// Without a receiver nothing is told, yet events still go once the outbox's
// keeping time has passed, so the records do not grow for as long as the
// service runs.
TEST_F(Notify, EventsGoAfterTheirKeepingTimeWithoutAReceiver) {
    qint64 clockMs = 1000000;
    Notifier own(Notifier::Context{&manager().database(), [&clockMs] { return clockMs; }});
    ASSERT_TRUE(own.prepare());
    auto kept = [&](const char* text) {
        QList<QJsonObject> rows;
        int changes = 0, id = 0;
        EXPECT_TRUE(manager().database().exec(
            changes, id, rows,
            QString("SELECT count(*) AS n FROM t_event WHERE evt_text = '%1'").arg(text)));
        return rows.isEmpty() ? -1 : rows.first().value("n").toInt();
    };
    ASSERT_GT(own.post(eventkinds::kInfected, "the old one"), 0);
    clockMs += 86400 * 1000;
    ASSERT_GT(own.post(eventkinds::kInfected, "a day later"), 0);
    EXPECT_EQ(kept("the old one"), 1);
    clockMs += (qint64(EventOutbox::kKeepDays) * 86400 - 3600) * 1000;
    ASSERT_GT(own.post(eventkinds::kInfected, "a month later"), 0);
    EXPECT_EQ(kept("the old one"), 0);
    EXPECT_EQ(kept("a day later"), 1) << "kept for its own keeping time";
    EXPECT_EQ(kept("a month later"), 1);
}
