/*
 * Turns calls on events and receiver places into named database statements, passing parameters as
 * JSON objects and reading rows back by column name. An event enters through append, is fetched
 * with after and counts as told once save moves a receiver's place past it; purge removes it by
 * age alone. place must come first for a new receiver, because it creates the row that holds the
 * position. Failures come back as false, 0 or an empty list, and only some of them are traced
 * here.
 */
#include "eventoutbox.h"

#include <QJsonDocument>

#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2utils.h"
#include "records/pagedlisting.h"

namespace {

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Numbers cross the JSON layer as doubles, which hold integers exactly up to 2^53. A null, missing
// or non-numeric value reads as 0.
qint64 number(const QJsonValue& value) { return qint64(value.toDouble()); }

// A row of receiver_alload as the place it records.
ReceiverPlace placeOf(const QJsonObject& row) {
    ReceiverPlace place;
    place.first = number(row.value(QStringLiteral("rcv_first")));
    place.delivered = number(row.value(QStringLiteral("rcv_delivered")));
    place.tries = toInt(row.value(QStringLiteral("rcv_tries")));
    place.nextMs = number(row.value(QStringLiteral("rcv_next")));
    place.error = toString(row.value(QStringLiteral("rcv_error")));
    return place;
}

}  // namespace

bool EventOutbox::prepare() {
    if (database->call(QStringLiteral("event_prepare"))) return true;
    traceAt(DebugError, QStringLiteral("数据库事件表创建失败: ") + database->lastError());
    return false;
}

qint64 EventOutbox::append(const QString& kind, const QString& text, const QJsonObject& data,
                           const QString& group, qint64 timeSeconds) {
    // The second out argument receives the event's number. A failed insert returns 0 and puts the
    // event's text in the trace, so some record of it remains.
    int changes = 0, no = 0;
    if (!database->call(changes, no, QStringLiteral("event_append"),
                        QJsonObject{{QStringLiteral("time"), double(timeSeconds)},
                                    {QStringLiteral("kind"), kind},
                                    {QStringLiteral("text"), text},
                                    {QStringLiteral("data"), compact(data)},
                                    {QStringLiteral("grp"), group}})) {
        traceAt(DebugError, QStringLiteral("数据库事件纪录失败: ") + database->lastError() +
                                QStringLiteral(": ") + text);
        return 0;
    }
    return no;
}

std::vector<OutboxEvent> EventOutbox::after(qint64 afterNo, int limit) {
    std::vector<OutboxEvent> events;
    QList<QJsonObject> rows;
    // A failed read gives the same empty list as having no later events, and nothing is traced, so
    // callers can't tell the two apart.
    if (!database->call(rows, QStringLiteral("event_after"),
                        QJsonObject{{QStringLiteral("after"), double(afterNo)},
                                    {QStringLiteral("limit"), limit}}))
        return events;
    events.reserve(size_t(rows.size()));
    for (const QJsonObject& row : rows) {
        OutboxEvent event;
        event.no = number(row.value(QStringLiteral("evt_no")));
        event.time = number(row.value(QStringLiteral("evt_time")));
        event.kind = toString(row.value(QStringLiteral("evt_kind")));
        event.text = toString(row.value(QStringLiteral("evt_text")));
        // Text that doesn't parse as a JSON object yields an empty object; the event is still
        // returned with its other fields.
        event.data =
            QJsonDocument::fromJson(toString(row.value(QStringLiteral("evt_data"))).toUtf8())
                .object();
        event.group = toString(row.value(QStringLiteral("evt_group")));
        events.push_back(std::move(event));
    }
    return events;
}

bool EventOutbox::place(const QString& receiver, ReceiverPlace* out) {
    QList<QJsonObject> rows;
    if (!database->call(rows, QStringLiteral("event_last"))) return false;
    // The last number must be read before the row is added. With 41 as the last event, a new
    // receiver gets first = 42 and is not told the backlog; with no events it starts at 1.
    const qint64 last = rows.isEmpty() ? 0 : number(rows.first().value(QStringLiteral("last")));
    // Only the first look adds it: the insert is ignored for one already there.
    if (!database->call(QStringLiteral("receiver_add"),
                        QJsonObject{{QStringLiteral("name"), receiver},
                                    {QStringLiteral("first"), double(last + 1)}}))
        return false;
    rows.clear();
    if (!database->call(rows, QStringLiteral("receiver_alload"))) return false;
    for (const QJsonObject& row : rows) {
        if (toString(row.value(QStringLiteral("rcv_name"))) != receiver) continue;
        *out = placeOf(row);
        return true;
    }
    return false;
}

// The receiver's first event is not among the values sent. Notifier reads the place again each
// round, so a delivery whose save failed is told again rather than skipped.
bool EventOutbox::save(const QString& receiver, const ReceiverPlace& place) {
    return database->call(QStringLiteral("receiver_save"),
                          QJsonObject{{QStringLiteral("name"), receiver},
                                      {QStringLiteral("delivered"), double(place.delivered)},
                                      {QStringLiteral("tries"), place.tries},
                                      {QStringLiteral("next"), double(place.nextMs)},
                                      {QStringLiteral("error"), place.error}});
}

int EventOutbox::waiting(const QStringList& receivers) {
    if (receivers.isEmpty()) return 0;
    QList<QJsonObject> rows;
    // The names travel as one JSON array text, so a list of any length fits a single parameter. A
    // failed query also counts as 0 waiting.
    if (!database->call(
            rows, QStringLiteral("event_waiting"),
            QJsonObject{{QStringLiteral("names"),
                         QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(receivers))
                                               .toJson(QJsonDocument::Compact))}}) ||
        rows.isEmpty())
        return 0;
    return toInt(rows.first().value(QStringLiteral("cnt")));
}

void EventOutbox::purge(qint64 nowSeconds) {
    // The cutoff is 30 * 86400 = 2592000 seconds before now, whatever the receivers' places are.
    if (!database->call(QStringLiteral("event_purge"),
                        QJsonObject{{QStringLiteral("before"),
                                     double(nowSeconds - qint64(kKeepDays) * 86400)}}))
        traceAt(DebugError, QStringLiteral("数据库事件清理失败: ") + database->lastError());
}

bool EventOutbox::list(OV2Journals& journal, QJsonObject& result, int page, int ofpage,
                       const QStringList& receivers) {
    // Where each receiver stands, read once for the window.
    std::vector<std::pair<QString, ReceiverPlace>> places;
    QList<QJsonObject> rows;
    // If this read fails, the events are still listed, each with an empty delivered array.
    if (database->call(rows, QStringLiteral("receiver_alload"))) {
        for (const QJsonObject& row : rows) {
            const QString name = toString(row.value(QStringLiteral("rcv_name")));
            // Rows of receivers the caller did not name are left out.
            if (receivers.contains(name)) places.emplace_back(name, placeOf(row));
        }
    }
    const pagedlisting::Listing events{
        "event_reccnt", "event_alload", "取事件总数失败: ", "取事件内容失败: ",
        nullptr,  // no count row reads as a count of 0: an empty table, not a failure
        "没有事件纪录",
        [&places](const QJsonObject& row) {
            const qint64 no = number(row.value(QStringLiteral("evt_no")));
            QJsonArray deliveredTo;
            // Both bounds matter: with first = 42 and delivered = 45, event 43 counts as reached,
            // 46 is still waiting, and 41 came before the receiver and was never told to it.
            for (const auto& p : places)
                if (no >= p.second.first && no <= p.second.delivered) deliveredTo.append(p.first);
            return QJsonObject{
                {QStringLiteral("no"), double(no)},
                {QStringLiteral("time"), double(number(row.value(QStringLiteral("evt_time"))))},
                {QStringLiteral("kind"), toString(row.value(QStringLiteral("evt_kind")))},
                {QStringLiteral("text"), toString(row.value(QStringLiteral("evt_text")))},
                {QStringLiteral("delivered"), deliveredTo}};
        },
    };
    return pagedlisting::list(*database, journal, events, page, ofpage, result);
}
