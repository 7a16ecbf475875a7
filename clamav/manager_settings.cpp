// The manager's share of the user settings and the scheduled scans. The
// components in settings/ read, store and apply the settings (ServiceSettings)
// and keep the schedules' times (ScanSchedules); the manager adds the state of
// its life cycle (configured, settings loaded) and turns a due schedule into a
// scan request.
// Loads and saves run on the main thread at start-up and on connection threads
// afterwards; scheduledScanTick and applyScanWindow on the timer thread (and in
// tests).
#include "ncclamavmanager.h"
#include "ov2core.h"

bool NCClamavManager::settingsLoad(OV2Journals&, QJsonObject* settings) {
    settingsLoaded = false;
    if (!configured) return false;
    userSettings.load(settings);
    settingsLoaded = true;
    applyRealtime();
    applyNotify();
    applyMetrics();
    applyScanWindow(schedules.now());
    return true;
}

bool NCClamavManager::settingsSave(OV2Journals& journal, const QJsonObject& settings) {
    if (!userSettings.save(journal, settings)) return false;
    applyRealtime();
    applyNotify();
    applyMetrics();
    applyScanWindow(schedules.now());
    return true;
}

bool NCClamavManager::scheduledScanTick(const QDateTime& now) {
    ScanMode mode = ScanMode::Full;
    if (!schedules.takeDue(now, &mode)) return false;
    traceAt(DebugNotice, QStringLiteral("定时查杀开始"));
    OV2Journals journal;
    if (!scanStart(journal, 1, QString(), mode, nullptr, true))
        traceAt(DebugError, QStringLiteral("定时查杀启动失败: ") + journal.errmsg());
    return true;
}
