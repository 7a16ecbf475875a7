// The manager's share of real-time protection: it wires RealtimeProtection
// (realtime/) to the engine and quarantine in force, to the scan queue for the
// changed-only scans that follow an overflow, and puts the settings and the
// folder missions in force whenever either changes. Runs on the main thread at
// start-up and on connection threads afterwards.
#include <QFileInfo>

#include "daemons/scanengine.h"
#include "ncclamavmanager.h"
#include "ov2utils.h"
#include "scan/scanqueue.h"
#include "scan/scansteps.h"

std::unique_ptr<RealtimeProtection> NCClamavManager::makeRealtime() {
    RealtimeProtection::Context context;
    context.database = &database();
    context.quarantineRoot = [this] { return quarantineRootPath(); };
    context.makeEngine = [this] {
        bool ownDaemons = false;
        const QList<ClamdEndpoint> daemons = configuredDaemons(&ownDaemons);
        return ownDaemons ? makeScanEngine(scanEngine(), daemons) : makeScanEngine(scanEngine());
    };
    context.scanThreads = [this] { return scanThreadCount(); };
    context.exclusionsFor = [this](const QString& folder) { return exclusionsFor(folder); };
    context.overflowed = [this](const QStringList& folders) { noteOverflow(folders); };
    context.findingSink = findingSink("realtime");
    context.queueChangedScan = [this](const QStringList& folders) {
        QList<ScanQueue::Entry> entries;
        for (const QString& folder : folders) entries.append({folder, 0});
        QList<int> ids;
        scanQueue->enqueue(entries, ScanMode::Changed, &ids, nullptr);
        return ids;
    };
    context.stillQueued = [this](const QList<int>& ids) {
        QList<QJsonObject> rows;
        if (!database().call(rows, QStringLiteral("summary_loadby_unstart"))) return false;
        for (const QJsonObject& row : rows)
            if (ids.contains(toInt(row.value(QStringLiteral("smy_no"))))) return true;
        return false;
    };
    return std::make_unique<RealtimeProtection>(std::move(context));
}

void NCClamavManager::applyRealtime() {
    if (!configured || !records.isOpen()) return;
    const ServiceSettings::Realtime wanted = userSettings.realtime();
    RealtimeProtection::Settings settings;
    settings.enabled = wanted.enabled;
    settings.blocking = wanted.blocking;
    settings.deadlineMs = qint64(wanted.deadlineSeconds) * 1000;
    settings.limits = arrivalLimits;
    if (wanted.enabled) {
        QList<QJsonObject> missions;
        if (database().call(missions, QStringLiteral("mission_loadby")))
            for (const QJsonObject& mission : missions)
                settings.folders << toString(mission.value(QStringLiteral("msn_path")));
    }
    // The service's own files are never scanned on arrival, whoever writes them.
    const QString db = serviceConfig.databasePath;
    settings.neverWatched << quarantineRootPath() << db << db + QStringLiteral("-journal")
                          << db + QStringLiteral("-wal") << db + QStringLiteral("-shm")
                          << serviceConfig.settingsFile << extendedSettingsFile();
    realtime->apply(settings);
}

bool NCClamavManager::realtimeStatus(OV2Journals&, QJsonObject& result) {
    result = realtime->status();
    return true;
}
