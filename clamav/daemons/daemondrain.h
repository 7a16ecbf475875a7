// DaemonDrain: which daemons are out of every pool for a while, across the
// whole process. A signature update takes one daemon out before it reloads it
// (close): no pool gives it a new file, the files in flight on it finish, and
// every pool's idle sessions to it are closed, because a daemon with
// `ConcurrentDatabaseReload no` begins its reload only once no session is
// open. Then the update reloads it and lets it back in (open), or marks it
// down for a time when it did not come back. A pool whose every daemon for a
// file is out holds the file until one is back (waitAnyOpen), so a single
// daemon's reload makes files wait, not fail.
//
// A daemon is known by its key (keyOf): "unix:SOCKET" or "tcp:HOST:PORT", the
// same for the pool and the update whichever way the configuration names it.
//
// DESIGN (threads): one instance for the process (shared()). Scan invokers call
// enter/leave around each file and waitAnyOpen; pools (on the threads that make
// and destroy engines) add and remove their clients; the update thread
// `av-update` calls close and open. All state sits behind `lock`; nothing
// blocks under it but the waits on `changed`, and closing sessions (short).
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>

#include "clamdendpoint.h"
#include "ov2threadsafety.h"

class ClamdClient;

class DaemonDrain {
public:
    static DaemonDrain& shared();

    // The key of the daemon at `endpoint`: a configuration file is read now
    // for its LocalSocket. Empty when it names none.
    static QString keyOf(const ClamdEndpoint& endpoint);

    // A pool's client of the daemon `key`, whose idle sessions close closes.
    // The client must stay alive until removeClient.
    void addClient(const QString& key, ClamdClient* client) OV2_EXCLUDES(lock);
    void removeClient(const QString& key, ClamdClient* client) OV2_EXCLUDES(lock);

    // Before a file goes to the daemon: false while it is out (then nothing
    // is counted); true counts the file in flight until leave.
    bool enter(const QString& key) OV2_EXCLUDES(lock);
    void leave(const QString& key) OV2_EXCLUDES(lock);
    bool isOut(const QString& key) const OV2_EXCLUDES(lock);
    // Steady-clock ms until which the update left the daemon down; 0 when not.
    qint64 downUntil(const QString& key) const OV2_EXCLUDES(lock);
    // Both at one look, for the pools' pick before every file.
    struct Standing {
        bool out = false;
        qint64 downUntil = 0;
    };
    Standing standing(const QString& key) const OV2_EXCLUDES(lock);

    // Waits until one of `keys` is back in, `stop` is set, or maxMs passed
    // (looked at every 200 ms for the stop). True when one is back.
    bool waitAnyOpen(const QStringList& keys, const std::atomic<bool>& stop, int maxMs)
        OV2_EXCLUDES(lock);

    // Takes the daemon out, waits until no file is in flight on it (at most
    // maxMs, while keepGoing() holds), then closes every idle session to it.
    // True when it drained; it stays out either way until open.
    bool close(const QString& key, int maxMs, const std::function<bool()>& keepGoing)
        OV2_EXCLUDES(lock);
    // Lets the daemon back in; with downForMs > 0 the pools count it as down
    // that long (they still try it when no other daemon is left).
    void open(const QString& key, int downForMs = 0) OV2_EXCLUDES(lock);

    // Files in flight on the daemon now (for tests).
    int inFlight(const QString& key) const OV2_EXCLUDES(lock);

private:
    struct Daemon {
        bool out = false;
        int inFlight = 0;
        qint64 downUntil = 0;
        QList<ClamdClient*> clients;  // borrowed: each pool removes its own
    };

    mutable OV2Mutex lock;
    std::condition_variable changed;  // a daemon in or out, a file left
    QMap<QString, Daemon> daemons OV2_GUARDED_BY(lock);
};
