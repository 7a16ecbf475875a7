// DaemonReload: after a signature update, every daemon the scans use that
// loads the updated database directory reloads it, one daemon at a time, so a
// running scan never loses its daemons and the memory a reload costs is one
// extra engine at a time, not one per daemon: a daemon with
// `ConcurrentDatabaseReload yes` (clamd's default) holds its old engine and
// the new one until the new one is active, about twice its usual memory.
//
// For each daemon in turn: its VERSION is asked (no answer: it does not run,
// and loads the current files when it starts); it is taken out of every pool
// (DaemonDrain: no new file, the files in flight finish, idle sessions
// close); it is sent RELOAD on its own socket or host:port; then it is asked
// VERSION every Options::pollMs until its reload is seen done, and let back
// in. Seen done means one of (as the installed clamd 1.4.6 behaves):
//   - VERSION answers another version (a new daily database);
//   - it stopped answering and answers again: with `ConcurrentDatabaseReload
//     no` the daemon answers nothing (PING, VERSION, scans all queue) until
//     its reload ends;
//   - its log (LogFile of its configuration, when the service can read it)
//     says after the RELOAD that the new database is active, or that the
//     reload failed (then it keeps its old signatures, and the update says so).
// With `ConcurrentDatabaseReload yes` the daemon answers throughout with its
// old engine and VERSION stays the same until the swap, so without a new
// version and without its log the end cannot be seen: such a daemon, which
// answered all along, is taken as reloaded after Options::unseenMs (longer
// than a real set takes to load here) and its outcome says it was not seen; it
// does not fail the update, as it said RELOADING and keeps answering. A daemon
// that no longer answers after Options::limitMs is let back in as down (the
// pools count it down for Options::downMs) and the update fails, saying so.
//
// Which daemons: those whose configuration names the updated directory, and
// every daemon whose configuration the service cannot read (a needless reload
// costs time, a missed one leaves a daemon on old signatures).
//
// DESIGN (threads): stateless between calls; reloadAll runs on the update
// thread `av-update`. The questions go through Asker, the seam tests see.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

#include "daemons/clamdendpoint.h"

class DaemonDrain;

class DaemonReload {
public:
    struct Options {
        int limitMs = 300000;  // per daemon: drain, reload, and seen done
        // A daemon whose end cannot be seen (answering throughout, the same
        // VERSION, no log to read) is taken as done after this long.
        int unseenMs = 60000;
        int pollMs = 100;      // between two questions while it reloads
        int askMs = 2000;      // one VERSION question
        // An answer this much slower than usual counts as the daemon having
        // been quiet (a blocking reload that ended while the question waited).
        int stallMs = 250;
        int downMs = 60000;  // a daemon that did not come back counts as down this long
    };

    // The questions asked of one daemon, each by its own endpoint.
    struct Asker {
        // Its VERSION answer; empty with *why set when none came within limitMs.
        std::function<QByteArray(const ClamdEndpoint&, int limitMs, QByteArray* why)> version;
        // Sends RELOAD; true when it answers RELOADING.
        std::function<bool(const ClamdEndpoint&, QByteArray* why)> reload;
        // ClamdClient's askVersion and requestReload on a fresh connection.
        static Asker direct();
    };

    enum class Result {
        Reloaded,     // seen done (`how` says by what)
        NotRunning,   // no answer before the reload: nothing to reload
        Refused,      // it refused RELOAD, or its log says the reload failed
        Down,         // no answer within the limit: let back in as down
        Unconfirmed,  // answered throughout; its end could not be seen (unseenMs)
        Stopped,      // the update was stopped while it reloaded
    };
    struct Outcome {
        QString daemon;  // ClamdEndpoint::name()
        Result result = Result::NotRunning;
        QString how;     // Reloaded: "version", "answered again", "log"; else why
        qint64 startedMs = 0, endedMs = 0;  // steady clock, RELOAD sent and seen done
    };

    DaemonReload(Options options, Asker asker, DaemonDrain& drain);

    // Those of `daemons` that load `databaseDir` or may (see above), in order.
    static QList<ClamdEndpoint> sharing(const QList<ClamdEndpoint>& daemons,
                                        const QString& databaseDir);

    // Reloads each of `daemons` in turn; keepGoing() false ends the round
    // (the daemon being reloaded is let back in first).
    QList<Outcome> reloadAll(const QList<ClamdEndpoint>& daemons,
                             const std::function<bool()>& keepGoing) const;

    // Why a round did not leave every running daemon on the new signatures,
    // one clause per daemon; empty when it did.
    static QString failureOf(const QList<Outcome>& outcomes);

private:
    Outcome reloadOne(const ClamdEndpoint& daemon, const std::function<bool()>& keepGoing) const;

    // Constant after construction.
    const Options options;
    const Asker asker;
    DaemonDrain& drain;  // borrowed: the process's (DaemonDrain::shared())
};
