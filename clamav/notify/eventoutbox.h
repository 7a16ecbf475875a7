// EventOutbox: the events to tell, kept in the records (t_event) before any
// receiver hears of them, and each receiver's place in them
// (t_eventreceiver): every event up to its place has reached it, the later ones
// wait. So an event outlives a receiver that is down and a restart of the
// service, and reaches each receiver at least once and in order. Events go
// after kKeepDays whether told or not.
//
// Threads: any; the records' connection is serialized, and no state is kept
// here between calls.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

class OV2DBSqlite;
class OV2Journals;

struct OutboxEvent {
    qint64 no = 0;
    qint64 time = 0;  // seconds since the epoch
    QString kind;     // eventkinds::k...
    QString text;     // for people
    QJsonObject data;  // the facts (path, virus, quarantine record, log, ...)
    QString group;     // events of one group and kind are told together
};

// Where a receiver stands.
struct ReceiverPlace {
    qint64 first = 0;      // the first event it is told
    qint64 delivered = 0;  // every event up to this one has reached it
    int tries = 0;         // failed tries of the next one
    qint64 nextMs = 0;     // not before (ms since the epoch)
    QString error;         // why the last try failed
};

class EventOutbox {
public:
    static constexpr int kKeepDays = 30;

    explicit EventOutbox(OV2DBSqlite* database) : database(database) {}

    // Makes the tables when missing. False when they cannot be made.
    bool prepare();
    // Writes the event; its number, 0 when it could not be written.
    qint64 append(const QString& kind, const QString& text, const QJsonObject& data,
                  const QString& group, qint64 timeSeconds);
    // Up to `limit` events after number `after`, oldest first.
    std::vector<OutboxEvent> after(qint64 after, int limit);
    // The receiver's place; one seen for the first time starts after the
    // events there are now. False when the records cannot be read.
    bool place(const QString& receiver, ReceiverPlace* out);
    bool save(const QString& receiver, const ReceiverPlace& place);
    // Events some of these receivers have not had yet.
    int waiting(const QStringList& receivers);
    // Drops the events older than kKeepDays.
    void purge(qint64 nowSeconds);
    // One window of the events for clamav_events, each with the receivers
    // (of those named) it has reached.
    bool list(OV2Journals& journal, QJsonObject& result, int page, int ofpage,
              const QStringList& receivers);

private:
    OV2DBSqlite* const database;  // borrowed: the records' connection
};
