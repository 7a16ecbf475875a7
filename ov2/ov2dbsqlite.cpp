// The connection side of OV2DBSqlite: open/close, statement runs with named
// parameters, rows as JSON objects, transactions and the error texts.
//
// Locking, outermost first: connLock (read side while a statement runs, write
// side for open/close), then SQLite's own connection mutex, held across each
// prepare or step together with the reading of its error text and counts, so
// that what a caller gets back belongs to its own statement even while other
// threads use the connection. Rows are turned into JSON with that mutex
// released, so several threads can build their results at the same time.
// engineLock and stateLock are only held for short copies, never around SQLite.
#include "ov2dbsqlite.h"

#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonValue>
#include <climits>
#include <optional>

#include "ov2dbsqlite_rows.h"
#include "ov2process.h"
#include "ov2utils.h"

namespace {

constexpr int kProgramStartMs = 5000;
constexpr int kProgramFinishMs = 30000;

std::atomic<quint64> nextSerial{1};

// The calling thread's last failure text, per database object.
QHash<quint64, QString>& threadErrors() {
    static thread_local QHash<quint64, QString> errors;
    return errors;
}

// The one place where a SQLite failure becomes text. Call with the connection
// mutex held, right after the failing call.
QString sqliteError(sqlite3* db) { return QString::fromUtf8(sqlite3_errmsg(db)); }

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipBlanks(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}

void bindValue(sqlite3_stmt* statement, int index, const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            sqlite3_bind_int(statement, index, value.toBool() ? 1 : 0);
            break;
        case QJsonValue::Double: {
            // Whole numbers within 32 bits go in as integers; fractions and
            // anything larger as doubles (an INTEGER column stores a whole
            // double as an integer again).
            const double number = value.toDouble();
            if (number >= INT_MIN && number <= INT_MAX &&
                number == static_cast<double>(static_cast<int>(number))) {
                sqlite3_bind_int64(statement, index, static_cast<int>(number));
            } else {
                sqlite3_bind_double(statement, index, number);
            }
            break;
        }
        case QJsonValue::String: {
            const QByteArray text = value.toString().toUtf8();
            sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_TRANSIENT);
            break;
        }
        default:  // null, array, object: left unbound, which is SQL NULL
            break;
    }
}

// Every named parameter from `params`, or else the default of its type name.
void bindParameters(sqlite3_stmt* statement, const QJsonObject& params, const QJsonObject& types) {
    const int count = sqlite3_bind_parameter_count(statement);
    for (int index = 1; index <= count; ++index) {
        const char* rawName = sqlite3_bind_parameter_name(statement, index);
        if (!rawName || !rawName[0]) continue;  // a bare "?" has no name to look up
        const QString name = QString::fromUtf8(rawName + 1);
        const auto given = params.constFind(name);
        if (given != params.constEnd()) {
            bindValue(statement, index, given.value());
            continue;
        }
        const QString type = types.value(name).toString();
        if (type == QLatin1String("string") || type == QLatin1String("text")) {
            sqlite3_bind_text(statement, index, "", 0, SQLITE_STATIC);
        } else if (type == QLatin1String("int") || type == QLatin1String("double")) {
            sqlite3_bind_int(statement, index, 0);
        }
    }
}

}  // namespace

OV2DBSqlite::OV2DBSqlite() : serial(nextSerial++), engineObject(builtInStatements()) {}

OV2DBSqlite::~OV2DBSqlite() {
    close();
    threadErrors().remove(serial);
}

// --- Connection -------------------------------------------------------------

bool OV2DBSqlite::open(const QString& path, bool* created) {
    OV2WriterLock locker(connLock);
    closeLocked();
    if (path.isEmpty()) {
        // SQLite would open a private temporary database for an empty name.
        setError("database path is empty");
        dbFilePath.clear();
        return false;
    }
    if (!sqlite3_threadsafe()) {
        // The one connection is shared by all threads; without SQLite's own
        // mutexes that would corrupt it.
        setError("SQLite is built without thread support");
        dbFilePath.clear();
        return false;
    }

    const QFileInfo info(path);
    const bool existed = info.exists();
    if (!existed) {
        const QString dir = info.absolutePath();
        if (!QFileInfo::exists(dir)) {
            runProgram("mkdir", {"-p", dir}, kProgramStartMs, kProgramFinishMs);
            // Only a directory made here gets its mode set: an existing shared
            // one (/tmp, /var/lib) keeps its sticky bit and its users' rights.
            if (QFileInfo(dir).isDir()) {
                runProgram("chmod", {"755", dir}, kProgramStartMs, kProgramFinishMs);
            }
        }
    }

    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.toUtf8().constData(), &handle, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);  // SQLite may hand out a handle even on failure
        dbFilePath.clear();
        return false;
    }
    sqlite3_busy_timeout(handle, busyTimeoutMs.load());
    db = handle;

    // An existing file is taken as it is; whatever it holds is found out by the
    // first statement, and nothing is written to it here.
    if (existed) {
        dbFilePath = path;
        return true;
    }

    const QString creator = creatorSql();
    bool prepared = false;
    if (creator.isEmpty()) {
        setError("Not found creator ddl");
    } else {
        int changes = 0;
        int lastId = 0;
        QList<QJsonObject> rows;
        prepared = execOpen(db, changes, lastId, rows, creator, QJsonObject(), QJsonObject());
    }
    if (!prepared) {
        // A half-made database must not be mistaken for a good one next time.
        closeLocked();
        QFile::remove(path);
        QFile::remove(path + "-journal");
        dbFilePath.clear();
        return false;
    }
    if (created) *created = true;
    dbFilePath = path;
    return true;
}

void OV2DBSqlite::close() {
    OV2WriterLock locker(connLock);
    closeLocked();
}

void OV2DBSqlite::closeLocked() {
    if (!db) return;
    sqlite3_close_v2(db);
    db = nullptr;
}

bool OV2DBSqlite::isOpen() const {
    OV2ReaderLock locker(connLock);
    return db != nullptr;
}

void OV2DBSqlite::setBusyTimeout(int milliseconds) {
    busyTimeoutMs = milliseconds;
    OV2ReaderLock locker(connLock);
    if (db) sqlite3_busy_timeout(db, milliseconds);
}

QString OV2DBSqlite::dbFile() const {
    OV2ReaderLock locker(connLock);
    return dbFilePath;
}

// --- Statements -------------------------------------------------------------

bool OV2DBSqlite::exec(int& changes, int& lastId, QList<QJsonObject>& rows, const QString& sql,
                       const QJsonObject& params, const QJsonObject& types) {
    OV2ReaderLock locker(connLock);
    return execOpen(db, changes, lastId, rows, sql, params, types);
}

bool OV2DBSqlite::exec(int& changes, int& lastId, const QString& sql, const QJsonObject& params,
                       const QJsonObject& types) {
    QList<QJsonObject> rows;
    return exec(changes, lastId, rows, sql, params, types);
}

bool OV2DBSqlite::execOpen(sqlite3* handle, int& changes, int& lastId, QList<QJsonObject>& rows,
                           const QString& sql, const QJsonObject& params,
                           const QJsonObject& types) {
    changes = 0;
    lastId = 0;
    const QByteArray text = sql.toUtf8().trimmed();
    if (text.isEmpty()) return false;
    if (!handle) {
        setError("database is not open");
        return false;
    }

    sqlite3_mutex* connection = sqlite3_db_mutex(handle);
    const char* rest = text.constData();
    const char* const end = rest + text.size();
    bool result = false;
    while (rest < end) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        sqlite3_mutex_enter(connection);
        if (sqlite3_prepare_v2(handle, rest, static_cast<int>(end - rest), &statement, &tail) !=
            SQLITE_OK) {
            const QString failure = sqliteError(handle);
            sqlite3_mutex_leave(connection);
            setError(failure);
            break;
        }
        sqlite3_mutex_leave(connection);
        rest = skipBlanks(tail ? tail : end, end);
        if (!statement) continue;  // only a comment or a lone ";" was left

        bindParameters(statement, params, types);
        std::optional<OV2DBRowBuilder> builder;  // made for the first row
        for (;;) {
            sqlite3_mutex_enter(connection);
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_ROW) {
                sqlite3_mutex_leave(connection);
                if (!builder) builder.emplace(statement, rows);
                builder->addCurrentRow();
                result = true;
                continue;
            }
            const bool failed = rc != SQLITE_DONE && rc != SQLITE_OK;
            const QString failure = failed ? sqliteError(handle) : QString();
            // Read here, before another thread's statement can change them.
            const int statementChanges = sqlite3_changes(handle);
            const sqlite3_int64 statementLastId = sqlite3_last_insert_rowid(handle);
            sqlite3_mutex_leave(connection);
            if (failed) setError(failure);
            // A failing statement still counts once a row was read or an
            // earlier statement of the text completed; otherwise it is dropped.
            if (!failed || result) {
                changes = statementChanges;
                lastId = static_cast<qint32>(static_cast<quint32>(statementLastId));
                result = true;
            }
            break;
        }
        if (builder) builder->finish();
        sqlite3_finalize(statement);
    }
    return result;
}

bool OV2DBSqlite::call(int& changes, int& lastId, QList<QJsonObject>& rows, const QString& id,
                       const QJsonObject& params) {
    {
        OV2MutexLock locker(stateLock);
        sqlIdText = unsharedCopy(id);
    }
    QJsonObject entry;
    bool found = false;
    {
        OV2ReaderLock locker(engineLock);
        const auto it = engineObject.constFind(id);
        if (it != engineObject.constEnd()) {
            entry = it.value().toObject();
            found = true;
        }
    }
    if (!found) {
        changes = 0;
        lastId = 0;
        setError("sqlid not found: " + id);
        return false;
    }
    return exec(changes, lastId, rows, entry.value("text").toString(), params,
                entry.value("params").toObject());
}

bool OV2DBSqlite::call(int& changes, int& lastId, const QString& id, const QJsonObject& params) {
    QList<QJsonObject> rows;
    return call(changes, lastId, rows, id, params);
}

bool OV2DBSqlite::call(QList<QJsonObject>& rows, const QString& id, const QJsonObject& params) {
    int changes = 0;
    int lastId = 0;
    return call(changes, lastId, rows, id, params);
}

bool OV2DBSqlite::call(const QString& id, const QJsonObject& params) {
    int changes = 0;
    int lastId = 0;
    QList<QJsonObject> rows;
    return call(changes, lastId, rows, id, params);
}

bool OV2DBSqlite::transactionBegin() { return runFixed("begin transaction"); }

bool OV2DBSqlite::transactionCommit() { return runFixed("commit transaction"); }

bool OV2DBSqlite::transactionRollback() { return runFixed("rollback transaction"); }

bool OV2DBSqlite::runFixed(const char* sql) {
    OV2ReaderLock locker(connLock);
    if (!db) return false;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// --- State ------------------------------------------------------------------

void OV2DBSqlite::setError(const QString& text) {
    {
        OV2MutexLock locker(stateLock);
        errmsgText = unsharedCopy(text);
    }
    threadErrors().insert(serial, text);
}

QString OV2DBSqlite::errmsg() const {
    OV2MutexLock locker(stateLock);
    return unsharedCopy(errmsgText);
}

QString OV2DBSqlite::lastError() const { return threadErrors().value(serial); }

QString OV2DBSqlite::sqlId() const {
    OV2MutexLock locker(stateLock);
    return unsharedCopy(sqlIdText);
}
