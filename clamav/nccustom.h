// NCCustom: the four-step life cycle (configure, load settings, save settings,
// start up) that RequestRouter forwards to the antivirus manager. The base
// versions do nothing and succeed. Called on the main thread at start-up and
// from connection threads afterwards.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <atomic>

#include "ov2journals.h"

class NCCustom : public QObject {
    Q_OBJECT
public:
    explicit NCCustom(QObject* parent = nullptr) : QObject(parent) {}

    virtual bool loadConfigure(OV2Journals& journal, const QJsonObject& config) { return true; }
    virtual bool settingsLoad(OV2Journals& journal, QJsonObject* settings) { return true; }
    virtual bool settingsSave(OV2Journals& journal, const QJsonObject& settings) { return true; }
    virtual bool startUp(OV2Journals& journal, const QJsonObject& config) { return true; }

protected:
    std::atomic<bool> configured{false};
    std::atomic<bool> settingsLoaded{false};
};
