/*
 * Keeps the manager's life cycle to its flags: configuring sets one, settings calls report
 * failure, and start-up returns whether settings are loaded, starting nothing itself.
 */
#include "ncclamavmanager.h"

NCClamavManager::NCClamavManager(QObject* parent) : NCCustom(parent) {}
NCClamavManager::~NCClamavManager() = default;

bool NCClamavManager::loadConfigure(OV2Journals&, const QJsonObject&) {
    configured = true;
    return true;
}
bool NCClamavManager::settingsLoad(OV2Journals&, QJsonObject*) { return false; }
bool NCClamavManager::settingsSave(OV2Journals&, const QJsonObject&) { return false; }
bool NCClamavManager::startUp(OV2Journals&, const QJsonObject&) { return settingsLoaded; }
