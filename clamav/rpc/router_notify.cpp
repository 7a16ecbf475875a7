// The notification methods: clamav_events (one window of the events in number
// order, each with the receivers it reached) and clamav_notify_test (a test
// message to every receiver, with each one's result).
#include "requestrouter.h"

bool RequestRouter::clamav_events(const QJsonObject& params, OV2Journals& journal,
                                  QJsonValue& results) {
    const ListingWindow window = readListingWindow(params);
    QJsonObject listing;
    if (!manager->events(journal, listing, window.page, window.ofpage)) return false;
    results = listing;
    return true;
}

bool RequestRouter::clamav_notify_test(const QJsonObject&, OV2Journals&, QJsonValue& results) {
    results = manager->notifyTest();
    return true;
}
