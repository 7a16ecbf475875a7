// Fixture of the missions, quarantine and log tests: a RequestRouter configured
// with a fresh database in a temporary directory, its methods called the way
// the dispatcher calls them, and direct SQL on the same database for setting up
// rows and breaking tables. Also a few helpers for the service-process tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <vector>

#include "ov2cabinet.h"
#include "ov2dbsqlite.h"
#include "rpc/requestrouter.h"
#include "testsupport.h"

// A method by its name, as a request's "cmd" names it.
using RouterMethod = const char*;

// What a method left in the reply and in its journal.
struct MethodReply {
    int err = 0;
    QString errmsg;
    QJsonObject reply;
    bool hasResults() const { return reply.contains(QStringLiteral("results")); }
    QJsonObject results() const { return reply.value(QStringLiteral("results")).toObject(); }
};

// The envelope of a successful paged listing: code 0, the window used after
// clamping, the count of all records and an array of them.
inline void expectListing(const MethodReply& r, int page, int ofpage, int reccount,
                          const std::string& label) {
    EXPECT_EQ(r.err, 0) << label;
    const QJsonObject results = r.results();
    EXPECT_EQ(results.value("page").toInt(), page) << label;
    EXPECT_EQ(results.value("ofpage").toInt(), ofpage) << label;
    EXPECT_EQ(results.value("reccount").toInt(), reccount) << label;
    EXPECT_TRUE(results.value("records").isArray()) << label;
}

// The record numbers a listing answered, in order: the `key` of each record.
inline QList<int> recordNumbers(const MethodReply& r, const char* key) {
    QList<int> numbers;
    for (const QJsonValue& v : r.results().value("records").toArray())
        numbers.append(v.toObject().value(key).toInt());
    return numbers;
}

// One window asked of a paged listing: the params as sent (undefined for none),
// the window the reply names after clamping, and the record numbers it lists.
struct WindowCase {
    QJsonValue params;
    int page;
    int ofpage;
    QList<int> numbers;
};

class RecordsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        router = std::make_unique<RequestRouter>();
        OV2Journals journal;
        ASSERT_TRUE(
            router->loadConfigure(journal, QJsonObject{{"database", dir.file("records.db")},
                                                       {"url", "http://127.0.0.1:9/index.json"}}));
    }

    // Calls a method with the request {"cmd": ..., "params": params}; without
    // params (undefined) the request has none.
    MethodReply call(RouterMethod method, const QJsonValue& params = QJsonValue::Undefined) {
        QJsonObject request{{"cmd", method}};
        if (!params.isUndefined()) request.insert("params", params);
        OV2Cabinet env;
        MethodReply r;
        EXPECT_TRUE(router->doSlot(r.reply, request, &env)) << method;
        r.err = env.err();
        r.errmsg = env.errmsg();
        return r;
    }

    // Asks `slot` for each window in turn: each reply must be a listing of
    // `reccount` records in all that names the clamped window and lists the
    // expected numbers (the `key` of each record).
    void expectWindows(RouterMethod slot, const char* key, int reccount,
                       const std::vector<WindowCase>& windows) {
        for (const WindowCase& w : windows) {
            const MethodReply r = call(slot, w.params);
            const std::string label =
                QJsonDocument(QJsonObject{{"p", w.params}}).toJson().toStdString();
            expectListing(r, w.page, w.ofpage, reccount, label);
            EXPECT_EQ(recordNumbers(r, key), w.numbers) << label;
        }
    }

    OV2DBSqlite& db() { return router->managerObject()->database(); }

    // Runs SQL on the service's database; fails the test when it fails.
    void sql(const QString& text) {
        int changes = 0, lastId = 0;
        ASSERT_TRUE(db().exec(changes, lastId, text)) << db().lastError().toStdString();
    }
    QList<QJsonObject> query(const QString& text) {
        int changes = 0, lastId = 0;
        QList<QJsonObject> rows;
        EXPECT_TRUE(db().exec(changes, lastId, rows, text)) << db().lastError().toStdString();
        return rows;
    }
    int count(const QString& table) {
        const QList<QJsonObject> rows = query("SELECT COUNT(*) AS n FROM " + table);
        return rows.isEmpty() ? -1 : rows.first().value("n").toInt();
    }

    ShortTempDir dir;
    std::unique_ptr<RequestRouter> router;
};

// SQL run on a database file through a connection of the test's own (for a
// database that a service process holds open).
inline bool runSqlOn(const QString& path, const QString& text) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &handle) != SQLITE_OK) return false;
    sqlite3_busy_timeout(handle, 60000);
    char* error = nullptr;
    const bool ok =
        sqlite3_exec(handle, text.toUtf8().constData(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error) ADD_FAILURE() << error;
    sqlite3_free(error);
    sqlite3_close(handle);
    return ok;
}
