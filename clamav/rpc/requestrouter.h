// RequestRouter: the router of the antivirus methods (names beginning with
// "clamav_"). It owns the antivirus manager, forwards the life-cycle calls to it
// and offers each method as a public slot of the RPC form; every slot follows the
// common method shape of rpcmethod.h. Slots run on the connection thread of the
// request, several at once, all on the one manager.
//
// The slots of each feature are defined in a file of their own:
// router_settings.cpp, router_fresh.cpp, router_missions.cpp, router_logs.cpp,
// router_quarantine.cpp, router_scan.cpp.
#pragma once

#include <memory>

#include "ncclamavmanager.h"
#include "ov2todorouter.h"

class RequestRouter : public OV2TodoRouter {
    Q_OBJECT
public:
    explicit RequestRouter(QObject* parent = nullptr);
    // Destroys the manager (which stops its threads) before the base.
    ~RequestRouter() override;

    bool loadConfigure(OV2Journals& journal, const QJsonObject& config) override;
    virtual bool settingsLoad(OV2Journals& journal, QJsonObject* settings);
    virtual bool settingsSave(OV2Journals& journal, const QJsonObject& settings);
    virtual bool startUp(OV2Journals& journal, const QJsonObject& config);

    NCClamavManager* managerObject() const { return manager.get(); }

    // The methods, in the order callers have always seen them described.
public slots:
    void clamav_settings_load(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_settings_save(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_fresh_running(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_fresh_start(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_fresh_stop(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_fresh_auto(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_mission_alload(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_mission_create(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_mission_remove(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_log_alload(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_log_remove(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_quarantined_alload(QJsonObject* retObject, QJsonObject cmdObject,
                                   OV2Cabinet* envObject);
    void clamav_quarantined_reduce(QJsonObject* retObject, QJsonObject cmdObject,
                                   OV2Cabinet* envObject);
    void clamav_quarantined_remove(QJsonObject* retObject, QJsonObject cmdObject,
                                   OV2Cabinet* envObject);
    void clamav_quarantined_restore(QJsonObject* retObject, QJsonObject cmdObject,
                                    OV2Cabinet* envObject);
    void clamav_scan_running(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_scan_start(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    void clamav_scan_stop(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);
    // Added later than the others, so it comes after them.
    void clamav_log_files(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);

private:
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
