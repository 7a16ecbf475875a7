// OV2DBSqlite: one SQLite database file with its statement catalogue. It opens
// (or creates, with the creator script) the file, runs named statements with
// parameters taken from a JSON object and returns rows as JSON objects keyed by
// lower-case column name. Failures give false and leave their text in errmsg()
// (shared) and lastError() (the calling thread's own).
//
// One object is shared by every thread that touches the records: connection
// workers, the scan queue and timer threads, and the scan task invokers. All
// operations may be called from any thread at once. The single connection is
// opened in SQLite's serialized mode; statements of different threads run on it
// interleaved, so a transaction begun by one thread also holds the statements
// other threads run meanwhile. The catalogue readers and open/close are meant for
// start-up; they are safe under concurrent calls but wait for running statements.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "ov2threadsafety.h"

struct sqlite3;

class OV2DBSqlite {
public:
    OV2DBSqlite();
    // Closes the connection. No statement may run on another thread by then.
    ~OV2DBSqlite();
    OV2DBSqlite(const OV2DBSqlite&) = delete;
    OV2DBSqlite& operator=(const OV2DBSqlite&) = delete;

    // --- Catalogue ---------------------------------------------------------

    // Reads the schema script run when open() creates a new file. A missing or
    // unreadable file changes nothing.
    void loadSqlCreator(const QString& path);
    // Reads a catalogue file and replaces the whole catalogue with the four
    // built-in statements plus the file's. False when the path is empty
    // ("Not found engine ddl.") or the file cannot be read (no message).
    bool loadSqlEngine(const QString& path);
    // Catalogue text as trimmed lines with "--" comments cut off; empty lines of
    // the text are dropped, lines left empty by a cut stay.
    static QStringList delSqlComments(const QString& text);
    // The catalogue a file text gives: the built-in statements plus the file's.
    static QJsonObject parseCatalogue(const QString& text);

    // --- Connection --------------------------------------------------------

    // Opens the file, creating it (and its directory) with the creator script
    // when it does not exist. An existing file is never written here, whatever
    // it holds. `created`, when given, is set to true only for a new file.
    bool open(const QString& path, bool* created = nullptr);
    // Closes the connection if one is open. dbFile() is kept.
    void close();
    bool isOpen() const;
    // How long a statement waits for another connection's lock before it fails
    // with "database is locked". Applies now and to later opens.
    void setBusyTimeout(int milliseconds);

    // --- Statements --------------------------------------------------------

    // Runs every statement of `sql` in order. Named parameters are bound from
    // `params` by JSON type; a parameter missing there takes the default of its
    // type name in `types` ("string"/"text": empty text, "int"/"double": 0,
    // anything else: NULL). Rows are appended to `rows`. `changes` and `lastId`
    // are the counts of the last statement that completed. True when a
    // statement ran to its end or yielded a row.
    bool exec(int& changes, int& lastId, QList<QJsonObject>& rows, const QString& sql,
              const QJsonObject& params = QJsonObject(), const QJsonObject& types = QJsonObject());
    bool exec(int& changes, int& lastId, const QString& sql,
              const QJsonObject& params = QJsonObject(), const QJsonObject& types = QJsonObject());

    // Runs the catalogue statement `id` (looked up exactly, ids are lower case)
    // with its params block as the types. "sqlid not found: <id>" when missing.
    bool call(int& changes, int& lastId, QList<QJsonObject>& rows, const QString& id,
              const QJsonObject& params = QJsonObject());
    bool call(int& changes, int& lastId, const QString& id,
              const QJsonObject& params = QJsonObject());
    bool call(QList<QJsonObject>& rows, const QString& id,
              const QJsonObject& params = QJsonObject());
    bool call(const QString& id, const QJsonObject& params = QJsonObject());

    // False when no connection is open or SQLite refuses; errmsg() is not changed.
    bool transactionBegin();
    bool transactionCommit();
    bool transactionRollback();

    // --- State -------------------------------------------------------------

    // The last failure text of any thread. Never cleared by a success; under
    // concurrent failures it may belong to another thread's call.
    QString errmsg() const;
    // The last failure text of a call made by the calling thread on this object.
    QString lastError() const;
    // Id of the statement last called by id, by any thread.
    QString sqlId() const;
    // Path of the last successful open; cleared by a failed open.
    QString dbFile() const;
    QString creatorSql() const;
    QString engineSql() const;
    // A copy of the catalogue: id -> {"id", "text", "params"}.
    QJsonObject engine() const;

private:
    // The statements on the configuration table that come with the layer.
    static QJsonObject builtInStatements();
    bool execOpen(sqlite3* handle, int& changes, int& lastId, QList<QJsonObject>& rows,
                  const QString& sql, const QJsonObject& params, const QJsonObject& types);
    bool runFixed(const char* sql);
    void closeLocked() OV2_REQUIRES(connLock);
    void setError(const QString& text);

    // Constant after construction: tells this object's per-thread error text
    // apart from that of other objects (addresses can be reused, serials not).
    const quint64 serial;

    // Guarded by connLock: the write side for open/close, the read side while a
    // statement runs, so the handle never goes away under a running statement.
    mutable OV2SharedMutex connLock;
    sqlite3* db OV2_GUARDED_BY(connLock) = nullptr;  // owned; null when closed
    QString dbFilePath OV2_GUARDED_BY(connLock);

    std::atomic<int> busyTimeoutMs{5000};

    mutable OV2Mutex stateLock;
    QString errmsgText OV2_GUARDED_BY(stateLock);
    QString sqlIdText OV2_GUARDED_BY(stateLock);

    // Guarded by engineLock: readers of statements take the read side, the
    // catalogue and creator readers the write side.
    mutable OV2SharedMutex engineLock;
    QJsonObject engineObject OV2_GUARDED_BY(engineLock);
    QString creatorSqlText OV2_GUARDED_BY(engineLock);
    QString engineSqlText OV2_GUARDED_BY(engineLock);
};
