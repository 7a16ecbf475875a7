// AppData: the application object. One per process, made by create() on the main
// thread and never destroyed. It owns the antivirus router (and through it the
// manager) and the local server, reads the configuration file, starts the server
// and turns SIGINT/SIGTERM into a clean end of the event loop.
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
#include "requestrouter.h"

class AppData : public QObject, public OV2Core {
    Q_OBJECT
public:
    static AppData* create();

    bool initialize(const QString& path);
    bool start();

    bool initialized = false;
    QString appName;
    QString localAgentId;
    int debugLevel = 0;
    RequestRouter router;
    OV2LocalServer server;

private:
    AppData();
    void onSignal();

    std::unique_ptr<QSocketNotifier> signalNotifier;  // main thread; reads the signal pipe
    int signalFd = -1;
};

// The application object, or null before create().
AppData* IAppData();

// Debug level bits of the console trace.
enum DebugBits {
    DebugError = 2,     // failures
    DebugMethod = 8,    // names of the scan start/stop methods
    DebugNotice = 16,   // notices that are not failures
    DebugScan = 32,     // steps of a scan request
    DebugProgress = 48  // progress lines: either bit
};
// True when any of the given bits is set in the application's debug level.
bool debugBit(int bits);
// A timestamped console line, printed only while one of `bits` is set.
void traceAt(int bits, const QString& line);
// A failure line (bit 2).
inline void traceError(const QString& line) { traceAt(DebugError, line); }
// The version text "1.0-yyyy.MM.dd.HHmm" of this build.
QString buildVersion();
