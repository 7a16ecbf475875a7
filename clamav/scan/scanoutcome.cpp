/*
 * Collects the notable files of a scan run in memory and writes them to the database in batches,
 * with running totals. record() fills the waiting list and hands it to write() when it reaches
 * kBatch; flush() writes what is left, so it has to follow the last record(). One lock guards the
 * list and another the database calls, so threads can go on recording during a write.
 */
#include "scanoutcome.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "ov2dbsqlite.h"

QString outcomeName(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Infected:
            return QStringLiteral("infected");
        case FileOutcome::Error:
            return QStringLiteral("error");
        case FileOutcome::Excluded:
            return QStringLiteral("excluded");
        case FileOutcome::NotScanned:
            break;
    }
    return QStringLiteral("notscanned");
}

LogFileRecorder::LogFileRecorder(OV2DBSqlite* database, int logNo)
    : database(database), logNo(logNo) {}

void LogFileRecorder::record(FileOutcome outcome, const QString& path, const QString& reason,
                             const QString& virus, const QuarantinedAt& place) {
    if (outcome == FileOutcome::Error) ++errorCount;
    if (outcome == FileOutcome::NotScanned) ++notScannedCount;
    // Runs before the lock is taken and before the entry limit is checked, so a slow sink does not
    // hold up the list and findings past the limit are still told.
    if (outcome == FileOutcome::Infected && findings) findings(logNo, path, virus, place);
    QJsonArray batch;
    {
        OV2MutexLock guard(lock);
        if (kept >= kMaxLogFileEntries) return;
        ++kept;
        QJsonObject entry{{QStringLiteral("path"), path},
                          {QStringLiteral("outcome"), outcomeName(outcome)},
                          {QStringLiteral("reason"), reason}};
        if (!virus.isEmpty()) entry.insert(QStringLiteral("virus"), virus);
        if (!place.path.isEmpty()) {
            entry.insert(QStringLiteral("quarantined"), place.path);
            entry.insert(QStringLiteral("iftno"), place.record);
        }
        waiting.append(entry);
        if (waiting.size() < kBatch) return;
        // Takes the full list and leaves an empty one; with kBatch at 200, the thread that adds
        // the 200th entry does the write, after releasing the lock.
        batch.swap(waiting);
    }
    write(batch, nullptr);
}

bool LogFileRecorder::flush(QString* error) {
    QJsonArray batch;
    {
        OV2MutexLock guard(lock);
        batch.swap(waiting);
    }
    return write(batch, error);
}

bool LogFileRecorder::write(const QJsonArray& entries, QString* error) {
    OV2MutexLock writing(writeLock);
    bool ok = true;
    if (!entries.isEmpty()) {
        // One statement for the whole batch: the entries travel as one JSON text.
        ok = database->call(
            QStringLiteral("logfile_append"),
            QJsonObject{{QStringLiteral("logno"), logNo},
                        {QStringLiteral("entries"),
                         QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))}});
        if (!ok && error) *error = database->lastError();
    }
    // Saved even when there are no entries or the append failed. The totals are read while
    // writeLock is held, so a later write cannot store older ones.
    if (!database->call(QStringLiteral("logcount_save"),
                        QJsonObject{{QStringLiteral("logno"), logNo},
                                    {QStringLiteral("errors"), int(errorCount)},
                                    {QStringLiteral("notscanned"), int(notScannedCount)}})) {
        // Keeps the append's error text if both calls fail.
        if (ok && error) *error = database->lastError();
        ok = false;
    }
    return ok;
}
