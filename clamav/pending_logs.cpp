// Placeholder until this feature is built: its methods answer 9885 and its
// operations fail. Delete this file when the feature lands.
#include "ncclamavmanager.h"
#include "pending_methods.h"
#include "requestrouter.h"

bool NCClamavManager::logAlload(OV2Journals&, QJsonObject&, int, int) { return false; }
bool NCClamavManager::logRemove(OV2Journals&, const QList<int>&) { return false; }

void RequestRouter::clamav_log_alload(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_log_remove(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
