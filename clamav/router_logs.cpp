// The scan log methods: clamav_log_alload (one window of logs in number order)
// and clamav_log_remove (delete logs by number).
#include <algorithm>

#include "ov2utils.h"
#include "requestrouter.h"
#include "rpcmethod.h"

void RequestRouter::clamav_log_alload(QJsonObject* retObject, QJsonObject cmdObject,
                                      OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_log_alload"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue& results) {
                     // Clamping keeps both values positive and bounded: page -3 becomes 1 and page
                     // 2000000 becomes 1000000. Even the two upper limits added together,
                     // 100999999, fit in a 32-bit int.
                     const int page =
                         std::clamp(toInt(params.value(QStringLiteral("page"))), 1, 1000000);
                     const int ofpage =
                         std::clamp(toInt(params.value(QStringLiteral("ofpage"))), 1, 99999999);
                     QJsonObject listing;
                     // The listing is built apart from results, so a failure part-way leaves
                     // results unset.
                     if (!manager->logAlload(journal, listing, page, ofpage)) return false;
                     results = listing;
                     return true;
                 });
}

void RequestRouter::clamav_log_remove(QJsonObject* retObject, QJsonObject cmdObject,
                                      OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_log_remove"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
                     const QList<int> numbers = readNumberList(params, QStringLiteral("lognos"));
                     // An empty list is answered here with 9995, which tells a bad request from
                     // the 9999 that logRemove leaves when no log matched.
                     if (numbers.isEmpty()) {
                         journal.setErr(9995, QStringLiteral("缺少参数: lognos"));
                         return false;
                     }
                     // Succeeds when at least one log was deleted: for [4,5] with only log 4
                     // present the reply is a success, and the missing number is not reported.
                     return manager->logRemove(journal, numbers);
                 });
}
