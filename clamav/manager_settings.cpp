// The user settings: reading, storing and applying the settings file (quarantine
// root, scanner processes per task, the scan engine, the daemon's state, the scan
// schedule). The keys beyond the base set (settingkeys.h) live in a store of
// their own beside the file (extendedSettingsFile): a save replaces the base keys
// whole, but an extended key only when it names it (null removes it), and a load
// returns both merged.
// Loads and saves run on the main thread at start-up and on connection threads
// afterwards; settingsApplyLock makes each one whole.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>
#include <algorithm>

#include "daemons/clamavdaemon.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2file.h"
#include "ov2procfind.h"
#include "ov2utils.h"
#include "replycodes.h"
#include "daemons/scanengine.h"
#include "settings/settingkeys.h"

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

}  // namespace

QString NCClamavManager::extendedSettingsFile() const {
    return settingsFile.isEmpty() ? QString() : settingsFile + QStringLiteral(".ext");
}

QString NCClamavManager::knownEngineOr(const QJsonValue& value, const QString& fallback) {
    const QString engine = toString(value).trimmed();
    if (isScanEngineName(engine)) return engine;
    if (!value.isUndefined() && !value.isNull() && debugBit(DebugError))
        PRINTLN_WITHTIME(QStringLiteral("未知的查杀引擎: ") + toString(value) +
                         QStringLiteral(", 使用默认引擎 ") + fallback);
    return fallback;
}

void NCClamavManager::setProcessTable(const QString& procRoot) {
    OV2MutexLock lock(settingsLock);
    processTable = procRoot;
}

bool NCClamavManager::settingsLoad(OV2Journals&, QJsonObject* settings) {
    OV2MutexLock applying(settingsApplyLock);
    settingsLoaded = false;
    if (!configured) return false;

    // A missing, unreadable or malformed file loads as the empty object; the
    // file itself is never rewritten by a load.
    QJsonObject loaded = OV2File::readJsonObject(settingsFile);
    mergeExtended(loaded, OV2File::readJsonObject(extendedSettingsFile()));
    if (!loaded.contains(QStringLiteral("daemon"))) loaded.insert(QStringLiteral("daemon"), 0);
    if (!loaded.contains(QStringLiteral("fresh"))) loaded.insert(QStringLiteral("fresh"), 1);

    int threads = toInt(loaded.value(QStringLiteral("threads")));
    if (threads <= 0) threads = 1;
    loaded.insert(QStringLiteral("threads"), threads);

    QString table;
    {
        OV2MutexLock lock(settingsLock);
        scanThreads = boundedScanThreads(threads);
        table = processTable;
    }

    // The daemon's wanted state follows what runs now: a clamd process, however
    // it was started, means the daemon is wanted.
    const bool clamdRuns = !findProcessIn(table, QStringLiteral("clamd")).isEmpty();
    loaded.insert(QStringLiteral("daemon"), clamdRuns ? 1 : 0);

    activeSettings(loaded);

    settingsLoaded = true;
    if (settings) *settings = loaded;
    return true;
}

bool NCClamavManager::settingsSave(OV2Journals& journal, const QJsonObject& settings) {
    OV2MutexLock applying(settingsApplyLock);
    if (settingsFile.isEmpty()) return false;

    // Every extended value is checked first: a bad one saves nothing.
    QJsonObject base;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const settingkeys::ExtendedKey* extended = settingkeys::findExtended(it.key());
        if (!extended) {
            base.insert(it.key(), *it);
        } else if (!it->isNull() && !extended->complaint(*it).isEmpty()) {
            journal.setErr(replycodes::kBadParameter, QStringLiteral("参数无效: ") + it.key());
            return false;
        }
    }

    // The store as it is, with the extended keys that an older settings file
    // still holds moved into it, then the keys this save names.
    const QJsonObject stored = OV2File::readJsonObject(extendedSettingsFile());
    QJsonObject extended = stored;
    const QJsonObject previous = OV2File::readJsonObject(settingsFile);
    for (auto it = previous.begin(); it != previous.end(); ++it)
        if (settingkeys::findExtended(it.key()) && !extended.contains(it.key()))
            extended.insert(it.key(), *it);
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (!settingkeys::findExtended(it.key())) continue;
        if (it->isNull())
            extended.remove(it.key());
        else
            extended.insert(it.key(), *it);
    }
    // The store first: should the settings file fail after it, a moved key is
    // in both places, never in neither.
    if (extended != stored && !OV2File::saveJson(extendedSettingsFile(), extended, true))
        return false;
    if (!OV2File::saveJson(settingsFile, base, true)) return false;
    // A saved `threads` takes effect at the next load.
    QJsonObject applied = base;
    mergeExtended(applied, extended);
    activeSettings(applied);
    return true;
}

QString NCClamavManager::scanEngine() const {
    OV2MutexLock lock(settingsLock);
    return scanEngineName;
}

bool NCClamavManager::activeSettings(const QJsonObject& settings) {
    // The scan engine applies from the next scan task on. Without the key the
    // configured engine scans; a name we do not know falls back to it, and says so.
    QString engine = knownEngineOr(settings.value(QStringLiteral("engine")), configuredEngine);
    {
        OV2MutexLock lock(settingsLock);
        scanEngineName = engine;
    }

    const QString isolation = toString(settings.value(QStringLiteral("isolation"))).trimmed();
    bool rootApplied = false;
    if (!isolation.isEmpty() && QFileInfo(isolation).isDir()) {
        const QString root = QDir(isolation).absolutePath();
        OV2MutexLock lock(settingsLock);
        quarantineRoot = root;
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

    if (rootApplied) {
        nextScheduledScan = gainScanNextTime(settings.value(QStringLiteral("schedule")).toObject());
        gainMoreSchedules(settings.value(QStringLiteral("schedules")).toArray());
    }
    return rootApplied;
}
