// OV2Core: the framework's process-wide record behind the application object:
// the `debugging` switch, the whole configuration object and the program and
// configuration directories. Written on the main thread during start-up only.
#pragma once

#include <QDir>
#include <QJsonObject>

class OV2Core {
public:
    OV2Core();
    virtual ~OV2Core();

    bool debugging = false;
    QJsonObject config;
    QDir appDir;
    QDir etcDir;
};
