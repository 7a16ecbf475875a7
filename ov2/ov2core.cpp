/*
 * Finds the program and configuration directories and keeps the registered application object,
 * whose debug level gates trace lines.
 */
#include "ov2core.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "ov2utils.h"

namespace {
OV2Core* g_app = nullptr;  // set once on the main thread before any reader runs
}

OV2Core::OV2Core() {
    // Qt knows this path only once a QCoreApplication exists.
    appDir = QDir(QCoreApplication::applicationDirPath());
    if (appDir.exists(QStringLiteral("etc")))
        etcDir = QDir(appDir.absoluteFilePath(QStringLiteral("etc")));
    else
        etcDir = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

OV2Core::~OV2Core() = default;

void OV2Core::registerApp(OV2Core* app) { g_app = app; }

OV2Core* IAppData() { return g_app; }

bool debugBit(int bits) {
    OV2Core* app = g_app;
    // One shared bit is enough: level 16 passes DebugProgress (48) but not DebugError (2).
    return app && (app->debugLevel & bits) != 0;
}

void traceAt(int bits, const QString& line) {
    if (debugBit(bits)) PRINTLN_WITHTIME(line);
}
