/*
 * Collects an operation's error code, message and timed segments, and writes them out as JSON. One
 * stopwatch runs through it: step() closes the current interval and adds it to the total, so add()
 * and the toRet functions advance the clock, while toObject() only reads the total. Nothing here
 * takes a lock.
 */
#include "ov2journals.h"

#include <QElapsedTimer>

struct OV2Journals::Record {
    // Starts as a failure, so a run that never sets a code does not report success.
    int err = OV2Journals::kFailed;
    QString errmsg;
    QJsonArray segments;
    qint64 times = 0;
    QElapsedTimer timer;
};

OV2Journals::OV2Journals() : d(new Record) { d->timer.start(); }
OV2Journals::~OV2Journals() = default;

int OV2Journals::err() const { return d->err; }
QString OV2Journals::errmsg() const { return d->errmsg; }
qint64 OV2Journals::times() const { return d->times; }
QJsonArray OV2Journals::segments() const { return d->segments; }

void OV2Journals::setErr(int code, const QString& message) {
    d->err = code;
    d->errmsg = message;
}

// Leaves the stopwatch running: the next step() still counts time from before the reset unless
// begin() is called.
void OV2Journals::reset(int code, const QString& message, const QJsonArray& segments) {
    d->err = code;
    d->errmsg = message;
    d->segments = segments;
    d->times = 0;
}

void OV2Journals::begin() {
    d->times = 0;
    d->timer.restart();
}

// Restarting while reading counts no interval twice: steps after 30 ms and 20 ms return 30 and 20,
// total 50.
qint64 OV2Journals::step() {
    qint64 ms = d->timer.restart();
    d->times += ms;
    return ms;
}

QJsonObject OV2Journals::add(const QString& place, const QString& action, bool success,
                             const QString& msg) {
    QJsonObject segment;
    segment.insert(QStringLiteral("place"), place);
    segment.insert(QStringLiteral("action"), action);
    segment.insert(QStringLiteral("times"), double(step()));
    segment.insert(QStringLiteral("success"), success);
    // Without its own text a segment takes the current errmsg, even when success is true.
    if (!msg.isEmpty())
        segment.insert(QStringLiteral("msg"), msg);
    else if (!d->errmsg.isEmpty())
        segment.insert(QStringLiteral("msg"), d->errmsg);
    d->segments.append(segment);
    return segment;
}

bool OV2Journals::messageShown() const {
    return d->err != 0 && d->err != 10000 && !d->errmsg.isEmpty();
}

QJsonObject OV2Journals::toObject() const {
    QJsonObject out;
    out.insert(QStringLiteral("err"), d->err);
    out.insert(QStringLiteral("elapsed"), double(d->times));
    if (messageShown()) out.insert(QStringLiteral("errmsg"), d->errmsg);
    if (!d->segments.isEmpty()) out.insert(QStringLiteral("journals"), d->segments);
    return out;
}

// Stepping first brings the time since the last segment into elapsed, which can therefore exceed
// the segments' sum.
void OV2Journals::toRetObject(QJsonObject& reply, bool detailed) {
    step();
    reply.insert(QStringLiteral("err"), d->err);
    if (messageShown()) reply.insert(QStringLiteral("errmsg"), d->errmsg);
    if (detailed) {
        reply.insert(QStringLiteral("elapsed"), double(d->times));
        if (!d->segments.isEmpty()) reply.insert(QStringLiteral("journals"), d->segments);
    }
}

// The caller provides room for up to four members. The errmsg entry points into this object, which
// must outlive its use.
int OV2Journals::toRetMembers(ov2json::Member* members, bool detailed) {
    step();
    int n = 0;
    // In key order: elapsed < err < errmsg < journals.
    if (detailed) {
        members[n].key = QLatin1String("elapsed");
        members[n++].value = QJsonValue(double(d->times));
    }
    members[n].key = QLatin1String("err");
    members[n++].value = QJsonValue(d->err);
    if (messageShown()) {
        members[n].key = QLatin1String("errmsg");
        members[n++].text = &d->errmsg;
    }
    if (detailed && !d->segments.isEmpty()) {
        members[n].key = QLatin1String("journals");
        members[n++].value = QJsonValue(d->segments);
    }
    return n;
}

void OV2Journals::toRetObject(QJsonObject* reply, bool detailed) {
    if (reply) toRetObject(*reply, detailed);
}
