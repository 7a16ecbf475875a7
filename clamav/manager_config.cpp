// The manager's construction, configuration (database open and version check)
// and tear-down, and the timer thread.
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <thread>

#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2posix.h"
#include "ov2utils.h"
#include "daemons/clamdengine.h"
#include "daemons/scanengine.h"
#include "scan/scanqueue.h"

const char* const NCClamavManager::kDefaultSettingsFile = "/vorn/etc/clamav/settings.json";

NCClamavManager::NCClamavManager(QObject* parent)
    : NCCustom(parent), scanQueue(makeScanQueue()) {
    QJsonObject settings =
        OV2File::readJsonObject(fixedPath(QString::fromLatin1(kDefaultSettingsFile)));
    if (toBool(settings.value(QStringLiteral("fresh")))) {
        OV2Journals journal;
        freshclamAuto(journal, 5);
    }
    timerActive = true;  // the destructor waits for the thread from here on
    std::thread([this] {
        ov2posix::setThreadName("av-timer");
        timerRun();
    }).detach();
}

NCClamavManager::~NCClamavManager() {
    timerStop = true;
    signatureUpdater.shutdown();  // stops and joins a run; the timer can start none after it
    while (timerActive) QThread::msleep(50);
    scanQueue->stop();  // after the timer: it can start no scan any more
}

bool NCClamavManager::loadConfigure(OV2Journals& journal, const QJsonObject& config) {
    configured = false;
    settingsLoaded = false;

    databasePath = config.value(QStringLiteral("database")).toString().trimmed();
    updateUrl = config.value(QStringLiteral("url")).toString().trimmed();
    QString settings = config.value(QStringLiteral("settingsfile")).toString();
    // The engine the service scans with while the settings name none; the
    // settings of a client that saves its whole object without `engine` then
    // keep it.
    configuredEngine = knownEngineOr(config.value(QStringLiteral("scanengine")),
                                     QLatin1String(kDefaultScanEngineName));
    {
        OV2MutexLock lock(settingsLock);
        scanEngineName = configuredEngine;
    }
    const QJsonValue daemons = config.value(QStringLiteral("clamddaemons"));
    daemonsConfigured = !daemons.isUndefined() && !daemons.isNull();
    QStringList refused;
    daemonEndpoints = ClamdEndpoint::parseList(
        daemons, ClamdEndpoint::configFile(ClamdEngine::defaultConfigPath()), &refused);
    for (const QString& why : refused)
        traceError(QStringLiteral("clamddaemons 中的地址无效，不用: ") + why);
    if (databasePath.isEmpty()) {
        traceError(QStringLiteral("应用环境配置文中缺少定义: database"));
    } else if (updateUrl.isEmpty()) {
        traceError(QStringLiteral("应用环境配置文中缺少定义病毒库更新URL: url"));
    } else {
        settingsFile =
            settings.isEmpty() ? fixedPath(QString::fromLatin1(kDefaultSettingsFile)) : settings;
        QString why;
        if (records.open(databasePath, &why) == ScanRecords::OpenOutcome::Unopenable)
            journal.add(PRETTY(Q_FUNC_INFO, 117), QStringLiteral("database.open()"), false, why);
        if (records.isOpen()) ScanQueue::prepareRecords(&records.database());
    }

    if (records.isOpen()) {
        configured = true;
        return true;
    }
    traceError(QStringLiteral("装载应用环境配置文失败"));
    return false;
}

bool NCClamavManager::startUp(OV2Journals&, const QJsonObject&) { return settingsLoaded; }

QString NCClamavManager::quarantineRootPath() const {
    OV2MutexLock lock(settingsLock);
    return quarantineRoot;
}

int NCClamavManager::scanThreadCount() const {
    OV2MutexLock lock(settingsLock);
    return scanThreads;
}

void NCClamavManager::timerRun() {
    // timerStop is not cleared here: a destructor that already asked the timer to
    // end must not be overridden by a thread that starts late.
    timerActive = true;
    while (!timerStop) {
        signatureUpdater.autoTick(QDateTime::currentDateTime());
        scheduledScanTick(QDateTime::currentDateTime());
        // One second, in slices, so that a stop request is seen quickly.
        for (int slice = 0; slice < 10 && !timerStop; ++slice) QThread::msleep(100);
    }
    timerActive = false;
}
