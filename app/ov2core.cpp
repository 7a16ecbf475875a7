/*
 * Settles the program directory and the default configuration directory once, in the constructor:
 * an etc folder beside the program, else the user's data location.
 */
#include "ov2core.h"

#include <QCoreApplication>
#include <QStandardPaths>

OV2Core::OV2Core() {
    appDir = QDir(QCoreApplication::applicationDirPath());
    if (appDir.exists(QStringLiteral("etc")))
        etcDir = QDir(appDir.absoluteFilePath(QStringLiteral("etc")));
    else
        etcDir = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

OV2Core::~OV2Core() = default;
