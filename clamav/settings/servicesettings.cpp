// Reading, storing and applying the user settings; see servicesettings.h.
#include "servicesettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>

#include "daemons/clamavdaemon.h"
#include "daemons/scanengine.h"
#include "ov2core.h"
#include "ov2file.h"
#include "ov2procfind.h"
#include "ov2utils.h"
#include "replycodes.h"
#include "scanschedules.h"
#include "settingkeys.h"

namespace {

// `threads` is stored as the user gave it, but a task never runs more scanner
// processes than this many per core: each is a clamdscan process that mostly
// waits on the daemon, so a few per core keep the daemon busy, while a mistyped
// value must not start thousands of processes at once.
const int kScanThreadsPerCore = 4;

int boundedScanThreads(int requested) {
    const int cores = std::max(1, QThread::idealThreadCount());
    return std::min(requested, kScanThreadsPerCore * cores);
}

// The extended keys of a base object written before they had a store of their
// own; the store's value wins over such a leftover.
void mergeExtended(QJsonObject& settings, const QJsonObject& extended) {
    for (auto it = extended.begin(); it != extended.end(); ++it)
        if (settingkeys::findExtended(it.key())) settings.insert(it.key(), *it);
}

QString extendedFileOf(const QString& settingsFile) {
    return settingsFile.isEmpty() ? QString() : settingsFile + QStringLiteral(".ext");
}

}  // namespace

void ServiceSettings::configure(const QString& settingsFile, const QString& configuredEngine) {
    OV2MutexLock lock(valuesLock);
    file = settingsFile;
    this->configuredEngine = configuredEngine;
    engine = configuredEngine;
}

QString ServiceSettings::settingsFile() const {
    OV2MutexLock lock(valuesLock);
    return unsharedCopy(file);
}

QString ServiceSettings::extendedSettingsFile() const { return extendedFileOf(settingsFile()); }

QString ServiceSettings::knownEngineOr(const QJsonValue& value, const QString& fallback) {
    const QString engine = toString(value).trimmed();
    if (isScanEngineName(engine)) return engine;
    if (!value.isUndefined() && !value.isNull() && debugBit(DebugError))
        PRINTLN_WITHTIME(QStringLiteral("未知的查杀引擎: ") + toString(value) +
                         QStringLiteral(", 使用默认引擎 ") + fallback);
    return fallback;
}

void ServiceSettings::setProcessTable(const QString& procRoot) {
    OV2MutexLock lock(valuesLock);
    processTable = procRoot;
}

QString ServiceSettings::quarantineRoot() const {
    OV2MutexLock lock(valuesLock);
    return unsharedCopy(root);
}

int ServiceSettings::scanThreads() const {
    OV2MutexLock lock(valuesLock);
    return threads;
}

QString ServiceSettings::scanWindow() const {
    OV2MutexLock lock(valuesLock);
    return unsharedCopy(windowWanted);
}

ServiceSettings::Coverage ServiceSettings::coverage() const {
    OV2MutexLock lock(valuesLock);
    Coverage copy;
    for (const QString& pattern : coverageWanted.exclude) copy.exclude << unsharedCopy(pattern);
    copy.excludeSize = coverageWanted.excludeSize;
    copy.reverifyDays = coverageWanted.reverifyDays;
    return copy;
}

QJsonObject ServiceSettings::withSecretsHidden(QJsonObject settings) {
    const QJsonValue receivers = settings.value(QStringLiteral("notify"));
    if (!receivers.isArray()) return settings;
    QJsonArray shown;
    for (const QJsonValue& entry : receivers.toArray()) {
        QJsonObject receiver = entry.toObject();
        if (receiver.contains(QStringLiteral("secret")))
            receiver.insert(QStringLiteral("secret"), QLatin1String(settingkeys::kSecretShown));
        shown.append(receiver);
    }
    settings.insert(QStringLiteral("notify"), shown);
    return settings;
}

QJsonArray ServiceSettings::withSecretsKept(const QJsonArray& given, const QJsonArray& stored) {
    QJsonArray kept;
    for (const QJsonValue& entry : given) {
        QJsonObject receiver = entry.toObject();
        if (receiver.value(QStringLiteral("secret")).toString() ==
            QLatin1String(settingkeys::kSecretShown)) {
            // The load's stand-in sent back: the stored secret of that
            // receiver stays, or none when there is no such receiver.
            receiver.remove(QStringLiteral("secret"));
            const QString name = settingkeys::receiverName(receiver);
            for (const QJsonValue& old : stored) {
                const QJsonObject before = old.toObject();
                if (settingkeys::receiverName(before) == name &&
                    before.contains(QStringLiteral("secret")))
                    receiver.insert(QStringLiteral("secret"), before.value(QStringLiteral("secret")));
            }
        }
        kept.append(receiver);
    }
    return kept;
}

ServiceSettings::Notify ServiceSettings::notify() const {
    OV2MutexLock lock(valuesLock);
    Notify copy;
    // A deep copy: the array's texts are shared with nothing outside the lock.
    copy.receivers = QJsonDocument::fromJson(QJsonDocument(notifyWanted.receivers).toJson()).array();
    copy.staleDays = notifyWanted.staleDays;
    return copy;
}

QString ServiceSettings::scanPriority() const {
    OV2MutexLock lock(valuesLock);
    return unsharedCopy(priorityWanted);
}

ServiceSettings::Metrics ServiceSettings::metrics() const {
    OV2MutexLock lock(valuesLock);
    Metrics copy;
    copy.file = unsharedCopy(metricsWanted.file);
    copy.port = metricsWanted.port;
    copy.address = unsharedCopy(metricsWanted.address);
    return copy;
}

ServiceSettings::Realtime ServiceSettings::realtime() const {
    OV2MutexLock lock(valuesLock);
    Realtime copy;
    copy.enabled = realtimeWanted.enabled;
    for (const QString& folder : realtimeWanted.blocking) copy.blocking << unsharedCopy(folder);
    copy.deadlineSeconds = realtimeWanted.deadlineSeconds;
    return copy;
}

QString ServiceSettings::scanEngine() const {
    OV2MutexLock lock(valuesLock);
    return unsharedCopy(engine);
}

void ServiceSettings::load(QJsonObject* settings) {
    OV2MutexLock applying(applyLock);
    const QString path = settingsFile();

    // A missing, unreadable or malformed file loads as the empty object; the
    // file itself is never rewritten by a load.
    QJsonObject loaded = OV2File::readJsonObject(path);
    mergeExtended(loaded, OV2File::readJsonObject(extendedFileOf(path)));
    if (!loaded.contains(QStringLiteral("daemon"))) loaded.insert(QStringLiteral("daemon"), 0);
    if (!loaded.contains(QStringLiteral("fresh"))) loaded.insert(QStringLiteral("fresh"), 1);

    int requested = toInt(loaded.value(QStringLiteral("threads")));
    if (requested <= 0) requested = 1;
    loaded.insert(QStringLiteral("threads"), requested);

    QString table;
    {
        OV2MutexLock lock(valuesLock);
        threads = boundedScanThreads(requested);
        table = processTable;
    }

    // The daemon's wanted state follows what runs now: a clamd process, however
    // it was started, means the daemon is wanted.
    const bool clamdRuns = !findProcessIn(table, QStringLiteral("clamd")).isEmpty();
    loaded.insert(QStringLiteral("daemon"), clamdRuns ? 1 : 0);

    applyHeld(loaded);
    if (settings) *settings = withSecretsHidden(loaded);
}

bool ServiceSettings::save(OV2Journals& journal, const QJsonObject& settings) {
    OV2MutexLock applying(applyLock);
    const QString path = settingsFile();
    if (path.isEmpty()) return false;
    const QString extendedPath = extendedFileOf(path);

    // Every extended value is checked first: a bad one saves nothing.
    QJsonObject base;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const settingkeys::ExtendedKey* extended = settingkeys::findExtended(it.key());
        if (!extended) {
            base.insert(it.key(), *it);
        } else if (!it->isNull()) {
            // The reason names what is wrong (which pattern, which bound).
            const QString complaint = extended->complaint(*it);
            if (complaint.isEmpty()) continue;
            journal.setErr(replycodes::kBadParameter,
                           QStringLiteral("参数无效: ") + it.key() + QStringLiteral(": ") + complaint);
            return false;
        }
    }

    // The store as it is, with the extended keys that an older settings file
    // still holds moved into it, then the keys this save names.
    const QJsonObject stored = OV2File::readJsonObject(extendedPath);
    QJsonObject extended = stored;
    const QJsonObject previous = OV2File::readJsonObject(path);
    for (auto it = previous.begin(); it != previous.end(); ++it)
        if (settingkeys::findExtended(it.key()) && !extended.contains(it.key()))
            extended.insert(it.key(), *it);
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (!settingkeys::findExtended(it.key())) continue;
        if (it->isNull())
            extended.remove(it.key());
        else if (it.key() == QLatin1String("notify"))
            extended.insert(it.key(), withSecretsKept(it->toArray(),
                                                      extended.value(it.key()).toArray()));
        else
            extended.insert(it.key(), *it);
    }
    // The store first: should the settings file fail after it, a moved key is
    // in both places, never in neither. It may hold a secret: the service's
    // eyes only.
    if (extended != stored && !OV2File::saveJson(extendedPath, extended, true)) return false;
    QFile::setPermissions(extendedPath, QFile::ReadOwner | QFile::WriteOwner);
    if (!OV2File::saveJson(path, base, true)) return false;
    // A saved `threads` takes effect at the next load.
    QJsonObject applied = base;
    mergeExtended(applied, extended);
    applyHeld(applied);
    return true;
}

bool ServiceSettings::apply(const QJsonObject& settings) {
    OV2MutexLock applying(applyLock);
    return applyHeld(settings);
}

bool ServiceSettings::applyHeld(const QJsonObject& settings) {
    // The scan engine applies from the next scan task on. Without the key the
    // configured engine scans; a name we do not know falls back to it, and says so.
    QString fallback;
    {
        OV2MutexLock lock(valuesLock);
        fallback = configuredEngine;
    }
    const QString chosen = knownEngineOr(settings.value(QStringLiteral("engine")), fallback);
    {
        OV2MutexLock lock(valuesLock);
        engine = chosen;
    }

    // Real-time protection; a value the checks would refuse (a file edited by
    // hand) counts as left out.
    Realtime wantedRealtime;
    const QJsonValue realtimeValue = settings.value(QStringLiteral("realtime"));
    wantedRealtime.enabled =
        settingkeys::realtimeComplaint(realtimeValue).isEmpty() && realtimeValue.toInt() == 1;
    const QJsonValue blockValue = settings.value(QStringLiteral("realtimeblock"));
    if (settingkeys::realtimeBlockComplaint(blockValue).isEmpty())
        for (const QJsonValue& folder : blockValue.toArray())
            wantedRealtime.blocking << QDir::cleanPath(folder.toString());
    const QJsonValue deadlineValue = settings.value(QStringLiteral("realtimedeadline"));
    wantedRealtime.deadlineSeconds = settingkeys::realtimeDeadlineComplaint(deadlineValue).isEmpty()
                                         ? deadlineValue.toInt()
                                         : settingkeys::kRealtimeDeadlineDefault;
    Coverage wantedCoverage;
    const QJsonValue excludeValue = settings.value(QStringLiteral("exclude"));
    if (settingkeys::excludeComplaint(excludeValue).isEmpty())
        for (const QJsonValue& pattern : excludeValue.toArray())
            wantedCoverage.exclude << pattern.toString();
    const QJsonValue sizeValue = settings.value(QStringLiteral("excludesize"));
    if (settingkeys::excludeSizeComplaint(sizeValue).isEmpty())
        wantedCoverage.excludeSize = qint64(sizeValue.toDouble());
    const QJsonValue daysValue = settings.value(QStringLiteral("reverifydays"));
    wantedCoverage.reverifyDays = settingkeys::reverifyDaysComplaint(daysValue).isEmpty()
                                      ? daysValue.toInt()
                                      : settingkeys::kReverifyDaysDefault;
    Notify wantedNotify;
    const QJsonValue notifyValue = settings.value(QStringLiteral("notify"));
    if (settingkeys::notifyComplaint(notifyValue).isEmpty())
        wantedNotify.receivers = notifyValue.toArray();
    const QJsonValue staleValue = settings.value(QStringLiteral("staledays"));
    wantedNotify.staleDays = settingkeys::staleDaysComplaint(staleValue).isEmpty()
                                 ? staleValue.toInt()
                                 : settingkeys::kStaleDaysDefault;
    Metrics wantedMetrics;
    const QJsonValue fileValue = settings.value(QStringLiteral("metricsfile"));
    if (settingkeys::metricsFileComplaint(fileValue).isEmpty())
        wantedMetrics.file = fileValue.toString();
    const QJsonValue portValue = settings.value(QStringLiteral("metricsport"));
    if (settingkeys::metricsPortComplaint(portValue).isEmpty())
        wantedMetrics.port = portValue.toInt();
    const QJsonValue addressValue = settings.value(QStringLiteral("metricsaddress"));
    if (settingkeys::metricsAddressComplaint(addressValue).isEmpty())
        wantedMetrics.address = addressValue.toString();
    const QJsonValue windowValue = settings.value(QStringLiteral("window"));
    const QString wantedWindow =
        settingkeys::windowComplaint(windowValue).isEmpty() ? windowValue.toString() : QString();
    const QJsonValue priorityValue = settings.value(QStringLiteral("priority"));
    const QString wantedPriority =
        settingkeys::priorityComplaint(priorityValue).isEmpty() ? priorityValue.toString() : QString();
    {
        OV2MutexLock lock(valuesLock);
        windowWanted = wantedWindow;
        priorityWanted = wantedPriority;
        realtimeWanted = wantedRealtime;
        coverageWanted = wantedCoverage;
        notifyWanted = wantedNotify;
        metricsWanted = wantedMetrics;
    }

    const QString isolation = toString(settings.value(QStringLiteral("isolation"))).trimmed();
    bool rootApplied = false;
    if (!isolation.isEmpty() && QFileInfo(isolation).isDir()) {
        const QString absolute = QDir(isolation).absolutePath();
        OV2MutexLock lock(valuesLock);
        root = absolute;
        rootApplied = true;
    }

    // The daemon runs only with a usable quarantine root: a request to run it
    // without one stops it.
    const bool wanted = toBool(settings.value(QStringLiteral("daemon")));
    const bool active = clamavDaemonIsActive();
    if (wanted != active) {
        if (rootApplied && wanted) {
            clamavDaemonEnable();
            clamavDaemonStart();
        } else {
            clamavDaemonDisable();
            clamavDaemonStop();
        }
    }

    if (rootApplied)
        schedules.setSchedules(settings.value(QStringLiteral("schedule")).toObject(),
                               settings.value(QStringLiteral("schedules")).toArray());
    return rootApplied;
}
