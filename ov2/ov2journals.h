// OV2Journals: the outcome record of one operation (code, message, elapsed time,
// trace segments). Every manager operation reports failure through the journal it
// is handed; the connection worker turns the call journal into the reply's `err`,
// `errmsg`, `elapsed` and `journals`. A journal has no lock: it belongs to one
// operation on one thread at a time. Never copied.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <memory>

#include "ov2jsonwriter.h"

class OV2Journals {
public:
    // The framework's own codes. The antivirus part's table (replycodes.h, shared
    // with the client) names the same numbers; a check there keeps them equal.
    static constexpr int kFailed = 9999;        // the initial code: failed, nothing said
    static constexpr int kNoSuchMethod = 9885;  // no router on the way has the method

    OV2Journals();
    virtual ~OV2Journals();
    OV2Journals(const OV2Journals&) = delete;
    OV2Journals& operator=(const OV2Journals&) = delete;

    int err() const;
    QString errmsg() const;
    qint64 times() const;
    QJsonArray segments() const;

    void setErr(int code, const QString& message);
    // Sets code, message and segments, and `times` to 0; the clock keeps running.
    void reset(int code, const QString& message, const QJsonArray& segments);
    // `times` = 0 and the clock restarts.
    void begin();
    // Milliseconds since the last restart, added to `times`; the clock restarts.
    qint64 step();
    QJsonObject add(const QString& place, const QString& action, bool success,
                    const QString& msg = QString());

    QJsonObject toObject() const;
    void toRetObject(QJsonObject* reply, bool detailed);
    void toRetObject(QJsonObject& reply, bool detailed);
    // What toRetObject would insert, as members for the reply's writer, in key
    // order; returns how many (at most kRetMembers). The strings stay the
    // journal's: valid until it changes.
    static constexpr int kRetMembers = 4;
    int toRetMembers(ov2json::Member* members, bool detailed);

    // `errmsg` leaves the journal only with a failure code (neither 0 nor 10000).
    bool messageShown() const;

private:
    struct Record;
    std::unique_ptr<Record> d;  // owned; created and freed with the journal
};
