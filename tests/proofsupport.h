// Helpers of the whole-service tests (end to end, load, faults, resources): the
// avctl client run as a program, a blocking RPC call, polling, the database
// checked with a connection of the test's own, a look at the service process
// in /proc, and the end of helper processes a killed service left behind.
// Header only; each test program uses these from its main thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "avctlrun.h"
#include "clamavenv.h"
#include "ov2rpcclient.h"
#include "testsupport.h"

namespace proof {

// Readable failure messages for the Qt values the tests compare.
inline std::string text(const QString& s) { return s.toStdString(); }
inline std::string text(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

using ClientRun = AvctlRun;

// Runs the avctl binary to its end.
inline ClientRun avctl(const QStringList& arguments,
                       const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    return runAvctl(arguments, env);
}

// One request on a connection of its own; the reply, or {"err": -1} when the
// service could not be reached or did not answer.
inline QJsonObject rpc(const QString& socket, const QString& method,
                       const QJsonObject& params = QJsonObject(), int timeoutMs = 30000) {
    OV2RpcClient client;
    QJsonObject reply;
    if (!client.connectTo(socket) || !client.call(method, params, reply, timeoutMs))
        return QJsonObject{{"err", -1}, {"errmsg", client.errorString()}};
    return reply;
}

// Polls until the condition holds; the cap (time on the clock, the checks
// included) only keeps a broken build from hanging.
inline bool waitFor(const std::function<bool()>& condition, int capMs = 60000, int stepMs = 20) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < capMs) {
        if (condition()) return true;
        QThread::msleep(stepMs);
    }
    return condition();
}

inline bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Regular files directly in a directory (hidden ones too), by name.
inline QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Runs a query on a database file through a connection of the test's own and
// returns the first column of every row as text; `ok` false on any error. The
// connection may write: a journal left hot by a killed service is rolled back
// first, as the service's own next connection would do.
inline QStringList sqlColumn(const QString& path, const QString& query, bool* ok = nullptr) {
    QStringList values;
    sqlite3* db = nullptr;
    bool good = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                SQLITE_OK;
    sqlite3_stmt* statement = nullptr;
    if (good) {
        sqlite3_busy_timeout(db, 60000);
        good = sqlite3_prepare_v2(db, query.toUtf8().constData(), -1, &statement, nullptr) ==
               SQLITE_OK;
    }
    int rc = SQLITE_DONE;
    while (good && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(statement, 0);
        values << QString::fromUtf8(value ? reinterpret_cast<const char*>(value) : "");
    }
    if (rc != SQLITE_DONE) good = false;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (ok) *ok = good;
    return values;
}

// PRAGMA integrity_check on a database file: "ok" or what SQLite found.
inline QString integrityCheck(const QString& path) {
    bool ok = false;
    const QStringList rows = sqlColumn(path, QStringLiteral("PRAGMA integrity_check"), &ok);
    return ok ? rows.join('\n') : QStringLiteral("cannot run the check");
}

// A field of /proc/PID/status as a number ("VmRSS" in kB, "Threads"); -1 when absent.
inline qint64 procStatus(qint64 pid, const char* field) {
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith(key)) continue;
        const QList<QByteArray> parts = line.mid(key.size()).simplified().split(' ');
        return parts.isEmpty() ? -1 : parts.first().toLongLong();
    }
    return -1;
}

// Whether `pid` is a live process (not a zombie) whose command line holds
// `marker`, a path of the test's own temporary directory. A pid noted earlier
// may by now belong to any other process; this tells whether it is still ours.
inline bool runsWith(qint64 pid, const QString& marker) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0 || (close + 2 < stat.size() && stat.at(close + 2) == 'Z')) return false;
    QByteArray cmdline = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    cmdline.replace('\0', ' ');
    return cmdline.contains(marker.toLocal8Bit());
}

// Pids of live processes (not this one) whose command line holds `marker`, a
// path of the test's own temporary directory: helpers the test's service
// started and left behind when it was killed.
inline QList<qint64> processesWith(const QString& marker) {
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == qint64(::getpid())) continue;
        if (runsWith(pid, marker)) pids << pid;
    }
    return pids;
}

// Waits up to capMs for those helpers to end by themselves, then kills the
// rest by pid. Returns how many had to be killed.
inline int endStragglers(const QString& marker, int capMs) {
    waitFor([&] { return processesWith(marker).isEmpty(); }, capMs, 50);
    const QList<qint64> left = processesWith(marker);
    for (qint64 pid : left) ::kill(pid_t(pid), SIGKILL);
    waitFor([&] { return processesWith(marker).isEmpty(); }, 5000, 20);
    return left.size();
}

// Writes an executable shell script.
inline bool writeScript(const QString& path, const QByteArray& body) {
    if (!writeFile(path, "#!/bin/sh\n" + body)) return false;
    return QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

inline QString md5Of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Stand-in signature files for an update run (headers freshclam accepts): the
// current main, a new daily, and last week's daily. The machine holds main and
// last week's daily; the mirror serves main and the new daily.
struct UpdateMirror {
    QByteArray mainCvd, dailyCvd, oldDailyCvd;
    QString error;  // the script's output when build() failed

    bool build() {
        QTemporaryDir built;
        QDir().mkpath(built.filePath("old"));
        if (ClamavEnv::runScript("make-cvd.sh", {built.path(), "main", "100"}, &error) != 0 ||
            ClamavEnv::runScript("make-cvd.sh", {built.path(), "daily", "101"}, &error) != 0 ||
            ClamavEnv::runScript("make-cvd.sh", {built.filePath("old"), "daily", "100"}, &error) !=
                0)
            return false;
        mainCvd = readFile(built.filePath("main.cvd"));
        dailyCvd = readFile(built.filePath("daily.cvd"));
        oldDailyCvd = readFile(built.filePath("old/daily.cvd"));
        return true;
    }
    bool place(const QString& sigdb, const QString& mirror) const {
        return writeFile(sigdb + "/main.cvd", mainCvd) &&
               writeFile(sigdb + "/daily.cvd", oldDailyCvd) &&
               writeFile(mirror + "/main.cvd", mainCvd) &&
               writeFile(mirror + "/daily.cvd", dailyCvd);
    }
    // The update index listing both files of the mirror below `baseUrl`.
    QByteArray index(const QString& baseUrl) const {
        QJsonArray items;
        for (const auto& [name, content] :
             {std::make_pair("main.cvd", mainCvd), std::make_pair("daily.cvd", dailyCvd)})
            items.append(
                QJsonObject{{"file", name}, {"size", content.size()}, {"md5", md5Of(content)}});
        return QJsonDocument(QJsonObject{{"url", baseUrl}, {"items", items}}).toJson();
    }
};

}  // namespace proof
