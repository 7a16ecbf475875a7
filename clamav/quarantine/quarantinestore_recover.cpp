// The quarantine after an interruption. The service can end (a crash, a kill,
// a power cut) between the scanner's move of an infected file into the
// quarantine root's .qra and the record of that file, or between the rename on
// into quarantined and the record. Such a file would sit in the quarantine with
// no record, the only handle a caller has on it: nobody could list, restore or
// delete it. recordStrays finds those files and records them. Its caller
// (NCClamavManager::recoverInterrupted) holds the scan queue, so no pass moves
// and records files in the same directories meanwhile.
#include <errno.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>
#include <vector>

#include "freenames.h"
#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2path.h"
#include "ov2posix_native.h"
#include "ov2utils.h"
#include "quarantinehold.h"
#include "quarantinestore.h"
#include "replycodes.h"

namespace {

// Neither the virus nor the place the file was found is known any more.
const char kUnknownVirus[] = "Unknown.Recovered";

// A quarantine directory as the scan task names it (its real path) and as the
// settings give it; records may use either.
struct QuarantineDir {
    QByteArray real;
    QByteArray given;

    explicit QuarantineDir(const QString& path) {
        given = QFile::encodeName(QDir::cleanPath(path));
        const QString canonical = QFileInfo(path).canonicalFilePath();
        real = canonical.isEmpty() ? given : QFile::encodeName(canonical);
    }

    // The regular files in the directory (not links, not subdirectories).
    std::vector<QByteArray> files() const {
        std::vector<QByteArray> names;
        ov2posix::listDirectoryNative(real, false, nullptr, [&](const ov2posix::NativeEntry& e) {
            if (e.kind == ov2posix::NativeStat::Regular) names.push_back(e.name);
            return true;
        });
        return names;
    }
};

// Renames a file from .qra into quarantined under the first free name of the
// quarantine's rule (the scan task's); nothing there is overwritten. Returns
// the new path, or an empty one when the file could not be moved.
QByteArray moveOn(const QByteArray& from, const QByteArray& dir, const QByteArray& baseName) {
    QByteArray target;
    freenames::firstFree(baseName, freenames::kQuarantineRule, [&](const QByteArray& name) {
        const QByteArray candidate = ov2path::join(dir, name);
        const int rc = ov2posix::renameNoReplace(from, candidate);
        if (rc == 0) target = candidate;
        return rc == EEXIST;
    });
    return target;
}

}  // namespace

int QuarantineStore::recordStrays(OV2Journals& journal, const QString& root) {
    QList<QJsonObject> rows;
    if (!db.call(
            rows, QStringLiteral("quarantined_alload"),
            QJsonObject{{QStringLiteral("page"), 1}, {QStringLiteral("ofpage"), 99999999}})) {
        const QString message = QStringLiteral("取隔离文件内容失败: ") + db.lastError();
        journal.setErr(replycodes::kStatementFailed, message);
        traceError(message);
        return -1;
    }
    QSet<QString> recorded;
    for (const QJsonObject& row : rows)
        recorded.insert(QDir::cleanPath(toString(row.value(QStringLiteral("ift_quarantined")))));
    auto isRecorded = [&](const QuarantineDir& dir, const QByteArray& name) {
        return recorded.contains(QFile::decodeName(ov2path::join(dir.real, name))) ||
               recorded.contains(QFile::decodeName(ov2path::join(dir.given, name)));
    };

    int found = 0;
    auto record = [&](const QByteArray& path, const QByteArray& name) {
        // Locked like any quarantined file; it came as it is now.
        QString error;
        const ov2posix::FileStatus arrived = quarantinehold::lockDown(path, &error);
        if (!error.isEmpty()) traceError(error);
        const QJsonObject row{{QStringLiteral("smyno"), 0},
                              {QStringLiteral("logno"), 0},
                              {QStringLiteral("filename"), QFile::decodeName(name)},
                              {QStringLiteral("path"), QString()},
                              {QStringLiteral("qrafile"), QFile::decodeName(path)},
                              {QStringLiteral("virus"), QString::fromLatin1(kUnknownVirus)}};
        error.clear();
        const int number = quarantinehold::appendRecord(db, row, arrived, &error);
        if (!error.isEmpty()) traceError(QStringLiteral("数据库执行失败: ") + error);
        if (number == 0) return;
        recorded.insert(QFile::decodeName(path));
        ++found;
        traceAt(DebugNotice,
                QStringLiteral("隔离区中无纪录的文件已登记: ") + QFile::decodeName(path));
    };

    const QDir rootDir(root);
    const QuarantineDir moveDir(rootDir.absoluteFilePath(QStringLiteral(".qra")));
    const std::vector<QByteArray> waiting = moveDir.files();
    const QString quarantinedPath = rootDir.absoluteFilePath(QStringLiteral("quarantined"));
    if (!waiting.empty()) QDir().mkpath(quarantinedPath);
    // Directories of a quarantine made before they were locked are locked now.
    quarantinehold::lockDownDirectories(root);
    const QuarantineDir quarantined(quarantinedPath);

    for (const QByteArray& name : quarantined.files()) {
        if (!isRecorded(quarantined, name)) record(ov2path::join(quarantined.real, name), name);
    }
    // A file left in .qra goes on into quarantined first: a later scan looks in
    // .qra for the moves of its own scanners and must not take this one for one.
    for (const QByteArray& name : waiting) {
        if (isRecorded(moveDir, name)) continue;
        const QByteArray from = ov2path::join(moveDir.real, name);
        const QByteArray target = moveOn(from, quarantined.real, name);
        if (target.isEmpty()) {
            traceError(QStringLiteral("移动隔离文件失败: ") + QFile::decodeName(from));
            record(from, name);  // recorded where it is rather than not at all
        } else {
            record(target, ov2path::lastComponent(target));
        }
    }
    return found;
}
