// The mission methods: clamav_mission_create (add a folder or file to the scan
// list), clamav_mission_alload (list the missions with their last scan times)
// and clamav_mission_remove (delete missions by number).
#include "ov2utils.h"
#include "replycodes.h"
#include "requestrouter.h"
#include "settings/settingkeys.h"

bool RequestRouter::clamav_mission_alload(const QJsonObject&, OV2Journals& journal,
                                          QJsonValue& results) {
    QJsonObject missions;
    if (!manager->missionAlload(journal, missions)) return false;
    results = missions;
    return true;
}

bool RequestRouter::clamav_mission_create(const QJsonObject& params, OV2Journals& journal,
                                          QJsonValue&) {
    // Taken as given: leading or trailing blanks are part of a name.
    const QString path = toString(params.value(QStringLiteral("path")));
    if (path.isEmpty()) {
        journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: path"));
        return false;
    }
    // The folder's own exclusions, checked like the settings' before anything is saved.
    const QJsonValue exclude = params.value(QStringLiteral("exclude"));
    QStringList patterns;
    if (!exclude.isUndefined() && !exclude.isNull()) {
        const QString complaint = settingkeys::excludeComplaint(exclude);
        if (!complaint.isEmpty()) {
            journal.setErr(replycodes::kBadParameter, QStringLiteral("exclude: ") + complaint);
            return false;
        }
        for (const QJsonValue& pattern : exclude.toArray()) patterns << pattern.toString();
    }
    return manager->missionCreate(journal, path, patterns);
}

bool RequestRouter::clamav_mission_remove(const QJsonObject& params, OV2Journals& journal,
                                          QJsonValue&) {
    const QList<int> numbers = readNumberList(params, QStringLiteral("msnnos"));
    if (numbers.isEmpty()) {
        journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: msnnos"));
        return false;
    }
    return manager->missionRemove(journal, numbers);
}
