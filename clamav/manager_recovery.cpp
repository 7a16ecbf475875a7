// Recovery after an interruption. The service can end (a crash, a kill, a power
// cut) between the scanner's move of an infected file into the quarantine
// root's .qra and the record of that file, or between the rename on into
// quarantined and the record. Such a file would sit in the quarantine with no
// record, the only handle a caller has on it: nobody could list, restore or
// delete it. The recovery finds those files and records them
// (QuarantineStore::recordStrays), and closes the logs that an interrupted run
// left "scanning".
//
// DESIGN: runs at start-up on the main thread once the settings are applied
// (the server already listens), and on a connection thread when a settings save
// points the quarantine at another root. It holds the scan queue's lock
// throughout (ScanQueue::whileIdle), so no scan pass can start meanwhile, and
// does nothing when a pass runs already: a
// pass moves and records files in the very same directories, and any log it
// left open is still being written.
#include <QFileInfo>
#include <QJsonObject>

#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2utils.h"
#include "replycodes.h"
#include "scan/scanqueue.h"
#include "scan/scansteps.h"

int NCClamavManager::recoverInterrupted(OV2Journals& journal) {
    const QString root = quarantineRootPath();
    if (root.isEmpty() || !QFileInfo(root).isDir()) return 0;

    int found = 0;
    // Files checked on arrival move into the quarantine too: none is between
    // its moves meanwhile.
    if (!scanQueue->whileIdle(
            [&] { realtime->whileNoBatch([&] { found = recoverWhileIdle(journal, root); }); })) {
        traceAt(DebugNotice, QStringLiteral("查杀进行中，跳过隔离区检查"));
        return 0;
    }
    return found;
}

int NCClamavManager::recoverWhileIdle(OV2Journals& journal, const QString& root) {
    // Logs of a run that never ended: no pass runs, so nothing writes them.
    QList<QJsonObject> logs;
    if (database().call(
            logs, QStringLiteral("log_alload"),
            QJsonObject{{QStringLiteral("page"), 1}, {QStringLiteral("ofpage"), 99999999}})) {
        for (const QJsonObject& log : logs) {
            if (toInt(log.value(QStringLiteral("log_step"))) != scansteps::kScanning) continue;
            const QJsonObject values{
                {QStringLiteral("step"), scansteps::kCancelled},
                {QStringLiteral("times"), 0},
                {QStringLiteral("scans"), 0},
                {QStringLiteral("logno"), toInt(log.value("log_no"))},
                {QStringLiteral("description"), QStringLiteral("查杀被中断，未能完成")},
                {QStringLiteral("ending"), QLatin1String(scanendings::kInterrupted)}};
            if (!database().call(QStringLiteral("log_complete"), values))
                traceError(QStringLiteral("数据库日志更新失败: ") + database().lastError());
        }
    } else {
        traceError(QStringLiteral("取日志内容失败: ") + database().lastError());
    }

    return quarantine.recordStrays(journal, root);
}
