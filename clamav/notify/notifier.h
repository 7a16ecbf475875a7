// Notifier: tells people what happened. Every event is written to the outbox
// first (EventOutbox, any thread, post), then a delivery thread ("av-notify")
// tells each receiver of the settings key `notify` what waits for it, oldest
// first: a burst (events of one group and kind, such as the findings of one
// scan) as one message once it has been quiet for a moment or has lasted long
// enough; a receiver that fails is tried again after a growing delay, and is
// told nothing later before it has had the event that failed. The outbox
// keeps every receiver's place, so a restart goes on where it stopped.
//
// The delivery thread runs only while there are receivers; events are written
// to the outbox all the same, and told once a receiver is there. Events older
// than the outbox keeps go with or without receivers: the delivery thread and
// the posts drop them every Timing::idleMs.
//
// Threads: post, waiting and list from any thread (scan, arrival, update,
// monitor and connection threads); apply and stop from the settings' and the
// manager's threads (applyLock); testAll from a connection thread; the
// delivery thread of its own. Lock order: applyLock before lock; no receiver is
// called under either.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "eventoutbox.h"
#include "ov2threadsafety.h"
#include "receivers.h"

class OV2DBSqlite;
class OV2Journals;

class Notifier {
public:
    struct Timing {
        int firstRetryMs = 5000;    // the first retry of a failed receiver
        int mostRetryMs = 600000;   // the delay doubles up to this
        // A burst is told once no event of it came for burstQuietMs (a single
        // finding a moment after it), or once it is burstMostMs old while it
        // goes on (a storm of findings is one message a minute).
        int burstQuietMs = 1500;
        int burstMostMs = 60000;
        int idleMs = 600000;        // a look without news (and the outbox's clean-up)
    };
    struct Context {
        OV2DBSqlite* database = nullptr;  // borrowed: the records' connection
        std::function<qint64()> nowMs;    // the wall clock in ms (tests give their own)
    };

    explicit Notifier(Context context);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Before the first apply (tests).
    void setTiming(const Timing& timing) { this->timing = timing; }
    // Makes the outbox's tables when missing; before the first post.
    bool prepare() { return outbox.prepare(); }
    // The receivers from now on (settings key `notify`, checked): starts the
    // delivery thread when there are some, stops it when there are none.
    void apply(const QJsonArray& receivers) OV2_EXCLUDES(applyLock, lock);
    // Joins the delivery thread; a message on its way is finished first.
    void stop() OV2_EXCLUDES(applyLock, lock);

    // Writes the event to the outbox and wakes the delivery; its number, 0
    // when it could not be written (said on the console).
    qint64 post(const QString& kind, const QString& text, const QJsonObject& data = QJsonObject(),
                const QString& group = QString()) OV2_EXCLUDES(lock);
    // Tells every receiver a test message now, outside the outbox: per
    // receiver its name, ok, and the reason when not.
    QJsonArray testAll() OV2_EXCLUDES(lock);
    // Events some receiver has not had yet.
    int waiting() OV2_EXCLUDES(lock);
    QStringList receiverNames() const OV2_EXCLUDES(lock);
    // The bursts it still holds (tests): at most those with an event within
    // burstQuietMs before the last post.
    int burstsOpen() const OV2_EXCLUDES(lock);
    // One window of the outbox, each event with the receivers it reached.
    bool list(OV2Journals& journal, QJsonObject& result, int page, int ofpage) OV2_EXCLUDES(lock);

private:
    void run() OV2_EXCLUDES(lock);
    // Tells `receiver` the next message that waits for it, if any is due;
    // the ms after which it wants to be looked at again (0: at once).
    qint64 serve(Receiver& receiver) OV2_EXCLUDES(lock);
    qint64 now() const { return context.nowMs(); }

    const Context context;
    Timing timing;  // set before start; then read-only
    EventOutbox outbox;

    OV2Mutex applyLock OV2_ACQUIRED_BEFORE(lock);
    std::thread deliverer;  // started and joined under applyLock
    void stopHeld() OV2_REQUIRES(applyLock) OV2_EXCLUDES(lock);

    mutable OV2Mutex lock;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Receiver>> receivers OV2_GUARDED_BY(lock);
    bool stopping OV2_GUARDED_BY(lock) = false;
    bool kicked OV2_GUARDED_BY(lock) = false;  // an event or new receivers since the last look
    // When the current burst of each group was posted first and last (this
    // run of the service; a burst from before a restart is told at once).
    struct Burst {
        qint64 firstMs = 0;
        qint64 lastMs = 0;
    };
    std::map<QString, Burst> bursts OV2_GUARDED_BY(lock);
    qint64 purgeDueMs OV2_GUARDED_BY(lock) = 0;  // a post drops old events from then on
};
