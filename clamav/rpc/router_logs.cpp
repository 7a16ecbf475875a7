// The scan log methods: clamav_log_alload (one window of logs in number order),
// clamav_log_remove (delete logs by number) and clamav_log_files (one window of
// the files of a log that were not plainly clean).
#include <algorithm>
#include <limits>

#include "ov2utils.h"
#include "replycodes.h"
#include "requestrouter.h"

bool RequestRouter::clamav_log_alload(const QJsonObject& params, OV2Journals& journal,
                                      QJsonValue& results) {
    const ListingWindow window = readListingWindow(params);
    QJsonObject listing;
    if (!manager->logAlload(journal, listing, window.page, window.ofpage)) return false;
    results = listing;
    return true;
}

bool RequestRouter::clamav_log_remove(const QJsonObject& params, OV2Journals& journal,
                                      QJsonValue&) {
    const QList<int> numbers = readNumberList(params, QStringLiteral("lognos"));
    if (numbers.isEmpty()) {
        journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: lognos"));
        return false;
    }
    return manager->logRemove(journal, numbers);
}

bool RequestRouter::clamav_log_files(const QJsonObject& params, OV2Journals& journal,
                                     QJsonValue& results) {
    const qint64 logNo = toInt64(params.value(QStringLiteral("logno")));
    if (logNo <= 0 || logNo > std::numeric_limits<int>::max()) {
        journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: logno"));
        return false;
    }
    // A window above the maximum is clamped, as the other listings
    // clamp theirs, and the reply echoes the `ofpage` used.
    const ListingWindow window = readListingWindow(params, kMaxLogFilesWindow);
    QJsonObject listing;
    if (!manager->logFiles(journal, listing, int(logNo), window.page, window.ofpage)) return false;
    results = listing;
    return true;
}
