// RequestRouter: the router of the antivirus methods (names beginning with
// "clamav_"). It owns the antivirus manager, forwards the life-cycle calls to it
// and offers each method as a public slot of the RPC form. Slots run on the
// connection thread of the request, several at once, all on the one manager.
#pragma once

#include <memory>

#include "ncclamavmanager.h"
#include "ov2todorouter.h"

class RequestRouter : public OV2TodoRouter {
    Q_OBJECT
public:
    explicit RequestRouter(QObject* parent = nullptr);
    ~RequestRouter() override;

    bool loadConfigure(OV2Journals& journal, const QJsonObject& config) override;
    virtual bool settingsLoad(OV2Journals& journal, QJsonObject* settings);
    virtual bool settingsSave(OV2Journals& journal, const QJsonObject& settings);
    virtual bool startUp(OV2Journals& journal, const QJsonObject& config);

    NCClamavManager* managerObject() const { return manager.get(); }

public slots:

private:
    std::unique_ptr<NCClamavManager> manager;  // owned; created with the router
};
