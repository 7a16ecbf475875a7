// RequestRouter: the router of the antivirus methods (names beginning with
// "clamav_"). It owns the antivirus manager, forwards the life-cycle calls to it
// and answers each method of the table (methodtable.h): on construction it adds
// every row to the dispatcher, run through the common method shape of
// rpcmethod.h around the row's work function. The work functions run on the
// connection thread of the request, several at once, all on the one manager.
//
// The work of each feature is defined in a file of its own:
// router_settings.cpp, router_fresh.cpp, router_missions.cpp, router_logs.cpp,
// router_quarantine.cpp, router_scan.cpp.
#pragma once

#include <memory>

#include "methodtable.h"
#include "ncclamavmanager.h"
#include "ov2todorouter.h"

class RequestRouter : public OV2TodoRouter {
public:
    explicit RequestRouter(QObject* parent = nullptr);
    // Destroys the manager (which stops its threads) before the base.
    ~RequestRouter() override;

    bool loadConfigure(OV2Journals& journal, const QJsonObject& config) override;
    virtual bool settingsLoad(OV2Journals& journal, QJsonObject* settings);
    virtual bool settingsSave(OV2Journals& journal, const QJsonObject& settings);
    virtual bool startUp(OV2Journals& journal, const QJsonObject& config);

    NCClamavManager* managerObject() const { return manager.get(); }

private:
    // The work of each method, one per row of the table and named by it:
    // reads `params`, runs the manager operation with the journal and sets
    // `results` where the reply carries them; returns whether it succeeded.
    // Callers reach them by name through dispatch (doSlot) only.
#define QVCLAMAV_ROUTER_WORK(name, ...) \
    bool name(const QJsonObject& params, OV2Journals& journal, QJsonValue& results);
    QVCLAMAV_METHOD_TABLE(QVCLAMAV_ROUTER_WORK, QVCLAMAV_METHOD_TABLE_SKIP)
#undef QVCLAMAV_ROUTER_WORK

    std::unique_ptr<NCClamavManager> manager;  // owned; created with the router
};

// Reads a list of record numbers from params[key]: each element read as an
// integer, values of 0 or less, values beyond the int range and repeats
// dropped, first appearance kept, request order.
QList<int> readNumberList(const QJsonObject& params, const QString& key);

// The window of a paged listing: `page` (the first record wanted, counted from 1)
// and `ofpage` (how many), each read as an integer; below 1 becomes 1, and each
// is capped: `page` at 1000000, `ofpage` at maxOfpage (the listings of logs and
// of the quarantine keep their cap of 99999999; clamav_log_files has a smaller
// window, kMaxLogFilesWindow, since each of its records may carry a path of 4 KiB).
struct ListingWindow {
    int page = 1;
    int ofpage = 1;
};
constexpr int kMaxListingWindow = 99999999;
constexpr int kMaxLogFilesWindow = 1000;
ListingWindow readListingWindow(const QJsonObject& params, int maxOfpage = kMaxListingWindow);
