// NCClamavManager: holds all antivirus state and does the work of every
// antivirus RPC method. (Being filled in: configuration and database first.)
#pragma once

#include "nccustom.h"

class NCClamavManager : public NCCustom {
    Q_OBJECT
public:
    explicit NCClamavManager(QObject* parent = nullptr);
    ~NCClamavManager() override;

    bool loadConfigure(OV2Journals& journal, const QJsonObject& config) override;
    bool settingsLoad(OV2Journals& journal, QJsonObject* settings) override;
    bool settingsSave(OV2Journals& journal, const QJsonObject& settings) override;
    bool startUp(OV2Journals& journal, const QJsonObject& config) override;
};
