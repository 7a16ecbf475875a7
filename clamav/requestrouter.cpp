/*
 * Passes the life-cycle calls straight to the one manager, which is created with the router and
 * lives as long as it does. Return values and journal entries are the manager's own; nothing is
 * added here.
 */
#include "requestrouter.h"

RequestRouter::RequestRouter(QObject* parent)
    : OV2TodoRouter(parent), manager(new NCClamavManager(nullptr)) {}

RequestRouter::~RequestRouter() = default;

bool RequestRouter::loadConfigure(OV2Journals& journal, const QJsonObject& config) {
    return manager->loadConfigure(journal, config);
}
bool RequestRouter::settingsLoad(OV2Journals& journal, QJsonObject* settings) {
    return manager->settingsLoad(journal, settings);
}
bool RequestRouter::settingsSave(OV2Journals& journal, const QJsonObject& settings) {
    return manager->settingsSave(journal, settings);
}
bool RequestRouter::startUp(OV2Journals& journal, const QJsonObject& config) {
    return manager->startUp(journal, config);
}
