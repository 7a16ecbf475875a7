// The quarantine: listing the records of quarantined files, deleting files with
// their records, restoring files to where they were found, and dropping records
// whose file is gone. Runs on connection threads, several at once, while scans
// add records; a restore's moves run on movePool.
//
// A record is the only handle on its quarantined file, so no operation here
// deletes the record of a file that is still in the quarantine: a removal
// deletes each file before its own record, and a restore waits for its moves
// and deletes only the records of files that have arrived at their home path.
// A restore runs as root into folders users can write: its moves follow no
// link (FileMoveRunnable) and give the file back the owner, mode and times it
// had when it was quarantined, where its record kept them.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "cleanrecord.h"
#include "filemoverunnable.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2utils.h"
#include "pagedlisting.h"
#include "quarantinehold.h"
#include "recordnumbers.h"

namespace {

// Something is at the path, a dangling symbolic link included.
bool occupied(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The selection by number that opens a removal and a restore.
bool selectRecords(OV2DBSqlite& db, OV2Journals& journal, const QList<int>& numbers,
                   QList<QJsonObject>& rows) {
    int changes = 0;
    if (recordnumbers::execInSlices(db, QStringLiteral("SELECT * FROM t_infectes WHERE "),
                                    QStringLiteral("ift_no"), numbers, changes, &rows))
        return true;
    const QString error = db.lastError();
    journal.setErr(9975, QStringLiteral("删除隔离区文件失败: ") + error);
    traceError(QStringLiteral("删除任务失败: ") + error);
    return false;
}

bool deleteRecords(OV2DBSqlite& db, const QList<int>& numbers) {
    int changes = 0;
    return recordnumbers::execInSlices(db, QStringLiteral("DELETE FROM t_infectes WHERE "),
                                       QStringLiteral("ift_no"), numbers, changes);
}

QJsonObject listedRecord(const QJsonObject& row) {
    QJsonObject record{
        {QStringLiteral("iftno"), toInt(row.value(QStringLiteral("ift_no")))},
        {QStringLiteral("smyno"), toInt(row.value(QStringLiteral("smy_no")))},
    };
    // As stored: a column the layer left out (NULL) stays out.
    static const struct {
        const char* key;
        const char* column;
    } stored[] = {{"time", "ift_time"},
                  {"filename", "ift_filename"},
                  {"path", "ift_path"},
                  {"virus", "ift_virus"}};
    for (const auto& field : stored) {
        const QJsonValue value = row.value(QLatin1String(field.column));
        if (!value.isUndefined()) record.insert(QLatin1String(field.key), value);
    }
    const QString quarantined = toString(row.value(QStringLiteral("ift_quarantined")));
    record.insert(QStringLiteral("quarantined"), quarantined);
    record.insert(QStringLiteral("removed"), QFileInfo::exists(quarantined) ? 0 : 1);
    return record;
}

// The moves of one restore request: the request waits for exactly these.
// Shared by the request's thread and the pool threads running its moves.
struct RestoreMoves {
    struct Move {
        int number;
        QString home;
        QString quarantined;
        ov2posix::FileStatus original;  // kind Missing: a record made before origins were kept
    };
    QList<Move> moves;  // written before the moves start, read-only afterwards

    // Called on a pool thread when a move has ended.
    void moveEnded(int index, bool placed, const QString& complaint) {
        std::lock_guard<std::mutex> lock(stateLock);
        if (placed) placedMoves.insert(index);
        if (!complaint.isEmpty()) complaints.insert(index, complaint);
        ++ended;
        allEnded.notify_all();
    }
    bool placed(int index) {
        std::lock_guard<std::mutex> lock(stateLock);
        return placedMoves.contains(index);
    }
    void waitForAll() {
        std::unique_lock<std::mutex> lock(stateLock);
        allEnded.wait(lock, [this] { return ended == moves.size(); });
    }
    QString complaint(int index) {
        std::lock_guard<std::mutex> lock(stateLock);
        return complaints.value(index);
    }

private:
    std::mutex stateLock;
    std::condition_variable allEnded;
    int ended = 0;                   // guarded by stateLock
    QSet<int> placedMoves;           // guarded by stateLock: moves whose file arrived
    QHash<int, QString> complaints;  // guarded by stateLock: why a move failed, per index
};

}  // namespace

bool NCClamavManager::quarantinedAlload(OV2Journals& journal, QJsonObject& result, int page,
                                        int ofpage) {
    static const pagedlisting::Listing quarantine{
        "quarantined_reccnt",   "quarantined_alload",         "取隔离文件总数失败: ",
        "取隔离文件内容失败: ", "取隔离文件总数返回结果异常", nullptr,
        listedRecord,
    };
    return pagedlisting::list(recordsDb, journal, quarantine, page, ofpage, result);
}

bool NCClamavManager::quarantinedRemove(OV2Journals& journal, const QList<int>& numbers) {
    QList<QJsonObject> rows;
    if (!selectRecords(recordsDb, journal, numbers, rows)) return false;
    int removed = 0;
    for (const QJsonObject& row : rows) {
        const QString quarantined = toString(row.value(QStringLiteral("ift_quarantined")));
        if (!quarantined.isEmpty()) QFile::remove(quarantined);
        if (occupied(quarantined)) {
            traceError(QStringLiteral("隔离区文件删除失败: ") + quarantined);
            continue;  // the record keeps its handle on the file
        }
        if (deleteRecords(recordsDb, {toInt(row.value(QStringLiteral("ift_no")))}))
            ++removed;
        else
            traceError(QStringLiteral("删除文件SQL失败: ") + recordsDb.lastError());
    }
    return removed > 0;
}

bool NCClamavManager::quarantinedRestore(OV2Journals& journal, const QList<int>& numbers) {
    QList<QJsonObject> rows;
    if (!selectRecords(recordsDb, journal, numbers, rows)) return false;

    auto restore = std::make_shared<RestoreMoves>();
    QSet<QString> claimedHomes;  // two records of one home path: only the first goes back
    for (const QJsonObject& row : rows) {
        const QString home = toString(row.value(QStringLiteral("ift_path")));
        const QString quarantined = toString(row.value(QStringLiteral("ift_quarantined")));
        if (occupied(home) || claimedHomes.contains(home)) {
            if (debugBit(DebugNotice))
                PRINTLN_WITHTIME(QStringLiteral("还原位置中同名文件已存在: ") + home);
        } else if (!occupied(quarantined)) {
            traceError(QStringLiteral("隔离区文件不存在，无法还原: ") + quarantined);
        } else if (!QDir::isAbsolutePath(home)) {
            // Relative to nothing the service knows: moving it would lose the file.
            traceError(QStringLiteral("还原位置无效: ") + home);
        } else {
            claimedHomes.insert(home);
            const int number = toInt(row.value(QStringLiteral("ift_no")));
            ov2posix::FileStatus original;
            quarantinehold::readOrigin(recordsDb, number, &original);
            restore->moves.append({number, home, quarantined, original});
        }
    }
    if (restore->moves.isEmpty()) return false;

    for (int index = 0; index < restore->moves.size(); ++index) {
        const RestoreMoves::Move& move = restore->moves.at(index);
        std::function<void()> beforePlace;
        if (restoreBeforePlace) {
            const QString home = move.home;
            beforePlace = [this, home] { restoreBeforePlace(home); };
        }
        movePool.start(new FileMoveRunnable(
            move.quarantined, move.home, move.original,
            [restore, index](bool placed, const QString& why) {
                restore->moveEnded(index, placed, why);
            },
            beforePlace));
    }
    restore->waitForAll();

    // Only a file that has arrived and left the quarantine loses its record; a
    // refused or failed move (a link in the home path, home folder gone, disk
    // full, ...) keeps the file where its record points.
    QList<int> arrived;
    for (int index = 0; index < restore->moves.size(); ++index) {
        const RestoreMoves::Move& move = restore->moves.at(index);
        const QString complaint = restore->complaint(index);
        if (restore->placed(index) && !occupied(move.quarantined)) {
            arrived.append(move.number);
            if (!complaint.isEmpty())
                traceError(QStringLiteral("隔离区文件还原不完整: ") + move.home +
                           QStringLiteral(": ") + complaint);
            continue;
        }
        traceError(QStringLiteral("隔离区文件还原失败: ") + move.quarantined +
                   QStringLiteral(" -> ") + move.home +
                   (complaint.isEmpty() ? QString() : QStringLiteral(": ") + complaint));
    }
    if (arrived.isEmpty()) return false;
    // A restored file is scanned again by the next scan, whatever its mode.
    QStringList homes;
    for (const RestoreMoves::Move& move : restore->moves)
        if (arrived.contains(move.number)) homes.append(move.home);
    QString unrecorded;
    if (!CleanRecord::forgetPaths(recordsDb, homes, &unrecorded))
        traceError(QStringLiteral("数据库已查杀文件纪录失败: ") + unrecorded);
    if (!deleteRecords(recordsDb, arrived)) {
        traceError(QStringLiteral("删除隔离纪录失败: ") + recordsDb.lastError());
        return false;
    }
    return arrived.size() == restore->moves.size();
}

int NCClamavManager::quarantinedReduce(OV2Journals& journal) {
    QList<QJsonObject> rows;
    if (!recordsDb.call(
            rows, QStringLiteral("quarantined_alload"),
            QJsonObject{{QStringLiteral("page"), 1}, {QStringLiteral("ofpage"), 99999999}})) {
        // Not an amount of 0: the caller would take an unread quarantine for a
        // clean one.
        const QString error = recordsDb.lastError();
        journal.setErr(9975, QStringLiteral("取隔离文件内容失败: ") + error);
        traceError(QStringLiteral("SQLerr: ") + error);
        return 0;
    }
    QList<int> vanished;
    for (const QJsonObject& row : rows) {
        if (!QFileInfo::exists(toString(row.value(QStringLiteral("ift_quarantined")))))
            vanished.append(toInt(row.value(QStringLiteral("ift_no"))));
    }
    if (vanished.isEmpty()) return 0;
    if (!deleteRecords(recordsDb, vanished)) {
        const QString message = QStringLiteral("删除隔离区纪录失败: ") + recordsDb.lastError();
        journal.setErr(9975, message);
        traceError(message);
        return 0;
    }
    return vanished.size();
}
