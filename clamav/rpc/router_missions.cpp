// The mission methods: clamav_mission_create (add a folder or file to the scan
// list), clamav_mission_alload (list the missions with their last scan times)
// and clamav_mission_remove (delete missions by number).
#include "ov2utils.h"
#include "replycodes.h"
#include "requestrouter.h"
#include "rpcmethod.h"

void RequestRouter::clamav_mission_alload(QJsonObject* retObject, QJsonObject cmdObject,
                                          OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_mission_alload"), retObject, cmdObject, envObject,
                 [&](const QJsonObject&, OV2Journals& journal, QJsonValue& results) {
                     QJsonObject missions;
                     if (!manager->missionAlload(journal, missions)) return false;
                     results = missions;
                     return true;
                 });
}

void RequestRouter::clamav_mission_create(QJsonObject* retObject, QJsonObject cmdObject,
                                          OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_mission_create"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
                     // Taken as given: leading or trailing blanks are part of a name.
                     const QString path = toString(params.value(QStringLiteral("path")));
                     if (path.isEmpty()) {
                         journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: path"));
                         return false;
                     }
                     return manager->missionCreate(journal, path);
                 });
}

void RequestRouter::clamav_mission_remove(QJsonObject* retObject, QJsonObject cmdObject,
                                          OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_mission_remove"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
                     const QList<int> numbers = readNumberList(params, QStringLiteral("msnnos"));
                     if (numbers.isEmpty()) {
                         journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: msnnos"));
                         return false;
                     }
                     return manager->missionRemove(journal, numbers);
                 });
}
