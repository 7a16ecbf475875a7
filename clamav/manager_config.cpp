// The manager's construction, configuration (database open and version check),
// start and tear-down, and what the timer thread does each second.
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <thread>

#include "daemons/clamdengine.h"
#include "daemons/scanengine.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2posix.h"
#include "ov2utils.h"
#include "scan/scanqueue.h"

NCClamavManager::NCClamavManager(QObject* parent, ServiceClock clock)
    : NCCustom(parent),
      schedules(std::move(clock)),
      scanQueue(makeScanQueue()),
      notifier(makeNotifier()),
      realtime(makeRealtime()) {
    signatureUpdater.setRunEnded(
        [this](bool success, const QString& why) { noteUpdateEnded(success, why); });
    // An update reloads the daemons the scans use, not only the local one.
    signatureUpdater.setDaemons([this] { return watchedDaemons(); });
    daemonWatch->addListener([this](const QString& name, bool up, const QString& why) {
        noteDaemonChange(name, up, why);
    });
}

NCClamavManager::~NCClamavManager() {
    stopMetrics();                // before the rest: it reads the records and the components
    schedules.stop();             // first: the timer starts no update and no scan any more
    realtime->stop();             // queues no fallback scan any more
    signatureUpdater.shutdown();  // stops and joins a run
    scanQueue->stop();
    notifier->stop();  // last: the others post no more
}

bool NCClamavManager::loadConfigure(OV2Journals& journal, const QJsonObject& config) {
    configured = false;
    settingsLoaded = false;

    serviceConfig.databasePath = config.value(QStringLiteral("database")).toString().trimmed();
    serviceConfig.updateUrl = config.value(QStringLiteral("url")).toString().trimmed();
    QString settings = config.value(QStringLiteral("settingsfile")).toString();
    // The engine the service scans with while the settings name none; the
    // settings of a client that saves its whole object without `engine` then
    // keep it.
    serviceConfig.scanEngine = ServiceSettings::knownEngineOr(
        config.value(QStringLiteral("scanengine")), QLatin1String(kDefaultScanEngineName));
    const QJsonValue daemons = config.value(QStringLiteral("clamddaemons"));
    serviceConfig.daemonsConfigured = !daemons.isUndefined() && !daemons.isNull();
    QStringList refused;
    serviceConfig.daemonEndpoints = ClamdEndpoint::parseList(
        daemons, ClamdEndpoint::configFile(ClamdEngine::defaultConfigPath()), &refused);
    for (const QString& why : refused)
        traceError(QStringLiteral("clamddaemons 中的地址无效，不用: ") + why);
    configureMetrics(config);
    if (serviceConfig.databasePath.isEmpty()) {
        traceError(QStringLiteral("应用环境配置文中缺少定义: database"));
    } else if (serviceConfig.updateUrl.isEmpty()) {
        traceError(QStringLiteral("应用环境配置文中缺少定义病毒库更新URL: url"));
    } else {
        serviceConfig.settingsFile =
            settings.isEmpty() ? fixedPath(QString::fromLatin1(ServiceConfig::kDefaultSettingsFile))
                               : settings;
        QString why;
        if (records.open(serviceConfig.databasePath, &why) == ScanRecords::OpenOutcome::Unopenable)
            journal.add(PRETTY(Q_FUNC_INFO, 117), QStringLiteral("database.open()"), false, why);
        if (records.isOpen()) ScanQueue::prepareRecords(&records.database());
        if (records.isOpen()) notifier->prepare();
    }

    userSettings.configure(serviceConfig.settingsFile, serviceConfig.scanEngine);

    if (records.isOpen()) {
        configured = true;
        return true;
    }
    traceError(QStringLiteral("装载应用环境配置文失败"));
    return false;
}

bool NCClamavManager::startUp(OV2Journals&, const QJsonObject&) {
    // The daily update at five o'clock, when the settings file asks for it.
    const QJsonObject stored = OV2File::readJsonObject(serviceConfig.settingsFile);
    if (toBool(stored.value(QStringLiteral("fresh")))) {
        OV2Journals journal;
        freshclamAuto(journal, 5);
    }
    daemonWatch->start();  // resident, like the timer: in place before the server listens
    schedules.start([this](const QDateTime& now) {
        signatureUpdater.autoTick(now);
        applyScanWindow(now);  // before a scheduled scan can begin outside it
        scheduledScanTick(now);
        checkSignatureAge(now);
    });
    return settingsLoaded;
}
