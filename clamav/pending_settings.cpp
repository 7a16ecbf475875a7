// Placeholder until this feature is built: its methods answer 9885 and its
// operations fail. Delete this file when the feature lands.
#include "ncclamavmanager.h"
#include "pending_methods.h"
#include "requestrouter.h"

bool NCClamavManager::settingsLoad(OV2Journals&, QJsonObject*) { settingsLoaded = false; return false; }
bool NCClamavManager::settingsSave(OV2Journals&, const QJsonObject&) { return false; }
bool NCClamavManager::activeSettings(const QJsonObject&) { return false; }

void RequestRouter::clamav_settings_load(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_settings_save(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
