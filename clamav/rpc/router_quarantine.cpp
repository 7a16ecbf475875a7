// The quarantine methods: clamav_quarantined_alload (one window of records in
// number order), clamav_quarantined_remove (delete quarantined files and their
// records), clamav_quarantined_restore (move files back to where they were
// found; `results` names the records restored and those left, each with a
// reason code of restorecodes.h) and clamav_quarantined_reduce (drop the
// records whose file is gone).
#include <algorithm>

#include "ov2utils.h"
#include "replycodes.h"
#include "requestrouter.h"
#include "rpcmethod.h"

namespace {

// The record numbers of a request; an empty list is answered with 9995.
bool readRecordNumbers(const QJsonObject& params, OV2Journals& journal, QList<int>& numbers) {
    numbers = readNumberList(params, QStringLiteral("iftnos"));
    if (!numbers.isEmpty()) return true;
    journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: iftnos"));
    return false;
}

}  // namespace

void RequestRouter::clamav_quarantined_alload(QJsonObject* retObject, QJsonObject cmdObject,
                                              OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_quarantined_alload"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue& results) {
                     const ListingWindow window = readListingWindow(params);
                     QJsonObject listing;
                     if (!manager->quarantinedAlload(journal, listing, window.page, window.ofpage))
                         return false;
                     results = listing;
                     return true;
                 });
}

void RequestRouter::clamav_quarantined_reduce(QJsonObject* retObject, QJsonObject cmdObject,
                                              OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_quarantined_reduce"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue& results) {
                     // The numbers are required but not used: a reduce always covers
                     // the whole quarantine.
                     QList<int> numbers;
                     if (!readRecordNumbers(params, journal, numbers)) return false;
                     const int codeBefore = journal.err();
                     const int amount = manager->quarantinedReduce(journal);
                     // The amount is answered in every case; a failed delete
                     // leaves its code beside the amount 0.
                     if (retObject)
                         retObject->insert(QStringLiteral("results"),
                                           QJsonObject{{QStringLiteral("amount"), amount}});
                     return journal.err() == codeBefore;
                 });
}

void RequestRouter::clamav_quarantined_remove(QJsonObject* retObject, QJsonObject cmdObject,
                                              OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_quarantined_remove"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
                     QList<int> numbers;
                     if (!readRecordNumbers(params, journal, numbers)) return false;
                     return manager->quarantinedRemove(journal, numbers);
                 });
}

void RequestRouter::clamav_quarantined_restore(QJsonObject* retObject, QJsonObject cmdObject,
                                               OV2Cabinet* envObject) {
    runRpcMethod(rpcMethodSpec("clamav_quarantined_restore"), retObject, cmdObject, envObject,
                 [&](const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
                     QList<int> numbers;
                     if (!readRecordNumbers(params, journal, numbers)) return false;
                     // Which records went back and why the others stay, in every
                     // case where the records could be read.
                     QJsonObject outcome;
                     const bool ok = manager->quarantinedRestore(journal, numbers, &outcome);
                     if (retObject && !outcome.isEmpty())
                         retObject->insert(QStringLiteral("results"), outcome);
                     return ok;
                 });
}
