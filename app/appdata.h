// AppData: the application object. One per process, made by create() on the main
// thread and never destroyed. It owns the antivirus router (and through it the
// manager) and the local server, reads the configuration file, starts the server
// and turns SIGINT/SIGTERM into a clean end of the event loop.
//
// It is the OV2Core that the lower layers reach through IAppData(): create()
// registers it there, so `debugging` and `debugLevel` (both in OV2Core) switch
// the trace of every layer without those layers knowing this class.
//
// Threads: built, initialized and started on the main thread; afterwards other
// threads only read `debugLevel` and `debugging` (through IAppData()), which are
// written once before the server starts.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <memory>

#include "ov2core.h"
#include "ov2localserver.h"
#include "rpc/requestrouter.h"

class AppData : public QObject, public OV2Core {
    Q_OBJECT
public:
    static AppData* create();

    bool initialize(const QString& path);
    bool start();

    bool initialized = false;
    QString appName;
    QString localAgentId;
    RequestRouter router;
    OV2LocalServer server;

private:
    AppData();
    void onSignal();

    std::unique_ptr<QSocketNotifier> signalNotifier;  // main thread; reads the signal pipe
    int signalFd = -1;
};

// The version text "1.0-yyyy.MM.dd.HHmm" of this build.
QString buildVersion();
