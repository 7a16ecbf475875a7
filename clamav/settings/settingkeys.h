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

// One key beyond the base set: its name, what it means (for `avctl settings`),
// and what is wrong with a value (English; empty when the value is fine). A
// null value is never checked: it removes the key.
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
