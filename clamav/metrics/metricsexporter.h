// MetricsExporter: the service's figures in the Prometheus text format
// (exposition format 0.0.4), for a monitoring system to collect: written to a
// file (the settings key `metricsfile`, for the node exporter's text-file
// collector) every fileIntervalMs and soon after refresh(), and served over
// HTTP/1.0 on a TCP port (`metricsport` at `metricsaddress`), GET /metrics.
// Every figure comes through Sources, functions the owner gives, so the
// exporter knows no component: each function it is not given (or that
// reports nothing) leaves its metrics out.
//
// DESIGN (threads): one thread, "av-metrics", does all the work: it polls
// the listening socket, its clients and a wake-up pipe; it accepts, reads and
// answers clients without ever blocking on one (a client that has not sent
// its whole request within clientSilenceMs is dropped, a request larger than
// maxRequestBytes is refused); it writes the file when its time comes or a
// refresh was asked. It calls the Sources on that thread, one render at a
// time, and reuses a render less than a second old for an HTTP answer.
// apply and stop may be called from any thread, one at a time (controlLock):
// apply stops the thread, binds the new port when the port or address
// changed (the old socket closed first, so the old port is free once apply
// returns), and starts the thread again when there is a file or a port.
// refresh and the readers of the state may be called from any thread and
// never wait for the thread's work.
//
// Errors (a file that cannot be written, a port that cannot be taken) go to
// Options::report, by default the service's console, each once until it is
// mended or changes; the service goes on without that output.
//
// Owned by the manager; the Sources must stay callable until stop returns.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "metricsio.h"
#include "ov2threadsafety.h"

class MetricsExporter {
public:
    // What the records tell: summed over every log there is.
    struct RecordFigures {
        // Files by what became of them (the counts of the coverage reports).
        double clean = 0, unchanged = 0, rechecked = 0, infected = 0, error = 0, notScanned = 0,
               excluded = 0;
        double findings = 0;                // infected files the logs found
        std::map<QString, double> endings;  // scans by how they ended (scanendings codes)
        bool scanRunning = false;           // a scan's log is being written now
        struct Mission {
            QString path;
            double seconds = 0;  // how long its newest ended scan took
            qint64 endedAt = 0;  // when that scan ended, seconds since the epoch
        };
        QList<Mission> missions;  // folder missions with an ended scan
    };
    struct DaemonFigures {
        QString name;
        bool up = false;
        double answerSeconds = -1;  // up: the last PING's round trip
    };
    struct SignatureFigures {
        QString version;     // "1.4.6/27000"; empty: not known
        qint64 builtAt = 0;  // seconds since the epoch; 0: not known
    };
    struct RealtimeFigures {
        bool watching = false;
        double queued = 0, oldestQueuedSeconds = 0, overflows = 0, events = 0, scanned = 0,
               infected = 0, deadlines = 0;
    };

    // Called on the metrics thread at each render. A function returning false
    // (or left empty) means its figures are not known now: left out.
    struct Sources {
        std::function<bool(RecordFigures*)> records;
        std::function<QList<DaemonFigures>()> daemons;
        std::function<bool(SignatureFigures*)> signature;
        std::function<bool(RealtimeFigures*)> realtime;
        // Events waiting for delivery to a receiver.
        std::function<qint64()> eventsWaiting;
    };

    // Everything one render read.
    struct Reading {
        bool hasRecords = false;
        RecordFigures records;
        bool hasDaemons = false;
        QList<DaemonFigures> daemons;
        bool hasSignature = false;
        SignatureFigures signature;
        bool hasRealtime = false;
        RealtimeFigures realtime;
        bool hasEventsWaiting = false;
        qint64 eventsWaiting = 0;
    };

    // Where the metrics go (the settings keys metricsfile, metricsport,
    // metricsaddress).
    struct Settings {
        QString file;  // absolute path; empty: no file
        int port = 0;  // 0: no HTTP
        QString address = QStringLiteral("127.0.0.1");
        bool operator==(const Settings& o) const {
            return file == o.file && port == o.port && address == o.address;
        }
        bool operator!=(const Settings& o) const { return !(*this == o); }
    };

    struct Options {
        int fileIntervalMs = 15000;
        int clientSilenceMs = 2000;  // for the whole request to arrive, and again for the answer
        int maxRequestBytes = 8192;  // the request line and headers together
        int maxClients = 32;         // served at once; more wait to be accepted
        // Where errors are said; empty: the service's console (traceError).
        std::function<void(const QString&)> report;
        // Seconds since the epoch (the signature's age); empty: the wall clock.
        std::function<qint64()> nowSeconds;
    };

    explicit MetricsExporter(Sources sources);
    MetricsExporter(Sources sources, Options options);
    // stop().
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // Puts `settings` in force (see DESIGN); nothing when they are in force.
    void apply(const Settings& settings) OV2_EXCLUDES(controlLock, lock);
    // Ends the thread and closes the port; the file stays. Idempotent; a later
    // apply starts again.
    void stop() OV2_EXCLUDES(controlLock, lock);
    // The file is written again soon (after a scan ended). Never waits.
    void refresh() OV2_EXCLUDES(lock);
    // The time between two writes of the file from the next one on (tests:
    // an hour, so that only the start and refreshes write it).
    void setFileIntervalMs(int ms) {
        fileIntervalMs = ms;
        wakeUp.wake();
    }

    Settings settings() const OV2_EXCLUDES(lock);
    // The port listening now; 0 when none (no port asked for, or it could not
    // be taken).
    int listeningPort() const OV2_EXCLUDES(lock);
    // Writes of the file that succeeded, and that failed, since the exporter
    // was made (tests wait for one more).
    int filesWritten() const OV2_EXCLUDES(lock);
    int fileFailures() const OV2_EXCLUDES(lock);
    // Why the last write of the file failed; empty after a good one.
    QString fileError() const OV2_EXCLUDES(lock);

    // One render from the Sources, on the calling thread.
    QByteArray renderNow() const;
    // The text of a reading, at `nowSeconds`.
    static QByteArray render(const Reading& reading, qint64 nowSeconds);
    // A label value in the text format: backslash, double quote and newline escaped.
    static QByteArray escapeLabelValue(const QString& value);

private:
    struct Client;
    void serve() OV2_EXCLUDES(lock);
    void stopThread() OV2_REQUIRES(controlLock) OV2_EXCLUDES(lock);
    Reading read() const;
    qint64 now() const;
    void say(const QString& line) const;
    // The metrics thread's steps.
    void writeFile(const QString& path, const QByteArray& text) OV2_EXCLUDES(lock);
    void readRequest(Client& client, qint64 nowMs);
    void answer(Client& client, const QByteArray& request, qint64 nowMs);
    QByteArray currentText(qint64 nowMs);

    // Constant after construction.
    const Sources sources;
    const Options options;
    metricsio::WakePipe wakeUp;
    std::atomic<int> fileIntervalMs;

    // Held by apply and stop for their whole length; taken before `lock`.
    OV2Mutex controlLock OV2_ACQUIRED_BEFORE(lock);
    std::thread worker OV2_GUARDED_BY(controlLock);
    QString listenError OV2_GUARDED_BY(controlLock);  // said once per apply that fails to bind

    // Touched by the metrics thread while it runs, and under controlLock
    // while it does not (apply, stop).
    int listenFd = -1;
    std::vector<std::unique_ptr<Client>> clients;
    QByteArray cachedText;
    qint64 cachedAtMs = -1;

    mutable OV2Mutex lock;
    Settings inForce OV2_GUARDED_BY(lock);
    int listening OV2_GUARDED_BY(lock) = 0;
    bool stopping OV2_GUARDED_BY(lock) = false;
    bool refreshWanted OV2_GUARDED_BY(lock) = false;
    int written OV2_GUARDED_BY(lock) = 0;
    int failed OV2_GUARDED_BY(lock) = 0;
    QString lastFileError OV2_GUARDED_BY(lock);
};
