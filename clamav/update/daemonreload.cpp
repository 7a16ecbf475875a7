#include "daemonreload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <chrono>
#include <thread>

#include "daemons/clamdclient.h"
#include "daemons/daemondrain.h"
#include "freshclamtools.h"
#include "ov2file.h"

namespace {

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the daemon's log says of a reload, from `offset` on (clamd 1.4.6's
// words): the new database active, or the reload failed and the old one kept.
enum class Logged { Nothing, Active, Failed };

Logged loggedSince(const QString& logPath, qint64 offset) {
    QFile log(logPath);
    if (logPath.isEmpty() || !log.open(QIODevice::ReadOnly)) return Logged::Nothing;
    // A log rotated since is read from its start.
    if (log.size() >= offset) log.seek(offset);
    const QByteArray text = log.readAll();
    if (text.contains("Database reload failed") || text.contains("Database load failed"))
        return Logged::Failed;
    if (text.contains("Activating the newly loaded database")) return Logged::Active;
    return Logged::Nothing;
}

QString canonical(const QString& dir) {
    const QString real = QFileInfo(dir).canonicalFilePath();
    return real.isEmpty() ? QDir::cleanPath(dir) : real;
}

}  // namespace

DaemonReload::Asker DaemonReload::Asker::direct() {
    Asker asker;
    asker.version = [](const ClamdEndpoint& daemon, int limitMs, QByteArray* why) {
        ClamdClient::Options options;
        options.versionMs = limitMs;
        return ClamdClient(daemon, options).askVersion(why);
    };
    // The daemon's own RELOAD on its own endpoint, not `clamdscan --reload`:
    // clamdscan reaches only the daemon of /etc/clamav/clamd.conf, never the
    // other daemons of a pool (a socket elsewhere, TCP), and it exits 0 even
    // when the reload then fails, so it tells nothing the socket does not.
    asker.reload = [](const ClamdEndpoint& daemon, QByteArray* why) {
        return ClamdClient(daemon, ClamdClient::Options()).requestReload(5000, why);
    };
    return asker;
}

DaemonReload::DaemonReload(Options options, Asker asker, DaemonDrain& drain)
    : options(options), asker(std::move(asker)), drain(drain) {}

QList<ClamdEndpoint> DaemonReload::sharing(const QList<ClamdEndpoint>& daemons,
                                           const QString& databaseDir) {
    const QString updated = canonical(databaseDir);
    QList<ClamdEndpoint> found;
    for (const ClamdEndpoint& daemon : daemons) {
        const QString config = daemon.configPath();
        QFile file(config);
        if (!config.isEmpty() && file.open(QIODevice::ReadOnly)) {
            const QString dir = freshtools::databaseDirectoryIn(file.readAll());
            // clamd's built-in directory when the line is missing.
            if (canonical(dir.isEmpty() ? QStringLiteral("/var/lib/clamav") : dir) != updated)
                continue;
        }
        found.append(daemon);
    }
    return found;
}

QList<DaemonReload::Outcome> DaemonReload::reloadAll(const QList<ClamdEndpoint>& daemons,
                                                     const std::function<bool()>& keepGoing) const {
    QList<Outcome> outcomes;
    for (const ClamdEndpoint& daemon : daemons) {
        if (keepGoing && !keepGoing()) break;
        outcomes.append(reloadOne(daemon, keepGoing));
        if (outcomes.last().result == Result::Stopped) break;
    }
    return outcomes;
}

DaemonReload::Outcome DaemonReload::reloadOne(const ClamdEndpoint& daemon,
                                              const std::function<bool()>& keepGoing) const {
    Outcome outcome;
    outcome.daemon = daemon.name();
    QByteArray why;
    const QByteArray before = asker.version(daemon, options.askMs, &why);
    if (before.isEmpty()) {
        outcome.result = Result::NotRunning;
        outcome.how = QString::fromUtf8(why);
        return outcome;
    }
    const qint64 deadline = nowMs() + options.limitMs;
    const QString key = DaemonDrain::keyOf(daemon);
    QString logPath;
    {
        QFile config(daemon.configPath());
        if (!daemon.configPath().isEmpty() && config.open(QIODevice::ReadOnly))
            logPath = freshtools::clamdOptionIn(config.readAll(), QStringLiteral("LogFile"));
    }
    // Files still in flight after the limit only make a blocking reload wait
    // for them: the reload goes ahead.
    drain.close(key, options.limitMs, keepGoing);
    const bool logReadable = !logPath.isEmpty() && QFileInfo(logPath).isReadable();
    const qint64 logOffset = logReadable ? QFileInfo(logPath).size() : 0;
    outcome.startedMs = nowMs();
    if (!asker.reload(daemon, &why)) {
        drain.open(key);
        outcome.result = Result::Refused;
        outcome.how = QString::fromUtf8(why);
        outcome.endedMs = nowMs();
        return outcome;
    }
    bool quiet = false;
    QByteArray answer = before;
    for (;;) {
        if (keepGoing && !keepGoing()) {
            drain.open(key);
            outcome.result = Result::Stopped;
            outcome.how = QStringLiteral("the update was stopped while it reloaded");
            outcome.endedMs = nowMs();
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pollMs));
        const qint64 asked = nowMs();
        answer = asker.version(daemon, options.askMs, &why);
        // With a log to read, only the log or a new version decide: a slow
        // answer from a busy daemon must not pass for the end of a reload.
        if (answer.isEmpty() || (!logReadable && nowMs() - asked >= options.stallMs)) quiet = true;
        const Logged logged = loggedSince(logPath, logOffset);
        if (logged == Logged::Failed) {
            drain.open(key);
            outcome.result = Result::Refused;
            outcome.how = QStringLiteral("its log says the reload failed; it keeps its old signatures");
            outcome.endedMs = nowMs();
            return outcome;
        }
        if (!answer.isEmpty()) {
            QString how;
            if (answer != before) how = QStringLiteral("version");
            else if (quiet) how = QStringLiteral("answered again");
            else if (logged == Logged::Active) how = QStringLiteral("log");
            if (!how.isEmpty()) {
                drain.open(key);
                outcome.result = Result::Reloaded;
                outcome.how = how;
                outcome.endedMs = nowMs();
                return outcome;
            }
        }
        if (nowMs() >= deadline) break;
        if (!quiet && !answer.isEmpty() && !logReadable &&
            nowMs() - outcome.startedMs >= options.unseenMs)
            break;
    }
    outcome.endedMs = nowMs();
    const QString limit = QString::number(options.limitMs / 1000.0, 'g', 3);
    if (answer.isEmpty()) {
        drain.open(key, options.downMs);
        outcome.result = Result::Down;
        outcome.how = QStringLiteral("did not answer again within ") + limit +
                      QStringLiteral(" s and is left out of the pools as down");
    } else {
        drain.open(key);
        outcome.result = Result::Unconfirmed;
        outcome.how = QStringLiteral("answered the same VERSION throughout and has no log to "
                                     "read: its reload could not be seen done; taken as done after ") +
                      QString::number(options.unseenMs / 1000.0, 'g', 3) + QStringLiteral(" s");
    }
    return outcome;
}

QString DaemonReload::failureOf(const QList<Outcome>& outcomes) {
    QStringList clauses;
    for (const Outcome& o : outcomes) {
        switch (o.result) {
        case Result::Reloaded:
        case Result::NotRunning:
        case Result::Unconfirmed:  // it answered all along and said RELOADING
            break;
        case Result::Refused:
            clauses << o.daemon + QStringLiteral(" did not reload: ") + o.how;
            break;
        case Result::Down:
            clauses << o.daemon + QStringLiteral(" ") + o.how;
            break;
        case Result::Stopped:
            clauses << o.daemon + QStringLiteral(": ") + o.how;
            break;
        }
    }
    return clauses.join(QStringLiteral("; "));
}
