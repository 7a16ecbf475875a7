// The signature update methods: start, stop, daily update, progress.
#include "ov2utils.h"
#include "requestrouter.h"

namespace {

// How long clamav_fresh_stop waits for the run to end.
const int kStopWaitMs = 15000;
// Hour of the daily update when the request names none.
const int kDefaultUpdateHour = 5;

}  // namespace

bool RequestRouter::clamav_fresh_start(const QJsonObject&, OV2Journals& journal, QJsonValue&) {
    return manager->freshclamStart(journal);
}

bool RequestRouter::clamav_fresh_stop(const QJsonObject&, OV2Journals& journal, QJsonValue&) {
    return manager->freshclamStop(journal, kStopWaitMs);
}

bool RequestRouter::clamav_fresh_auto(const QJsonObject& params, OV2Journals& journal,
                                      QJsonValue&) {
    const int hour = params.contains(QStringLiteral("hour"))
                         ? toInt(params.value(QStringLiteral("hour")))
                         : kDefaultUpdateHour;
    return manager->freshclamAuto(journal, hour);
}

bool RequestRouter::clamav_fresh_running(const QJsonObject&, OV2Journals& journal,
                                         QJsonValue& results) {
    QJsonObject progress;
    const bool running = manager->freshclamRunning(journal, progress);
    results = progress;
    return running;
}
