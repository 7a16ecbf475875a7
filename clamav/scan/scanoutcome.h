// What a scan run tells of each file that was not plainly clean, and the
// recorder that keeps it with the run's log: t_logfile holds one entry per such
// file (path, outcome, reason, virus, and where it went into the quarantine
// with the number of its quarantine record when it did), at most
// kMaxLogFileEntries per log, and
// t_logcount the exact numbers of errors and of files not fully scanned, which
// go on counting beyond that bound.
//
// Outcomes: "infected" (a virus found, quarantined or not), "error" (the
// scanner could not check the file: no daemon, a read error, the file vanished,
// the scanner's own error output), "notscanned" (skipped or cut short by a
// limit: larger than the daemon reads, a limit the daemon reported, a special
// file, a link that is not followed), "excluded" (left out by an exclusion
// rule, the reason; only the first few of each rule are kept, as examples:
// the log's coverage report counts them all).
//
// LogFileRecorder is shared by the walk and the invoker threads of one run; all
// of its operations may be called from any thread at once. It writes in
// batches through the given database (borrowed; must outlive the recorder).
#pragma once

#include <QJsonArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>

#include "ov2threadsafety.h"
#include "records/logentrylimit.h"

class OV2DBSqlite;

enum class FileOutcome { Infected, Error, NotScanned, Excluded };

// "infected", "error", "notscanned", "excluded": the names callers see.
QString outcomeName(FileOutcome outcome);

// Where a file went into the quarantine: the text form of its path there and
// its quarantine record's number (0 when no record could be written). An empty
// path: the file did not go into the quarantine. Kept with the file's entry,
// so that callers learn it from these fields, never from the reason's words.
struct QuarantinedAt {
    QString path;
    int record = 0;
};

class LogFileRecorder {
public:
    // Entries waiting in memory before they are written together.
    static constexpr int kBatch = 200;

    LogFileRecorder(OV2DBSqlite* database, int logNo);
    LogFileRecorder(const LogFileRecorder&) = delete;
    LogFileRecorder& operator=(const LogFileRecorder&) = delete;

    // Told of every infected file recorded (also beyond kMaxLogFileEntries),
    // on the recording thread, with the log's number: the events of findings.
    // Set before the first record; may be empty.
    using FindingSink = std::function<void(int logNo, const QString& path, const QString& virus,
                                           const QuarantinedAt& place)>;
    void setFindingSink(FindingSink sink) { findings = std::move(sink); }

    // Counts the file (errors and not-scanned files) and keeps its entry while
    // fewer than kMaxLogFileEntries were kept. `virus` may be empty; `place`
    // says where the file went into the quarantine, when it did.
    void record(FileOutcome outcome, const QString& path, const QString& reason,
                const QString& virus = QString(), const QuarantinedAt& place = QuarantinedAt());
    // Writes the entries still waiting and the counts as they are now.
    // False (with the database's error text in *error when given) on failure.
    bool flush(QString* error = nullptr);

    int errors() const { return errorCount; }
    int notScanned() const { return notScannedCount; }

private:
    bool write(const QJsonArray& entries, QString* error);

    // Constant after construction.
    OV2DBSqlite* const database;  // borrowed
    const int logNo;
    FindingSink findings;  // set before the first record; then read-only

    std::atomic<int> errorCount{0};
    std::atomic<int> notScannedCount{0};

    // Guarded by lock.
    OV2Mutex lock;
    QJsonArray waiting OV2_GUARDED_BY(lock);
    int kept OV2_GUARDED_BY(lock) = 0;  // entries taken for writing so far (written or waiting)

    // Serializes the writes, so the counts written last are the newest.
    OV2Mutex writeLock;
};
