// The service's metrics: the signatures' version and age read from a daemon's
// answer or the signature files; the watch over the daemons against the real
// private daemon (stopped and started again, and a stranger at a socket that
// never answers); the exporter's text read back by the Prometheus client's
// own parser, its file written atomically without following a planted link
// and without stopping the service when its folder is missing; and the whole
// service, scanning a tree with one infected file, whose file and HTTP answer
// show the counters moving with each scan, on a port that listens on the
// loopback address only, moves with the settings and survives odd clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "clamavenv.h"
#include "daemons/clamdclient.h"
#include "daemons/daemondrain.h"
#include "daemons/daemonmonitor.h"
#include "metrics/metricsexporter.h"
#include "ncclamavmanager.h"
#include "ov2cabinet.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "recordsfixture.h"
#include "rpc/requestrouter.h"
#include "routercall.h"
#include "scopedtestenv.h"
#include "testsupport.h"
#include "update/signatureage.h"

namespace {

// --- Reading metrics with the Prometheus client's parser ------------------------

// Prints what the parser makes of a metrics file or of the answer of a URL:
// the content type of the answer, each family with its type, each sample with
// its labels as JSON and its value.
const char kParser[] = R"(
import json, sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
source = sys.argv[1]
if source.startswith('http://'):
    with urllib.request.urlopen(source, timeout=20) as answer:
        print('#content-type\t' + answer.headers.get('Content-Type', ''))
        text = answer.read().decode('utf-8')
else:
    text = open(source, encoding='utf-8').read()
for family in text_string_to_metric_families(text):
    print('#family\t%s\t%s' % (family.name, family.type))
    for s in family.samples:
        print('%s\t%s\t%r' % (s.name, json.dumps(s.labels, sort_keys=True), s.value))
)";

struct Parsed {
    QString error;  // empty when the parser read it all
    QString contentType;
    QMap<QString, QString> familyTypes;
    struct Sample {
        QString name;
        QJsonObject labels;
        double value;
    };
    QList<Sample> samples;

    // NaN when there is no such sample.
    double value(const QString& name, const QJsonObject& labels = {}) const {
        for (const Sample& s : samples)
            if (s.name == name && s.labels == labels) return s.value;
        return std::nan("");
    }
    bool has(const QString& name) const {
        for (const Sample& s : samples)
            if (s.name == name) return true;
        return false;
    }
    QList<Sample> named(const QString& name) const {
        QList<Sample> found;
        for (const Sample& s : samples)
            if (s.name == name) found << s;
        return found;
    }
};

// The system's python3: the one that has the Prometheus client.
Parsed parseMetrics(const QString& source) {
    Parsed parsed;
    QProcess python;
    python.start("/usr/bin/python3", {"-c", kParser, source});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0) {
        parsed.error = "the parser failed: " + QString::fromUtf8(python.readAllStandardError());
        return parsed;
    }
    for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (line.isEmpty()) continue;
        if (fields[0] == "#content-type" && fields.size() == 2) {
            parsed.contentType = QString::fromUtf8(fields[1]);
        } else if (fields[0] == "#family" && fields.size() == 3) {
            parsed.familyTypes.insert(QString::fromUtf8(fields[1]), QString::fromUtf8(fields[2]));
        } else if (fields.size() == 3) {
            const QString valueText = QString::fromUtf8(fields[2]);
            parsed.samples.append({QString::fromUtf8(fields[0]),
                                   QJsonDocument::fromJson(fields[1]).object(),
                                   valueText == "nan" ? std::nan("") : valueText.toDouble()});
        } else {
            parsed.error = "unexpected parser line: " + QString::fromUtf8(line);
        }
    }
    return parsed;
}

// One exchange with an HTTP server on 127.0.0.1: what it answered before it
// closed the connection (empty when it answered nothing).
QByteArray exchange(int port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(port));
    if (!socket.waitForConnected(10000)) return QByteArray();
    socket.write(request);
    socket.waitForBytesWritten(10000);
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

QByteArray statusLine(const QByteArray& answer) { return answer.left(answer.indexOf("\r\n")); }

// The local addresses that listen on TCP `port`, from the kernel's own tables.
QStringList listeningAddresses(int port) {
    QStringList found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 4 || fields[3] != "0A") continue;  // LISTEN
            const QList<QByteArray> local = fields[1].split(':');
            if (local.size() != 2 || local[1].toInt(nullptr, 16) != port) continue;
            // The table prints each 32-bit word of the address as a number
            // in the host's order.
            const QByteArray hex = QByteArray::fromHex(local[0]);
            if (hex.size() != 4 && hex.size() != 16) continue;
            quint32 words[4] = {0, 0, 0, 0};
            memcpy(words, hex.constData(), size_t(hex.size()));
            for (quint32& w : words) w = ntohl(w);
            char text[INET6_ADDRSTRLEN] = {0};
            inet_ntop(hex.size() == 4 ? AF_INET : AF_INET6, words, text, sizeof text);
            found << QString::fromLatin1(text);
        }
    }
    return found;
}

// --- Signature age ----------------------------------------------------------------

TEST(SignatureAge, ReadsEngineVersionAndBuildTimeFromADaemonsAnswer) {
    const QDateTime none;
    const struct {
        const char* answer;
        const char* engine;
        const char* version;
        QDateTime built;
    } cases[] = {
        {"ClamAV 1.4.6/27000/Mon Dec 14 09:00:00 2026", "1.4.6", "27000",
         QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::LocalTime)},
        // ctime pads the day with a space; the answer may end with a newline.
        {"ClamAV 1.4.6/27001/Fri Dec  4 09:05:07 2026\n", "1.4.6", "27001",
         QDateTime(QDate(2026, 12, 4), QTime(9, 5, 7), Qt::LocalTime)},
        // Only databases of our own: the engine alone.
        {"ClamAV 1.4.6", "1.4.6", "", none},
        {"ClamAV 1.0.7/26000/", "1.0.7", "26000", none},
        {"ClamAV 1.4.6/27000/the day before yesterday", "1.4.6", "27000", none},
        // No signature version: a date there is not theirs.
        {"ClamAV 1.4.6/daily/Mon Dec 14 09:00:00 2026", "1.4.6", "", none},
        {"UNKNOWN COMMAND", "", "", none},
        {"ClamAV ", "", "", none},
        {"", "", "", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const signatureage::Answer parsed = signatureage::parseVersionAnswer(c.answer);
        EXPECT_EQ(parsed.engine, QString(c.engine));
        EXPECT_EQ(parsed.version, QString(c.version));
        EXPECT_EQ(parsed.built, c.built);
    }
}

TEST(SignatureAge, WithoutABuildTimeTheNewestSignatureFileOfTheDatabaseDirectoryCounts) {
    ShortTempDir dir;
    const QString db = dir.file("db");
    ASSERT_TRUE(QDir().mkpath(db + "/sub.ndb"));
    const QDateTime now = QDateTime::currentDateTime();
    const struct {
        const char* name;
        qint64 ageSeconds;
    } files[] = {
        {"main.cvd", 3 * 86400},
        {"daily.cld", 2 * 86400},
        {"eicar.ndb", 86400},
        {"local.HDB", 5 * 86400},
        // Newer, but no signatures: freshclam's state, a configuration, a stray.
        {"freshclam.dat", 60},
        {"local.cfg", 60},
        {"notes.txt", 60},
        {"ndb", 60},
    };
    for (const auto& f : files) {
        QFile file(db + '/' + f.name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << f.name;
        file.write("x");
        ASSERT_TRUE(file.flush());
        ASSERT_TRUE(
            file.setFileTime(now.addSecs(-f.ageSeconds), QFileDevice::FileModificationTime));
    }
    // A link is not followed, however new what it leads to.
    const QString outside = dir.file("outside.ndb");
    ASSERT_TRUE(OV2File::saveJson(outside, QJsonObject{}, false));
    ASSERT_TRUE(QFile::link(outside, db + "/linked.ndb"));

    QString newest;
    const QDateTime found = signatureage::newestSignatureFile(db, &newest);
    EXPECT_EQ(newest, "eicar.ndb");
    EXPECT_EQ(found.toSecsSinceEpoch(), now.addSecs(-86400).toSecsSinceEpoch());
    EXPECT_FALSE(signatureage::newestSignatureFile(dir.file("missing")).isValid());

    const QString conf = dir.file("clamd.conf");
    QFile confFile(conf);
    ASSERT_TRUE(confFile.open(QIODevice::WriteOnly));
    confFile.write("# DatabaseDirectory /nowhere\nLocalSocket /tmp/x.sock\nDatabaseDirectory " +
                   QFile::encodeName(db) + "\n");
    confFile.close();

    const signatureage::InForce own = signatureage::inForce("ClamAV 1.4.6", conf);
    EXPECT_EQ(own.source, signatureage::InForce::Files);
    EXPECT_EQ(own.version, "1.4.6");
    EXPECT_EQ(own.built.toSecsSinceEpoch(), found.toSecsSinceEpoch());

    const signatureage::InForce official =
        signatureage::inForce("ClamAV 1.4.6/27000/Mon Dec 14 09:00:00 2026", conf);
    EXPECT_EQ(official.source, signatureage::InForce::Daemon);
    EXPECT_EQ(official.version, "1.4.6/27000");
    EXPECT_EQ(official.built, QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::LocalTime));

    // No answer, no configuration: nothing is known.
    const signatureage::InForce unknown = signatureage::inForce("", dir.file("none.conf"));
    EXPECT_EQ(unknown.source, signatureage::InForce::None);
    EXPECT_TRUE(unknown.version.isEmpty());
}

// --- The watch over the daemons -------------------------------------------------------

// What the listeners were told, in order.
class ChangeLog {
public:
    struct Entry {
        QString name;
        bool up;
        QString why;
    };
    DaemonMonitor::Listener listener() {
        return [this](const QString& name, bool up, const QString& why) {
            std::lock_guard<std::mutex> hold(lock);
            entries.push_back({name, up, why});
        };
    }
    std::vector<Entry> all() {
        std::lock_guard<std::mutex> hold(lock);
        return entries;
    }

private:
    std::mutex lock;
    std::vector<Entry> entries;
};

// Rounds run only when asked (the interval is an hour): two whole rounds
// more after the call, so the last began after it.
bool twoMoreRounds(DaemonMonitor& monitor) {
    const int before = monitor.rounds();
    return waitFor([&] {
        monitor.lookNow();
        return monitor.rounds() >= before + 2;
    });
}

TEST(DaemonWatch, ThePrivateDaemonIsUpThenDownThenUpAndEachChangeIsToldOnce) {
    ensureCoreApplication();
    ClamavEnv env;  // its own daemon: this test stops it
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    const ClamdEndpoint endpoint = ClamdEndpoint::configFile(env.clamdConf());

    DaemonMonitor::Options options;
    options.intervalMs = 3600 * 1000;
    DaemonMonitor monitor([&] { return QList<ClamdEndpoint>{endpoint}; }, options);
    ChangeLog told, toldToo;
    monitor.addListener(told.listener());
    monitor.addListener(toldToo.listener());
    monitor.start();
    ASSERT_TRUE(waitFor([&] { return monitor.rounds() >= 1; }));
    QList<DaemonMonitor::Daemon> seen = monitor.snapshot();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].name, endpoint.name());
    EXPECT_TRUE(seen[0].up) << qPrintable(seen[0].why);
    EXPECT_GE(seen[0].answerMs, 0);
    EXPECT_TRUE(seen[0].version.startsWith("ClamAV ")) << seen[0].version.constData();
    EXPECT_GT(seen[0].sinceMs, 0);
    const qint64 upSince = seen[0].sinceMs;
    ASSERT_TRUE(twoMoreRounds(monitor));
    EXPECT_EQ(monitor.snapshot()[0].sinceMs, upSince) << "still up: since the same moment";
    EXPECT_TRUE(told.all().empty()) << "the first look is no change";

    env.stop();
    ASSERT_TRUE(twoMoreRounds(monitor));
    ASSERT_TRUE(twoMoreRounds(monitor));
    seen = monitor.snapshot();
    EXPECT_FALSE(seen[0].up);
    EXPECT_LT(seen[0].answerMs, 0);
    EXPECT_GT(seen[0].sinceMs, upSince);
    EXPECT_FALSE(seen[0].why.isEmpty());
    std::vector<ChangeLog::Entry> changes = told.all();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].name, endpoint.name());
    EXPECT_FALSE(changes[0].up);
    EXPECT_TRUE(changes[0].why.contains(env.clamdSocket())) << qPrintable(changes[0].why);

    ASSERT_TRUE(env.startDaemon()) << qPrintable(env.error());
    ASSERT_TRUE(twoMoreRounds(monitor));
    ASSERT_TRUE(twoMoreRounds(monitor));
    EXPECT_TRUE(monitor.snapshot()[0].up);
    changes = told.all();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[1].up);
    EXPECT_EQ(toldToo.all().size(), 2u) << "every listener is told";

    // The thread waits for an hour between rounds: stop ends that wait.
    EXPECT_TRUE(endsWithin(60, [&] { monitor.stop(); }));
    EXPECT_FALSE(monitor.running());
}

// A Unix socket that takes connections and never says a word.
class SilentSocket {
public:
    explicit SilentSocket(const QString& path) : path(path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        memcpy(address.sun_path, native.constData(), size_t(native.size()));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd, 16) == 0;
    }
    ~SilentSocket() {
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
    }
    QString path;
    int fd = -1;
    bool ok = false;
};

TEST(DaemonWatch, ADaemonThatTakesTheConnectionAndNeverAnswersIsDownAndHoldsUpNoOther) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir dir;
    SilentSocket silent(dir.file("silent.sock"));
    ASSERT_TRUE(silent.ok);

    ClamdEndpoint stranger;
    QString why;
    ASSERT_TRUE(ClamdEndpoint::parse(QJsonValue("unix:" + silent.path), &stranger, &why))
        << qPrintable(why);
    QByteArray pingWhy;
    EXPECT_FALSE(ClamdClient(stranger, ClamdClient::Options()).ping(500, &pingWhy));
    EXPECT_TRUE(pingWhy.contains("no answer to PING")) << pingWhy.constData();

    const ClamdEndpoint real = ClamdEndpoint::configFile(env.clamdConf());
    DaemonMonitor::Options options;
    options.intervalMs = 3600 * 1000;
    DaemonMonitor monitor([&] { return QList<ClamdEndpoint>{stranger, real}; }, options);
    monitor.start();
    ASSERT_TRUE(waitFor([&] { return monitor.rounds() >= 1; }));
    const QList<DaemonMonitor::Daemon> seen = monitor.snapshot();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_FALSE(seen[0].up);
    EXPECT_TRUE(seen[0].why.contains("within 2000 ms")) << qPrintable(seen[0].why);
    EXPECT_TRUE(seen[1].up) << qPrintable(seen[1].why);
}

// A daemon an update has taken out of the pools to reload it may answer
// nothing until its reload is done (a blocking reload): silent then, it is not
// lost; silent once it is back in, it is.
TEST(DaemonWatch, ADaemonOutForItsReloadIsNotLostWhileItIsSilent) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir dir;
    SilentSocket silent(dir.file("silent.sock"));
    ASSERT_TRUE(silent.ok);
    // One endpoint whose socket is first the daemon's, then a silent one.
    const QString link = dir.file("daemon.sock");
    ASSERT_TRUE(QFile::link(env.clamdSocket(), link));
    ClamdEndpoint endpoint;
    QString why;
    ASSERT_TRUE(ClamdEndpoint::parse(QJsonValue("unix:" + link), &endpoint, &why)) << qPrintable(why);
    const QString key = DaemonDrain::keyOf(endpoint);
    ASSERT_FALSE(key.isEmpty());

    DaemonMonitor::Options options;
    options.intervalMs = 3600 * 1000;
    options.pingMs = 300;
    DaemonMonitor monitor([&] { return QList<ClamdEndpoint>{endpoint}; }, options);
    ChangeLog told;
    monitor.addListener(told.listener());
    monitor.start();
    ASSERT_TRUE(waitFor([&] { return monitor.rounds() >= 1; }));
    ASSERT_TRUE(monitor.snapshot()[0].up) << qPrintable(monitor.snapshot()[0].why);

    ASSERT_TRUE(DaemonDrain::shared().close(key, 1000, [] { return true; }));
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(silent.path, link));
    ASSERT_TRUE(twoMoreRounds(monitor));
    DaemonMonitor::Daemon seen = monitor.snapshot()[0];
    EXPECT_TRUE(seen.up);
    EXPECT_TRUE(seen.reloading);
    EXPECT_TRUE(seen.why.contains("reloads")) << qPrintable(seen.why);
    EXPECT_TRUE(told.all().empty()) << "not lost while out for its reload";

    DaemonDrain::shared().open(key);
    ASSERT_TRUE(twoMoreRounds(monitor));
    seen = monitor.snapshot()[0];
    EXPECT_FALSE(seen.up);
    EXPECT_FALSE(seen.reloading);
    const std::vector<ChangeLog::Entry> changes = told.all();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].up);
    monitor.stop();
}

// --- The text and the file --------------------------------------------------------------

MetricsExporter::Reading oddReading() {
    MetricsExporter::Reading r;
    r.hasRecords = true;
    r.records.clean = 12;
    r.records.infected = 2;
    r.records.error = 1;
    r.records.findings = 2;
    r.records.endings = {{"done", 3}, {"stopped", 1}};
    r.records.missions = {{"/srv/plain/", 4.5, 1800000000},
                          {"/srv/\"quoted\"/back\\slash/", 1, 1800000001},
                          {"/srv/line\nbreak/日本/", 2, 1800000002}};
    r.hasDaemons = true;
    r.daemons = {{"unix:/run/a \"b\".sock", true, 0.004}, {"tcp:10.0.0.2:3310", false, -1}};
    r.hasSignature = true;
    r.signature = {"1.4.6/27000", 1799990000};
    r.hasRealtime = true;
    r.realtime.watching = true;
    r.realtime.queued = 5;
    r.realtime.oldestQueuedSeconds = 1.25;
    return r;
}

TEST(MetricsText, ThePrometheusParserReadsEveryFamilyWithItsTypeAndTheLabelsAsGiven) {
    ensureCoreApplication();
    ShortTempDir dir;
    MetricsExporter::Reading reading = oddReading();
    const QByteArray text = MetricsExporter::render(reading, 1800000100);
    // The three escapes of a label value, and nothing else escaped.
    EXPECT_TRUE(text.contains(R"(mission="/srv/\"quoted\"/back\\slash/")")) << text.constData();
    EXPECT_TRUE(text.contains("mission=\"/srv/line\\nbreak/" + QByteArray("日本") + "/\""));
    const QString file = dir.file("m.prom");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    const Parsed p = parseMetrics(file);
    ASSERT_TRUE(p.error.isEmpty()) << qPrintable(p.error);

    const struct {
        const char* family;
        const char* type;
    } families[] = {
        {"qvclamav_files", "counter"},
        {"qvclamav_findings", "counter"},
        {"qvclamav_scans", "counter"},
        {"qvclamav_scan_running", "gauge"},
        {"qvclamav_last_scan_duration_seconds", "gauge"},
        {"qvclamav_last_scan_end_timestamp_seconds", "gauge"},
        {"qvclamav_signature_info", "gauge"},
        {"qvclamav_signature_age_seconds", "gauge"},
        {"qvclamav_daemon_up", "gauge"},
        {"qvclamav_daemon_answer_seconds", "gauge"},
        {"qvclamav_realtime_watching", "gauge"},
        {"qvclamav_realtime_queued", "gauge"},
        {"qvclamav_realtime_oldest_queued_seconds", "gauge"},
        {"qvclamav_realtime_overflows", "counter"},
        {"qvclamav_realtime_events", "counter"},
        {"qvclamav_realtime_scanned", "counter"},
        {"qvclamav_realtime_infected", "counter"},
        {"qvclamav_realtime_deadlines", "counter"},
    };
    for (const auto& f : families)
        EXPECT_EQ(p.familyTypes.value(f.family), QString(f.type)) << f.family;
    EXPECT_EQ(p.familyTypes.size(), int(std::size(families)));

    for (const auto& m : reading.records.missions) {
        EXPECT_EQ(p.value("qvclamav_last_scan_duration_seconds", {{"mission", m.path}}), m.seconds)
            << qPrintable(m.path);
        EXPECT_EQ(p.value("qvclamav_last_scan_end_timestamp_seconds", {{"mission", m.path}}),
                  double(m.endedAt));
    }
    EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "clean"}}), 12);
    EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "excluded"}}), 0);
    EXPECT_EQ(p.named("qvclamav_files_total").size(), 7);
    // Every ending, those no scan had yet at 0.
    EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "done"}}), 3);
    EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "scannerlost"}}), 0);
    EXPECT_EQ(p.named("qvclamav_scans_total").size(), 6);
    EXPECT_EQ(p.value("qvclamav_daemon_up", {{"daemon", "unix:/run/a \"b\".sock"}}), 1);
    EXPECT_EQ(p.value("qvclamav_daemon_up", {{"daemon", "tcp:10.0.0.2:3310"}}), 0);
    EXPECT_EQ(p.named("qvclamav_daemon_answer_seconds").size(), 1) << "a daemon down has none";
    EXPECT_EQ(p.value("qvclamav_signature_info", {{"version", "1.4.6/27000"}}), 1);
    EXPECT_EQ(p.value("qvclamav_signature_age_seconds"), 10100);
    EXPECT_EQ(p.value("qvclamav_realtime_oldest_queued_seconds"), 1.25);
    EXPECT_FALSE(p.has("qvclamav_events_waiting")) << "no source: left out";

    // A source that is given shows; one that knows nothing leaves its metrics out.
    reading.hasEventsWaiting = true;
    reading.eventsWaiting = 7;
    reading.hasRecords = false;
    reading.signature = {};
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(MetricsExporter::render(reading, 1800000100));
    }
    const Parsed second = parseMetrics(file);
    ASSERT_TRUE(second.error.isEmpty()) << qPrintable(second.error);
    EXPECT_EQ(second.value("qvclamav_events_waiting"), 7);
    for (const char* gone : {"qvclamav_files_total", "qvclamav_scans_total",
                             "qvclamav_signature_info", "qvclamav_signature_age_seconds"})
        EXPECT_FALSE(second.has(gone)) << gone;
}

// An exporter whose records say what the test sets, and whose errors the test reads.
class FileExporter : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        MetricsExporter::Sources sources;
        sources.records = [this](MetricsExporter::RecordFigures* f) {
            std::lock_guard<std::mutex> hold(lock);
            f->clean = clean;
            return true;
        };
        MetricsExporter::Options options;
        options.fileIntervalMs = 3600 * 1000;  // written at the start and on refresh only
        options.report = [this](const QString& line) {
            std::lock_guard<std::mutex> hold(lock);
            reports << line;
        };
        exporter = std::make_unique<MetricsExporter>(std::move(sources), options);
    }
    void setClean(double n) {
        std::lock_guard<std::mutex> hold(lock);
        clean = n;
    }
    QStringList said() {
        std::lock_guard<std::mutex> hold(lock);
        return reports;
    }
    // Applies a file and waits for its first write (or failure).
    bool applyFile(const QString& path) {
        const int before = exporter->filesWritten() + exporter->fileFailures();
        exporter->apply({path, 0, "127.0.0.1"});
        return waitFor(
            [&] { return exporter->filesWritten() + exporter->fileFailures() > before; });
    }
    bool refreshed() {
        const int before = exporter->filesWritten() + exporter->fileFailures();
        exporter->refresh();
        return waitFor(
            [&] { return exporter->filesWritten() + exporter->fileFailures() > before; });
    }

    ShortTempDir dir;
    std::mutex lock;
    double clean = 0;
    QStringList reports;
    std::unique_ptr<MetricsExporter> exporter;
};

TEST_F(FileExporter, TheFileIsReplacedWholeReadableByAllAndNeverThroughALinkAtItsTemporaryName) {
    const QString file = dir.file("qvclamav.prom");
    const QString victim = dir.file("victim");
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("precious\n");
    }
    ASSERT_TRUE(QFile::link(victim, file + ".tmp"));
    const mode_t saved = ::umask(077);
    setClean(3);
    const bool written = applyFile(file);
    ::umask(saved);
    ASSERT_TRUE(written);
    EXPECT_EQ(exporter->fileError(), "");
    EXPECT_EQ(OV2File::readAll(victim), "precious\n");
    EXPECT_FALSE(QFileInfo(file + ".tmp").exists() || QFileInfo(file + ".tmp").isSymLink());
    const QFileInfo info(file);
    EXPECT_TRUE(info.isFile() && !info.isSymLink());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(parseMetrics(file).value("qvclamav_files_total", {{"outcome", "clean"}}), 3);

    // Each refresh writes what the sources say now, in a new file.
    const ino_t first = st.st_ino;
    setClean(5);
    ASSERT_TRUE(refreshed());
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_NE(st.st_ino, first);
    EXPECT_EQ(parseMetrics(file).value("qvclamav_files_total", {{"outcome", "clean"}}), 5);

    // Another file: the old one, which would tell stale figures, goes.
    const QString moved = dir.file("moved.prom");
    ASSERT_TRUE(applyFile(moved));
    EXPECT_TRUE(QFile::exists(moved));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(said().isEmpty()) << qPrintable(said().join('\n'));
}

TEST_F(FileExporter, AMissingFolderIsSaidOnceAndTheFileIsWrittenOnceTheFolderIsThere) {
    const QString folder = dir.file("node-exporter");
    const QString file = folder + "/qvclamav.prom";
    ASSERT_TRUE(applyFile(file));
    ASSERT_TRUE(refreshed());
    ASSERT_TRUE(refreshed());
    EXPECT_EQ(exporter->fileFailures(), 3);
    EXPECT_EQ(exporter->filesWritten(), 0);
    ASSERT_EQ(said().size(), 1) << qPrintable(said().join('\n'));
    EXPECT_TRUE(said()[0].contains(folder)) << qPrintable(said()[0]);
    EXPECT_EQ(exporter->fileError(), said()[0]);

    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(refreshed());
    EXPECT_EQ(exporter->filesWritten(), 1);
    EXPECT_EQ(exporter->fileError(), "");
    EXPECT_TRUE(parseMetrics(file).has("qvclamav_files_total"));
    EXPECT_EQ(said().size(), 1);
}

// --- The figures of the records -----------------------------------------------------------

// Logs of every kind the records hold, summed as the manager gives them to the
// exporter: reports with groups, a real-time day log and logs from before the
// reports counted from their counts, a report that is no JSON, a scan running
// now, and missions of which only the active folder ones with an ended scan
// have a last scan.
class MetricsRecords : public RecordsFixture {
protected:
    int log(const QString& path, int step, const QString& ending, int scans, int infectes,
            int seconds, const QString& ended) {
        sql(QString("INSERT INTO t_log (log_path, log_step, log_ending, log_scans, log_infectes, "
                    "log_times, log_endtime) VALUES ('%1', %2, '%3', %4, %5, %6, '%7')")
                .arg(path)
                .arg(step)
                .arg(ending)
                .arg(scans)
                .arg(infectes)
                .arg(seconds)
                .arg(ended));
        return query("SELECT MAX(log_no) AS n FROM t_log").first().value("n").toInt();
    }
    void scanRow(int logNo, const QString& mode, const QString& coverage) {
        sql(QString(
                "INSERT INTO t_logscan (log_no, lgs_mode, lgs_coverage) VALUES (%1, '%2', '%3')")
                .arg(logNo)
                .arg(mode, coverage));
    }
    void counts(int logNo, int errors, int notScanned) {
        sql(QString(
                "INSERT INTO t_logcount (log_no, lgc_errors, lgc_notscanned) VALUES (%1, %2, %3)")
                .arg(logNo)
                .arg(errors)
                .arg(notScanned));
    }
    void mission(const QString& path, int type, int state) {
        sql(QString("INSERT INTO t_mission (msn_path, msn_type, msn_state) VALUES ('%1', %2, %3)")
                .arg(path)
                .arg(type)
                .arg(state));
    }
};

TEST_F(MetricsRecords, EveryKindOfLogCountsOnceAndEachActiveFolderMissionShowsItsNewestEndedScan) {
    mission("/m/", 1, 0);
    mission("/paused/", 1, 3);
    mission("/file.txt", 2, 0);
    mission("/never/", 1, 0);
    log("/m/", 7, "stopped", 4, 0, 3, "2026-12-13 08:00:00");  // older, no t_logscan row
    const int full = log("/m/", 9, "done", 13, 1, 42, "2026-12-14 09:00:00");
    scanRow(full, "full",
            R"({"clean":5,"unchanged":2,"rechecked":1,"infected":1,"errors":{"folder":1,)"
            R"("scanner":2},"notscanned":{"link":3},"excluded":{"*.iso":4,"excludesize=10":1}})");
    const int day = log("实时防护", 9, "done", 10, 2, 0, "2026-12-14 23:59:00");
    scanRow(day, "realtime", "");
    counts(day, 1, 1);
    const int broken = log("/other/", 9, "done", 2, 0, 1, "2026-12-13 08:00:00");
    scanRow(broken, "full", "{no json");
    log("/paused/", 7, "interrupted", 0, 0, 5, "2026-12-14 10:00:00");
    log("/file.txt", 9, "done", 1, 0, 1, "2026-12-14 10:00:00");
    log("/m/", 1, "", 0, 0, 0, "");  // running now

    const QString file = dir.file("m.prom");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(router->managerObject()->metricsExporter().renderNow());
    }
    const Parsed p = parseMetrics(file);
    ASSERT_TRUE(p.error.isEmpty()) << qPrintable(p.error);
    const struct {
        const char* outcome;
        double files;
    } outcomes[] = {
        // the report, the day log (10 - 2 infected - 1 - 1), the old log, the broken report
        {"clean", 5 + 6 + 4 + 2 + 1},
        {"unchanged", 2},
        {"rechecked", 1},
        {"infected", 1 + 2},
        {"error", 3 + 1},
        {"notscanned", 3 + 1},
        {"excluded", 5},
    };
    for (const auto& o : outcomes)
        EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", o.outcome}}), o.files) << o.outcome;
    EXPECT_EQ(p.value("qvclamav_findings_total"), 3);
    // The day log is no scan; the running one has not ended.
    EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "done"}}), 3);
    EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "stopped"}}), 1);
    EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "interrupted"}}), 1);
    EXPECT_EQ(p.named("qvclamav_scans_total").size(), 6);
    EXPECT_EQ(p.value("qvclamav_scan_running"), 1);
    const QList<Parsed::Sample> durations = p.named("qvclamav_last_scan_duration_seconds");
    ASSERT_EQ(durations.size(), 1);
    EXPECT_EQ(durations[0].labels, (QJsonObject{{"mission", "/m/"}}));
    EXPECT_EQ(durations[0].value, 42);
    const QDateTime ended = QDateTime::fromString("2026-12-14 09:00:00", "yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(p.value("qvclamav_last_scan_end_timestamp_seconds", {{"mission", "/m/"}}),
              double(ended.toSecsSinceEpoch()));
}

// --- The whole service -----------------------------------------------------------------

class MetricsService : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        ASSERT_TRUE(ClamavEnv::shared().copyConfInto(testEnv.sysroot()));
        daemonName = testEnv.sysroot() + "/etc/clamav/clamd.conf";
        root = dir.file("quarantine");
        share = dir.file("share");
        metricsDir = dir.file("node-exporter");
        for (const QString& d : {root, share + "/sub", metricsDir}) ASSERT_TRUE(QDir().mkpath(d));
        metricsFile = metricsDir + "/qvclamav.prom";
        port = freePort();
        ASSERT_GT(port, 0);
        router = routerIn(dir.path());
        ASSERT_TRUE(router);
        OV2Journals journal;
        ASSERT_TRUE(OV2File::saveJson(dir.file("settings.json"), settings(), true));
        // Written at the start and after each scan only: a test that waits
        // for the figures of a scan in the file waits for the write after it.
        manager().metricsExporter().setFileIntervalMs(3600 * 1000);
        ASSERT_TRUE(router->settingsLoad(journal, nullptr));
        ASSERT_EQ(call("clamav_mission_create", {{"path", share}}).value("err").toInt(), 0);
        mission = share + '/';
    }
    void TearDown() override { router.reset(); }
    QJsonObject settings() const {
        QJsonObject s{{"isolation", root}, {"threads", 2}, {"engine", "clamd"}};
        // A key saved as null is removed.
        s.insert("metricsfile", metricsFile.isEmpty() ? QJsonValue() : QJsonValue(metricsFile));
        s.insert("metricsport", port > 0 ? QJsonValue(port) : QJsonValue());
        return s;
    }
    void save() {
        OV2Journals journal;
        ASSERT_TRUE(manager().settingsSave(journal, settings())) << qPrintable(journal.errmsg());
    }

    NCClamavManager& manager() { return *router->managerObject(); }
    QJsonObject call(const char* method, const QJsonObject& params = {}) {
        return callRouter(*router, method, params);
    }
    // A scan of every folder mission, to its end, and the metrics file
    // written after it: the one that counts `done` scans.
    bool scanned(int done) {
        if (call("clamav_scan_start", {{"type", "task"}}).value("err").toInt() != 0) return false;
        const QByteArray line =
            "qvclamav_scans_total{ending=\"done\"} " + QByteArray::number(done) + "\n";
        return waitFor([&] { return !manager().isScanActive(); }) &&
               waitFor([&] { return OV2File::readAll(metricsFile).contains(line); });
    }
    QString url() const { return QString("http://127.0.0.1:%1/metrics").arg(port); }

    ShortTempDir dir;
    ScopedTestEnv testEnv{dir.file("sysroot"), ClamavEnv::shared()};
    QString daemonName, root, share, mission, metricsDir, metricsFile;
    int port = 0;
    std::unique_ptr<RequestRouter> router;
};

TEST_F(MetricsService, EachScanMovesTheCountersInTheFileAndInTheHttpAnswer) {
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
        ASSERT_TRUE(OV2File::saveJson(share + '/' + name, QJsonObject{{"name", name}}, false));
    ASSERT_FALSE(ClamavEnv::writeEicar(share + "/sub").isEmpty());
    const qint64 began = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(scanned(1));

    for (const QString& source : {metricsFile, url()}) {
        SCOPED_TRACE(qPrintable(source));
        const Parsed p = parseMetrics(source);
        ASSERT_TRUE(p.error.isEmpty()) << qPrintable(p.error);
        if (source == url()) EXPECT_EQ(p.contentType, "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "clean"}}), 3);
        EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "infected"}}), 1);
        EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "error"}}), 0);
        EXPECT_EQ(p.value("qvclamav_findings_total"), 1);
        EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "done"}}), 1);
        EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "stopped"}}), 0);
        EXPECT_EQ(p.named("qvclamav_scans_total").size(), 6) << "each ending once";
        EXPECT_EQ(p.value("qvclamav_scan_running"), 0);
        EXPECT_EQ(p.named("qvclamav_last_scan_duration_seconds").size(), 1) << "one mission";
        EXPECT_EQ(p.named("qvclamav_last_scan_end_timestamp_seconds").size(), 1);
        EXPECT_GE(p.value("qvclamav_last_scan_duration_seconds", {{"mission", mission}}), 0);
        const double ended =
            p.value("qvclamav_last_scan_end_timestamp_seconds", {{"mission", mission}});
        EXPECT_GE(ended, began - 1);
        EXPECT_LE(ended, QDateTime::currentSecsSinceEpoch() + 1);
        EXPECT_EQ(p.value("qvclamav_daemon_up", {{"daemon", daemonName}}), 1);
        EXPECT_GE(p.value("qvclamav_daemon_answer_seconds", {{"daemon", daemonName}}), 0);
        // The private daemon has only our .ndb: the engine's version, and the
        // age of that file, written when the test daemon was set up.
        const QList<Parsed::Sample> info = p.named("qvclamav_signature_info");
        ASSERT_EQ(info.size(), 1);
        EXPECT_TRUE(info[0].labels.value("version").toString().startsWith("1."));
        const double age = p.value("qvclamav_signature_age_seconds");
        EXPECT_GE(age, 0);
        EXPECT_LT(age, 86400);
        EXPECT_EQ(p.value("qvclamav_realtime_watching"), 0);
        EXPECT_EQ(p.value("qvclamav_realtime_scanned_total"), 0);
    }

    // The infected file went into the quarantine; another one comes.
    ASSERT_FALSE(ClamavEnv::writeEicar(share, "again.com").isEmpty());
    ASSERT_TRUE(scanned(2));
    for (const QString& source : {metricsFile, url()}) {
        SCOPED_TRACE(qPrintable(source));
        const Parsed p = parseMetrics(source);
        ASSERT_TRUE(p.error.isEmpty()) << qPrintable(p.error);
        EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "clean"}}), 6);
        EXPECT_EQ(p.value("qvclamav_files_total", {{"outcome", "infected"}}), 2);
        EXPECT_EQ(p.value("qvclamav_findings_total"), 2);
        EXPECT_EQ(p.value("qvclamav_scans_total", {{"ending", "done"}}), 2);
    }
}

TEST_F(MetricsService, ThePortListensOnTheLoopbackOnlyAndMovesWithTheSettings) {
    ASSERT_TRUE(waitFor([&] { return manager().metricsExporter().listeningPort() == port; }));
    EXPECT_EQ(listeningAddresses(port), QStringList{"127.0.0.1"});
    EXPECT_EQ(statusLine(exchange(port, "GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");

    const int old = port;
    port = freePort();
    ASSERT_NE(port, old);
    const QString oldFile = metricsFile;
    metricsFile = metricsDir + "/moved.prom";
    save();
    // Once the save returns, the old port is free and the new one answers.
    EXPECT_TRUE(listeningAddresses(old).isEmpty());
    EXPECT_TRUE(exchange(old, "GET /metrics HTTP/1.0\r\n\r\n").isEmpty());
    EXPECT_EQ(listeningAddresses(port), QStringList{"127.0.0.1"});
    const Parsed p = parseMetrics(url());
    ASSERT_TRUE(p.error.isEmpty()) << qPrintable(p.error);
    EXPECT_TRUE(p.has("qvclamav_files_total"));
    EXPECT_TRUE(waitFor([&] { return QFile::exists(metricsFile); }));
    EXPECT_FALSE(QFile::exists(oldFile));

    // Saved again as it is: nothing moves.
    save();
    EXPECT_EQ(manager().metricsExporter().listeningPort(), port);

    // No port and no file: nothing listens, nothing is written.
    const int last = port;
    port = 0;
    metricsFile.clear();
    save();
    EXPECT_TRUE(listeningAddresses(last).isEmpty());
    EXPECT_EQ(manager().metricsExporter().listeningPort(), 0);
}

// The configuration names the file while the settings do not; the settings
// key, once set, wins.
TEST_F(MetricsService, TheConfigurationNamesTheFileTheSettingsKeyLeavesOut) {
    const QString configured = metricsDir + "/configured.prom";
    metricsFile.clear();
    router.reset();
    router = routerIn(dir.path(), {{"metricsfile", configured}});
    ASSERT_TRUE(router);
    save();
    EXPECT_EQ(manager().metricsExporter().settings().file, configured);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(configured); }));
    EXPECT_TRUE(parseMetrics(configured).has("qvclamav_files_total"));

    metricsFile = metricsDir + "/chosen.prom";
    save();
    EXPECT_TRUE(waitFor([&] { return QFile::exists(metricsFile); }));
    EXPECT_FALSE(QFile::exists(configured));
}

TEST_F(MetricsService, OddClientsDoNotKeepTheNextGoodOneWaiting) {
    ASSERT_TRUE(waitFor([&] { return manager().metricsExporter().listeningPort() == port; }));
    // A client that connects and says nothing stays connected meanwhile.
    QTcpSocket silent;
    silent.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(silent.waitForConnected(10000));

    const struct {
        const char* what;
        QByteArray request;
        QByteArray status;  // empty: the connection may just be closed
    } cases[] = {
        {"another method", "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.0 405 Method Not Allowed"},
        {"another path", "GET /metrics/../etc HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"no request line", "\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"no HTTP", "GET /metrics\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"a line far too long", "GET /" + QByteArray(200000, 'a') + " HTTP/1.0\r\n\r\n", ""},
        {"headers without end", "GET /metrics HTTP/1.0\r\n" + QByteArray(20000, 'h'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray answer = exchange(port, c.request);
        if (!c.status.isEmpty()) EXPECT_EQ(statusLine(answer), c.status) << answer.constData();
        // The next good client is answered at once, whatever came before.
        const QByteArray good = exchange(port, "GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(statusLine(good), "HTTP/1.0 200 OK");
        EXPECT_TRUE(good.contains("\r\n\r\n# HELP qvclamav_")) << good.left(300).constData();
        EXPECT_EQ(silent.state(), QAbstractSocket::ConnectedState);
    }
    const QByteArray head = exchange(port, "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.0 200 OK");
    EXPECT_TRUE(head.endsWith("\r\n\r\n")) << "a HEAD answer has no body";

    // The silent one is let go in the end, without a word.
    EXPECT_TRUE(waitFor([&] {
        silent.waitForReadyRead(100);
        return silent.state() != QAbstractSocket::ConnectedState;
    }));
    EXPECT_TRUE(silent.readAll().isEmpty());
}

}  // namespace
