// avctl scan PATH | scan --missions, avctl stop, avctl pause, avctl resume,
// avctl status: asking the service for a scan and following it to its end.
//
// DESIGN: the service queues scan requests and runs one path at a time; it
// answers a request with one id per path (`results.ids`), which its logs and
// the progress (clamav_scan_running) carry as `smyno`. The client knows its own
// scan by these ids: its logs are those with its ids, and the progress is shown
// only while the running request is one of them. The scan is over when each
// path has an ended log, when after this client's stop none of its runs is
// left running, or when the service reports no scan running (its queue is then
// empty: every path ran, or a stop dropped it).
//
// SIGINT and SIGTERM stop this scan: the client asks the service to stop its
// own ids, queued or running, and every other scan goes on. A second signal
// leaves at once. --detach returns as soon as the service has the request.
//
// An older service answers without ids. The client then knows its scan by its
// logs: the newest log number before the request, then, in order, the first
// newer log of each path it asked for; progress is shown only while one of
// these logs was already scanning before the progress was read and still is
// after (the service resets its counters before it writes a path's first log).
// It asks that service to stop only while one of its own paths runs (a stop
// without ids ends the running path and drops every request queued behind it),
// and while it still waits behind another scan it stops it the moment it begins.
//
// Runs on the client's main thread; the signals reach it through the
// framework's signal pipe.
#include "avctl_scan.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>

#include "avctl_coverage.h"
#include "avctl_progress.h"
#include "avctl_texts.h"
#include "ov2posix.h"
#include "ov2posix_native.h"
#include "replycodes.h"
#include "scansteps.h"

namespace avctl {
namespace {

// Looks at the service: often at first, so a short scan ends without a wait.
const int kFirstPollMs = 100;
const int kPollMs = 250;
const int kFastPollingMs = 1000;
// Without a terminal, one progress line a second at most.
const int kLineEveryMs = 1000;
const int kSignalCheckMs = 50;
// The logs read back to find this scan's own: enough for a queue of that many
// scans started by others meanwhile.
const int kLogWindow = 500;
// The logs `avctl status` looks through for the newest ended one: more than
// scans run at once (one) and real-time logs open at once (one a day).
const int kEndedLogWindow = 20;

struct ScanOptions {
    QString path;  // absolute and clean; empty with --missions
    bool missions = false;
    bool detach = false;
    bool changed = false;  // skip the files unchanged since they were last found clean
};

bool readScanOptions(const CommandContext& context, ScanOptions& options) {
    options.missions = context.option("missions");
    options.detach = context.option("detach");
    options.changed = context.option("changed");
    if (options.missions ? !context.args.isEmpty() : context.args.size() != 1) {
        printError(
            QStringLiteral("avctl: usage: scan [--changed] [--detach] PATH | "
                           "scan [--changed] [--detach] --missions"));
        return false;
    }
    // The service resolves nothing against its own working directory.
    if (!options.missions)
        options.path = QDir::cleanPath(QFileInfo(context.args.at(0)).absoluteFilePath());
    return true;
}

QJsonObject resultsOf(const QJsonObject& reply) {
    return reply.value(QStringLiteral("results")).toObject();
}

// The logs at the end of the listing (at most `count`), oldest first; none
// when the service cannot list them.
QList<QJsonObject> lastLogs(CommandContext& context, int count) {
    return lastRecords(context, QStringLiteral("clamav_log_alload"), count);
}

int newestLogNumber(CommandContext& context) {
    const QList<QJsonObject> logs = lastLogs(context, 1);
    return logs.isEmpty() ? 0 : logs.last().value(QStringLiteral("logno")).toInt();
}

// The folder missions, in the order the service scans them.
bool folderMissions(CommandContext& context, QStringList& paths, int& exitCode) {
    QJsonObject reply;
    if (!request(context, QStringLiteral("clamav_mission_alload"), QJsonObject(), reply, &exitCode))
        return false;
    if (exitCodeFor(reply) != kOk) {
        printReplyError(reply);
        exitCode = kScanError;
        return false;
    }
    QList<QJsonObject> missions;
    for (const QJsonValue& value : resultsOf(reply))
        if (value.toObject().value(QStringLiteral("type")).toInt() == 1)
            missions.append(value.toObject());
    std::sort(missions.begin(), missions.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("msnno")).toInt() < b.value(QStringLiteral("msnno")).toInt();
    });
    for (const QJsonObject& m : missions) paths << m.value(QStringLiteral("path")).toString();
    return true;
}

// ", 3 excluded, 1 rechecked": the running scan's files left out by a rule and
// unchanged files checked again, from a service that counts them.
QString coverageCounts(const QJsonObject& progress) {
    QString counts;
    if (progress.contains(QStringLiteral("excluded")))
        counts +=
            QStringLiteral(", %1 excluded").arg(progress.value(QStringLiteral("excluded")).toInt());
    if (progress.contains(QStringLiteral("rechecked")))
        counts += QStringLiteral(", %1 rechecked")
                      .arg(progress.value(QStringLiteral("rechecked")).toInt());
    return counts;
}

// The newest log of a scan that has ended (a running one has no warning
// yet); empty when there is none among the last few.
QJsonObject newestEndedLog(CommandContext& context) {
    const QList<QJsonObject> logs = lastLogs(context, kEndedLogWindow);
    for (int i = logs.size() - 1; i >= 0; --i)
        if (logs.at(i).value(QStringLiteral("step")).toInt() != scansteps::kScanning)
            return logs.at(i);
    return QJsonObject();
}

// What the progress says of a scan waiting for a scanner it lost mid-scan
// (its daemon restarting, say); empty while it is not waiting.
QString waitingText(const QJsonObject& progress) {
    const QJsonObject waiting = progress.value(QStringLiteral("waiting")).toObject();
    if (waiting.isEmpty()) return QString();
    return QStringLiteral("waiting for the scanner (%1 of at most %2 s): %3")
        .arg(waiting.value(QStringLiteral("seconds")).toInt())
        .arg(waiting.value(QStringLiteral("limit")).toInt())
        .arg(oneLine(waiting.value(QStringLiteral("cause")).toString()));
}

// What holds a paused scan, or empty when it runs.
QString pausedText(const QJsonObject& progress) {
    if (progress.value(QStringLiteral("paused")).toInt() != 1) return QString();
    const QString since = progress.value(QStringLiteral("pausedsince")).toString();
    if (progress.value(QStringLiteral("pausedby")).toString() == QLatin1String(pausereasons::kWindow))
        return QStringLiteral("paused outside the scan window since %1; it goes on when the "
                              "window opens")
            .arg(since);
    return QStringLiteral("paused since %1; `avctl resume` goes on").arg(since);
}

// The live line: a bar redrawn in place on a terminal, else a line a second.
class ProgressView {
public:
    ProgressView(bool bar, const Paint& paint) : bar(bar), paint(paint) {}

    void show(const QJsonObject& progress, const QString& prefix, const RateMeter& meter,
              bool singleFile, qint64 nowMs) {
        if (!bar) {
            if (lineShown && nowMs - lastLineMs < kLineEveryMs) return;
            lineShown = true;
            lastLineMs = nowMs;
        }
        const int total = progress.value(QStringLiteral("total")).toInt();
        const int scans = progress.value(QStringLiteral("scans")).toInt();
        const int infected = progress.value(QStringLiteral("infectes")).toInt();
        const int percentage = progress.value(QStringLiteral("percentage")).toInt();
        const QString paused = pausedText(progress);
        const QString waiting = paused.isEmpty() ? waitingText(progress) : paused;
        const QString file = waiting.isEmpty()
                                 ? oneLine(progress.value(QStringLiteral("currfile")).toString())
                                 : waiting;
        const double rate = meter.filesPerSecond();
        const QString infectedText = QStringLiteral("%1 infected").arg(infected);
        // Counts that are mostly 0 are shown once they are not.
        QString rest;
        for (const char* key : {"excluded", "rechecked"}) {
            const int n = progress.value(QLatin1String(key)).toInt();
            if (n > 0) rest += QStringLiteral(", %1 %2").arg(n).arg(QLatin1String(key));
        }
        if (meter.measured()) rest += QStringLiteral(", %1 files/s").arg(rate, 0, 'f', 1);
        const qint64 left = meter.secondsLeft(singleFile);
        if (left >= 0) rest += QStringLiteral(", ") + durationText(left) + QStringLiteral(" left");
        const QString head = QStringLiteral("%1/%2 files, ").arg(scans).arg(total);
        const QString counts =
            head + (infected > 0 ? paint.red(infectedText) : infectedText) + rest;
        if (!bar) {
            printLine(prefix + QStringLiteral("scanned ") + counts + QStringLiteral("  ") + file);
            return;
        }
        const int width = 20;
        const int filled = qBound(0, percentage * width / 100, width);
        const QString start = prefix + QStringLiteral("[") + QString(filled, QLatin1Char('#')) +
                              QString(width - filled, QLatin1Char('-')) + QStringLiteral("] ") +
                              QStringLiteral("%1% ").arg(percentage, 3);
        QString line = start + counts + QStringLiteral("  ");
        int columns = ov2posix::terminalColumns(1);
        if (columns <= 0) columns = 80;
        // Measured without the colour's escape codes, which take no room.
        const int room =
            columns - 1 - int(start.size() + head.size() + infectedText.size() + rest.size() + 2);
        if (room > 3) {
            // The end of the path says the most: keep it.
            line += file.size() <= room ? file : QStringLiteral("...") + file.right(room - 3);
        }
        writeRaw(QStringLiteral("\r") + line + QStringLiteral("\x1b[K"));
        drawn = true;
    }

    // Ends the bar's line, so that what follows starts on a line of its own.
    void finish() {
        if (bar && drawn) writeRaw(QStringLiteral("\n"));
        drawn = false;
    }

private:
    static void writeRaw(const QString& text) {
        const QByteArray bytes = text.toLocal8Bit();
        fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        fflush(stdout);
    }

    const bool bar;
    const Paint paint;
    bool drawn = false;
    bool lineShown = false;
    qint64 lastLineMs = 0;
};

// Follows one scan request: which of its paths have logs, which runs now.
class ScanFollower {
public:
    // `ids`: the service's ids of the paths, in their order; empty from a
    // service that gives none.
    ScanFollower(CommandContext& context, const QStringList& paths, const QList<int>& ids,
                 int logBefore)
        : context(context), paths(paths), ids(ids), logBefore(logBefore) {}

    bool byIds() const { return !ids.isEmpty(); }
    // The index of the path whose run has this id; -1 when it is not this scan's.
    int indexOfId(int id) const { return ids.indexOf(id); }

    // Reads the newest logs and matches them to the paths: by id, or else by
    // path in the order the service runs them.
    void refresh() {
        own.clear();
        ownIndex.clear();
        const QList<QJsonObject> logs = lastLogs(context, kLogWindow + paths.size());
        if (byIds()) {
            QMap<int, QJsonObject> found;
            for (const QJsonObject& log : logs) {
                const int index = indexOfId(log.value(QStringLiteral("smyno")).toInt());
                if (index >= 0 && log.value(QStringLiteral("logno")).toInt() > logBefore)
                    found.insert(index, log);
            }
            for (auto it = found.cbegin(); it != found.cend(); ++it) {
                own.append(it.value());
                ownIndex.append(it.key());
            }
            return;
        }
        for (const QJsonObject& log : logs) {
            if (own.size() == paths.size()) break;
            if (log.value(QStringLiteral("logno")).toInt() <= logBefore) continue;
            if (QDir::cleanPath(log.value(QStringLiteral("path")).toString()) ==
                QDir::cleanPath(paths.at(own.size()))) {
                ownIndex.append(own.size());
                own.append(log);
            }
        }
    }

    // The log of this scan's path that is scanning now; 0 when none is.
    int runningLog() const {
        for (const QJsonObject& log : own)
            if (log.value(QStringLiteral("step")).toInt() == scansteps::kScanning)
                return log.value(QStringLiteral("logno")).toInt();
        return 0;
    }
    int runningIndex() const {
        for (int i = 0; i < own.size(); ++i)
            if (own.at(i).value(QStringLiteral("step")).toInt() == scansteps::kScanning)
                return ownIndex.at(i);
        return -1;
    }
    bool anyLog() const { return !own.isEmpty(); }
    bool allEnded() const { return own.size() == paths.size() && runningLog() == 0; }

    // The logs as they ended, each with its ending code.
    ScanRun finish() {
        ScanRun run;
        for (QJsonObject log : own) {
            if (!log.contains(QStringLiteral("ending")))
                log.insert(QStringLiteral("ending"),
                           logEnding(context, log.value(QStringLiteral("logno")).toInt()));
            run.logs.append(log);
        }
        for (int i = 0; i < paths.size(); ++i)
            if (!ownIndex.contains(i)) run.notRun << paths.at(i);
        return run;
    }

private:
    CommandContext& context;
    const QStringList paths;
    const QList<int> ids;
    const int logBefore;
    QList<QJsonObject> own;  // this scan's logs, in the order of its paths
    QList<int> ownIndex;     // the path of each of them
};

bool scanRunning(CommandContext& context, QJsonObject& progress, int& exitCode) {
    QJsonObject reply;
    if (!request(context, QStringLiteral("clamav_scan_running"), QJsonObject(), reply, &exitCode))
        return false;
    progress = exitCodeFor(reply) == kOk ? resultsOf(reply) : QJsonObject();
    return true;
}

// Whether every path of the run has a log that ran to its end: a stop that
// arrived after that stopped nothing. Decided by the logs' steps alone.
bool ranToItsEnd(const ScanRun& run) {
    if (!run.notRun.isEmpty() || run.logs.isEmpty()) return false;
    for (const QJsonObject& log : run.logs)
        if (log.value(QStringLiteral("step")).toInt() != scansteps::kCompleted) return false;
    return true;
}

bool isRunning(const QJsonObject& progress) {
    return progress.value(QStringLiteral("running")).toInt() == 1;
}

int runScan(CommandContext& context) {
    ScanOptions options;
    if (!readScanOptions(context, options)) return kNoService;
    int exitCode = kOk;
    QStringList paths;
    if (options.missions) {
        if (!folderMissions(context, paths, exitCode)) return exitCode;
        if (paths.isEmpty()) {
            // The service answers such a request with success and starts nothing.
            if (context.json)
                printJson(QJsonObject{{QStringLiteral("requested"), QJsonArray()}});
            else
                printLine(QStringLiteral("no folder missions to scan (avctl mission-add FOLDER)"));
            return kNothingFound;
        }
    } else {
        paths << options.path;
    }

    const int logBefore = newestLogNumber(context);
    QJsonObject before;
    if (!scanRunning(context, before, exitCode)) return exitCode;
    // Caught before the request, so that no stop can fall between the request
    // and the moment the client would notice it.
    const int signalFd = options.detach ? -1 : ov2posix::installSignalPipe({SIGINT, SIGTERM}, {});

    QJsonObject reply;
    QJsonObject params = options.missions
                             ? QJsonObject{{QStringLiteral("type"), QStringLiteral("task")}}
                             : QJsonObject{{QStringLiteral("type"), QStringLiteral("path")},
                                           {QStringLiteral("path"), options.path}};
    params.insert(QStringLiteral("mode"),
                  options.changed ? QStringLiteral("changed") : QStringLiteral("full"));
    if (!request(context, QStringLiteral("clamav_scan_start"), params, reply, &exitCode))
        return exitCode;
    if (exitCodeFor(reply) != kOk) {
        if (context.json)
            printJson(reply);
        else
            printError(QStringLiteral("avctl: the scan did not start: ") + describeReply(reply));
        return kScanError;
    }
    QElapsedTimer clock;
    clock.start();
    // One id per path, or none from an older service (then the logs are
    // matched by path, as the service runs them).
    QList<int> ids;
    for (const QJsonValue& id : resultsOf(reply).value(QStringLiteral("ids")).toArray())
        ids << id.toInt();
    if (ids.size() != paths.size()) ids.clear();
    QJsonArray idList;
    for (const int id : ids) idList.append(id);
    const QJsonObject ownStop{{QStringLiteral("ids"), idList}};

    // A pass that ran before the request runs its own paths first.
    const bool queued = isRunning(before);
    const QString ahead = oneLine(before.value(QStringLiteral("path")).toString());
    if (options.detach) {
        if (context.json) {
            QJsonArray requested;
            for (const QString& p : paths) requested.append(p);
            printJson(QJsonObject{{QStringLiteral("requested"), requested},
                                  {QStringLiteral("queued"), queued}});
            return kOk;
        }
        printLine(QStringLiteral("scan requested: ") + (options.missions
                                                            ? QStringLiteral("%1 folder mission%2")
                                                                  .arg(paths.size())
                                                                  .arg(paths.size() == 1 ? "" : "s")
                                                            : oneLine(options.path)));
        if (queued) printLine(QStringLiteral("it waits behind the scan of ") + ahead);
        printLine(
            QStringLiteral("follow it with `avctl status`, stop it with `avctl stop`; "
                           "`avctl logs` shows how it ended"));
        return kOk;
    }

    const Paint paint = Paint::forStdout();
    const bool bar = !context.json && ov2posix::isTerminal(1);
    ProgressView view(bar, paint);
    RateMeter meter;
    ScanFollower follower(context, paths, ids, logBefore);
    bool noticed = false;   // the queued notice is printed
    bool stopSent = false;  // this invocation asked the service to stop
    bool stopWhenStarted = false;
    int announcedLog = 0;   // the log whose path was last announced
    int runningBefore = 0;  // the log seen scanning at the previous look
    bool waitedBehind = false;

    for (;;) {
        QJsonObject progress;
        if (!scanRunning(context, progress, exitCode)) {
            view.finish();
            return exitCode;
        }
        follower.refresh();
        const int running = follower.runningLog();

        if (!follower.anyLog() && queued && !noticed) {
            noticed = waitedBehind = true;
            if (!context.json)
                printError(QStringLiteral("avctl: another scan is running (%1); this one waits "
                                          "behind it")
                               .arg(isRunning(progress)
                                        ? oneLine(progress.value(QStringLiteral("path")).toString())
                                        : ahead));
        }
        if (running != 0 && running != announcedLog) {
            if (waitedBehind && announcedLog == 0) clock.restart();  // the time of its own scan
            announcedLog = running;
            meter.restart();
            if (!context.json) {
                view.finish();
                const int index = follower.runningIndex();
                printError(QStringLiteral("avctl: scanning ") +
                           (paths.size() > 1
                                ? QStringLiteral("[%1/%2] ").arg(index + 1).arg(paths.size())
                                : QString()) +
                           oneLine(paths.at(index)));
            }
        }
        const int progressIndex =
            follower.byIds() && isRunning(progress)
                ? follower.indexOfId(progress.value(QStringLiteral("smyno")).toInt())
                : -1;
        if (running != 0 && stopWhenStarted && !stopSent) {
            request(context, QStringLiteral("clamav_scan_stop"), QJsonObject(), reply, nullptr);
            stopSent = true;
        }
        // The progress is this scan's: it was read while this log was scanning
        // (a progress read just as the path began may still show the previous
        // path's counters, though it already names this run) and, from a
        // service with ids, it carries one of this scan's.
        if (running != 0 && running == runningBefore && isRunning(progress) &&
            (!follower.byIds() || progressIndex >= 0)) {
            meter.add(clock.elapsed(), progress.value(QStringLiteral("scans")).toInt(),
                      progress.value(QStringLiteral("total")).toInt());
            if (!context.json) {
                const int index = follower.runningIndex();
                const QString prefix =
                    paths.size() > 1 ? QStringLiteral("[%1/%2] ").arg(index + 1).arg(paths.size())
                                     : QString();
                view.show(progress, prefix, meter, QFileInfo(paths.at(index)).isFile(),
                          clock.elapsed());
            }
        }
        runningBefore = running;
        if (follower.allEnded() || !isRunning(progress)) break;
        // Its own stop dropped what of it was queued: over once none of it runs.
        if (stopSent && follower.byIds() && progressIndex < 0 && running == 0) break;

        // Wait for the next look, watching for signals.
        const int pollMs = clock.elapsed() < kFastPollingMs ? kFirstPollMs : kPollMs;
        for (int waited = 0; waited < pollMs; waited += kSignalCheckMs) {
            if (signalFd < 0 || ov2posix::takeSignal(signalFd) == 0) {
                QThread::msleep(kSignalCheckMs);
                continue;
            }
            view.finish();
            if (stopSent || stopWhenStarted) {
                printError(
                    QStringLiteral("avctl: not waiting any longer; `avctl logs` shows how "
                                   "the scan ends"));
                return kScanError;
            }
            follower.refresh();
            if (follower.byIds()) {
                // Its own runs, queued or running; the others go on.
                if (!request(context, QStringLiteral("clamav_scan_stop"), ownStop, reply,
                             &exitCode))
                    return exitCode;
                stopSent = true;
                printError(QStringLiteral("avctl: interrupted: stopping the scan"));
                break;
            }
            // Without ids only a path of this scan that runs now may be
            // stopped: a stop ends whatever runs.
            if (follower.runningLog() != 0) {
                if (!request(context, QStringLiteral("clamav_scan_stop"), QJsonObject(), reply,
                             &exitCode))
                    return exitCode;
                stopSent = true;
                printError(QStringLiteral("avctl: interrupted: stopping the scan"));
            } else if (follower.anyLog() && !follower.allEnded()) {
                // Between two paths of its own: the next one begins at once.
                stopWhenStarted = true;
                printError(QStringLiteral("avctl: interrupted: stopping the scan"));
            } else if (!follower.allEnded()) {
                stopWhenStarted = true;
                printError(
                    QStringLiteral("avctl: interrupted: this scan still waits behind "
                                   "another, which goes on; it is stopped the moment it "
                                   "begins (interrupt again to leave it waiting)"));
            }
            break;
        }
    }
    view.finish();

    ScanRun run = follower.finish();
    run.seconds = clock.elapsed() / 1000.0;
    run.stopRequested = stopSent || stopWhenStarted;
    if (run.stopRequested && !context.json)
        printError(ranToItsEnd(run)
                       ? QStringLiteral("avctl: the scan had ended before the stop reached it")
                       : QStringLiteral("avctl: the scan was stopped; what it did:"));
    return printScanReport(context, run);
}

int runStop(CommandContext& context) {
    if (!context.args.isEmpty()) {
        printError(QStringLiteral("avctl: usage: stop"));
        return kNoService;
    }
    int exitCode = kOk;
    QJsonObject before;
    if (!scanRunning(context, before, exitCode)) return exitCode;
    QJsonObject reply;
    if (!request(context, QStringLiteral("clamav_scan_stop"), QJsonObject(), reply, &exitCode))
        return exitCode;
    if (context.json) {
        printJson(reply);
        return exitCodeFor(reply);
    }
    if (exitCodeFor(reply) != kOk) {
        printReplyError(reply);
        return kServiceError;
    }
    if (!isRunning(before)) {
        printLine(QStringLiteral("no scan is running"));
        return kOk;
    }
    // The running path ends after its scanners have been stopped.
    QElapsedTimer waited;
    waited.start();
    QJsonObject now = before;
    while (isRunning(now) && waited.elapsed() < context.timeoutMs) {
        QThread::msleep(100);
        if (!scanRunning(context, now, exitCode)) return exitCode;
    }
    if (isRunning(now)) {
        printError(QStringLiteral("avctl: the scan has not ended yet; `avctl status` shows it"));
        return kServiceError;
    }
    printLine(QStringLiteral("scan stopped: ") +
              oneLine(before.value(QStringLiteral("path")).toString()) +
              QStringLiteral(" (and any scans that waited behind it)"));
    return kOk;
}

// The request of a command that takes no arguments and sends no parameters,
// up to a reply for the command to read as text. False when the command ends
// here, with *exitCode its status: a usage error, no service, the reply
// printed as JSON, or an error reply (printed), unless its code is
// `tolerated`, which the command reads itself.
bool askPlain(CommandContext& context, const char* name, const char* method, QJsonObject& reply,
              int* exitCode, int tolerated = replycodes::kOk) {
    *exitCode = kOk;
    if (!context.args.isEmpty()) {
        printError(QStringLiteral("avctl: usage: ") + QLatin1String(name));
        *exitCode = kNoService;
        return false;
    }
    if (!request(context, QLatin1String(method), QJsonObject(), reply, exitCode)) return false;
    if (context.json) {
        printJson(reply);
        *exitCode = exitCodeFor(reply);
        return false;
    }
    if (tolerated != replycodes::kOk && reply.value(QStringLiteral("err")).toInt() == tolerated)
        return true;
    if (exitCodeFor(reply) != kOk) {
        printReplyError(reply);
        *exitCode = kServiceError;
        return false;
    }
    return true;
}

int runPause(CommandContext& context) {
    QJsonObject reply;
    int exitCode = kOk;
    if (!askPlain(context, "pause", "clamav_scan_pause", reply, &exitCode,
                  replycodes::kNothingRunning))
        return exitCode;
    if (reply.value(QStringLiteral("err")).toInt() == replycodes::kNothingRunning)
        printLine(QStringLiteral("no scan is running"));
    else
        printLine(QStringLiteral("scan paused where it is (and the scans waiting behind it); "
                                 "`avctl resume` goes on"));
    return kOk;
}

int runResume(CommandContext& context) {
    QJsonObject reply;
    int exitCode = kOk;
    if (!askPlain(context, "resume", "clamav_scan_resume", reply, &exitCode)) return exitCode;
    const QJsonObject state = resultsOf(reply);
    if (state.value(QStringLiteral("paused")).toInt() == 1)
        printLine(QStringLiteral("the scan stays paused outside its scan window (the window "
                                 "setting); it goes on when the window opens"));
    else if (state.value(QStringLiteral("resumed")).toInt() == 1)
        printLine(QStringLiteral("scan resumed"));
    else
        printLine(QStringLiteral("no scan was paused"));
    return kOk;
}

int runStatus(CommandContext& context) {
    QJsonObject reply;
    int exitCode = kOk;
    if (!askPlain(context, "status", "clamav_scan_running", reply, &exitCode)) return exitCode;
    const QJsonObject progress = resultsOf(reply);
    if (!isRunning(progress)) {
        printLine(QStringLiteral("no scan is running"));
    } else {
        printLine(QStringLiteral("scanning %1: %2/%3 files (%4%), %5 infected, %6 errors%7  %8")
                      .arg(oneLine(progress.value(QStringLiteral("path")).toString()))
                      .arg(progress.value(QStringLiteral("scans")).toInt())
                      .arg(progress.value(QStringLiteral("total")).toInt())
                      .arg(progress.value(QStringLiteral("percentage")).toInt())
                      .arg(progress.value(QStringLiteral("infectes")).toInt())
                      .arg(progress.value(QStringLiteral("errors")).toInt())
                      .arg(coverageCounts(progress))
                      .arg(oneLine(progress.value(QStringLiteral("currfile")).toString())));
        const QString waiting = waitingText(progress);
        if (!waiting.isEmpty()) printLine(waiting);
        const QString paused = pausedText(progress);
        if (!paused.isEmpty()) printLine(paused);
    }
    // A warning is no failure of this request: the status stays 0, and the
    // warning goes beside the answer, not into it.
    const QJsonObject last = newestEndedLog(context);
    const QString warning = coverageWarningLine(last);
    if (!warning.isEmpty())
        printError(QStringLiteral("avctl: warning: the last scan, of %1 (log %2), %3")
                       .arg(oneLine(last.value(QStringLiteral("path")).toString()))
                       .arg(last.value(QStringLiteral("logno")).toInt())
                       .arg(warning));
    return kOk;
}

}  // namespace

AVCTL_COMMAND(Command{
    "scan",
    "scan [--changed] PATH | scan [--changed] --missions  scan a file or folder, or every "
    "folder mission, and show a summary; Ctrl-C stops it, --detach leaves it running; "
    "--changed skips files unchanged since found clean",
    runScan,
    {{"detach", "Leave the scan running and return at once."},
     {"missions", "Scan every folder mission instead of a PATH."},
     {"changed",
      "Skip the files unchanged since they were last found clean (a full scan should still "
      "run now and then: unchanged files are not checked against newer signatures)."}}});
AVCTL_COMMAND({"stop", "stop  stop the running scan and the scans waiting behind it", runStop});
AVCTL_COMMAND({"pause",
               "pause  hold the running scan where it is (and the scans waiting behind it)",
               runPause});
AVCTL_COMMAND({"resume", "resume  go on with a paused scan where it stopped", runResume});
AVCTL_COMMAND({"status",
               "status  show the running scan's progress once (files excluded and rechecked "
               "among its counts), and the last scan's coverage warning",
               runStatus});

}  // namespace avctl
