// Benchmarks of the database layer on a database with 100,000 rows in t_infectes
// and t_log:
//  1. the paged lists quarantined_alload and log_alload, a window of 100 rows at
//     the start, the middle and the end, through OV2DBSqlite::call and, in the
//     same run, the same statement text through the SQLite C API (prepare, bind,
//     step reading every column, finalize), printed side by side with the ratio;
//  2. throughput of concurrent calls from 8 threads on the one shared connection
//     against 1 thread.
// Usage: bench_db [seconds per measurement, default 1]
#include <sqlite3.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "ov2dbsqlite.h"

// Q_INIT_RESOURCE cannot be expanded inside a namespace, so this wrapper stands at global scope.
// main calls it before the scripts under :/qvclamav are read.
static void initResources() { Q_INIT_RESOURCE(qvclamav); }

namespace {

constexpr int kRows = 100000;
constexpr int kWindow = 100;

// Length of one throughput run; an interleaved pair gets twice as much, one share for each side.
double secondsPerMeasurement = 1.0;

// The same work as the layer minus the layer: a column is read by its type.
qint64 runRaw(sqlite3* db, const QByteArray& sql, int page, int ofpage) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), sql.size(), &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw prepare: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    // The indexes are looked up by name, so the order of the two parameters in the statement text
    // does not matter.
    sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":page"), page);
    sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":ofpage"), ofpage);
    // Gives the column reads a use. The caller looks only at the sign: the -1 of a failed prepare
    // counts as a failure.
    qint64 checksum = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < columns; ++column) {
            switch (sqlite3_column_type(statement, column)) {
                case SQLITE_INTEGER:
                    checksum += sqlite3_column_int64(statement, column);
                    break;
                case SQLITE_FLOAT:
                    checksum += static_cast<qint64>(sqlite3_column_double(statement, column));
                    break;
                case SQLITE_TEXT:
                    checksum += sqlite3_column_bytes(statement, column);
                    // SQLite ends text with a zero byte, so index 0 can be read even for an empty
                    // string and then adds 0.
                    checksum += sqlite3_column_text(statement, column)[0];
                    break;
                // NULL and blob columns add nothing to the sum.
                default:
                    break;
            }
        }
    }
    sqlite3_finalize(statement);
    return checksum;
}

// Calls `work` in batches, alternating with `other`, until the time is used up;
// gives the mean microseconds per call of each.
template <typename A, typename B>
std::pair<double, double> interleaved(A work, B other) {
    for (int i = 0; i < 5; ++i) {  // warm both paths and the page cache
        work();
        other();
    }
    qint64 nsA = 0, nsB = 0, countA = 0, countB = 0;
    QElapsedTimer total;
    total.start();
    QElapsedTimer clock;
    // Milliseconds for both sides together: the default of 1 s gives 2000. The time is checked
    // only between full rounds, so both sides get the same number of calls and a slow statement
    // may overrun the budget.
    while (total.elapsed() < secondsPerMeasurement * 2000) {
        for (int round = 0; round < 2; ++round) {
            // The sides take turns in batches of five, so a drift in machine load falls on both.
            // The clock is read once per batch, which keeps its own cost small beside the calls.
            const bool first = round == 0;
            clock.start();
            for (int i = 0; i < 5; ++i) first ? work() : other();
            (first ? nsA : nsB) += clock.nsecsElapsed();
            (first ? countA : countB) += 5;
        }
    }
    // Nanoseconds to mean microseconds: 5 calls in 1,000,000 ns give 200 us. The counts are not
    // zero here, because the budget is at least 200 ms.
    return {nsA / 1000.0 / countA, nsB / 1000.0 / countB};
}

// Writes one t_log row and one t_infectes row per index in a single transaction; without it SQLite
// would commit each of the 200,000 inserts on its own. The commit lies inside the timed span, so
// the printed rate includes it.
void fill(OV2DBSqlite& db) {
    QElapsedTimer clock;
    clock.start();
    db.transactionBegin();
    for (int i = 0; i < kRows; ++i) {
        // Spreads the files over 97 folders: row 12345 becomes /share/data/folder26/file12345.bin.
        const QString path = QString("/share/data/folder%1/file%2.bin").arg(i % 97).arg(i);
        int changes = 0, lastId = 0;
        // The log row goes in first, because its id in lastId becomes the logno of the infected
        // file below. A run number covers 100 rows: indexes 0 to 99 get smyno 1, index 100 gets 2.
        db.call(changes, lastId, "log_append",
                {{"smyno", i / 100 + 1},
                 {"file", "folder"},
                 {"path", path},
                 {"step", 9},
                 {"total", i % 1000}});
        db.call(changes, lastId, "infectes_append",
                {{"smyno", i / 100 + 1},
                 {"logno", lastId},
                 {"filename", QString("file%1.bin").arg(i)},
                 {"path", path},
                 {"qrafile", QString("/share/.qra/quarantined/%1.bin").arg(i)},
                 {"virus", "Win.Test.EICAR_HDB-1"}});
    }
    db.transactionCommit();
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf(
        "fill: %d rows each in t_log and t_infectes through call, one transaction: "
        "%.2f s (%.0f inserts/s)\n\n",
        kRows, seconds, 2 * kRows / seconds);
}

// Times each list at three positions through the layer and through the raw connection. A ratio
// above 1 is what the layer adds to the bare SQLite work.
void pagedLists(OV2DBSqlite& db, sqlite3* raw) {
    std::printf("Paged lists, window of %d rows (mean per call)\n", kWindow);
    std::printf("%-20s %-8s %8s %14s %14s %7s\n", "statement", "window", "page", "call (us)",
                "C API (us)", "ratio");
    const QJsonObject engine = db.engine();
    for (const char* id : {"quarantined_alload", "log_alload"}) {
        // The text comes from the engine the layer itself has loaded, so both sides run the same
        // SQL and a change to engine.sql reaches both.
        const QByteArray sql =
            engine.value(id).toObject().value("text").toString().toUtf8().trimmed();
        const struct {
            const char* name;
            // Number of the first row wanted, counted from 1, not an index of pages: the middle
            // window starts at 49951 and the end window at 99901, which leaves exactly 100 rows.
            int page;
        } windows[] = {
            {"start", 1}, {"middle", kRows / 2 - kWindow / 2 + 1}, {"end", kRows - kWindow + 1}};
        for (const auto& w : windows) {
            // Counts failures of both sides, warm-up calls included. They do not stop the run but
            // mark the printed line, whose times then mean little.
            int bad = 0;
            auto viaLayer = [&] {
                QList<QJsonObject> rows;
                // A window with fewer or more than 100 rows is a failure too, since its time could
                // not be compared.
                if (!db.call(rows, id, {{"page", w.page}, {"ofpage", kWindow}}) ||
                    rows.size() != kWindow) {
                    ++bad;
                }
            };
            auto viaApi = [&] {
                if (runRaw(raw, sql, w.page, kWindow) < 0) ++bad;
            };
            const auto [layer, api] = interleaved(viaLayer, viaApi);
            std::printf("%-20s %-8s %8d %14.1f %14.1f %6.2fx%s\n", id, w.name, w.page, layer, api,
                        layer / api, bad ? "  (failures!)" : "");
        }
    }
    std::printf("\n");
}

// Calls per second of `work` from `threads` threads for the measurement time.
template <typename F>
double throughput(int threads, F work) {
    std::atomic<bool> stop{false};
    // Each thread adds its own count once, after its loop, so the threads do not contend for this
    // counter while they are measured.
    std::atomic<qint64> calls{0};
    std::vector<std::thread> pool;
    QElapsedTimer clock;
    clock.start();
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads already run.
        pool.emplace_back([&, t] {
            qint64 mine = 0;
            // Relaxed order is enough: the flag guards no other data, and the counts are read only
            // after the joins.
            while (!stop.load(std::memory_order_relaxed)) {
                work(t, mine);
                ++mine;
            }
            calls += mine;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(int(secondsPerMeasurement * 1000)));
    stop = true;
    for (auto& thread : pool) thread.join();
    // The clock is read after the joins, so calls that were still running at the stop count
    // together with the time they took.
    return calls.load() / (clock.nsecsElapsed() / 1e9);
}

void concurrentCalls(OV2DBSqlite& db) {
    std::printf("Concurrent calls on the one serialized connection (calls/s, all threads)\n");
    std::printf("%-46s %12s %12s %7s\n", "workload", "1 thread", "8 threads", "8 vs 1");
    const struct {
        const char* name;
        std::function<void(int, qint64)> work;
    } workloads[] = {
        {"log_alload, 100 rows at the start",
         [&](int, qint64) {
             QList<QJsonObject> rows;
             db.call(rows, "log_alload", {{"page", 1}, {"ofpage", kWindow}});
         }},
        {"quarantined_alload, 100 rows at a random page",
         [&](int t, qint64 n) {
             QList<QJsonObject> rows;
             // A fixed sequence instead of a random generator, so runs can be compared. Results
             // lie between 1 and 99900, so a full window always fits; thread 1 begins at 104729 %
             // 99900 + 1 = 4830.
             const int page = int((n * 7919 + t * 104729) % (kRows - kWindow)) + 1;
             db.call(rows, "quarantined_alload", {{"page", page}, {"ofpage", kWindow}});
         }},
        {"mission_exists_path (no row, small)",
         [&](int, qint64) {
             QList<QJsonObject> rows;
             // fill() adds no missions, so this finds nothing and mostly measures the fixed cost
             // of a call.
             db.call(rows, "mission_exists_path", {{"path", "/share/none/"}});
         }},
        {"log_reccnt (counts 100,000 rows)",
         [&](int, qint64) {
             QList<QJsonObject> rows;
             db.call(rows, "log_reccnt");
         }},
    };
    for (const auto& w : workloads) {
        // Both figures are totals over all threads. The calls share one connection, so a ratio
        // near 1 means that contention costs little; eight times the rate is not to be expected.
        const double one = throughput(1, w.work);
        const double eight = throughput(8, w.work);
        std::printf("%-46s %12.0f %12.0f %6.2fx\n", w.name, one, eight, eight / one);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number; the lower bound turns that into 0.1 s, so every
    // measuring loop has time to run.
    if (argc > 1) secondsPerMeasurement = std::max(0.1, std::atof(argv[1]));
    initResources();
    // Declared before db, so on return the connection is destroyed first and the directory is
    // removed after it.
    QTemporaryDir dir;
    const QString path = dir.filePath("bench.db");
    OV2DBSqlite db;
    // The creator script has to be set before open(), since the database file is new and has no
    // tables yet.
    db.loadSqlCreator(":/qvclamav/creator.sql");
    if (!db.open(path) || !db.loadSqlEngine(":/qvclamav/engine.sql")) {
        std::fprintf(stderr, "cannot create the database: %s\n", qPrintable(db.errmsg()));
        return 1;
    }
    std::printf("SQLite %s, threadsafe=%d, %u hardware threads\n\n", sqlite3_libversion(),
                sqlite3_threadsafe(), std::thread::hardware_concurrency());
    fill(db);

    sqlite3* raw = nullptr;
    // A second connection to the same file, opened after fill() has committed so that it sees all
    // rows. FULLMUTEX keeps SQLite's own locking in the baseline's cost.
    if (sqlite3_open_v2(qPrintable(path), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw open failed\n");
        return 1;
    }
    pagedLists(db, raw);
    // Closed before the concurrency part, so that only the shared connection is at work there.
    sqlite3_close(raw);
    concurrentCalls(db);
    return 0;
}
