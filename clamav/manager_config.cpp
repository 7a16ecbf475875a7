// The manager's construction, configuration (database open and version check),
// start and tear-down, and what the timer thread does each second.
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

// The statement files are compiled into the library; a static library must
// register them itself before the first lookup.
static void registerStatementFiles() { Q_INIT_RESOURCE(qvclamav); }

NCClamavManager::NCClamavManager(QObject* parent, ServiceClock clock)
    : NCCustom(parent), schedules(std::move(clock)) {
    registerStatementFiles();
}

NCClamavManager::~NCClamavManager() {
    schedules.stop();  // first: the timer starts no update and no scan any more
    freshStop = true;
    while (freshRunning) QThread::msleep(50);
    scanShutdown();
    movePool.waitForDone();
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
    if (serviceConfig.databasePath.isEmpty()) {
        traceError(QStringLiteral("应用环境配置文中缺少定义: database"));
    } else if (serviceConfig.updateUrl.isEmpty()) {
        traceError(QStringLiteral("应用环境配置文中缺少定义病毒库更新URL: url"));
    } else {
        serviceConfig.settingsFile =
            settings.isEmpty() ? fixedPath(QString::fromLatin1(ServiceConfig::kDefaultSettingsFile))
                               : settings;
        if (recordsDb.isOpen()) {
            if (debugBit(DebugNotice))
                PRINTLN_WITHTIME(QStringLiteral("数据库已打开（装载程序重复执行了）"));
        } else {
            recordsDb.loadSqlCreator(QStringLiteral(":/qvclamav/creator.sql"));
            bool opened = recordsDb.open(serviceConfig.databasePath) &&
                          recordsDb.loadSqlEngine(QStringLiteral(":/qvclamav/engine.sql"));
            if (!opened) {
                QString message = recordsDb.lastError();
                recordsDb.close();
                journal.add(PRETTY(Q_FUNC_INFO, 117), QStringLiteral("database.open()"), false,
                            message);
                traceError(QStringLiteral("数据库打开或创建失败: ") + message);
            } else {
                QList<QJsonObject> rows;
                if (!recordsDb.call(rows, QStringLiteral("syscfg_dbversion"))) {
                    traceError(QStringLiteral("数据库版本号查询失败: ") + recordsDb.lastError());
                    recordsDb.close();
                } else if (rows.isEmpty()) {
                    traceError(QStringLiteral("数据库版本号纪录不存在"));
                    recordsDb.close();
                } else {
                    int version = toInt(rows.first().value(QStringLiteral("dbver")));
                    recordsDb.transactionBegin();
                    if (version == 1) {
                        recordsDb.transactionCommit();
                        // Additive tables of later releases, made when missing. A
                        // database that cannot take them still works without.
                        for (const char* ensure :
                             {"infectes_origin_ensure", "infectes_home_ensure"})
                            if (!recordsDb.call(QLatin1String(ensure)))
                                traceError(QStringLiteral("数据库表创建失败: ") +
                                           recordsDb.lastError());
                        prepareLogFiles();
                        prepareCleanRecord();
                    } else {
                        traceError(QStringLiteral("数据库当前版本号不兼容: ") +
                                   QString::number(version));
                        recordsDb.transactionRollback();
                        recordsDb.close();
                    }
                }
            }
        }
    }

    userSettings.configure(serviceConfig.settingsFile, serviceConfig.scanEngine);

    if (recordsDb.isOpen()) {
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
    schedules.start([this](const QDateTime& now) {
        startDueUpdate(now);
        scheduledScanTick(now);
    });
    return settingsLoaded;
}

void NCClamavManager::startDueUpdate(const QDateTime& now) {
    bool startUpdate = false;
    {
        OV2MutexLock lock(autoUpdateLock);
        if (autoUpdateEnabled && nextAutoUpdate < now) {
            bool wasRunning = freshRunning.exchange(true);
            if (!wasRunning) {
                while (nextAutoUpdate <= now) nextAutoUpdate = nextAutoUpdate.addDays(1);
                startUpdate = true;
            }
        }
    }
    if (startUpdate) {
        std::thread([this] {
            ov2posix::setThreadName("av-update");
            freshRun();
        }).detach();
    }
}
