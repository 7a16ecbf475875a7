#include "requestrouter.h"

#include <QJsonArray>
#include <algorithm>
#include <iterator>
#include <limits>

#include "ov2localsocket.h"
#include "ov2utils.h"
#include "rpcmethod.h"

RequestRouter::RequestRouter(QObject* parent)
    : OV2TodoRouter(parent), manager(new NCClamavManager(nullptr)) {
    // The work functions, expanded from the same rows in the same order as
    // methodtable::kMethods, so the row at an index and its work belong together.
    using Work = bool (RequestRouter::*)(const QJsonObject&, OV2Journals&, QJsonValue&);
#define QVCLAMAV_ROUTER_WORK(name, ...) &RequestRouter::name,
    static constexpr Work works[] = {
        QVCLAMAV_METHOD_TABLE(QVCLAMAV_ROUTER_WORK, QVCLAMAV_METHOD_TABLE_SKIP)};
#undef QVCLAMAV_ROUTER_WORK
    static_assert(std::size(works) == methodtable::kMethodCount, "one work per method row");
    for (std::size_t i = 0; i < methodtable::kMethodCount; ++i) {
        const methodtable::Method& row = methodtable::kMethods[i];
        const Work work = works[i];
        const QString name = QString::fromLatin1(row.name);
        addMethod(name, [this, &row, work](QJsonObject* reply, const QJsonObject& request,
                                           OV2Cabinet* environment) {
            runRpcMethod(
                row, reply, request, environment,
                [this, work](const QJsonObject& params, OV2Journals& journal, QJsonValue& results) {
                    return (this->*work)(params, journal, results);
                });
        });
        // Replies that grow with the records asked for: the transport builds
        // them within its reply budget.
        if (row.flags & methodtable::kListing) OV2ReplyBudget::markListing(name);
    }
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
