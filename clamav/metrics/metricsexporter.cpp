/*
 * Turns the service's figures into the Prometheus text format and offers them in two ways: over
 * HTTP at /metrics and in a file rewritten at an interval. Callers change the settings with apply
 * and stop, which controlLock puts one after the other; each ends the running thread before it
 * touches the listening socket, and apply starts a new one if a file or a port is wanted. That
 * thread runs serve, a poll loop that writes the file, reads requests and sends answers without
 * blocking on a client. Figures go from the Sources through read into a Reading, which render
 * turns into text, and currentText keeps that text for a moment. What callers and the thread share
 * (settings in force, flags, counters, last file error) is guarded by lock.
 */
#include "metricsexporter.h"

#include <errno.h>

#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "ov2core.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "replycodes.h"

namespace {

// Monotonic milliseconds, for intervals and deadlines: a change of the system's date neither
// stalls the file nor drops clients. The values compare only with one another, not with the
// wall-clock seconds of now().
qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A render this young answers an HTTP request again: a burst of scrapes
// costs one reading of the records.
const qint64 kReuseRenderMs = 1000;

// Writes a sample value as the text format spells it, including its own words for not-a-number and
// the infinities.
QByteArray number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Below 9e15 a double holds every whole number exactly, so counters are written digit by
    // digit. With 15 significant digits 1712345678901234 would become 1.71234567890123e+15.
    if (v == std::floor(v) && std::fabs(v) < 9e15) return QByteArray::number(qint64(v));
    return QByteArray::number(v, 'g', 15);
}

// The text of one metric family: its HELP and TYPE lines and its samples,
// added one at a time. A family without samples is left out.
class Family {
public:
    Family(const char* name, const char* type, const char* help)
        : name(name), type(type), help(help) {}
    void add(double value) { samples += QByteArray(name) + ' ' + number(value) + '\n'; }
    // One labelled sample: add("outcome", "clean", 12) on qvclamav_files_total gives the line
    // qvclamav_files_total{outcome="clean"} 12. Only the value is escaped, so the label name must
    // be a valid one already.
    void add(const char* label, const QString& value, double v) {
        samples += QByteArray(name) + '{' + label + "=\"" +
                   MetricsExporter::escapeLabelValue(value) + "\"} " + number(v) + '\n';
    }
    void appendTo(QByteArray* text) const {
        if (samples.isEmpty()) return;
        *text += QByteArray("# HELP ") + name + ' ' + help + '\n';
        *text += QByteArray("# TYPE ") + name + ' ' + type + '\n';
        *text += samples;
    }

private:
    // The three pointers are kept, not copied: the strings must outlive the Family, as literals
    // do. They are written unescaped, so a help text must hold no line break or backslash.
    const char* name;
    const char* type;
    const char* help;
    QByteArray samples;
};

// Content-Length is the size of the body even when withBody is false, so HEAD gets the headers
// that GET would. Each line in extraHeaders must bring its own CRLF, because the next header
// follows directly.
QByteArray httpAnswer(const char* status, const QByteArray& contentType, const QByteArray& body,
                      bool withBody, const QByteArray& extraHeaders = QByteArray()) {
    return QByteArray("HTTP/1.0 ") + status + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders +
           "Connection: close\r\n\r\n" + (withBody ? body : QByteArray());
}

}  // namespace

// One HTTP client of the metrics thread.
struct MetricsExporter::Client {
    ov2posix::Descriptor fd;
    QByteArray in;   // what it sent so far
    QByteArray out;  // the answer, once there is one
    // Bytes of out the socket has taken so far; a partial send goes on from here in a later round.
    qint64 sent = 0;
    // In steadyMs time. It is set on accept and moved once, when the answer is ready; bytes
    // trickling in do not extend it, so a whole request has to arrive within clientSilenceMs.
    qint64 deadlineMs = 0;
    bool answered = false;
    bool done = false;  // to be closed
};

MetricsExporter::MetricsExporter(Sources sources)
    : MetricsExporter(std::move(sources), Options()) {}

// The interval is read through this->options because the parameter of the same name has been moved
// from by then. This needs options declared before fileIntervalMs in the class, since members are
// initialised in that order.
MetricsExporter::MetricsExporter(Sources sources, Options options)
    : sources(std::move(sources)),
      options(std::move(options)),
      fileIntervalMs(this->options.fileIntervalMs) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the process, so it is joined first.
MetricsExporter::~MetricsExporter() { stop(); }

// Puts new settings in force by ending the thread, changing the socket and starting a thread
// again. controlLock is held throughout, including the join, so the metrics thread must never take
// it.
void MetricsExporter::apply(const Settings& wanted) {
    OV2MutexLock control(controlLock);
    Settings current;
    {
        OV2MutexLock hold(lock);
        current = inForce;
    }
    // An unchanged address and port keep their open socket, and connections can go on queueing on
    // it while the thread is replaced.
    const bool samePort = listenFd >= 0 && wanted.port > 0 && wanted.port == current.port &&
                          wanted.address == current.address;
    const bool threadWanted = !wanted.file.isEmpty() || wanted.port > 0;
    // Equal settings alone are not enough to return early. If the port was taken the first time,
    // listenFd is still -1 and samePort is false, so applying the same settings again tries to
    // listen once more.
    if (current == wanted && (wanted.port == 0 || samePort) && worker.joinable() == threadWanted)
        return;
    // The thread polls listenFd without a lock, so it has to be gone before the descriptor is
    // closed or replaced.
    stopThread();
    if (listenFd >= 0 && !samePort) {
        ov2posix::closeDescriptor(listenFd);
        listenFd = -1;
    }
    // The file given up would go on telling the figures of its last write to
    // whoever reads it: it goes with the setting.
    if (!current.file.isEmpty() && current.file != wanted.file) QFile::remove(current.file);
    if (wanted.port > 0 && listenFd < 0) {
        QString why;
        listenFd = metricsio::listenTcp(wanted.address, wanted.port, &why);
        if (listenFd < 0) say(why);
    }
    // The port really bound is what listeningPort reports; it stays 0 when nothing listens.
    int port = 0;
    QString address;
    if (listenFd >= 0 && !metricsio::boundAddress(listenFd, &address, &port)) port = 0;
    {
        // No thread runs here, but other threads may be reading these through the getters.
        // stopping is still true from stopThread and must be cleared first, or the new thread
        // would leave at once.
        OV2MutexLock hold(lock);
        inForce = wanted;
        listening = port;
        stopping = false;
        refreshWanted = false;
        // writeFile reports an error only when its text changes; clearing it lets a new path that
        // fails for the same reason be reported.
        if (wanted.file != current.file) lastFileError.clear();
    }
    if (threadWanted) worker = std::thread([this] { serve(); });
}

// Can be called repeatedly: without a thread or a socket it only resets the state. The metrics
// file is left on disk; only apply removes one.
void MetricsExporter::stop() {
    OV2MutexLock control(controlLock);
    stopThread();
    if (listenFd >= 0) ov2posix::closeDescriptor(listenFd);
    listenFd = -1;
    OV2MutexLock hold(lock);
    inForce = Settings();
    listening = 0;
}

// Call with controlLock held and lock free: serve takes lock on each round, so joining while
// holding it would never end. The flag is set before the wake-up, which ends a poll that may have
// no timeout. The join waits for a render or file write in progress.
void MetricsExporter::stopThread() {
    if (!worker.joinable()) return;
    {
        OV2MutexLock hold(lock);
        stopping = true;
    }
    wakeUp.wake();
    worker.join();
}

// Asks for fresh figures without waiting for them; the manager calls it when a scan run ends.
// Calls that come before the thread takes the flag merge into one refresh.
void MetricsExporter::refresh() {
    {
        OV2MutexLock hold(lock);
        refreshWanted = true;
    }
    wakeUp.wake();
}

MetricsExporter::Settings MetricsExporter::settings() const {
    OV2MutexLock hold(lock);
    return inForce;
}

int MetricsExporter::listeningPort() const {
    OV2MutexLock hold(lock);
    return listening;
}

// Counts since construction; neither apply nor stop resets it.
int MetricsExporter::filesWritten() const {
    OV2MutexLock hold(lock);
    return written;
}

int MetricsExporter::fileFailures() const {
    OV2MutexLock hold(lock);
    return failed;
}

QString MetricsExporter::fileError() const {
    OV2MutexLock hold(lock);
    return lastFileError;
}

qint64 MetricsExporter::now() const {
    return options.nowSeconds ? options.nowSeconds() : QDateTime::currentSecsSinceEpoch();
}

// Runs on the thread that met the problem, never with lock held. A report callback must not call
// apply or stop: from the metrics thread that would join the thread itself.
void MetricsExporter::say(const QString& line) const {
    if (options.report)
        options.report(line);
    else
        traceError(line);
}

// --- Rendering --------------------------------------------------------------------

QByteArray MetricsExporter::escapeLabelValue(const QString& value) {
    QByteArray escaped;
    const QByteArray utf8 = value.toUtf8();
    escaped.reserve(utf8.size());
    // Going byte by byte is sound in UTF-8, where the bytes of a multi-byte character are all 0x80
    // or above and cannot equal one of these three. A folder named a"b becomes a\"b.
    for (const char c : utf8) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// A source that is not set, or that returns false, leaves its has flag unset, and render then
// omits that group rather than showing zeros. Daemons and waiting events have no failure result,
// so a source being set is enough.
MetricsExporter::Reading MetricsExporter::read() const {
    Reading r;
    if (sources.records) r.hasRecords = sources.records(&r.records);
    if (sources.daemons) {
        r.daemons = sources.daemons();
        r.hasDaemons = true;
    }
    if (sources.signature) r.hasSignature = sources.signature(&r.signature);
    if (sources.realtime) r.hasRealtime = sources.realtime(&r.realtime);
    if (sources.eventsWaiting) {
        r.eventsWaiting = sources.eventsWaiting();
        r.hasEventsWaiting = true;
    }
    return r;
}

QByteArray MetricsExporter::renderNow() const { return render(read(), now()); }

// Works from its arguments alone, so the same Reading and time give the same text.
QByteArray MetricsExporter::render(const Reading& r, qint64 nowSeconds) {
    QByteArray text;
    if (r.hasRecords) {
        const RecordFigures& f = r.records;
        Family files("qvclamav_files_total", "counter",
                     "Files the scans and the real-time protection met, by what became of them.");
        const std::pair<const char*, double> outcomes[] = {
            {"clean", f.clean},       {"unchanged", f.unchanged}, {"rechecked", f.rechecked},
            {"infected", f.infected}, {"error", f.error},         {"notscanned", f.notScanned},
            {"excluded", f.excluded},
        };
        for (const auto& outcome : outcomes)
            files.add("outcome", QLatin1String(outcome.first), outcome.second);
        files.appendTo(&text);

        Family findings("qvclamav_findings_total", "counter", "Infected files found.");
        findings.add(f.findings);
        findings.appendTo(&text);

        // Every ending always, so that a rate over any of them is defined
        // before the first such scan.
        Family scans("qvclamav_scans_total", "counter", "Scans ended, by how they ended.");
        const char* const endings[] = {scanendings::kDone,        scanendings::kStopped,
                                       scanendings::kRefused,     scanendings::kNoScanner,
                                       scanendings::kScannerLost, scanendings::kInterrupted};
        // emplace leaves an existing key alone: records with only done at 5 give done 5 and 0 for
        // the other listed endings. An ending found in the records but not listed here is kept
        // too.
        std::map<QString, double> byEnding = f.endings;
        for (const char* ending : endings) byEnding.emplace(QLatin1String(ending), 0.0);
        for (const auto& entry : byEnding) scans.add("ending", entry.first, entry.second);
        scans.appendTo(&text);

        Family running("qvclamav_scan_running", "gauge", "1 while a scan runs, else 0.");
        running.add(f.scanRunning ? 1 : 0);
        running.appendTo(&text);

        Family duration("qvclamav_last_scan_duration_seconds", "gauge",
                        "How long the newest ended scan of each folder mission took.");
        Family ended("qvclamav_last_scan_end_timestamp_seconds", "gauge",
                     "When the newest ended scan of each folder mission ended.");
        for (const RecordFigures::Mission& m : f.missions) {
            duration.add("mission", m.path, m.seconds);
            ended.add("mission", m.path, double(m.endedAt));
        }
        duration.appendTo(&text);
        ended.appendTo(&text);
    }
    if (r.hasSignature) {
        Family info("qvclamav_signature_info", "gauge",
                    "The engine and signature version in force, as the daemon names them.");
        // The version is carried by the label and the value is a constant 1, since a sample can
        // only hold a number.
        if (!r.signature.version.isEmpty()) info.add("version", r.signature.version, 1);
        info.appendTo(&text);
        Family age("qvclamav_signature_age_seconds", "gauge",
                   "How long ago the signatures in force were built.");
        // A build time of 0 or less counts as unknown and the age is left out. Built at 1000 and
        // read at 4600 gives 3600.
        if (r.signature.builtAt > 0) age.add(double(nowSeconds - r.signature.builtAt));
        age.appendTo(&text);
    }
    if (r.hasDaemons) {
        Family up("qvclamav_daemon_up", "gauge",
                  "1 when the daemon answered its last PING, else 0.");
        Family answer("qvclamav_daemon_answer_seconds", "gauge",
                      "How long the daemon took to answer its last PING.");
        for (const DaemonFigures& d : r.daemons) {
            up.add("daemon", d.name, d.up ? 1 : 0);
            // A daemon that is down has its 0 in the up family but no answer time, so no stale or
            // made-up duration appears.
            if (d.up && d.answerSeconds >= 0) answer.add("daemon", d.name, d.answerSeconds);
        }
        up.appendTo(&text);
        answer.appendTo(&text);
    }
    if (r.hasRealtime) {
        const RealtimeFigures& rt = r.realtime;
        const struct {
            const char* name;
            const char* type;
            const char* help;
            double value;
        } realtime[] = {
            {"qvclamav_realtime_watching", "gauge",
             "1 while the real-time protection watches the folder missions, else 0.",
             rt.watching ? 1.0 : 0.0},
            {"qvclamav_realtime_queued", "gauge", "Files waiting to be scanned on arrival.",
             rt.queued},
            {"qvclamav_realtime_oldest_queued_seconds", "gauge",
             "How long the oldest file waiting to be scanned on arrival has waited.",
             rt.oldestQueuedSeconds},
            {"qvclamav_realtime_overflows_total", "counter",
             "Times the arrivals overflowed their queue (a changed-only scan followed).",
             rt.overflows},
            {"qvclamav_realtime_events_total", "counter",
             "Reports of files written or moved into watched folders.", rt.events},
            {"qvclamav_realtime_scanned_total", "counter", "Files scanned on arrival.", rt.scanned},
            {"qvclamav_realtime_infected_total", "counter", "Files found infected on arrival.",
             rt.infected},
            {"qvclamav_realtime_deadlines_total", "counter",
             "Opens in blocking folders let through at their deadline before a verdict.",
             rt.deadlines},
        };
        for (const auto& metric : realtime) {
            Family family(metric.name, metric.type, metric.help);
            family.add(metric.value);
            family.appendTo(&text);
        }
    }
    if (r.hasEventsWaiting) {
        Family waiting("qvclamav_events_waiting", "gauge",
                       "Events waiting for delivery to a receiver.");
        waiting.add(double(r.eventsWaiting));
        waiting.appendTo(&text);
    }
    return text;
}

// Runs on the metrics thread only, so the cached text needs no lock. A text finished at 5000 still
// answers at 5900 and is rendered anew from 6000 on.
QByteArray MetricsExporter::currentText(qint64 nowMs) {
    if (cachedAtMs < 0 || nowMs - cachedAtMs >= kReuseRenderMs) {
        cachedText = renderNow();
        // Stamped after the render, not with nowMs: a slow reading of the records would otherwise
        // be partly or wholly out of date as soon as it was done.
        cachedAtMs = steadyMs();
    }
    return cachedText;
}

// --- The metrics thread ---------------------------------------------------------------

void MetricsExporter::writeFile(const QString& path, const QByteArray& text) {
    // The write is done outside lock, so the getters do not wait for the disk.
    QString why;
    const bool ok = metricsio::writeFileAtomically(path, text, 0644, &why);
    bool tell = false;
    {
        OV2MutexLock hold(lock);
        if (ok) {
            ++written;
            lastFileError.clear();
        } else {
            ++failed;
            // A lasting failure is reported once, not at every interval. A success clears the
            // text, so the same failure coming back later is reported again.
            tell = why != lastFileError;
            lastFileError = why;
        }
    }
    if (tell) say(why);
}

// Takes what has arrived until the socket is empty, the header is complete or the limit is passed.
// At most one buffer beyond maxRequestBytes is ever held.
void MetricsExporter::readRequest(Client& client, qint64 nowMs) {
    char buffer[4096];
    for (;;) {
        const qint64 n = ov2posix::readNow(client.fd.get(), buffer, sizeof buffer);
        if (n == ov2posix::kWouldBlock) return;
        if (n <= 0) {  // gone before its request was whole
            client.done = true;
            return;
        }
        client.in.append(buffer, int(n));
        // The blank line ends the request; bare line feeds are accepted as well. A header that
        // ends beyond the limit falls through to the size check below and gets the 400.
        int end = client.in.indexOf("\r\n\r\n");
        if (end < 0) end = client.in.indexOf("\n\n");
        if (end >= 0 && end <= options.maxRequestBytes) {
            answer(client, client.in.left(end), nowMs);
            return;
        }
        if (client.in.size() > options.maxRequestBytes) {
            client.out = httpAnswer("400 Bad Request", "text/plain; charset=utf-8",
                                    "request too large\n", true);
            client.answered = true;
            client.deadlineMs = nowMs + options.clientSilenceMs;
            return;
        }
    }
}

// Judges the request line alone; the other headers are ignored. It only fills client.out, which
// serve sends.
void MetricsExporter::answer(Client& client, const QByteArray& request, qint64 nowMs) {
    const int lineEnd = request.indexOf('\n');
    const QByteArray line = (lineEnd < 0 ? request : request.left(lineEnd)).trimmed();
    const QList<QByteArray> words = line.split(' ');
    const QByteArray plain = "text/plain; charset=utf-8";
    // Exactly three words are wanted: GET /metrics without a version has two, and a doubled space
    // makes an empty fourth, so both get a 400.
    if (words.size() != 3 || !words[2].startsWith("HTTP/")) {
        client.out = httpAnswer("400 Bad Request", plain, "bad request\n", true);
    } else if (words[0] != "GET" && words[0] != "HEAD") {
        client.out =
            httpAnswer("405 Method Not Allowed", plain, "only GET\n", true, "Allow: GET, HEAD\r\n");
    } else {
        const bool withBody = words[0] == "GET";
        const int query = words[1].indexOf('?');
        const QByteArray path = query < 0 ? words[1] : words[1].left(query);
        if (path != "/metrics")
            client.out = httpAnswer("404 Not Found", plain,
                                    "not found: the metrics are at /metrics\n", withBody);
        else
            client.out = httpAnswer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                                    currentText(nowMs), withBody);
    }
    client.answered = true;
    // The client now gets a fresh clientSilenceMs to take the answer.
    client.deadlineMs = nowMs + options.clientSilenceMs;
}

void MetricsExporter::serve() {
    ov2posix::setThreadName("av-metrics");
    qint64 lastFileMs = -1;  // the last write began; none yet: at once
    // After an accept that failed for want of descriptors or memory, the
    // waiting connection stays readable: it is left alone for a while.
    qint64 acceptAfterMs = 0;
    for (;;) {
        QString file;
        bool refreshNow = false;
        {
            OV2MutexLock hold(lock);
            if (stopping) break;
            file = inForce.file;
            // The flag is taken and cleared under one lock, so a refresh that comes later is kept
            // for the next round.
            refreshNow = refreshWanted;
            refreshWanted = false;
        }
        qint64 nowMs = steadyMs();
        // Drops the cached text, so that a file write or a scrape after a refresh does not get the
        // old figures.
        if (refreshNow) cachedAtMs = -1;
        if (!file.isEmpty() &&
            (refreshNow || lastFileMs < 0 || nowMs >= lastFileMs + fileIntervalMs)) {
            // Set before the write and whether or not it succeeds: the time a write takes does not
            // add to the interval, and a failed one is retried only when the next is due or a
            // refresh comes.
            lastFileMs = nowMs;
            writeFile(file, currentText(nowMs));
            nowMs = steadyMs();
        }
        const qint64 nextFileMs = lastFileMs + fileIntervalMs;

        std::vector<metricsio::Watch> watches;
        // The order matters below: index 0 is the wake-up, index 1 the listener if accepting, and
        // clients follow from firstClient in the order of the clients vector.
        watches.push_back({wakeUp.readFd(), true, false});
        // A full house leaves the listener out of the poll; a waiting connection would otherwise
        // end every poll at once.
        const bool accepting =
            listenFd >= 0 && int(clients.size()) < options.maxClients && nowMs >= acceptAfterMs;
        if (accepting) watches.push_back({listenFd, true, false});
        const size_t firstClient = watches.size();
        // The earliest of the next file write, the end of the accept pause and the client
        // deadlines; -1 means none. At 10000, with a write due at 25000 and a deadline at 15000,
        // the poll waits 5000 ms.
        qint64 wakeAtMs = file.isEmpty() ? -1 : nextFileMs;
        if (listenFd >= 0 && nowMs < acceptAfterMs && (wakeAtMs < 0 || acceptAfterMs < wakeAtMs))
            wakeAtMs = acceptAfterMs;
        for (const auto& client : clients) {
            const bool owing = client->answered && client->sent < client->out.size();
            watches.push_back({client->fd.get(), !client->answered, owing});
            if (wakeAtMs < 0 || client->deadlineMs < wakeAtMs) wakeAtMs = client->deadlineMs;
        }
        const int timeout = wakeAtMs < 0 ? -1 : int(std::max<qint64>(0, wakeAtMs - nowMs));
        if (metricsio::waitAny(watches, timeout) < 0) {
            say(ov2posix::errorText(QStringLiteral("metrics: poll"), errno));
            break;
        }
        nowMs = steadyMs();
        // Drained before the next round reads the flags. The other way round, a wake-up could be
        // swallowed while its flag was still unseen, and the next poll would sleep on it.
        if (watches[0].readable) wakeUp.drain();

        for (size_t i = 0; i < clients.size(); ++i) {
            Client& client = *clients[i];
            const metricsio::Watch& w = watches[firstClient + i];
            if (!client.answered && w.readable) readRequest(client, nowMs);
            // Not an else: an answer made just above is sent in the same round, without another
            // poll.
            if (client.answered && !client.done) {
                while (client.sent < client.out.size()) {
                    const qint64 n =
                        ov2posix::sendSome(client.fd.get(), client.out.constData() + client.sent,
                                           client.out.size() - client.sent);
                    if (n < 0) client.done = true;
                    // Zero means the socket takes no more for now; the client stays, and the next
                    // poll watches for room.
                    if (n <= 0) break;
                    client.sent += n;
                }
                if (client.sent >= client.out.size()) {
                    ov2posix::shutdownSocket(client.fd.get());
                    client.done = true;
                }
            }
            if (nowMs >= client.deadlineMs) client.done = true;  // silent, or not reading
        }
        // Done only after the loop, because watches and clients are matched by index; new clients
        // are added later still for the same reason.
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const std::unique_ptr<Client>& c) { return c->done; }),
                      clients.end());

        // accepting is tested first: without the listener, index 1 is a client's or does not
        // exist.
        if (accepting && watches[1].readable) {
            while (int(clients.size()) < options.maxClients) {
                const int fd = metricsio::acceptClient(listenFd);
                if (fd < 0) {
                    // An empty queue or a connection that its client gave up is ordinary. After
                    // other errors the listener rests for a second, and the timeout above includes
                    // the end of that rest.
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
                        acceptAfterMs = nowMs + 1000;
                    break;
                }
                auto client = std::make_unique<Client>();
                client->fd = ov2posix::Descriptor(fd);
                client->deadlineMs = nowMs + options.clientSilenceMs;
                clients.push_back(std::move(client));
            }
        }
    }
    // Clients not yet fully answered are dropped here, so a thread started later begins with none.
    clients.clear();
}
