// The settings methods: clamav_settings_load (re-read and apply the settings
// file, answer with the result) and clamav_settings_save (store and apply the
// whole object given as params).
#include "requestrouter.h"

bool RequestRouter::clamav_settings_load(const QJsonObject&, OV2Journals& journal,
                                         QJsonValue& results) {
    QJsonObject settings;
    const bool ok = manager->settingsLoad(journal, &settings);
    results = settings;  // the empty object after a failure
    return ok;
}

bool RequestRouter::clamav_settings_save(const QJsonObject& params, OV2Journals& journal,
                                         QJsonValue&) {
    const QString rootBefore = manager->quarantineRootPath();
    if (!manager->settingsSave(journal, params)) return false;
    // Another root may hold files of an earlier run without records;
    // they do not make the save fail.
    if (manager->quarantineRootPath() != rootBefore) {
        OV2Journals recovery;
        manager->recoverInterrupted(recovery);
    }
    return true;
}
