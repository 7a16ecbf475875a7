#include "appdata.h"

#include <signal.h>

#include <QCoreApplication>

#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2posix.h"
#include "ov2rpcpacket.h"
#include "ov2utils.h"

QString buildVersion() {
    return QStringLiteral("1.0-") +
           complieDateTime(QStringLiteral(__DATE__), QStringLiteral(__TIME__))
               .toString(QStringLiteral("yyyy.MM.dd.HHmm"));
}

AppData* AppData::create() {
    // Set once on the main thread before any reader runs.
    static AppData* app = nullptr;
    if (!app) {
        app = new AppData();
        registerApp(app);
    }
    return app;
}

AppData::AppData() {
    // SIGHUP and SIGPIPE must never end the service; SIGINT/SIGTERM reach the
    // event loop through a pipe, since nothing else is safe inside a handler.
    signalFd = ov2posix::installSignalPipe({}, {SIGHUP, SIGPIPE});
    qRegisterMetaType<OV2RpcPacket>("OV2RpcPacket");
    etcDir = QDir(fixedPath(QStringLiteral("/vorn/etc/clamav")));
    server.add(&router);
    signalFd = ov2posix::installSignalPipe({SIGINT, SIGTERM}, {});
    if (signalFd >= 0 && QCoreApplication::instance()) {
        signalNotifier.reset(new QSocketNotifier(signalFd, QSocketNotifier::Read));
        connect(signalNotifier.get(), &QSocketNotifier::activated, this, &AppData::onSignal);
    }
}

void AppData::onSignal() {
    int sig = ov2posix::takeSignal(signalFd);
    if (sig == SIGINT || sig == SIGTERM) {
        PRINTLN(QStringLiteral("Wait for quit ..."));
        QCoreApplication::quit();
    }
}

bool AppData::initialize(const QString& givenPath) {
    QString path =
        givenPath.isEmpty() ? etcDir.absoluteFilePath(QStringLiteral("config.json")) : givenPath;
    config = OV2File::readJsonObject(path);
    appName = config.value(QStringLiteral("appname")).toString().trimmed();
    localAgentId = config.value(QStringLiteral("localagentid")).toString();
    debugging = toBool(config.value(QStringLiteral("debugging")));
    debugLevel = toInt(config.value(QStringLiteral("debuglevel")));
    // Who may connect: owner and group by default; a group name may be given,
    // and world access only when asked for explicitly.
    server.setAccess(config.value(QStringLiteral("socketgroup")).toString(),
                     toBool(config.value(QStringLiteral("socketworldaccess"))));
    if (config.contains(QStringLiteral("maxconnections")))
        server.setMaxConnections(toInt(config.value(QStringLiteral("maxconnections"))));

    OV2Journals journal;
    initialized = router.loadConfigure(journal, config);
    if (!initialized) PRINTLN(journal.toObject());
    return initialized;
}

bool AppData::start() {
    if (!initialized || localAgentId.isEmpty()) return false;
    server.debugging = debugging;
    // The timer (daily update, scheduled scans) runs before the server
    // listens, so a client finds the service's resident threads in place; no
    // schedule is in force before the settings load below.
    OV2Journals journal;
    router.startUp(journal, config);
    if (!server.start(localAgentId)) return false;
    PRINTLN(QStringLiteral("LocalSocketId: ") + localAgentId);
    router.settingsLoad(journal, nullptr);
    // The last run may have ended between a scanner's move into the quarantine
    // and the record of the file.
    router.managerObject()->recoverInterrupted(journal);
    return true;
}
