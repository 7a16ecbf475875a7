// Scan missions: the folders and files on the scan list (t_mission). Runs on
// connection threads, several at once.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "ov2core.h"
#include "ov2utils.h"
#include "recordnumbers.h"
#include "replycodes.h"
#include "scanrecords.h"

namespace {

// The text under which a place is stored as a mission. Qt's absolute path drops
// "." and repeated separators and removes ".." by text alone; after a symbolic
// link that names another place than the one the file system reaches (for
// "link/../f" it names the f beside the link, not the one beside its target).
// A path with a ".." component is therefore resolved by the file system
// (symbolic links included); any other path keeps its links, so one place
// reached through two paths can still be two missions.
QString missionPathOf(const QFileInfo& place, const QString& given) {
    const QStringList parts = given.split(QLatin1Char('/'));
    if (parts.contains(QStringLiteral(".."))) return place.canonicalFilePath();
    return place.absoluteFilePath();
}

}  // namespace

bool ScanRecords::missionCreate(OV2Journals& journal, const QString& path,
                                const QStringList& exclude) {
    // No file name holds a NUL; the file system would see only the part before it.
    if (path.contains(QChar(0))) {
        journal.setErr(replycodes::kNotFound, QStringLiteral("选定的文件或文件夹不存在"));
        return false;
    }
    // The type is taken from what the file system reaches through the given path.
    const QFileInfo place(path);
    int type = 0;
    QString missionPath = missionPathOf(place, path);
    if (place.isDir()) {
        type = 1;
        if (!missionPath.endsWith(QLatin1Char('/'))) missionPath += QLatin1Char('/');
    } else if (place.isFile()) {
        type = 2;
    }
    if (type == 0 || missionPath.isEmpty()) {
        journal.setErr(replycodes::kNotFound, QStringLiteral("选定的文件或文件夹不存在"));
        return false;
    }
    if (type == 2 && !exclude.isEmpty()) {
        journal.setErr(replycodes::kBadParameter,
                       QStringLiteral("exclude: only a folder mission has exclusions"));
        return false;
    }
    const QString excludeText = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(exclude)).toJson(QJsonDocument::Compact));

    OV2MutexLock lock(missionCreateLock);
    QList<QJsonObject> rows;
    if (!db.call(rows, QStringLiteral("mission_exists_path"),
                        QJsonObject{{QStringLiteral("path"), missionPath}})) {
        journal.setErr(replycodes::kCheckFailed, QStringLiteral("检查路径是否存在失败"));
        traceError(QStringLiteral("查询任务目录是否存在失败: ") + db.lastError());
        return false;
    }
    if (!rows.isEmpty()) {
        journal.setErr(replycodes::kExists, QStringLiteral("路径已存在: ") + missionPath);
        return false;
    }
    if (!db.call(QStringLiteral("mission_append"),
                        QJsonObject{{QStringLiteral("caption"), missionPath},
                                    {QStringLiteral("path"), missionPath},
                                    {QStringLiteral("type"), type},
                                    {QStringLiteral("exclude"), excludeText}})) {
        journal.setErr(replycodes::kAddFailed, QStringLiteral("添加新任务失败"));
        traceError(QStringLiteral("添加新任务失败: ") + db.lastError());
        return false;
    }
    return true;
}

bool ScanRecords::missionAlload(OV2Journals&, QJsonObject& result) {
    QList<QJsonObject> rows;
    if (!db.call(rows, QStringLiteral("mission_alload"))) {
        traceError(QStringLiteral("读取任务列表失败: ") + db.lastError());
        return false;
    }
    for (const QJsonObject& row : rows) {
        QJsonObject mission{
            {QStringLiteral("msnno"), toInt(row.value(QStringLiteral("msn_no")))},
            {QStringLiteral("path"), toString(row.value(QStringLiteral("msn_path")))},
            {QStringLiteral("type"), toInt(row.value(QStringLiteral("msn_type")))},
        };
        // A mission never scanned has no log: the layer leaves the NULL times out.
        const QJsonValue start = row.value(QStringLiteral("log_starttime"));
        const QJsonValue end = row.value(QStringLiteral("log_endtime"));
        if (!start.isUndefined()) mission.insert(QStringLiteral("starttime"), start);
        if (!end.isUndefined()) {
            mission.insert(QStringLiteral("endtime"), end);
            mission.insert(QStringLiteral("lastscantime"), end);
        }
        mission.insert(QStringLiteral("exclude"),
                       QJsonDocument::fromJson(toString(row.value(QStringLiteral("msn_exclude")))
                                                   .toUtf8())
                           .array());
        result.insert(toString(row.value(QStringLiteral("msn_path"))), mission);
    }
    return true;
}

bool ScanRecords::missionRemove(OV2Journals& journal, const QList<int>& numbers) {
    if (!recordnumbers::removeByNumbers(
            db, journal, QStringLiteral("mission_remove_numbers"), numbers,
            QStringLiteral("删除任务失败: "), replycodes::kNotFound, QStringLiteral("没有找到需要删除的任务")))
        return false;
    // What each clean-up statement deletes is described with it in engine.sql.
    static const struct {
        const char* id;
        const char* failure;
    } cleanUps[] = {
        {"mission_remove_unrelated_1", "删除关联任务1失败: "},
        {"mission_remove_unrelated_2", "删除关联任务2失败: "},
        {"mission_remove_unrelated_3", "删除关联任务3失败: "},
    };
    for (const auto& cleanUp : cleanUps) {
        if (!db.call(QString::fromLatin1(cleanUp.id)))
            traceError(QString::fromUtf8(cleanUp.failure) + db.lastError());
    }
    removeOrphanLogFiles();  // the file entries of the logs deleted above
    return true;
}
