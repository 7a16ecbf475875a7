// The real-time protection's method: clamav_realtime_status.
#include "requestrouter.h"

bool RequestRouter::clamav_realtime_status(const QJsonObject&, OV2Journals& journal,
                                           QJsonValue& results) {
    QJsonObject status;
    // On failure `results` stays unset, so the reply carries no "results" and a partly filled
    // status is dropped.
    if (!manager->realtimeStatus(journal, status)) return false;
    results = status;
    return true;
}
