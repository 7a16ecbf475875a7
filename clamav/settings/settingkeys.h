// The settings keys beyond the base set, with the check of their values, shared
// by the service (which stores them apart from the settings file, so that a save
// of the whole base object does not drop them) and its client avctl (which checks
// a value before it sends it). A new key is one row of kExtendedKeys.
// The client gets this header alone, as scansteps.h; it depends on Qt Core only.
// Constant data and pure functions: any thread may call them.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>
#include <QStringList>

#include "ov2glob.h"

namespace settingkeys {

// The base keys: a save replaces them all, and drops those it leaves out.
// Keys neither base nor extended (a caller's own) are stored with them.
inline const char* const kBaseKeys[] = {"isolation", "daemon", "fresh", "threads", "schedule"};

// What is wrong with one schedule object (of `schedule` or of `schedules`), in
// English; empty when nothing is.
inline QString scheduleComplaint(const QJsonObject& schedule) {
    static const struct {
        const char* field;
        int low, high;
    } fields[] = {
        {"interval", 0, 3}, {"hour", 0, 23}, {"minute", 0, 59}, {"week", 1, 7}, {"day", 1, 31}};
    for (auto it = schedule.begin(); it != schedule.end(); ++it) {
        if (it.key() == QLatin1String("mode")) {
            const QString mode = it->toString();
            if (mode != QLatin1String("full") && mode != QLatin1String("changed"))
                return QStringLiteral("mode must be \"full\" or \"changed\"");
            continue;
        }
        bool known = false;
        for (const auto& f : fields) {
            if (it.key() != QLatin1String(f.field)) continue;
            known = true;
            const double n = it->toDouble(-1);
            if (!it->isDouble() || n != int(n) || n < f.low || n > f.high)
                return QStringLiteral("%1 must be a whole number from %2 to %3")
                    .arg(it.key())
                    .arg(f.low)
                    .arg(f.high);
        }
        if (!known)
            return QStringLiteral("unknown field ") + it.key() +
                   QStringLiteral(" (interval, hour, minute, week, day, mode)");
    }
    return QString();
}

inline QString engineComplaint(const QJsonValue& value) {
    const QString name = value.toString();
    if (!value.isString() || (name != QLatin1String("clamdscan") && name != QLatin1String("clamd")))
        return QStringLiteral("clamdscan or clamd");
    return QString();
}

inline QString schedulesComplaint(const QJsonValue& value) {
    if (!value.isArray())
        return QStringLiteral(
            "a JSON array of schedules such as "
            "[{\"interval\":1,\"hour\":2,\"minute\":30,\"mode\":\"changed\"}], "
            "or off");
    for (const QJsonValue& entry : value.toArray()) {
        if (!entry.isObject()) return QStringLiteral("each schedule is a JSON object");
        const QString complaint = scheduleComplaint(entry.toObject());
        if (!complaint.isEmpty()) return complaint;
    }
    return QString();
}

inline QString realtimeComplaint(const QJsonValue& value) {
    const double n = value.toDouble(-1);
    if (!value.isDouble() || (n != 0 && n != 1)) return QStringLiteral("0 or 1");
    return QString();
}

inline QString realtimeBlockComplaint(const QJsonValue& value) {
    if (!value.isArray())
        return QStringLiteral(
            "a JSON array of folder missions, such as [\"/srv/share/inbox\"], or off");
    for (const QJsonValue& entry : value.toArray()) {
        const QString folder = entry.toString();
        if (!entry.isString() || !folder.startsWith(QLatin1Char('/')) || folder.contains(QChar(0)))
            return QStringLiteral("each folder is an absolute path");
    }
    return QString();
}

// Seconds an open in a blocking folder waits for its verdict at most.
inline constexpr int kRealtimeDeadlineDefault = 5;
inline QString realtimeDeadlineComplaint(const QJsonValue& value) {
    const double n = value.toDouble(-1);
    if (!value.isDouble() || n != int(n) || n < 1 || n > 60)
        return QStringLiteral("a whole number of seconds from 1 to 60");
    return QString();
}

// Glob patterns of what scans leave out, matched against paths below the
// scanned folder: the settings key `exclude` and a folder mission's own.
inline QString excludeComplaint(const QJsonValue& value) {
    if (!value.isArray())
        return QStringLiteral(
            "a JSON array of patterns, such as [\"*.iso\",\"backup/**\",\"**/.snapshot/**\"], "
            "or off");
    QStringList patterns;
    for (const QJsonValue& entry : value.toArray()) {
        if (!entry.isString()) return QStringLiteral("each pattern is a text");
        patterns << entry.toString();
    }
    OV2GlobSet compiled;
    QString why;
    if (!OV2GlobSet::compile(patterns, &compiled, &why)) return why;
    return QString();
}

inline QString excludeSizeComplaint(const QJsonValue& value) {
    const double n = value.toDouble(-1);
    if (!value.isDouble() || n != double(qint64(n)) || n < 0 || n > 9.0e15)
        return QStringLiteral("a whole number of bytes (0: no limit)");
    return QString();
}

// Days after which a clean verdict of an unchanged file is checked again.
inline constexpr int kReverifyDaysDefault = 7;
inline QString reverifyDaysComplaint(const QJsonValue& value) {
    const double n = value.toDouble(-1);
    if (!value.isDouble() || n != int(n) || n < 0 || n > 3650)
        return QStringLiteral("a whole number of days from 0 (never) to 3650");
    return QString();
}

// Where events are told: a JSON array of receivers, each an object with
// "type" "webhook" ("url" http:// or https://, optional "secret" sent in the
// header X-Qvclamav-Secret), "mail" ("to": an array of addresses, handed to the
// local sendmail) or "syslog"; each with an optional "name" (unique; default
// the type with its url or addresses) that the delivery record keeps.
inline QString receiverName(const QJsonObject& receiver) {
    const QString given = receiver.value(QLatin1String("name")).toString();
    if (!given.isEmpty()) return given;
    const QString type = receiver.value(QLatin1String("type")).toString();
    if (type == QLatin1String("webhook"))
        return type + QLatin1Char(':') + receiver.value(QLatin1String("url")).toString();
    if (type == QLatin1String("mail")) {
        QStringList to;
        for (const QJsonValue& address : receiver.value(QLatin1String("to")).toArray())
            to << address.toString();
        return type + QLatin1Char(':') + to.join(QLatin1Char(','));
    }
    return type;
}

// A mail address that goes into a header as it is: one address, no blanks,
// no control characters, no list or group separators.
inline bool plainMailAddress(const QString& address) {
    if (address.size() < 3 || address.size() > 254 || address.count(QLatin1Char('@')) != 1 ||
        address.startsWith(QLatin1Char('@')) || address.endsWith(QLatin1Char('@')) ||
        address.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : address)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char(',') ||
            c == QLatin1Char(';') || c == QLatin1Char('<') || c == QLatin1Char('>') ||
            c == QLatin1Char('"') || c == QLatin1Char('(') || c == QLatin1Char(')') ||
            c == QLatin1Char('\\') || c == QLatin1Char(':'))
            return false;
    return true;
}

// What a load shows in place of a webhook's secret; a save that sends it back
// keeps the secret stored for the receiver of that name.
inline constexpr char kSecretShown[] = "********";

inline QString notifyComplaint(const QJsonValue& value) {
    if (!value.isArray())
        return QStringLiteral(
            "a JSON array of receivers, such as [{\"type\":\"syslog\"},"
            "{\"type\":\"webhook\",\"url\":\"https://ops.example/hook\",\"secret\":\"...\"},"
            "{\"type\":\"mail\",\"to\":[\"admin@example.org\"]}], or off");
    QStringList names;
    for (const QJsonValue& entry : value.toArray()) {
        if (!entry.isObject()) return QStringLiteral("each receiver is a JSON object");
        const QJsonObject receiver = entry.toObject();
        const QString type = receiver.value(QLatin1String("type")).toString();
        QStringList fields{QStringLiteral("type"), QStringLiteral("name")};
        if (type == QLatin1String("webhook")) {
            const QString url = receiver.value(QLatin1String("url")).toString();
            const bool web = url.startsWith(QLatin1String("https://")) ||
                             url.startsWith(QLatin1String("http://"));
            bool clean = true;
            for (const QChar c : url) clean = clean && c.unicode() > 0x20 && c.unicode() != 0x7f;
            if (!web || !clean || url.size() > 2048)
                return QStringLiteral("a webhook's url is an http:// or https:// address");
            const QJsonValue secret = receiver.value(QLatin1String("secret"));
            if (!secret.isUndefined()) {
                bool printable = secret.isString() && !secret.toString().isEmpty();
                for (const QChar c : secret.toString())
                    printable = printable && c.unicode() >= 0x20 && c.unicode() < 0x7f;
                if (!printable) return QStringLiteral("a webhook's secret is printable ASCII text");
            }
            fields << QStringLiteral("url") << QStringLiteral("secret");
        } else if (type == QLatin1String("mail")) {
            const QJsonArray to = receiver.value(QLatin1String("to")).toArray();
            if (to.isEmpty()) return QStringLiteral("a mail receiver has a list of addresses (to)");
            for (const QJsonValue& address : to)
                if (!address.isString() || !plainMailAddress(address.toString()))
                    return QStringLiteral("not a plain mail address: ") + address.toString();
            fields << QStringLiteral("to");
        } else if (type != QLatin1String("syslog")) {
            return QStringLiteral("a receiver's type is webhook, mail or syslog");
        }
        for (auto it = receiver.begin(); it != receiver.end(); ++it)
            if (!fields.contains(it.key()))
                return QStringLiteral("unknown field ") + it.key() + QStringLiteral(" of a ") +
                       type + QStringLiteral(" receiver");
        const QJsonValue name = receiver.value(QLatin1String("name"));
        if (!name.isUndefined() && (!name.isString() || name.toString().trimmed().isEmpty()))
            return QStringLiteral("a receiver's name is a text");
        const QString known = receiverName(receiver);
        if (names.contains(known)) return QStringLiteral("two receivers named ") + known;
        names << known;
    }
    return QString();
}

// Days after which the signatures in force count as stale (an event).
inline constexpr int kStaleDaysDefault = 3;
inline QString staleDaysComplaint(const QJsonValue& value) {
    const double n = value.toDouble(-1);
    if (!value.isDouble() || n != int(n) || n < 1 || n > 365)
        return QStringLiteral("a whole number of days from 1 to 365");
    return QString();
}

inline QString metricsFileComplaint(const QJsonValue& value) {
    const QString path = value.toString();
    if (!value.isString() || !path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')) ||
        path.contains(QChar(0)) || path.contains(QLatin1Char('\n')))
        return QStringLiteral("an absolute file path, such as "
                              "/var/lib/prometheus/node-exporter/qvclamav.prom, or off");
    return QString();
}

inline QString metricsPortComplaint(const QJsonValue& value) {
    const double n = value.toDouble(-1);
    if (!value.isDouble() || n != int(n) || n < 0 || n > 65535)
        return QStringLiteral("a TCP port from 1 to 65535 (0 or off: no HTTP answer)");
    return QString();
}

inline QString metricsAddressComplaint(const QJsonValue& value) {
    const QString address = value.toString();
    if (!value.isString() || address.isEmpty() || address.size() > 64)
        return QStringLiteral("an IP address to listen on, such as 127.0.0.1 (the default) or ::1");
    for (const QChar c : address)
        if (!(c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char(':') ||
              (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))))
            return QStringLiteral("an IP address to listen on, such as 127.0.0.1 (the default) or ::1");
    return QString();
}

// How scans share the machine: "idle" yields to its users (the scan's threads
// at the idle I/O class and nice 19, its files paced while the machine is
// busy), "normal" does not. Not set: idle for changed-only and scheduled
// runs, normal for a full scan someone asked for.
inline constexpr char kPriorityNormal[] = "normal";
inline constexpr char kPriorityIdle[] = "idle";
inline QString priorityComplaint(const QJsonValue& value) {
    const QString name = value.toString();
    if (!value.isString() || (name != QLatin1String(kPriorityNormal) &&
                              name != QLatin1String(kPriorityIdle)))
        return QStringLiteral("normal or idle");
    return QString();
}

// One key beyond the base set: its name, what it means (for `avctl settings`),
// and what is wrong with a value (English; empty when the value is fine). A
// null value is never checked: it removes the key.
// The scan window ("HH:MM-HH:MM", e.g. "01:00-07:00"; the end may come before
// the start, "22:00-06:00" runs through midnight): the minutes of the day it
// opens and closes. False when `text` is not one.
inline bool parseWindow(const QString& text, int* opens, int* closes) {
    const QStringList ends = text.trimmed().split(QLatin1Char('-'));
    if (ends.size() != 2) return false;
    int minutes[2];
    for (int i = 0; i < 2; ++i) {
        const QStringList parts = ends[i].trimmed().split(QLatin1Char(':'));
        if (parts.size() != 2 || parts[0].size() != 2 || parts[1].size() != 2) return false;
        bool hourOk = false, minuteOk = false;
        const int hour = parts[0].toInt(&hourOk), minute = parts[1].toInt(&minuteOk);
        if (!hourOk || !minuteOk || hour < 0 || hour > 23 || minute < 0 || minute > 59)
            return false;
        minutes[i] = hour * 60 + minute;
    }
    if (minutes[0] == minutes[1]) return false;
    if (opens) *opens = minutes[0];
    if (closes) *closes = minutes[1];
    return true;
}

// Whether the minute of the day `minute` lies in the window [opens, closes).
inline bool windowHolds(int opens, int closes, int minute) {
    return opens < closes ? minute >= opens && minute < closes
                          : minute >= opens || minute < closes;
}

inline QString windowComplaint(const QJsonValue& value) {
    if (!value.isString() || !parseWindow(value.toString(), nullptr, nullptr))
        return QStringLiteral(
            "a window of the day as HH:MM-HH:MM such as \"01:00-07:00\" (start and end "
            "differ; \"22:00-06:00\" runs through midnight), or off");
    return QString();
}

struct ExtendedKey {
    const char* key;
    const char* meaning;
    QString (*complaint)(const QJsonValue& value);
};

inline const ExtendedKey kExtendedKeys[] = {
    {"engine",
     "how files reach the daemon: clamdscan or clamd (not set: the configuration's "
     "scanengine, clamdscan when it has none)",
     engineComplaint},
    {"schedules",
     "further scheduled scans, an array of schedules (e.g. a daily changed-only one "
     "beside a monthly full one)",
     schedulesComplaint},
    {"realtime",
     "1: check files as they are written or moved into the folder missions; 0 (the "
     "default): only scans check them",
     realtimeComplaint},
    {"realtimeblock",
     "folder missions where opening a file not known clean waits for its verdict "
     "(an infected one fails to open); an array of folders",
     realtimeBlockComplaint},
    {"realtimedeadline",
     "seconds an open in a blocking folder waits for its verdict at most; then it "
     "proceeds and the file is still scanned (default 5)",
     realtimeDeadlineComplaint},
    {"exclude",
     "what every scan leaves out (counted as excluded, never as clean): glob patterns "
     "matched against paths below the scanned folder, e.g. [\"*.iso\",\"backup/**\"]",
     excludeComplaint},
    {"excludesize",
     "files larger than this many bytes are left out by every scan (0 or not set: no "
     "limit)",
     excludeSizeComplaint},
    {"reverifydays",
     "days after which a changed-only scan checks an unchanged file again against the "
     "signatures of the day, spread over the days (default 7; 0: never)",
     reverifyDaysComplaint},
    {"notify",
     "where events (findings, failed scans and updates, stale signatures, a daemon "
     "lost) are told: an array of webhook, mail and syslog receivers",
     notifyComplaint},
    {"staledays",
     "days after which the signatures in force count as stale, an event (default 3)",
     staleDaysComplaint},
    {"window",
     "hours of the day scheduled scans run in, e.g. \"01:00-07:00\": outside them a "
     "scheduled scan pauses and goes on where it stopped in the next window (not set: "
     "any time)",
     windowComplaint},
    {"metricsfile",
     "file the metrics are written to in the Prometheus text format, for the node "
     "exporter's text-file collector (not set: none)",
     metricsFileComplaint},
    {"metricsport",
     "local TCP port the metrics are also served on over HTTP (not set or 0: none)",
     metricsPortComplaint},
    {"metricsaddress",
     "address the metrics port listens on (default 127.0.0.1)",
     metricsAddressComplaint},
    {"priority",
     "how scans share the machine: idle (the scan's threads at the idle I/O class and "
     "nice 19, files sent more slowly while others keep the disk or processors busy) or "
     "normal (not set: idle for changed-only and scheduled scans, normal for a full scan "
     "someone asked for)",
     priorityComplaint},
};

inline const ExtendedKey* findExtended(const QString& key) {
    for (const ExtendedKey& k : kExtendedKeys)
        if (key == QLatin1String(k.key)) return &k;
    return nullptr;
}

inline QStringList extendedKeyNames() {
    QStringList names;
    for (const ExtendedKey& k : kExtendedKeys) names << QString::fromLatin1(k.key);
    return names;
}

}  // namespace settingkeys
