#include "requestrouter.h"

#include <QJsonArray>
#include <algorithm>
#include <limits>

#include "ov2localsocket.h"
#include "ov2utils.h"

RequestRouter::RequestRouter(QObject* parent)
    : OV2TodoRouter(parent), manager(new NCClamavManager(nullptr)) {
    // Replies that grow with the records asked for: the transport builds them
    // within its reply budget.
    for (const char* method : {"clamav_log_alload", "clamav_log_files", "clamav_quarantined_alload",
                               "clamav_mission_alload"})
        OV2ReplyBudget::markListing(QString::fromLatin1(method));
}

RequestRouter::~RequestRouter() { manager.reset(); }

bool RequestRouter::loadConfigure(OV2Journals& journal, const QJsonObject& config) {
    return manager->loadConfigure(journal, config);
}
bool RequestRouter::settingsLoad(OV2Journals& journal, QJsonObject* settings) {
    return manager->settingsLoad(journal, settings);
}
bool RequestRouter::settingsSave(OV2Journals& journal, const QJsonObject& settings) {
    return manager->settingsSave(journal, settings);
}
bool RequestRouter::startUp(OV2Journals& journal, const QJsonObject& config) {
    return manager->startUp(journal, config);
}

QList<int> readNumberList(const QJsonObject& params, const QString& key) {
    QList<int> numbers;
    const QJsonArray items = params.value(key).toArray();
    for (const QJsonValue& item : items) {
        // Read wide first: a number beyond the int range must not wrap around
        // onto the record of some small number.
        qint64 wide = toInt64(item);
        if (wide <= 0 || wide > std::numeric_limits<int>::max()) continue;
        int n = int(wide);
        if (!numbers.contains(n)) numbers.append(n);
    }
    return numbers;
}

ListingWindow readListingWindow(const QJsonObject& params, int maxOfpage) {
    ListingWindow window;
    window.page = std::clamp(toInt(params.value(QStringLiteral("page"))), 1, 1000000);
    window.ofpage = std::clamp(toInt(params.value(QStringLiteral("ofpage"))), 1, maxOfpage);
    return window;
}
