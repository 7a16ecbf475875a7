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
// had when it was quarantined, where its record kept them. Where the record
// kept its home (the path's exact bytes and the folder that held the file), the
// file goes back under those bytes and only into that very folder with the
// owner and mode it had. The reply names each record left and why.
#include "quarantinestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <condition_variable>
#include <memory>

#include "filemoverunnable.h"
#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2posix_place.h"
#include "ov2utils.h"
#include "quarantinehold.h"
#include "records/cleanrecord.h"
#include "records/pagedlisting.h"
#include "records/recordnumbers.h"
#include "replycodes.h"
#include "restorecodes.h"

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
    if (db.call(rows, QStringLiteral("infectes_loadby_numbers"),
                recordnumbers::parameters(numbers)))
        return true;
    const QString error = db.lastError();
    journal.setErr(replycodes::kStatementFailed, QStringLiteral("删除隔离区文件失败: ") + error);
    traceError(QStringLiteral("删除任务失败: ") + error);
    return false;
}

bool deleteRecords(OV2DBSqlite& db, const QList<int>& numbers) {
    return db.call(QStringLiteral("infectes_remove_numbers"), recordnumbers::parameters(numbers));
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
        QByteArray home;  // the exact bytes of the home path
        QString quarantined;
        ov2posix::FileStatus original;  // kind Missing: a record made before origins were kept
        ov2posix::FileStatus folder;    // kind Missing: a record made before homes were kept
    };
    struct Ended {
        bool placed = false;
        QString complaint;  // why a move failed, or what a placed file lacks
        ov2posix::PlaceFailure failure = ov2posix::PlaceFailure::None;
    };
    QList<Move> moves;  // written before the moves start, read-only afterwards

    // Called on a pool thread when a move has ended.
    void moveEnded(int index, const Ended& outcome) OV2_EXCLUDES(stateLock) {
        OV2MutexLock lock(stateLock);
        outcomes.insert(index, outcome);
        allEnded.notify_all();
    }
    void waitForAll() OV2_EXCLUDES(stateLock) {
        OV2MutexLock lock(stateLock);
        while (outcomes.size() != moves.size()) lock.wait(allEnded);
    }
    Ended outcome(int index) OV2_EXCLUDES(stateLock) {
        OV2MutexLock lock(stateLock);
        return outcomes.value(index);
    }

private:
    OV2Mutex stateLock;
    std::condition_variable allEnded;
    QHash<int, Ended> outcomes OV2_GUARDED_BY(stateLock);  // the ended moves, by index
};

// The records a restore leaves in place, each with its reason: the code a
// client decides on and the text a person reads.
class NotRestored {
public:
    void add(int number, int code, const QString& reason) {
        list.append(QJsonObject{{QStringLiteral("iftno"), number},
                                {QStringLiteral("reasoncode"), code},
                                {QStringLiteral("reason"), reason}});
    }
    int size() const { return list.size(); }
    const QJsonArray& entries() const { return list; }

private:
    QJsonArray list;
};

int reasonOf(ov2posix::PlaceFailure failure) {
    switch (failure) {
        case ov2posix::PlaceFailure::Source:
            return restorecodes::kQuarantinedMissing;
        case ov2posix::PlaceFailure::HomeUnreachable:
            return restorecodes::kHomeUnreachable;
        case ov2posix::PlaceFailure::HomeChanged:
            return restorecodes::kHomeFolderChanged;
        case ov2posix::PlaceFailure::Occupied:
            return restorecodes::kHomeOccupied;
        case ov2posix::PlaceFailure::None:
        case ov2posix::PlaceFailure::Failed:
            break;
    }
    return restorecodes::kMoveFailed;
}

QString reasonText(int code) {
    switch (code) {
        case restorecodes::kHomeOccupied:
            return QStringLiteral("还原位置中同名文件已存在: ");
        case restorecodes::kQuarantinedMissing:
            return QStringLiteral("隔离区文件不存在，无法还原: ");
        case restorecodes::kHomeUnreachable:
            return QStringLiteral("还原位置的文件夹无法进入: ");
        case restorecodes::kHomeFolderChanged:
            return QStringLiteral("还原位置的文件夹已不是隔离时的文件夹: ");
        default:
            return QStringLiteral("隔离区文件还原失败: ");
    }
}

}  // namespace

QuarantineStore::QuarantineStore(OV2DBSqlite& database) : db(database) {}

QuarantineStore::~QuarantineStore() { movePool.waitForDone(); }

void QuarantineStore::setRestoreBeforePlace(std::function<void(const QString& home)> hook) {
    OV2MutexLock lock(hookLock);
    restoreBeforePlace = std::move(hook);
}

std::function<void(const QString& home)> QuarantineStore::beforePlaceHook() {
    OV2MutexLock lock(hookLock);
    return restoreBeforePlace;
}

bool QuarantineStore::alload(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
    static const pagedlisting::Listing quarantine{
        "quarantined_reccnt",   "quarantined_alload",         "取隔离文件总数失败: ",
        "取隔离文件内容失败: ", "取隔离文件总数返回结果异常", nullptr,
        listedRecord,
    };
    return pagedlisting::list(db, journal, quarantine, page, ofpage, result);
}

bool QuarantineStore::remove(OV2Journals& journal, const QList<int>& numbers) {
    QList<QJsonObject> rows;
    if (!selectRecords(db, journal, numbers, rows)) return false;
    int removed = 0;
    for (const QJsonObject& row : rows) {
        const QString quarantined = toString(row.value(QStringLiteral("ift_quarantined")));
        if (!quarantined.isEmpty()) QFile::remove(quarantined);
        if (occupied(quarantined)) {
            traceError(QStringLiteral("隔离区文件删除失败: ") + quarantined);
            continue;  // the record keeps its handle on the file
        }
        if (deleteRecords(db, {toInt(row.value(QStringLiteral("ift_no")))}))
            ++removed;
        else
            traceError(QStringLiteral("删除文件SQL失败: ") + db.lastError());
    }
    return removed > 0;
}

bool QuarantineStore::restore(OV2Journals& journal, const QList<int>& numbers,
                              QJsonObject* results) {
    QList<QJsonObject> rows;
    if (!selectRecords(db, journal, numbers, rows)) return false;

    NotRestored notRestored;
    QSet<int> selected;
    for (const QJsonObject& row : rows) selected.insert(toInt(row.value(QStringLiteral("ift_no"))));
    QSet<int> named;
    for (int number : numbers) {
        if (selected.contains(number) || named.contains(number)) continue;
        named.insert(number);
        notRestored.add(number, restorecodes::kNoSuchRecord, QStringLiteral("隔离纪录不存在"));
    }

    auto request = std::make_shared<RestoreMoves>();
    QSet<QByteArray> claimedHomes;  // two records of one home path: only the first goes back
    for (const QJsonObject& row : rows) {
        const int number = toInt(row.value(QStringLiteral("ift_no")));
        const QString quarantined = toString(row.value(QStringLiteral("ift_quarantined")));
        // The exact bytes where they were kept; otherwise the text form.
        quarantinehold::Home home;
        if (!quarantinehold::readHome(db, number, &home))
            home.path = QFile::encodeName(toString(row.value(QStringLiteral("ift_path"))));
        const QString homeText = QFile::decodeName(home.path);
        if (!home.path.isEmpty() &&
            (claimedHomes.contains(home.path) ||
             ov2posix::statPath(home.path).kind != ov2posix::NativeStat::Missing)) {
            if (debugBit(DebugNotice))
                PRINTLN_WITHTIME(QStringLiteral("还原位置中同名文件已存在: ") + homeText);
            notRestored.add(number, restorecodes::kHomeOccupied,
                            reasonText(restorecodes::kHomeOccupied) + homeText);
        } else if (!occupied(quarantined)) {
            traceError(QStringLiteral("隔离区文件不存在，无法还原: ") + quarantined);
            notRestored.add(number, restorecodes::kQuarantinedMissing,
                            reasonText(restorecodes::kQuarantinedMissing) + quarantined);
        } else if (!home.path.startsWith('/')) {
            // Relative to nothing the service knows: moving it would lose the file.
            traceError(QStringLiteral("还原位置无效: ") + homeText);
            notRestored.add(number, restorecodes::kNoHomePath,
                            QStringLiteral("还原位置无效: ") + homeText);
        } else {
            claimedHomes.insert(home.path);
            ov2posix::FileStatus original;
            quarantinehold::readOrigin(db, number, &original);
            request->moves.append({number, home.path, quarantined, original, home.folder});
        }
    }

    QList<int> arrived;
    const std::function<void(const QString& home)> hook = beforePlaceHook();
    for (int index = 0; index < request->moves.size(); ++index) {
        const RestoreMoves::Move& move = request->moves.at(index);
        std::function<void()> beforePlace;
        if (hook) {
            const QString home = QFile::decodeName(move.home);
            beforePlace = [hook, home] { hook(home); };
        }
        movePool.start(new FileMoveRunnable(
            QFile::encodeName(move.quarantined), move.home, move.original, move.folder,
            [request, index](bool placed, const QString& why, ov2posix::PlaceFailure failure) {
                request->moveEnded(index, {placed, why, failure});
            },
            beforePlace));
    }
    request->waitForAll();

    // Only a file that has arrived and left the quarantine loses its record; a
    // refused or failed move (a link in the home path, home folder gone or
    // changed hands, disk full, ...) keeps the file where its record points.
    for (int index = 0; index < request->moves.size(); ++index) {
        const RestoreMoves::Move& move = request->moves.at(index);
        const RestoreMoves::Ended ended = request->outcome(index);
        const QString homeText = QFile::decodeName(move.home);
        if (ended.placed && !occupied(move.quarantined)) {
            arrived.append(move.number);
            if (!ended.complaint.isEmpty())
                traceError(QStringLiteral("隔离区文件还原不完整: ") + homeText +
                           QStringLiteral(": ") + ended.complaint);
            continue;
        }
        traceError(
            QStringLiteral("隔离区文件还原失败: ") + move.quarantined + QStringLiteral(" -> ") +
            homeText +
            (ended.complaint.isEmpty() ? QString() : QStringLiteral(": ") + ended.complaint));
        const int code = reasonOf(ended.failure);
        notRestored.add(
            move.number, code,
            reasonText(code) + homeText +
                (ended.complaint.isEmpty() ? QString() : QStringLiteral(": ") + ended.complaint));
    }

    bool deleted = true;
    if (!arrived.isEmpty()) {
        // A restored file is scanned again by the next scan, whatever its mode.
        QStringList homes;
        for (const RestoreMoves::Move& move : request->moves)
            if (arrived.contains(move.number)) homes.append(QFile::decodeName(move.home));
        QString unrecorded;
        if (!CleanRecord::forgetPaths(db, homes, &unrecorded))
            traceError(QStringLiteral("数据库已查杀文件纪录失败: ") + unrecorded);
        if (!deleteRecords(db, arrived)) {
            const QString error = db.lastError();
            traceError(QStringLiteral("删除隔离纪录失败: ") + error);
            for (int number : arrived)
                notRestored.add(number, restorecodes::kRecordKept,
                                QStringLiteral("文件已还原，但隔离纪录未能删除: ") + error);
            deleted = false;
        }
    }

    if (results) {
        QJsonArray restored;
        if (deleted)
            for (int number : arrived) restored.append(number);
        *results = QJsonObject{{QStringLiteral("restored"), restored},
                               {QStringLiteral("notrestored"), notRestored.entries()}};
    }
    if (arrived.isEmpty() || !deleted) return false;  // the journal keeps its 9999
    if (notRestored.size() == 0) return true;
    journal.setErr(restorecodes::kPartlyRestored, QStringLiteral("部分隔离文件未能还原"));
    return false;
}

int QuarantineStore::reduce(OV2Journals& journal) {
    QList<QJsonObject> rows;
    if (!db.call(
            rows, QStringLiteral("quarantined_alload"),
            QJsonObject{{QStringLiteral("page"), 1}, {QStringLiteral("ofpage"), 99999999}})) {
        // Not an amount of 0: the caller would take an unread quarantine for a
        // clean one.
        const QString error = db.lastError();
        journal.setErr(replycodes::kStatementFailed, QStringLiteral("取隔离文件内容失败: ") + error);
        traceError(QStringLiteral("SQLerr: ") + error);
        return 0;
    }
    QList<int> vanished;
    for (const QJsonObject& row : rows) {
        if (!QFileInfo::exists(toString(row.value(QStringLiteral("ift_quarantined")))))
            vanished.append(toInt(row.value(QStringLiteral("ift_no"))));
    }
    if (vanished.isEmpty()) return 0;
    if (!deleteRecords(db, vanished)) {
        const QString message = QStringLiteral("删除隔离区纪录失败: ") + db.lastError();
        journal.setErr(replycodes::kStatementFailed, message);
        traceError(message);
        return 0;
    }
    return vanished.size();
}
