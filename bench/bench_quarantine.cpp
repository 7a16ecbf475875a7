// Benchmark of the quarantine methods on 100,000 records whose quarantined
// files are all present:
//  1. clamav_quarantined_alload, a window of 100 records at the start and at
//     the end of the quarantine;
//  2. clamav_quarantined_reduce (every file present, so nothing is deleted).
// Each is called as the dispatcher calls it (by name, through the router's
// dispatch, with a call environment; no socket) and, side by side in the same run, the same work is
// done directly: the same statements through the SQLite C API reading every
// column, and one stat() per record. Printed with the ratio.
// Usage: bench_quarantine [seconds per measurement, default 2]
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ov2cabinet.h"
#include "rpc/requestrouter.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kWindow = 100;

double secondsPerMeasurement = 2.0;

// Mean microseconds per call of `work` and of `other`, run alternately in small
// batches until the time is used up, so both see the same machine state.
template <typename A, typename B>
std::pair<double, double> interleaved(A work, B other) {
    for (int i = 0; i < 2; ++i) {
        work();
        other();
    }
    qint64 nsA = 0, nsB = 0, countA = 0, countB = 0;
    QElapsedTimer total, clock;
    total.start();
    while (total.elapsed() < secondsPerMeasurement * 1000 || countA < 3) {
        clock.start();
        work();
        nsA += clock.nsecsElapsed();
        ++countA;
        clock.start();
        other();
        nsB += clock.nsecsElapsed();
        ++countB;
    }
    return {nsA / 1000.0 / countA, nsB / 1000.0 / countB};
}

// The direct work: the statement through the C API, every column read, and a
// stat() of the quarantined path of each row. Returns how many files exist.
int directRows(sqlite3* db, const char* sql, int page, int ofpage) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_int(statement, sqlite3_bind_parameter_index(statement, ":page"), page);
    sqlite3_bind_int(statement, sqlite3_bind_parameter_index(statement, ":ofpage"), ofpage);
    const int columns = sqlite3_column_count(statement);
    int quarantinedColumn = -1;
    for (int c = 0; c < columns; ++c)
        if (qstrcmp(sqlite3_column_name(statement, c), "ift_quarantined") == 0)
            quarantinedColumn = c;
    int present = 0;
    qint64 checksum = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(statement, c) == SQLITE_INTEGER)
                checksum += sqlite3_column_int64(statement, c);
            else
                checksum += sqlite3_column_bytes(statement, c);
        }
        struct stat info;
        const char* path =
            reinterpret_cast<const char*>(sqlite3_column_text(statement, quarantinedColumn));
        if (path && ::stat(path, &info) == 0) ++present;
    }
    sqlite3_finalize(statement);
    return checksum >= 0 ? present : -1;
}

int directCount(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) AS rec_cnt FROM t_infectes;", -1, &statement, nullptr);
    const int count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    return count;
}

QJsonObject callMethod(RequestRouter& router, const char* method, const QJsonObject& params,
                       int* err) {
    QJsonObject reply;
    OV2Cabinet env;
    router.doSlot(reply, QJsonObject{{"cmd", method}, {"params", params}}, &env);
    *err = env.err();
    return reply.value("results").toObject();
}

bool fill(RequestRouter& router, const QString& quarantined) {
    QElapsedTimer clock;
    clock.start();
    OV2DBSqlite& db = router.managerObject()->database();
    db.transactionBegin();
    for (int i = 0; i < kRecords; ++i) {
        const QString held = QStringLiteral("%1/%2.file%3.bin").arg(quarantined).arg(i).arg(i);
        QFile file(held);
        if (!file.open(QIODevice::WriteOnly) || file.write("X5O!P%@AP") < 0) return false;
        int changes = 0, lastId = 0;
        if (!db.call(
                changes, lastId, "infectes_append",
                {{"smyno", i / 100 + 1},
                 {"logno", i / 100 + 1},
                 {"filename", QStringLiteral("file%1.bin").arg(i)},
                 {"path", QStringLiteral("/share/data/folder%1/file%2.bin").arg(i % 97).arg(i)},
                 {"qrafile", held},
                 {"virus", "Win.Test.EICAR_HDB-1"}}))
            return false;
    }
    db.transactionCommit();
    std::printf("fill: %d records and their files: %.2f s\n\n", kRecords,
                clock.nsecsElapsed() / 1e9);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1) secondsPerMeasurement = std::max(0.1, std::atof(argv[1]));
    QTemporaryDir dir;
    const QString quarantined = dir.filePath("root/quarantined");
    QDir().mkpath(quarantined);
    RequestRouter router;
    OV2Journals journal;
    if (!router.loadConfigure(journal, {{"database", dir.filePath("records.db")},
                                        {"url", "http://127.0.0.1:9/index.json"}})) {
        std::fprintf(stderr, "cannot create the database\n");
        return 1;
    }
    if (!fill(router, quarantined)) {
        std::fprintf(stderr, "cannot fill the quarantine\n");
        return 1;
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(qPrintable(dir.filePath("records.db")), &raw, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw open failed\n");
        return 1;
    }
    const QByteArray windowSql =
        "SELECT * FROM t_infectes ORDER BY ift_no LIMIT :ofpage OFFSET (:page - 1);";

    std::printf("%-36s %14s %14s %7s\n", "method (mean per call)", "method (us)", "direct (us)",
                "ratio");
    const struct {
        const char* name;
        int page;
    } windows[] = {{"alload, 100 records at the start", 1},
                   {"alload, 100 records at the end", kRecords - kWindow + 1}};
    for (const auto& w : windows) {
        int bad = 0;
        auto method = [&] {
            int err = 0;
            const QJsonObject results =
                callMethod(router, "clamav_quarantined_alload",
                           {{"page", w.page}, {"ofpage", kWindow}}, &err);
            const QJsonArray records = results.value("records").toArray();
            if (err != 0 || records.size() != kWindow ||
                records.last().toObject().value("removed").toInt() != 0)
                ++bad;
        };
        auto direct = [&] {
            if (directCount(raw) != kRecords ||
                directRows(raw, windowSql.constData(), w.page, kWindow) != kWindow)
                ++bad;
        };
        const auto [ours, base] = interleaved(method, direct);
        std::printf("%-36s %14.1f %14.1f %6.2fx%s\n", w.name, ours, base, ours / base,
                    bad ? "  (wrong results!)" : "");
    }

    int bad = 0;
    auto method = [&] {
        int err = 0;
        const QJsonObject results = callMethod(router, "clamav_quarantined_reduce",
                                               {{"iftnos", QJsonArray{1}}}, &err);
        if (err != 0 || results.value("amount").toInt() != 0) ++bad;
    };
    auto direct = [&] {
        if (directRows(raw, windowSql.constData(), 1, 99999999) != kRecords) ++bad;
    };
    const auto [ours, base] = interleaved(method, direct);
    std::printf("%-36s %14.1f %14.1f %6.2fx%s\n", "reduce, 100,000 records, all present", ours,
                base, ours / base, bad ? "  (wrong results!)" : "");

    // Where the reduce's time goes: the layer reading the whole quarantine into
    // row objects, against the C API reading the same rows (no stat on either side).
    auto layerOnly = [&] {
        QList<QJsonObject> rows;
        router.managerObject()->database().call(rows, "quarantined_alload",
                                                {{"page", 1}, {"ofpage", 99999999}});
        if (rows.size() != kRecords) ++bad;
    };
    auto apiOnly = [&] {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw, windowSql.constData(), -1, &statement, nullptr);
        sqlite3_bind_int(statement, 1, 99999999);
        sqlite3_bind_int(statement, 2, 1);
        int rows = 0;
        qint64 checksum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
                checksum += sqlite3_column_bytes(statement, c);
        }
        sqlite3_finalize(statement);
        if (rows != kRecords || checksum < 0) ++bad;
    };
    const auto [layer, api] = interleaved(layerOnly, apiOnly);
    std::printf("%-36s %14.1f %14.1f %6.2fx%s\n", "  of which: all rows read, no stat", layer, api,
                layer / api, bad ? "  (wrong results!)" : "");
    sqlite3_close(raw);
    return 0;
}
