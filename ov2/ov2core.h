// OV2Core: the framework's process-wide record behind the application object:
// the `debugging` switch, the debug level of the console trace, the whole
// configuration object and the program and configuration directories. The
// shell's application object derives from it and registers itself once with
// OV2Core::registerApp; the framework and the antivirus part reach it only
// through IAppData(), so they never depend on the shell above them.
//
// Threads: registered and written on the main thread during start-up only;
// afterwards any thread reads it without a lock.
#pragma once

#include <QDir>
#include <QJsonObject>
#include <QString>

class OV2Core {
public:
    OV2Core();
    virtual ~OV2Core();

    // Makes `app` what IAppData() returns; the caller keeps ownership and keeps
    // it alive until the process ends. Called once, before any reader runs.
    static void registerApp(OV2Core* app);

    bool debugging = false;
    int debugLevel = 0;  // bits of the console trace (DebugBits)
    QJsonObject config;
    QDir appDir;
    QDir etcDir;
};

// The application object, or null before the shell registered it.
OV2Core* IAppData();

// Debug level bits of the console trace.
enum DebugBits {
    DebugError = 2,     // failures
    DebugMethod = 8,    // names of the scan start/stop methods
    DebugNotice = 16,   // notices that are not failures
    DebugScan = 32,     // steps of a scan request
    DebugProgress = 48  // progress lines: either bit
};
// True when any of the given bits is set in the application's debug level
// (never before an application object is registered).
bool debugBit(int bits);
// A timestamped console line, printed only while one of `bits` is set.
void traceAt(int bits, const QString& line);
// A failure line (bit 2).
inline void traceError(const QString& line) { traceAt(DebugError, line); }
