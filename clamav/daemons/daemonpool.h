// DaemonPool: the daemons one scan engine spreads its files over, one
// ClamdClient each (see ClamdEndpoint for how a file reaches each kind).
//
// A file goes to the daemon with the fewest files in flight among those that
// are up and can take it: a TCP daemon takes a file only up to its stream
// limit, and no daemon takes a file beyond its size limits (its MaxFileSize,
// MaxScanSize and the hard limit of 2^31-1 bytes, see DaemonLimits: it would
// answer OK unread), so such a file goes to another daemon, and is TooLarge,
// with the limits it is beyond, when there is none. A slow daemon keeps more files waiting and so is given fewer new ones.
// When a daemon or the link to it fails (ClamdReply::daemonLost) the file is
// tried on the others and that daemon counts as down for Options::downMs; then
// files are offered to it again. While every daemon counts as down, each is
// still tried in turn, so a file fails only when no daemon is left to scan it.
//
// A signature update reloads the daemons one at a time and takes each out of
// every pool while it reloads (DaemonDrain): the pool gives it no new file and
// the files in flight on it finish. When every daemon that could take a file
// is out (a pool of one), the file waits until one is back, at most
// Options::reloadWaitMs, instead of failing. A daemon the update left down
// counts as down here too.
//
// DESIGN (threads): any number of threads call scan at once; the members are
// fixed at construction and their counters are atomic, so no lock is held
// while a file is scanned. signatureVersion asks every daemon at once, one
// short-lived thread each ("clamd-version"), and returns when all have
// answered or given up (ClamdClient::Options::versionMs).
#pragma once

#include <QList>
#include <QStringList>
#include <atomic>
#include <memory>
#include <vector>

#include "clamdclient.h"
#include "clamdendpoint.h"
#include "daemondrain.h"

class DaemonPool {
public:
    struct Options {
        ClamdClient::Options client;
        int downMs = 10000;  // a daemon that failed gets no new file this long
        // A file whose daemons are all out for a reload waits this long at
        // most; the update lets each back within its own limit (DaemonReload).
        int reloadWaitMs = 600000;
    };

    DaemonPool(const QList<ClamdEndpoint>& endpoints, const Options& options);
    ~DaemonPool();
    DaemonPool(const DaemonPool&) = delete;
    DaemonPool& operator=(const DaemonPool&) = delete;

    // Scans the open file `fd` of `size` bytes (its size when opened; a TCP
    // daemon's client checks the limit again while it streams).
    ClamdReply scan(int fd, qint64 size, const std::atomic<bool>& stop);

    // What the daemons answer to VERSION (ClamdClient::askVersion), each asked
    // on a fresh connection: the answer of the first that answers, in the order
    // of the endpoints; when they answer differently, every distinct answer in
    // that order joined by " | ", so a run over daemons with different
    // signatures says so. A daemon that does not answer is left out. Empty
    // with *why set (every daemon's reason) when none answers.
    QString signatureVersion(QString* why);

    // For tests and benchmarks.
    int sessionCount();
    // Files each daemon answered (any answer about the file itself), in the
    // order of the endpoints.
    QList<int> answeredPerDaemon() const;
    // Files handed to each daemon and not answered yet.
    QList<int> inFlightPerDaemon() const;

private:
    struct Member {
        explicit Member(const ClamdEndpoint& endpoint, const ClamdClient::Options& options)
            : client(endpoint, options),
              limits(endpoint.limitsInForce()),
              drainKey(DaemonDrain::keyOf(endpoint)) {}
        ClamdClient client;
        const DaemonLimits limits;  // read when the pool is made
        const QString drainKey;     // its name in DaemonDrain, read when the pool is made
        std::atomic<int> inFlight{0};
        std::atomic<qint64> downUntil{0};  // steady-clock ms; 0: up
        std::atomic<int> answered{0};
    };
    // Why `m` would not scan a file of `size` bytes whole; empty when it would.
    // (*which: the kind of limit.)
    QString beyondLimits(const Member& m, qint64 size, DaemonLimits::Exceeded* which) const;
    // The member to try next; null when none is left. Adds to *beyond why a
    // member was passed over for the size.
    // (*firstKind: the kind of the first limit added to *beyond.)
    // (*reloading: the keys of members passed over because they are out for a reload.)
    Member* pick(qint64 size, const std::vector<bool>& tried, QStringList* beyond,
                 DaemonLimits::Exceeded* firstKind, QStringList* reloading);

    const Options options;
    std::vector<std::unique_ptr<Member>> members;  // fixed at construction
};
