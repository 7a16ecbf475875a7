/*
 * Sends each file to one of several clamd daemons and moves on to another when a daemon is lost
 * during the scan. In scan, pick chooses a member, DaemonDrain admits the file and the member's
 * client scans it. A reply with daemonLost marks the member down and the loop continues without
 * it; any other reply is final. The members and their counters are shared by concurrent scans,
 * while the record of members tried belongs to one call.
 */
#include "daemonpool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ov2posix.h"
#include "ov2posix_fd.h"

namespace {

// The same steady clock as in DaemonDrain, so one `now` can be compared with both down marks, and
// a change of the wall clock moves neither.
qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DaemonPool::DaemonPool(const QList<ClamdEndpoint>& endpoints, const Options& options)
    : options(options) {
    for (const ClamdEndpoint& endpoint : endpoints) {
        // Each member is allocated on its own, so its address survives growth of the vector;
        // DaemonDrain keeps a pointer to the client inside it.
        members.push_back(std::make_unique<Member>(endpoint, options.client));
        DaemonDrain::shared().addClient(members.back()->drainKey, &members.back()->client);
    }
}

DaemonPool::~DaemonPool() {
    // Runs before the members are destroyed, so a close in the update thread cannot reach a client
    // that is gone.
    for (const auto& m : members) DaemonDrain::shared().removeClient(m->drainKey, &m->client);
}

QString DaemonPool::beyondLimits(const Member& m, qint64 size,
                                 DaemonLimits::Exceeded* which) const {
    const ClamdEndpoint& where = m.client.endpoint();
    // The default endpoint is the local daemon of the log's usual words.
    const QString name = where.kind == ClamdEndpoint::ConfigFile ? QString() : where.name();
    // A stream the daemon takes no more of is a limit on the file's size.
    *which = DaemonLimits::Exceeded::FileSize;
    // Holds only for daemons that get the content as a stream. With a streamLimit of 26214400,
    // that size passes and 26214401 is refused.
    if (!where.local() && size > where.streamLimit)
        return QStringLiteral("文件大小 %1 字节，超过 clamd %2 的 StreamMaxLength 限制 (%3 字节)，未查杀")
            .arg(size)
            .arg(name)
            .arg(where.streamLimit);
    *which = m.limits.which(size);
    // An empty text goes with Exceeded::None, because both calls test the same limits in the same
    // order. pick relies on the text alone.
    return m.limits.exceededBy(size, name);
}

// Null has two meanings, told apart by `reloading`: with keys in it, waiting may help; when it is
// empty, each member was tried or cannot take this size. Limits are tested before the reload
// state, so a file never waits for a daemon that could not read it.
DaemonPool::Member* DaemonPool::pick(qint64 size, const std::vector<bool>& tried,
                                     QStringList* beyond, DaemonLimits::Exceeded* firstKind,
                                     QStringList* reloading) {
    const qint64 now = nowMs();
    DaemonDrain& drain = DaemonDrain::shared();
    Member* best = nullptr;
    bool bestUp = false;
    for (size_t i = 0; i < members.size(); ++i) {
        Member* m = members[i].get();
        if (tried[i]) continue;
        DaemonLimits::Exceeded which = DaemonLimits::Exceeded::None;
        const QString why = beyondLimits(*m, size, &which);
        if (!why.isEmpty()) {
            // `beyond` lives across the picks of one scan, which judge untried members again. The
            // kind therefore stays that of the first reason, and equal reasons are listed once.
            if (beyond->isEmpty()) *firstKind = which;
            if (!beyond->contains(why)) beyond->append(why);
            continue;
        }
        const DaemonDrain::Standing standing = drain.standing(m->drainKey);
        if (standing.out) {
            reloading->append(m->drainKey);
            continue;
        }
        // Either mark is enough to count as down: this pool's own after a lost daemon, or the one
        // the update left. A down member stays a candidate, so it is still tried when no other is
        // left.
        const bool up = m->downUntil.load() <= now && standing.downUntil <= now;
        // A daemon that is up beats one that is down; then the fewest files in flight.
        if (!best || (up && !bestUp) || (up == bestUp && m->inFlight < best->inFlight)) {
            // With A down and 0 files, B up with 3 and C up with 2, C wins. On a tie the earlier
            // member stays.
            best = m;
            bestUp = up;
        }
    }
    return best;
}

ClamdReply DaemonPool::scan(int fd, qint64 size, const std::atomic<bool>& stop) {
    // Each member is sent the file at most once per call, which bounds the retries.
    std::vector<bool> tried(members.size(), false);
    ClamdReply last;
    last.kind = ClamdReply::Error;
    last.text = "ERROR: no clamd is configured";
    // This prepared reply is what a pool without members returns.
    last.unreachable = true;
    bool allUnreachable = true;
    QStringList beyond;
    DaemonLimits::Exceeded firstKind = DaemonLimits::Exceeded::None;
    bool anyTried = false;
    DaemonDrain& drain = DaemonDrain::shared();
    for (;;) {
        QStringList reloading;
        Member* m = pick(size, tried, &beyond, &firstKind, &reloading);
        if (!m && !reloading.isEmpty()) {
            // Every daemon left for this file is out for a reload: the file
            // waits for one instead of failing.
            beyond.clear();
            // With `beyond` emptied, a stop or time-out here ends in `last` and not in a too-large
            // reply, since a daemon that is out could have read the file. After a successful wait
            // the next pick fills the list again.
            if (drain.waitAnyOpen(reloading, stop, options.reloadWaitMs)) continue;
            if (stop) break;
            last.text = "ERROR: no clamd came back from its reload";
            break;
        }
        if (!m) break;
        // Taken out between the pick and now: pick again.
        if (!drain.enter(m->drainKey)) continue;
        // A daemon that failed part-way may have moved a passed file's offset.
        if (anyTried) ov2posix::rewindDescriptor(fd);
        anyTried = true;
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].get() == m) tried[i] = true;
        // This count steers the picks of other threads using this pool. The one in DaemonDrain
        // spans all pools and is what close waits for, so leave must follow each successful enter
        // before any return.
        ++m->inFlight;
        ClamdReply reply = m->client.scanDescriptor(fd, stop);
        --m->inFlight;
        drain.leave(m->drainKey);
        if (!reply.daemonLost) {
            // One answer ends the down time early. A Failed reply is returned as well, without
            // trying another daemon, but is not counted as answered.
            m->downUntil = 0;
            if (reply.kind != ClamdReply::Failed) ++m->answered;
            return reply;
        }
        // With downMs 30000 and the clock at 50000, pick ranks this member behind those that are
        // up until 80000.
        m->downUntil = nowMs() + options.downMs;
        allUnreachable = allUnreachable && reply.unreachable;
        last = reply;
        if (stop) break;
    }
    // Too large only if no daemon was tried. If one that could take the size was lost, its error
    // is returned instead, as the file was not beyond every limit.
    if (!beyond.isEmpty() && !anyTried) {
        ClamdReply large;
        large.kind = ClamdReply::TooLarge;
        large.text = "larger than every daemon reads";
        large.limitWhy = beyond.join(QStringLiteral("；"));
        large.limitKind = firstKind;
        return large;
    }
    last.unreachable = allUnreachable;
    return last;
}

// Returns the distinct answers in member order: "A", "B", "A" gives "A | B". Failures reach `why`
// only when no daemon answered; otherwise `why` is left untouched.
QString DaemonPool::signatureVersion(QString* why) {
    if (members.empty()) {
        if (why) *why = QStringLiteral("ERROR: no clamd is configured");
        return QString();
    }
    // Asked all at once, so one silent daemon costs the run its own time-out,
    // not one for each daemon before it.
    const size_t count = members.size();
    // Sized before any thread starts and never resized, so each thread writes its own slot without
    // a lock. The joins come before the slots are read.
    std::vector<QByteArray> answers(count);
    std::vector<QByteArray> reasons(count);
    std::vector<std::thread> askers;
    for (size_t i = 1; i < count; ++i) {
        askers.emplace_back([this, i, &answers, &reasons] {
            ov2posix::setThreadName("clamd-version");
            answers[i] = members[i]->client.askVersion(&reasons[i]);
        });
    }
    // The first member is asked on the calling thread, so a pool of one starts no thread.
    answers[0] = members[0]->client.askVersion(&reasons[0]);
    for (std::thread& t : askers) t.join();

    QStringList distinct;
    QStringList failures;
    for (size_t i = 0; i < count; ++i) {
        if (answers[i].isEmpty()) {
            failures.append(QString::fromUtf8(reasons[i]));
            continue;
        }
        const QString answer = QString::fromUtf8(answers[i]);
        if (!distinct.contains(answer)) distinct.append(answer);
    }
    if (distinct.isEmpty() && why) *why = failures.join(QStringLiteral("; "));
    return distinct.join(QStringLiteral(" | "));
}

int DaemonPool::sessionCount() {
    int count = 0;
    // The counts are read one after another while scans go on, so the sum need not match any
    // single moment.
    for (const auto& m : members) count += m->client.sessionCount();
    return count;
}

QList<int> DaemonPool::answeredPerDaemon() const {
    QList<int> counts;
    for (const auto& m : members) counts.append(m->answered);
    return counts;
}

QList<int> DaemonPool::inFlightPerDaemon() const {
    QList<int> counts;
    for (const auto& m : members) counts.append(m->inFlight);
    return counts;
}
