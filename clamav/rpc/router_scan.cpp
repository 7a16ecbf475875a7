// The scan methods: clamav_scan_start (request a scan of a path or of every
// folder mission), clamav_scan_stop (stop the scan), clamav_scan_pause and
// clamav_scan_resume (hold it where it is, go on) and clamav_scan_running
// (progress and the missions' last scan times).
#include <QJsonArray>

#include "ov2utils.h"
#include "records/cleanrecord.h"
#include "replycodes.h"
#include "requestrouter.h"

bool RequestRouter::clamav_scan_running(const QJsonObject&, OV2Journals& journal,
                                        QJsonValue& results) {
    QJsonObject progress;
    if (!manager->scanRunning(journal, progress)) return false;
    results = progress;
    return true;
}

bool RequestRouter::clamav_scan_pause(const QJsonObject&, OV2Journals& journal, QJsonValue&) {
    return manager->scanPause(journal);
}

bool RequestRouter::clamav_scan_resume(const QJsonObject&, OV2Journals& journal,
                                       QJsonValue& results) {
    QJsonObject state;
    if (!manager->scanResume(journal, state)) return false;
    results = state;
    return true;
}

bool RequestRouter::clamav_scan_start(const QJsonObject& params, OV2Journals& journal,
                                      QJsonValue& results) {
    const QString type = toString(params.value(QStringLiteral("type"))).trimmed().toLower();
    // Without `mode` every file is scanned; "changed" skips the files
    // unchanged since they were last found clean.
    ScanMode mode = ScanMode::Full;
    const QJsonValue modeValue = params.value(QStringLiteral("mode"));
    if (!modeValue.isUndefined() &&
        (!modeValue.isString() || !scanModeFromName(modeValue.toString(), &mode))) {
        journal.setErr(replycodes::kBadParameter,
                       QStringLiteral("不支持的查杀方式: ") + toString(modeValue));
        return false;
    }
    // The ids of the runs queued (t_summary row numbers), to follow
    // and stop exactly these.
    QList<int> ids;
    auto answer = [&](bool started) {
        QJsonArray numbers;
        for (int id : ids) numbers.append(id);
        if (started) results = QJsonObject{{QStringLiteral("ids"), numbers}};
        return started;
    };
    if (type == QLatin1String("path")) {
        const QString path = toString(params.value(QStringLiteral("path"))).trimmed();
        return answer(manager->scanStart(journal, 2, path, mode, &ids));
    }
    if (type == QLatin1String("task"))
        return answer(manager->scanStart(journal, 1, QString(), mode, &ids));
    journal.setErr(replycodes::kBadParameter, QStringLiteral("缺少参数: path 或 task"));
    return false;
}

bool RequestRouter::clamav_scan_stop(const QJsonObject& params, OV2Journals& journal, QJsonValue&) {
    // Optional `ids` (of clamav_scan_start): stop just those.
    const QJsonValue given = params.value(QStringLiteral("ids"));
    if (given.isUndefined() || given.isNull()) {
        manager->scanStop(journal);
        return true;
    }
    if (!given.isArray()) {
        journal.setErr(replycodes::kBadParameter, QStringLiteral("参数无效: ids"));
        return false;
    }
    QList<int> ids;
    for (const QJsonValue& id : given.toArray()) ids.append(toInt(id));
    manager->scanStop(journal, &ids);
    return true;
}
