// QuarantineStore: what a caller does with the quarantined files and their
// records (table t_infectes with t_infectes_origin and t_infectes_home): lists
// them, deletes files with their records, restores files to where they were
// found, drops records whose file is gone, and, after an interruption, records
// the files of the quarantine that have none. The scan task puts files into the
// quarantine itself (quarantinehold.h); this is everything after that.
//
// Threads: the operations run on connection threads, several at once, while
// scans add records; recordStrays also on the main thread at start. A restore
// hands its file moves to movePool (FileMoveRunnable on the pool's threads)
// and waits for them. One lock: hookLock guards the test hook of a restore.
// One per manager, held by value; borrows the records' connection, which must
// outlive it.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <functional>

#include "ov2journals.h"
#include "ov2threadsafety.h"

class OV2DBSqlite;

class QuarantineStore {
public:
    explicit QuarantineStore(OV2DBSqlite& database);
    // Waits for the moves of restores still running.
    ~QuarantineStore();
    QuarantineStore(const QuarantineStore&) = delete;
    QuarantineStore& operator=(const QuarantineStore&) = delete;

    bool alload(OV2Journals& journal, QJsonObject& result, int page, int ofpage);
    // Deletes each file named and then its record; a file that stays keeps
    // its record. True when at least one record went.
    bool remove(OV2Journals& journal, const QList<int>& numbers);
    // True when every record named was restored (file home, record gone).
    // Otherwise false: with nothing restored the journal is left as it is; with
    // some restored it is set to restorecodes::kPartlyRestored. `results`, when
    // given and the records could be read, gets `restored` (numbers) and
    // `notrestored` (iftno, reasoncode from restorecodes.h, reason text).
    bool restore(OV2Journals& journal, const QList<int>& numbers,
                 QJsonObject* results = nullptr) OV2_EXCLUDES(hookLock);
    // Drops the records whose file is gone; their number (0 with the journal
    // set when the records could not be read or deleted).
    int reduce(OV2Journals& journal);

    // After an interruption (quarantinestore_recover.cpp): records each file in
    // `root`'s .qra and quarantined directories that has no record (a file in
    // .qra is first taken on into quarantined). The caller makes sure that no
    // scan pass runs meanwhile. Returns the number of files recorded, or -1 with
    // the journal set when the records cannot be read.
    int recordStrays(OV2Journals& journal, const QString& root);

    // For tests: runs on a restore's move, for the home path, after the home
    // folder was opened and before the file is placed. A restore uses the hook
    // set when it began.
    void setRestoreBeforePlace(std::function<void(const QString& home)> hook)
        OV2_EXCLUDES(hookLock);

private:
    std::function<void(const QString& home)> beforePlaceHook() OV2_EXCLUDES(hookLock);

    // Constant after construction.
    OV2DBSqlite& db;  // borrowed: the records' connection

    mutable OV2Mutex hookLock;
    std::function<void(const QString& home)> restoreBeforePlace OV2_GUARDED_BY(hookLock);

    // Runs the file moves of restores (synchronized itself). Declared last:
    // destroyed first, so its moves end while the rest is still there.
    QThreadPool movePool;
};
