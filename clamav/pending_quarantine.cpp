// Placeholder until this feature is built: its methods answer 9885 and its
// operations fail. Delete this file when the feature lands.
#include "ncclamavmanager.h"
#include "pending_methods.h"
#include "requestrouter.h"

bool NCClamavManager::quarantinedAlload(OV2Journals&, QJsonObject&, int, int) { return false; }
bool NCClamavManager::quarantinedRemove(OV2Journals&, const QList<int>&) { return false; }
bool NCClamavManager::quarantinedRestore(OV2Journals&, const QList<int>&) { return false; }
int NCClamavManager::quarantinedReduce(OV2Journals&) { return 0; }

void RequestRouter::clamav_quarantined_alload(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_quarantined_reduce(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_quarantined_remove(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_quarantined_restore(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
