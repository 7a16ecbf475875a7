#include "notifier.h"

#include <QDateTime>
#include <algorithm>

#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2posix.h"
#include "ov2utils.h"
#include "replycodes.h"

namespace {

// Events fetched at most to make one message (a burst's first are shown, the
// rest counted by the outbox).
const int kFetched = kBurstPathsShown;

}  // namespace

Notifier::Notifier(Context given) : context(std::move(given)), outbox(context.database) {}

Notifier::~Notifier() { stop(); }

void Notifier::stop() {
    OV2MutexLock applying(applyLock);
    stopHeld();
}

void Notifier::stopHeld() {
    {
        OV2MutexLock guard(lock);
        stopping = true;
        wake.notify_all();
    }
    if (deliverer.joinable()) deliverer.join();
}

void Notifier::apply(const QJsonArray& entries) {
    std::vector<std::shared_ptr<Receiver>> made;
    for (const QJsonValue& entry : entries)
        if (std::unique_ptr<Receiver> receiver = makeReceiver(entry.toObject()))
            made.push_back(std::move(receiver));
    const bool any = !made.empty();
    // A receiver's place is taken now: it is told every event from here on,
    // whenever the delivery thread first looks at it.
    for (const auto& receiver : made) {
        ReceiverPlace place;
        outbox.place(receiver->name(), &place);
    }
    OV2MutexLock applying(applyLock);
    {
        OV2MutexLock guard(lock);
        receivers.swap(made);
        kicked = true;
        wake.notify_all();
    }
    if (!any) {
        stopHeld();
        return;
    }
    if (deliverer.joinable()) return;
    {
        OV2MutexLock guard(lock);
        stopping = false;
    }
    deliverer = std::thread([this] {
        ov2posix::setThreadName("av-notify");
        run();
    });
}

qint64 Notifier::post(const QString& kind, const QString& text, const QJsonObject& data,
                      const QString& group) {
    const qint64 at = now();
    const qint64 no = outbox.append(kind, text, data, group, at / 1000);
    // The delivery thread drops old events only while there are receivers;
    // without one (the default) the events a post adds would stay for as long
    // as the service runs.
    bool purgeDue = false;
    {
        OV2MutexLock guard(lock);
        if (at >= purgeDueMs) {
            purgeDueMs = at + timing.idleMs;
            purgeDue = true;
        }
    }
    if (purgeDue) outbox.purge(at / 1000);
    OV2MutexLock guard(lock);
    // A burst that has gone quiet is over whether a receiver told it or not
    // (with no receiver none ever does): without this the map would keep one
    // entry for every scan that ever found something. A receiver that is
    // behind tells a quiet burst at once, as it did with the entry there.
    for (auto it = bursts.begin(); it != bursts.end();)
        it = at - it->second.lastMs >= timing.burstQuietMs ? bursts.erase(it) : std::next(it);
    if (!group.isEmpty()) {
        Burst& burst = bursts[group];
        if (burst.firstMs == 0) burst.firstMs = at;
        burst.lastMs = at;
    }
    kicked = true;
    wake.notify_all();
    return no;
}

int Notifier::burstsOpen() const {
    OV2MutexLock guard(lock);
    return int(bursts.size());
}

QStringList Notifier::receiverNames() const {
    OV2MutexLock guard(lock);
    QStringList names;
    for (const auto& receiver : receivers) names << unsharedCopy(receiver->name());
    return names;
}

int Notifier::waiting() { return outbox.waiting(receiverNames()); }

bool Notifier::list(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
    return outbox.list(journal, result, page, ofpage, receiverNames());
}

QJsonArray Notifier::testAll() {
    std::vector<std::shared_ptr<Receiver>> all;
    {
        OV2MutexLock guard(lock);
        all = receivers;
    }
    OutboxEvent test;
    test.time = now() / 1000;
    test.kind = QLatin1String(eventkinds::kTest);
    test.text = QStringLiteral("test message from qvclamav (avctl notify-test)");
    const NotifyMessage message = messageOf({test});
    QJsonArray results;
    for (const auto& receiver : all) {
        QString why;
        const bool ok = receiver->deliver(message, &why);
        QJsonObject result{{QStringLiteral("name"), receiver->name()}, {QStringLiteral("ok"), ok}};
        if (!ok) result.insert(QStringLiteral("error"), why);
        results.append(result);
    }
    return results;
}

void Notifier::run() {
    qint64 nextCleanUp = now();
    for (;;) {
        std::vector<std::shared_ptr<Receiver>> serving;
        {
            OV2MutexLock guard(lock);
            if (stopping) return;
            kicked = false;
            serving = receivers;
        }
        if (now() >= nextCleanUp) {
            outbox.purge(now() / 1000);
            nextCleanUp = now() + timing.idleMs;
        }
        // Each receiver once per round, so one that fails or has much to tell
        // never holds up the others for long.
        qint64 sleepMs = std::max<qint64>(0, nextCleanUp - now());
        for (const auto& receiver : serving) {
            {
                OV2MutexLock guard(lock);
                if (stopping) return;
            }
            sleepMs = std::min(sleepMs, serve(*receiver));
        }
        OV2MutexLock guard(lock);
        if (stopping) return;
        if (sleepMs > 0 && !kicked)
            guard.waitFor(wake, std::chrono::milliseconds(sleepMs), [this] {
                lock.assertHeld();  // the predicate runs with the lock held
                return stopping || kicked;
            });
    }
}

qint64 Notifier::serve(Receiver& receiver) {
    const qint64 idle = timing.idleMs;
    ReceiverPlace place;
    if (!outbox.place(receiver.name(), &place)) return timing.firstRetryMs;
    const qint64 at = now();
    if (place.nextMs > at) return place.nextMs - at;
    const qint64 after = std::max(place.delivered, place.first - 1);
    std::vector<OutboxEvent> events = outbox.after(after, kFetched);
    if (events.empty()) return idle;

    // A burst: the run of events that share the first one's kind and group.
    qint64 last = events.front().no;
    int count = 1;
    const OutboxEvent& first = events.front();
    if (!first.group.isEmpty()) {
        QList<QJsonObject> rows;
        if (context.database->call(rows, QStringLiteral("event_run"),
                                   QJsonObject{{QStringLiteral("after"), double(after)},
                                               {QStringLiteral("kind"), first.kind},
                                               {QStringLiteral("grp"), first.group}}) &&
            !rows.isEmpty()) {
            last = std::max(last, qint64(rows.first().value(QStringLiteral("last")).toDouble()));
            count = std::max(1, toInt(rows.first().value(QStringLiteral("cnt"))));
        }
        // One that may still be growing waits until it is quiet or old enough.
        OV2MutexLock guard(lock);
        const auto known = bursts.find(first.group);
        if (known != bursts.end()) {
            const qint64 quietAt = known->second.lastMs + timing.burstQuietMs;
            const qint64 oldAt = known->second.firstMs + timing.burstMostMs;
            const qint64 due = std::min(quietAt, oldAt);
            if (at < due) return due - at;
        }
    }
    events.erase(std::remove_if(events.begin(), events.end(),
                                [last](const OutboxEvent& e) { return e.no > last; }),
                 events.end());
    NotifyMessage message = messageOf(events);
    if (count > int(events.size())) {
        // The outbox counts the burst; the message names its first events.
        message.body.insert(QStringLiteral("count"), count);
        message.body.insert(QStringLiteral("last"), double(last));
        message.subject = QStringLiteral("[qvclamav] %1 events %2: %3")
                              .arg(count)
                              .arg(first.kind, first.text.section(QLatin1Char('\n'), 0, 0));
        message.text += QStringLiteral("\n... %1 events in all").arg(count);
    }
    QString why;
    if (receiver.deliver(message, &why)) {
        place.delivered = last;
        place.tries = 0;
        place.nextMs = 0;
        place.error.clear();
        outbox.save(receiver.name(), place);
        OV2MutexLock guard(lock);
        // A burst told in full is over; later events of its group start another.
        const auto known = bursts.find(first.group);
        if (known != bursts.end() && known->second.lastMs <= at) bursts.erase(known);
        return 0;
    }
    ++place.tries;
    const qint64 delay = std::min<qint64>(
        timing.mostRetryMs, qint64(timing.firstRetryMs) << std::min(place.tries - 1, 20));
    place.nextMs = at + delay;
    place.error = why;
    outbox.save(receiver.name(), place);
    traceAt(DebugError, QStringLiteral("通知失败 (") + receiver.name() +
                            QStringLiteral(")，%1 ms 后重试: ").arg(delay) + why);
    return delay;
}
