// The signature update methods: start, stop, daily update, progress.
#include "ov2utils.h"
#include "requestrouter.h"
#include "rpcmethod.h"

namespace {

// How long clamav_fresh_stop waits for the run to end.
const int kStopWaitMs = 15000;
// Hour of the daily update when the request names none.
const int kDefaultUpdateHour = 5;

}  // namespace

void RequestRouter::clamav_fresh_start(QJsonObject* retObject, QJsonObject cmdObject,
                                       OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_fresh_start"), retObject, cmdObject, envObject,
                 [&](const QJsonObject&, OV2Journals& journal, QJsonValue&) {
                     return manager->freshclamStart(journal);
                 });
}

void RequestRouter::clamav_fresh_stop(QJsonObject* retObject, QJsonObject cmdObject,
                                      OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_fresh_stop"), retObject, cmdObject, envObject,
                 [&](const QJsonObject&, OV2Journals& journal, QJsonValue&) {
                     return manager->freshclamStop(journal, kStopWaitMs);
                 });
}

void RequestRouter::clamav_fresh_auto(QJsonObject* retObject, QJsonObject cmdObject,
                                      OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_fresh_auto"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
                     const int hour = params.contains(QStringLiteral("hour"))
                                          ? toInt(params.value(QStringLiteral("hour")))
                                          : kDefaultUpdateHour;
                     return manager->freshclamAuto(journal, hour);
                 });
}

void RequestRouter::clamav_fresh_running(QJsonObject* retObject, QJsonObject cmdObject,
                                         OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_fresh_running"), retObject, cmdObject, envObject,
                 [&](const QJsonObject&, OV2Journals& journal, QJsonValue& results) {
                     QJsonObject progress;
                     const bool running = manager->freshclamRunning(journal, progress);
                     results = progress;
                     return running;
                 });
}
