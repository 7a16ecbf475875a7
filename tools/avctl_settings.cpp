// avctl settings / avctl set KEY=VALUE ...: the service's settings one key at a
// time. The service's save method replaces the base keys whole (the keys beyond
// them, settingkeys.h, only when named), so `set` loads first, changes only the
// keys named, checks every value here before anything is saved, saves, and loads
// again: the load is what puts `threads` in force. Then it says what now applies.
// Runs on the client's main thread.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <functional>

#include "avctl_commands.h"
#include "avctl_realtime.h"
#include "avctl_scan.h"
#include "ov2procfind.h"
#include "settingkeys.h"

namespace avctl {
namespace {

// Used for the check and for the text of its complaint, so the limit and what the user is told
// stay the same.
const int kMaxThreads = 64;
// The longest that setSettings() waits for a clamd process after turning the daemon on: 30
// seconds.
const int kDaemonWaitMs = 30000;

// Strings come out bare, without JSON quotes, so a folder reads as it would be typed. Null and a
// key that is absent both end at "(not set)", which is how a removed key is shown.
QString compact(const QJsonValue& value) {
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isDouble()) return QString::number(value.toDouble());
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isString()) return value.toString();
    return QStringLiteral("(not set)");
}

// The whole text must be a number, so "4x" fails. `out` is written even when the answer is false
// (65 against a limit of 64 leaves 65 in it), so callers may use it only after true.
bool readInt(const QString& text, int low, int high, int& out) {
    bool ok = false;
    out = text.trimmed().toInt(&ok);
    return ok && out >= low && out <= high;
}

// The comma operator sets `out` and then returns true in one statement. Case and outer spaces do
// not matter; on any other word `out` keeps its old value.
bool readSwitch(const QString& text, int& out) {
    const QString t = text.trimmed().toLower();
    if (t == "1" || t == "true" || t == "yes" || t == "on") return out = 1, true;
    if (t == "0" || t == "false" || t == "no" || t == "off") return out = 0, true;
    return false;
}

// Each known key: what it means (for `settings`) and how a text value becomes
// its JSON value; the parser returns an English complaint, or "" when it took it.
struct SettingKey {
    // Plain pointers that the table does not own: the texts must last as long as the table does,
    // as string literals do.
    const char* key;
    const char* meaning;
    // `value` counts only when the returned complaint is empty. The text arrives as typed after
    // the equals sign, so each parser trims it itself.
    std::function<QString(const QString& text, QJsonValue& value)> parse;
};

// "off" becomes an empty object and not null, since this is a base key and is saved with the
// others. Text that is not JSON, or is JSON but no object, gets the same complaint with an
// example; the contents are then judged by scheduleComplaint().
QString parseSchedule(const QString& text, QJsonValue& value) {
    if (text.trimmed() == QLatin1String("off")) {
        value = QJsonObject();
        return QString();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject())
        return QStringLiteral(
            "a JSON object such as {\"interval\":1,\"hour\":2,\"minute\":30}, "
            "or off");
    const QString complaint = settingkeys::scheduleComplaint(doc.object());
    if (!complaint.isEmpty()) return complaint;
    value = doc.object();
    return QString();
}

// A key whose own check takes 0 and 1 and nothing else is a switch.
bool isSwitch(const settingkeys::ExtendedKey& key) {
    // Tries the key's check with four sample values. Refusing 2 tells a switch from a number
    // range: a key that allows 0 to 10 would accept it. A key that takes a JSON true is not
    // treated as a switch either, because parseExtended() stores switches as the numbers 0 and 1.
    return key.complaint(QJsonValue(0)).isEmpty() && key.complaint(QJsonValue(1)).isEmpty() &&
           !key.complaint(QJsonValue(2)).isEmpty() && !key.complaint(QJsonValue(true)).isEmpty();
}

// A value of a key beyond the base set: a switch takes the words `daemon` and
// `fresh` take; otherwise empty or "off" removes the key (null), JSON text is
// taken as it reads, anything else as a string; then the key's own check, the
// one the service makes.
QString parseExtended(const settingkeys::ExtendedKey& key, const QString& text, QJsonValue& value) {
    const QString trimmed = text.trimmed();
    int n = 0;
    // Must come before the test for "off" below: for a switch, "off" means the number 0, while for
    // other keys it removes the key. A switch given some other text, such as "2", falls through,
    // is read as JSON and is then turned down by the key's check.
    if (isSwitch(key) && readSwitch(trimmed, n)) {
        value = n;
        return key.complaint(value);
    }
    // Null stands for removing the key. It is returned without the key's own check, which is there
    // to judge real values.
    if (trimmed.isEmpty() || trimmed == QLatin1String("off")) {
        value = QJsonValue(QJsonValue::Null);
        return QString();
    }
    QJsonParseError error;
    // The brackets let a bare value be parsed, as a JSON document may have to be an array or an
    // object at its top. "30" becomes [30] and gives the number 30; "22:00-06:00" is no JSON and
    // stays a string; "1,2" parses as two elements and so is kept as the string "1,2".
    const QJsonDocument doc = QJsonDocument::fromJson('[' + trimmed.toUtf8() + ']', &error);
    value = error.error == QJsonParseError::NoError && doc.array().size() == 1
                ? doc.array().first()
                : QJsonValue(trimmed);
    return key.complaint(value);
}

// The base keys given, then one entry for each key beyond them.
std::vector<SettingKey> withExtendedKeys(std::vector<SettingKey> keys) {
    // The lambda keeps a reference to the entry of kExtendedKeys itself, not a copy, so those
    // entries must stay in place for as long as the parsers can be called.
    for (const settingkeys::ExtendedKey& k : settingkeys::kExtendedKeys)
        keys.push_back({k.key, k.meaning, [&k](const QString& text, QJsonValue& value) {
                            return parseExtended(k, text, value);
                        }});
    return keys;
}

// Built on the first call and constant from then on, which is why findKey() can hand out pointers
// into it. Its order, base keys first, is the order in the help text, the complaints and the
// `settings` listing. A key added here or to kExtendedKeys appears in all three.
const std::vector<SettingKey>& settingKeys() {
    static const std::vector<SettingKey> keys = withExtendedKeys({
        {"isolation", "quarantine folder (infected files are moved below it)",
         [](const QString& text, QJsonValue& value) {
             if (text.trimmed().isEmpty()) return QStringLiteral("give a folder");
             // A relative folder is resolved against the directory avctl was started in, because
             // the service has a working directory of its own. Typed in /srv, "q/../iso" is saved
             // as /srv/iso.
             const QFileInfo info(QDir::current(), text.trimmed());
             if (!info.isDir())
                 return info.absoluteFilePath() + QStringLiteral(" is not an existing folder");
             value = QDir::cleanPath(info.absoluteFilePath());
             return QString();
         }},
        {"daemon", "whether clamav-daemon runs (a load reports whether a clamd process runs)",
         [](const QString& text, QJsonValue& value) {
             // Stored as the number 0 or 1, whichever word was typed; reportKey() later compares
             // it as a number.
             int n = 0;
             if (!readSwitch(text, n)) return QStringLiteral("1 or 0 (on/off, yes/no)");
             value = n;
             return QString();
         }},
        {"fresh", "daily signature update at 05:00",
         [](const QString& text, QJsonValue& value) {
             int n = 0;
             if (!readSwitch(text, n)) return QStringLiteral("1 or 0 (on/off, yes/no)");
             value = n;
             return QString();
         }},
        {"threads", "files scanned at once by a scan",
         [](const QString& text, QJsonValue& value) {
             // "0" and "65" are both refused, as is text that is not a whole number; nothing is
             // rounded or cut to fit.
             int n = 0;
             if (!readInt(text, 1, kMaxThreads, n))
                 return QStringLiteral("a whole number from 1 to %1").arg(kMaxThreads);
             value = n;
             return QString();
         }},
        {"schedule",
         "scheduled scan of the missions (interval 1 daily, 2 weekly, 3 monthly; mode full "
         "or changed)",
         parseSchedule},
    });
    return keys;
}

// The keys `set` takes, for its complaints: "isolation, daemon, ...".
QString keyNames() { return settingKeyNames().join(QStringLiteral(", ")); }

// `set`'s line of --help, with the keys of the table itself, so that a new key
// is never missing from it.
const char* setUsage() {
    // Static because the returned pointer leads into this array: a local one would be gone by the
    // time the help text is printed.
    static const QByteArray text = "set KEY=VALUE...  change settings (" + keyNames().toUtf8() +
                                   "); checked before saving, the others kept";
    return text.constData();
}

// The name must match exactly, including case. The pointer leads into the static table, so it
// stays valid; null means there is no such key.
const SettingKey* findKey(const QString& key) {
    for (const SettingKey& k : settingKeys())
        if (key == QLatin1String(k.key)) return &k;
    return nullptr;
}

// The settings as the service loads them; false (with the reason printed) when
// it cannot.
bool loadSettings(CommandContext& context, QJsonObject& reply, QJsonObject& settings,
                  int& exitCode) {
    // There are two ways to fail: when the request itself fails, request() fills in the exit code,
    // and when the service answers with an error, it becomes kServiceError here. `reply` is kept
    // whole beside `settings` because the JSON output prints it in full.
    if (!request(context, QStringLiteral("clamav_settings_load"), QJsonObject(), reply, &exitCode))
        return false;
    if (exitCodeFor(reply) != kOk) {
        printReplyError(reply);
        printError(QStringLiteral("avctl: the service could not load its settings"));
        exitCode = kServiceError;
        return false;
    }
    settings = reply.value(QStringLiteral("results")).toObject();
    return true;
}

int showSettings(CommandContext& context) {
    if (!context.args.isEmpty()) {
        printError(QStringLiteral("avctl: usage: settings"));
        return kNoService;
    }
    QJsonObject reply, settings;
    int exitCode = kOk;
    if (!loadSettings(context, reply, settings, exitCode)) return exitCode;
    if (context.json) {
        printJson(reply);
        return kOk;
    }
    // Starts with the keys of the table, so one the service did not send is still listed, as "(not
    // set)". Keys the service sent that the table does not know follow after them and are printed
    // without a meaning.
    QStringList keys = settingKeyNames();
    for (const QString& key : settings.keys())
        if (!keys.contains(key)) keys << key;
    // A first pass finds the widest key and value, so that the second can line up the columns:
    // when the longest key has 16 characters, "daemon" is filled up to 16 before the two spaces.
    int keyWidth = 0, valueWidth = 0;
    for (const QString& key : keys) {
        keyWidth = std::max(keyWidth, int(key.size()));
        valueWidth = std::max(valueWidth, int(compact(settings.value(key)).size()));
    }
    for (const QString& key : keys) {
        const SettingKey* known = findKey(key);
        QString line = key.leftJustified(keyWidth) + QStringLiteral("  ");
        if (known)
            line += compact(settings.value(key)).leftJustified(valueWidth) +
                    QStringLiteral("  # ") + QString::fromUtf8(known->meaning);
        else
            line += compact(settings.value(key));
        printLine(line);
    }
    return kOk;
}

// Looks at the processes of the machine avctl itself runs on and does not ask the service.
bool clamdRuns() { return !findProcess(QStringLiteral("clamd")).isEmpty(); }

// The real-time protection's status after the save, asked once for all the
// keys of it that changed.
class RealtimeAfterSave {
public:
    explicit RealtimeAfterSave(CommandContext& context) : context(context) {}
    // Null when the service did not tell (why is printed once).
    const QJsonObject* status() {
        // `asked` is set before the request, so a failure is remembered as well: later keys get
        // null at once, with no second request and no second error. The pointer leads into this
        // object and is valid only while it lives.
        if (!asked) {
            asked = true;
            known = realtimeStatus(context, answer, nullptr);
        }
        return known ? &answer : nullptr;
    }

private:
    CommandContext& context;
    bool asked = false;
    bool known = false;
    QJsonObject answer;
};

// `realtime`: whether the service now watches the folder missions, or why it
// cannot. Not watching is a warning only: the setting is saved, scans go on,
// and the service starts watching once it can (a mission added, say).
bool reportRealtime(const QString& value, const QJsonValue& wanted, RealtimeAfterSave& realtime) {
    // A removed key is null, which reads as 0 and so counts as off.
    const bool on = wanted.toInt() == 1;
    const QJsonObject* status = realtime.status();
    if (!status) {
        printError(QStringLiteral("avctl: ") + value +
                   QStringLiteral("saved, but the service did not say whether it is in force"));
        return false;
    }
    // The service's own flag decides, not the value that was saved. A mismatch in either direction
    // returns false and so gives the command a failing exit status.
    if (realtimeFlag(*status, "enabled") != on) {
        printError(QStringLiteral("avctl: ") + value +
                   (on ? QStringLiteral("saved, but the service reports real-time protection off")
                       : QStringLiteral("saved, but the service reports real-time protection on")));
        return false;
    }
    if (!on) {
        printLine(value + QStringLiteral("off; only scans check files"));
        return true;
    }
    const QJsonArray folders = status->value(QStringLiteral("folders")).toArray();
    if (realtimeFlag(*status, "watching")) {
        printLine(value + QStringLiteral("files are checked as they arrive in ") +
                  folderList(folders));
        return true;
    }
    const QString reason = status->value(QStringLiteral("reason")).toString();
    printError(
        QStringLiteral("avctl: ") + value + QStringLiteral("saved, but not watching: ") +
        (reason.isEmpty() ? QStringLiteral("(the service gives no reason)") : oneLine(reason)) +
        QStringLiteral("; scans still work"));
    return true;
}

// `realtimeblock`: the folders whose opens now wait, or why some do not.
bool reportRealtimeBlock(const QString& value, const QJsonValue& wanted,
                         RealtimeAfterSave& realtime) {
    // Both an empty list and a removed key end here, since null converts to an empty array.
    // Neither needs the service's status, so none is asked for.
    if (wanted.toArray().isEmpty()) {
        printLine(value + QStringLiteral("no open waits for a verdict"));
        return true;
    }
    const QJsonObject* status = realtime.status();
    if (!status) {
        printError(QStringLiteral("avctl: ") + value +
                   QStringLiteral("saved, but the service did not say whether it is in force"));
        return false;
    }
    // Without watching there is nothing to block yet. That is no failure: the list is saved, and
    // the bracket says whether protection is switched off or is on but cannot watch.
    if (!realtimeFlag(*status, "watching")) {
        printLine(value + QStringLiteral("saved; applies while real-time protection watches (") +
                  (realtimeFlag(*status, "enabled") ? QStringLiteral("it cannot now")
                                                    : QStringLiteral("avctl set realtime=1")) +
                  QLatin1Char(')'));
        return true;
    }
    // The service may block in some folders and not in others, so the line naming the blocking
    // folders and the one giving a reason can both appear. An empty list always produces a
    // message, with the reason if there is one.
    const QJsonArray blocking = status->value(QStringLiteral("blocking")).toArray();
    if (!blocking.isEmpty())
        printLine(value +
                  QStringLiteral("opens of files not known clean wait for their verdict "
                                 "in ") +
                  folderList(blocking));
    const QString why = status->value(QStringLiteral("blockreason")).toString();
    if (!why.isEmpty())
        printError(QStringLiteral("avctl: ") + value +
                   (blocking.isEmpty() ? QStringLiteral("saved, but no open waits: ")
                                       : QStringLiteral("not every folder blocks: ")) +
                   oneLine(why));
    else if (blocking.isEmpty())
        printError(QStringLiteral("avctl: ") + value +
                   QStringLiteral("saved, but no open waits (the service gives no reason)"));
    return true;
}

// `realtimedeadline`: the wait now in force.
bool reportRealtimeDeadline(const QString& value, const QJsonValue& wanted,
                            RealtimeAfterSave& realtime) {
    // A removed key is compared with the default, as that is the wait expected to apply without
    // it. A status that lacks `deadline` reads as 0 and is reported as a difference from any other
    // wait.
    const int seconds = wanted.isNull() ? settingkeys::kRealtimeDeadlineDefault : wanted.toInt();
    const QJsonObject* status = realtime.status();
    if (!status) {
        printError(QStringLiteral("avctl: ") + value +
                   QStringLiteral("saved, but the service did not say whether it is in force"));
        return false;
    }
    if (status->value(QStringLiteral("deadline")).toInt() != seconds) {
        printError(QStringLiteral("avctl: ") + value +
                   QStringLiteral("saved, but the service applies %1 s")
                       .arg(status->value(QStringLiteral("deadline")).toInt()));
        return false;
    }
    printLine(value + QStringLiteral("an open in a blocking folder waits at most %1 s for its "
                                     "verdict, then goes on (the file is still scanned)")
                          .arg(seconds));
    return true;
}

// `exclude`, `excludesize`, `reverifydays`: what scans from the next one on
// leave out or check again; false when the load does not give back what was saved.
bool reportCoverageKey(const QString& key, const QString& value, const QJsonValue& wanted,
                       const QJsonObject& after) {
    const QJsonValue loaded = after.value(key);
    // The conditional covers two rules. A removed key must come back absent or null; any other
    // value must come back equal to what was sent. Comparing a removed key directly would not do,
    // because null and an absent key are different JSON values.
    if (wanted.isNull() ? !loaded.isUndefined() && !loaded.isNull() : loaded != wanted) {
        printError(QStringLiteral("avctl: ") + value +
                   QStringLiteral("saved, but the service now has ") + compact(loaded));
        return false;
    }
    if (key == QLatin1String("exclude")) {
        printLine(value + (wanted.toArray().isEmpty()
                               ? QStringLiteral("scans leave out nothing by its name")
                               : QStringLiteral("scans from the next one leave out what these "
                                                "patterns name, and count it as excluded")));
    } else if (key == QLatin1String("excludesize")) {
        // Goes through double to a 64-bit number, since a size can pass the range of int:
        // 5368709120 bytes (5 GiB) would not fit. A removed key gives 0, which means no limit.
        const qint64 bytes = qint64(wanted.toDouble());
        printLine(value + (bytes > 0 ? QStringLiteral("scans from the next one leave out files "
                                                      "larger than %1 bytes")
                                           .arg(bytes)
                                     : QStringLiteral("no file is left out for its size")));
    } else {
        // Null and 0 differ here: a removed key brings back the default number of days, while 0
        // turns the repeated check off.
        const int days = wanted.isNull() ? settingkeys::kReverifyDaysDefault : wanted.toInt();
        printLine(value +
                  (days > 0 ? QStringLiteral("a changed-only scan checks an unchanged file again "
                                             "once its clean verdict is %1 days old")
                                  .arg(days)
                            : QStringLiteral("unchanged files are checked again only by a full "
                                             "scan")));
    }
    return true;
}

// What a changed key means now that it is saved and loaded again; false when
// the service did not put it in force.
bool reportKey(const QString& key, const QJsonValue& wanted, const QJsonObject& after,
               RealtimeAfterSave& realtime) {
    // Handled before `value` is put together below, because that text prints the whole setting,
    // and for this key it would include the receivers' secrets.
    if (key == QLatin1String("notify")) {
        // Named by their names only: a webhook's secret is never shown.
        QStringList names;
        for (const QJsonValue& r : wanted.toArray()) {
            const QJsonObject receiver = r.toObject();
            const QString name = receiver.value(QStringLiteral("name")).toString();
            // A receiver without a name is shown by its type, so the list has an entry for each
            // one.
            names << (name.isEmpty() ? receiver.value(QStringLiteral("type")).toString() : name);
        }
        printLine(names.isEmpty()
                      ? QStringLiteral("notify: no receiver; events are still kept in the "
                                       "outbox (avctl events)")
                      : QStringLiteral("notify: ") + names.join(QStringLiteral(", ")) +
                            QStringLiteral(" in force now; avctl notify-test sends each a "
                                           "test message"));
        return true;
    }
    // The start shared by the messages below, for example "threads = 4: ", or "staledays = (not
    // set): " for a removed key. The helpers get it ready made and add only the outcome.
    const QString value = key + QStringLiteral(" = ") + compact(wanted) + QStringLiteral(": ");
    if (key == QLatin1String("exclude") || key == QLatin1String("excludesize") ||
        key == QLatin1String("reverifydays"))
        return reportCoverageKey(key, value, wanted, after);
    if (key == QLatin1String("realtime")) return reportRealtime(value, wanted, realtime);
    if (key == QLatin1String("realtimeblock")) return reportRealtimeBlock(value, wanted, realtime);
    if (key == QLatin1String("realtimedeadline"))
        return reportRealtimeDeadline(value, wanted, realtime);
    if (key == QLatin1String("isolation")) {
        printLine(value + QStringLiteral("scans from now on quarantine infected files there"));
    } else if (key == QLatin1String("threads")) {
        printLine(value + QStringLiteral("in force for the next scan (a running scan keeps "
                                         "its count)"));
    } else if (key == QLatin1String("engine")) {
        printLine(value + QStringLiteral("used from the next scan"));
    } else if (key == QLatin1String("fresh")) {
        printLine(value + (wanted.toInt() ? QStringLiteral("daily signature update armed for "
                                                           "05:00")
                                          : QStringLiteral("daily signature update off")));
    } else if (key == QLatin1String("schedule") || key == QLatin1String("schedules")) {
        // Judged by the isolation folder just loaded, not by one named on the command line, so it
        // also holds when `set` changed only the schedule. Without an existing folder the value is
        // saved, yet the command ends with a failing status because it is not in force.
        const bool rooted = QFileInfo(after.value(QStringLiteral("isolation")).toString()).isDir();
        printLine(value + (rooted ? QStringLiteral("the next scheduled scan is computed from it")
                                  : QStringLiteral("saved, but not applied: isolation names no "
                                                   "existing folder")));
        return rooted;
    } else if (key == QLatin1String("priority")) {
        printLine(value + QStringLiteral("used from the next scan (a running scan keeps its own)"));
    } else if (key == QLatin1String("window")) {
        // The type tells a set value from a removed one: hours are a string, and null means no
        // limit on the time. `staledays` below does the same with a number.
        printLine(value + (wanted.isString()
                               ? QStringLiteral("scheduled scans run within these hours; one "
                                                "still running when they end pauses until they "
                                                "come again")
                               : QStringLiteral("scheduled scans run at any time")));
    } else if (key == QLatin1String("staledays")) {
        printLine(value + (wanted.isDouble() ? QStringLiteral("signatures older than that many "
                                                              "days are an event (looked at "
                                                              "every 10 minutes)")
                                             : QStringLiteral("the default of 3 days holds")));
    } else if (key.startsWith(QLatin1String("metrics"))) {
        // Goes by the start of the name, so each key that begins with "metrics" shares this
        // message without a branch of its own.
        printLine(value + QStringLiteral("the metrics follow it from now on"));
    } else if (key == QLatin1String("daemon")) {
        // What the load reports is whether a clamd process runs, not what was saved. Comparing it
        // with the wanted value shows both mismatches: wanted but not running, and unwanted but
        // still running.
        const bool runs = after.value(QStringLiteral("daemon")).toInt() == 1;
        if (wanted.toInt() == 1 && !runs) {
            printError(QStringLiteral("avctl: ") + value +
                       QStringLiteral("saved, but no clamd process runs (the service starts "
                                      "clamav-daemon only while isolation names an existing "
                                      "folder; see systemctl status clamav-daemon)"));
            return false;
        }
        if (wanted.toInt() == 0 && runs) {
            printError(QStringLiteral("avctl: ") + value +
                       QStringLiteral("saved, but a clamd process still runs (started outside "
                                      "clamav-daemon?)"));
            return false;
        }
        // Reached only when the wish and the process agree, so `runs` alone picks the right text.
        printLine(value + (runs ? QStringLiteral("clamav-daemon is enabled and runs")
                                : QStringLiteral("clamav-daemon is disabled and stopped")));
    }
    // A key with no branch above prints nothing and counts as in force.
    return true;
}

// The steps depend on their order: parse every argument, load the current settings, put the
// changes into them, save, bring the daemon and the signature update into line, load again and
// report. An error before the save leaves the settings as they were; a later one returns a failing
// status although the values are already saved.
int setSettings(CommandContext& context) {
    if (context.args.isEmpty()) {
        printError(QStringLiteral("avctl: usage: set KEY=VALUE ...  (keys: ") + keyNames() +
                   QLatin1Char(')'));
        return kNoService;
    }
    // Every value is checked before anything is sent, so a bad one saves nothing.
    QJsonObject changes;
    // Complaints are gathered and not returned at the first one, so a single run shows everything
    // wrong with the command line.
    QStringList complaints;
    for (const QString& arg : context.args) {
        // Splits at the first equals sign only, so a value may hold more of them. Without any sign
        // the whole argument is named in the complaint.
        const int eq = arg.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? arg : arg.left(eq).trimmed();
        const SettingKey* known = findKey(key);
        if (eq < 0) {
            complaints << arg + QStringLiteral(": write KEY=VALUE");
        } else if (!known) {
            complaints << key + QStringLiteral(": no such setting (") + keyNames() +
                              QLatin1Char(')');
        } else {
            QJsonValue value;
            // When a key is given twice, the later value replaces the earlier one in `changes`;
            // both are checked, so a bad first value still stops the save.
            const QString complaint = known->parse(arg.mid(eq + 1), value);
            if (complaint.isEmpty())
                changes.insert(key, value);
            else
                complaints << key + QStringLiteral(": ") + complaint;
        }
    }
    if (!complaints.isEmpty()) {
        for (const QString& c : complaints) printError(QStringLiteral("avctl: ") + c);
        printError(QStringLiteral("avctl: nothing saved"));
        return kNoService;
    }

    QJsonObject reply, settings;
    int exitCode = kOk;
    if (!loadSettings(context, reply, settings, exitCode)) return exitCode;
    // The loaded settings are the base, so keys that were not named go back with the values they
    // had. A key to be removed goes in as null and is not left out, because the service changes
    // the keys beyond the base set only when the message names them.
    for (auto it = changes.begin(); it != changes.end(); ++it) settings.insert(it.key(), *it);

    if (!request(context, QStringLiteral("clamav_settings_save"), settings, reply, &exitCode))
        return exitCode;
    if (exitCodeFor(reply) != kOk) {
        printReplyError(reply);
        printError(QStringLiteral("avctl: the settings file could not be written"));
        return kServiceError;
    }
    // The save started the daemon through systemctl; its process may take a
    // moment to appear, and the load below would take its absence for "off".
    if (changes.value(QStringLiteral("daemon")).toInt() == 1) {
        // Looks every 100 ms until a clamd process appears or the 30 seconds are over. Running out
        // of time is no error here: the load goes on, and reportKey() then says that no process
        // runs.
        QElapsedTimer clock;
        clock.start();
        while (!clamdRuns() && clock.elapsed() < kDaemonWaitMs) QThread::msleep(100);
    }
    // The service reads `fresh` only when it starts; arm or disarm it now.
    if (changes.contains(QStringLiteral("fresh"))) {
        // The hour 5 stands for the daily update at 05:00, and -1 disarms it. Without this request
        // a saved change of `fresh` would wait for the next start of the service.
        const int hour = changes.value(QStringLiteral("fresh")).toInt() ? 5 : -1;
        if (!request(context, QStringLiteral("clamav_fresh_auto"),
                     QJsonObject{{QStringLiteral("hour"), hour}}, reply, &exitCode))
            return exitCode;
    }
    QJsonObject after;
    // A fresh object, so the report compares against what the service now holds and not against
    // the values just sent.
    if (!loadSettings(context, reply, after, exitCode)) return exitCode;
    if (context.json) printJson(reply);

    bool inForce = true;
    // One object for the whole loop, so changing several real-time keys together costs one status
    // request and prints at most one reason for its failure.
    RealtimeAfterSave realtime(context);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (context.json) continue;
        // reportKey() stands to the left of && so that it runs for every key; the other way round,
        // the first key not in force would silence the reports of those after it.
        inForce = reportKey(it.key(), *it, after, realtime) && inForce;
    }
    return inForce ? kOk : kServiceError;
}

}  // namespace

// Lies outside the unnamed namespace, so other parts of avctl can list the keys as well. The order
// is that of the table.
QStringList settingKeyNames() {
    QStringList names;
    for (const SettingKey& k : settingKeys()) names << QString::fromUtf8(k.key);
    return names;
}

AVCTL_COMMAND({"settings", "settings  show the settings and what each means", showSettings});
// The help line comes from setUsage() and not from a literal, so it follows the table of keys.
AVCTL_COMMAND({"set", setUsage(), setSettings});

}  // namespace avctl
