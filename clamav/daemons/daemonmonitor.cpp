/*
 * Runs a thread that pings each daemon in rounds, compares the answers with the round before and
 * tells listeners what changed. watch paces the rounds and calls the listeners; lookAtAll does one
 * round, asking over the network without the lock and taking it to compare and store. controlLock
 * serialises start and stop, while `lock` guards the results and the flags that steer the thread.
 */
#include "daemonmonitor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <chrono>

#include "clamdclient.h"
#include "daemondrain.h"
#include "ov2posix.h"

DaemonMonitor::DaemonMonitor(std::function<QList<ClamdEndpoint>()> endpoints)
    : DaemonMonitor(std::move(endpoints), Options()) {}

DaemonMonitor::DaemonMonitor(std::function<QList<ClamdEndpoint>()> endpoints,
                             const Options& options)
    : endpoints(std::move(endpoints)), options(options) {}

DaemonMonitor::~DaemonMonitor() { stop(); }

void DaemonMonitor::start() {
    OV2MutexLock control(controlLock);
    // Joinable means running, because stop joins while holding controlLock. After that join the
    // thread object can be assigned again.
    if (watcher.joinable()) return;
    {
        OV2MutexLock hold(lock);
        // Cleared before the thread exists; a flag left over from an earlier stop would end the
        // new thread in its first round.
        stopping = false;
        watching = true;
    }
    watcher = std::thread([this] { watch(); });
}

void DaemonMonitor::stop() {
    OV2MutexLock control(controlLock);
    if (!watcher.joinable()) return;
    {
        OV2MutexLock hold(lock);
        // Set under the lock, so the thread cannot test the flag, miss the signal and then sleep
        // out the interval.
        stopping = true;
    }
    wake.notify_all();
    // `lock` is released by now because the thread needs it to finish its round; joining with it
    // held would deadlock.
    watcher.join();
    OV2MutexLock hold(lock);
    watching = false;
}

bool DaemonMonitor::running() const {
    OV2MutexLock hold(lock);
    return watching;
}

void DaemonMonitor::lookNow() {
    {
        OV2MutexLock hold(lock);
        // A request made during a round is kept and starts the next one without a wait. Several
        // requests before then merge into one.
        lookWanted = true;
    }
    wake.notify_all();
}

void DaemonMonitor::addListener(Listener listener) {
    OV2MutexLock hold(lock);
    listeners.push_back(std::move(listener));
}

QList<DaemonMonitor::Daemon> DaemonMonitor::snapshot() const {
    OV2MutexLock hold(lock);
    return daemons;
}

int DaemonMonitor::rounds() const {
    OV2MutexLock hold(lock);
    return roundsEnded;
}

void DaemonMonitor::watch() {
    ov2posix::setThreadName("av-daemons");
    for (;;) {
        const auto roundBegan = std::chrono::steady_clock::now();
        const std::vector<Change> changes = lookAtAll();
        std::vector<Listener> told;
        {
            OV2MutexLock hold(lock);
            if (stopping) return;
            // Listeners are copied so that they run without the lock and may themselves call
            // snapshot or addListener.
            if (!changes.empty()) told = listeners;
        }
        for (const Change& change : changes)
            for (const Listener& listener : told) listener(change.name, change.up, change.why);

        // Counted from the start of the round: with an interval of 15000 ms, a round of 4000 ms
        // leaves a wait of 11000 ms. A round longer than the interval is followed by the next at
        // once.
        const auto next = roundBegan + std::chrono::milliseconds(std::max(1, options.intervalMs));
        OV2MutexLock hold(lock);
        while (!stopping && !lookWanted) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next) break;
            hold.waitFor(wake, next - now);
        }
        if (stopping) return;
        lookWanted = false;
    }
}

std::vector<DaemonMonitor::Change> DaemonMonitor::lookAtAll() {
    ClamdClient::Options asking;
    asking.connectMs = options.pingMs;
    asking.versionMs = options.pingMs;
    QList<Daemon> seen;
    for (const ClamdEndpoint& endpoint : endpoints()) {
        Daemon look;
        look.name = endpoint.name();
        bool twice = false;
        for (const Daemon& d : seen) twice = twice || d.name == look.name;
        // Rounds are matched by name, so a daemon listed twice would otherwise have its change
        // reported twice.
        if (twice) continue;
        const ClamdClient client(endpoint, asking);
        QByteArray why;
        QElapsedTimer timer;
        timer.start();
        look.up = client.ping(options.pingMs, &why);
        if (look.up) {
            look.answerMs = double(timer.nsecsElapsed()) / 1e6;
            QByteArray versionWhy;
            look.version = client.askVersion(&versionWhy);
        } else {
            look.why = QString::fromUtf8(why);
            look.reloading = DaemonDrain::shared().isOut(DaemonDrain::keyOf(endpoint));
        }
        seen.append(look);
        OV2MutexLock hold(lock);
        // Leaves before anything is stored, so an interrupted round changes neither the snapshot
        // nor the round count.
        if (stopping) return {};
    }

    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    std::vector<Change> changes;
    OV2MutexLock hold(lock);
    for (Daemon& look : seen) {
        const Daemon* before = nullptr;
        for (const Daemon& d : daemons)
            if (d.name == look.name) before = &d;
        // Taking over the earlier `up` keeps the comparison below from seeing a change. On a first
        // look there is no state to keep, so the daemon stays down with the ping's reason.
        if (look.reloading && before) {
            look.up = before->up;
            look.answerMs = before->answerMs;
            look.version = before->version;
            look.why = QStringLiteral("%1 reloads its signatures").arg(look.name);
        }
        look.sinceMs = before && before->up == look.up ? before->sinceMs : nowMs;
        // A daemon without an earlier entry yields no change, whichever state it is in.
        if (before && before->up != look.up)
            changes.push_back(
                {look.name, look.up,
                 look.up ? QStringLiteral("answers PING in %1 ms").arg(look.answerMs, 0, 'f', 1)
                         : look.why});
    }
    // Replaced whole, which forgets daemons no longer listed, and only after the loop, because
    // `before` points into the old list.
    daemons = seen;
    ++roundsEnded;
    return changes;
}
