// Placeholder until this feature is built: its methods answer 9885 and its
// operations fail. Delete this file when the feature lands.
#include "ncclamavmanager.h"
#include "pending_methods.h"
#include "requestrouter.h"

// Gives the database-update methods of the manager and the router inert bodies: manager calls
// leave their arguments untouched, and each router method passes its request to answerNotBuilt,
// which sets the error on the cabinet and writes nothing to r.
bool NCClamavManager::freshclamStart(OV2Journals&) { return false; }
// True exactly when freshRunning is false, so stopping while nothing runs succeeds.
bool NCClamavManager::freshclamStop(OV2Journals&, int) { return !freshRunning; }
bool NCClamavManager::freshclamAuto(OV2Journals&, int) { return false; }
bool NCClamavManager::freshclamRunning(OV2Journals&, QJsonObject&) { return false; }
// Clears the flag, after which freshclamStop reports success.
void NCClamavManager::freshRun() { freshRunning = false; }
bool NCClamavManager::downloading(unsigned long) { return false; }
bool NCClamavManager::readDatabaseDir() { return false; }
bool NCClamavManager::resaveVirusDbVer() { return false; }

void RequestRouter::clamav_fresh_running(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_fresh_start(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_fresh_stop(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
void RequestRouter::clamav_fresh_auto(QJsonObject* r, QJsonObject c, OV2Cabinet* e) { answerNotBuilt(r, c, e); }
