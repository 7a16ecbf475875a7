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

namespace {

// The record numbers of a request; an empty list is answered with 9995.
bool readRecordNumbers(const QJsonObject& params, OV2Journals& journal, QList<int>& numbers) {
    numbers = readNumberList(params, QStringLiteral("iftnos"));
    if (!numbers.isEmpty()) return true;
    journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: iftnos"));
    return false;
}

}  // namespace

bool RequestRouter::clamav_quarantined_alload(const QJsonObject& params, OV2Journals& journal,
                                              QJsonValue& results) {
    const ListingWindow window = readListingWindow(params);
    QJsonObject listing;
    if (!manager->quarantinedAlload(journal, listing, window.page, window.ofpage)) return false;
    results = listing;
    return true;
}

bool RequestRouter::clamav_quarantined_reduce(const QJsonObject& params, OV2Journals& journal,
                                              QJsonValue& results) {
    // The numbers are required but not used: a reduce always covers
    // the whole quarantine.
    QList<int> numbers;
    if (!readRecordNumbers(params, journal, numbers)) return false;
    const int codeBefore = journal.err();
    const int amount = manager->quarantinedReduce(journal);
    // The amount is answered in every case; a failed delete
    // leaves its code beside the amount 0.
    results = QJsonObject{{QStringLiteral("amount"), amount}};
    return journal.err() == codeBefore;
}

bool RequestRouter::clamav_quarantined_remove(const QJsonObject& params, OV2Journals& journal,
                                              QJsonValue&) {
    QList<int> numbers;
    if (!readRecordNumbers(params, journal, numbers)) return false;
    return manager->quarantinedRemove(journal, numbers);
}

bool RequestRouter::clamav_quarantined_restore(const QJsonObject& params, OV2Journals& journal,
                                               QJsonValue& results) {
    QList<int> numbers;
    if (!readRecordNumbers(params, journal, numbers)) return false;
    // Which records went back and why the others stay, in every
    // case where the records could be read.
    QJsonObject outcome;
    const bool ok = manager->quarantinedRestore(journal, numbers, &outcome);
    if (!outcome.isEmpty()) results = outcome;
    return ok;
}
