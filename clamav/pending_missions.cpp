// Placeholder until this feature is built: its methods answer 9885 and its
// operations fail. Delete this file when the feature lands.
#include "ncclamavmanager.h"
#include "pending_methods.h"
#include "requestrouter.h"

bool NCClamavManager::missionCreate(OV2Journals&, const QString&) { return false; }
bool NCClamavManager::missionAlload(OV2Journals&, QJsonObject&) { return false; }
bool NCClamavManager::missionRemove(OV2Journals&, const QList<int>&) { return false; }

void RequestRouter::clamav_mission_alload(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_mission_create(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_mission_remove(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
