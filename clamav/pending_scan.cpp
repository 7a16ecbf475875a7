// Placeholder until this feature is built: its methods answer 9885 and its
// operations fail. Delete this file when the feature lands.
#include "ncclamavmanager.h"
#include "pending_methods.h"
#include "requestrouter.h"

bool NCClamavManager::scanStart(OV2Journals&, int, const QString&) { return false; }
bool NCClamavManager::scanStop(OV2Journals&) { return false; }
bool NCClamavManager::scanRunning(OV2Journals&, QJsonObject&) { return false; }
void NCClamavManager::scanRun() {}
void NCClamavManager::startScanWorker() {}
qint64 NCClamavManager::gainScanNextTime(const QJsonObject&) { return 0; }

void RequestRouter::clamav_scan_running(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_scan_start(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_scan_stop(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
