// Scan logs through their methods: windows of logs in number order, deleting
// logs by number, and the files of a log that were not plainly clean.
#include <signal.h>

#include <QJsonDocument>

#include "ov2rpcclient.h"
#include "recordsfixture.h"
#include "scan/scanoutcome.h"

namespace {

// Exercises the scan log methods of a request router against a records database: windows of logs,
// the files of a log, and removal by number. Tests fill the tables either through the service's
// own stored calls or with plain SQL, send a method call, then compare the reply and often the
// tables themselves. Several tests damage or age the schema first and replace the router, so that
// opening the same records file has to bring it up to date. The last test leaves the fixture and
// talks to a real service process over its socket, because it checks console output.
class Logs : public RecordsFixture {
protected:
    // Adds `n` logs of /data/<i>/ as scans write them, completed unless told.
    void addLogs(int n, bool completed = true) {
        // The path counter starts at 0 on each call, so two calls in one test give two logs with
        // the path /data/0/. Tell such logs apart by number, not by path.
        for (int i = 0; i < n; ++i) {
            int changes = 0, logNo = 0;
            // ASSERT_TRUE returns from this helper alone, which is why it must be void. The
            // calling test runs on after a failure here, with fewer logs than it asked for.
            ASSERT_TRUE(db().call(changes, logNo, "log_append",
                                  QJsonObject{{"smyno", 2},
                                              {"file", "f"},
                                              {"path", "/data/" + QString::number(i) + "/"},
                                              {"step", 1},
                                              {"total", 10}}));
            // Completion needs the number that log_append put in logNo. It moves the step from 1
            // to 9 and the total from 10 to 8; a log left uncompleted keeps 1 and 10, and later
            // checks rely on these differing values.
            if (completed)
                ASSERT_TRUE(db().call(
                    "log_complete",
                    QJsonObject{{"step", 9},
                                {"times", 5},
                                {"scans", 8},
                                {"logno", logNo},
                                {"ending", "done"}}));
        }
    }
    MethodReply list(const QJsonValue& params = QJsonValue::Undefined) {
        return call("clamav_log_alload", params);
    }
    MethodReply files(const QJsonValue& params) {
        return call("clamav_log_files", params);
    }
    // Takes any JSON value, not just an array, so that tests can send `lognos` as a bare number, a
    // text or an object.
    MethodReply remove(const QJsonValue& numbers) {
        return call("clamav_log_remove", QJsonObject{{"lognos", numbers}});
    }
    QList<int> numbers(const MethodReply& r) { return recordNumbers(r, "logno"); }
    // Reads the table directly instead of asking clamav_log_alload, so a removal check does not
    // depend on the listing being right.
    QList<int> remaining() {
        QList<int> result;
        for (const QJsonObject& row : query("SELECT log_no FROM t_log ORDER BY log_no"))
            result.append(row.value("log_no").toInt());
        return result;
    }
    // Both ends are included: range(2, 21) holds 20 numbers. It is empty when `from` is greater
    // than `to`.
    static QList<int> range(int from, int to) {
        QList<int> result;
        for (int i = from; i <= to; ++i) result.append(i);
        return result;
    }
};

TEST_F(Logs, ListsWindowsCountedInLogsWithClampedBounds) {
    // With no logs at all, even a window starting at 3 is a success. The reply carries a results
    // object, but one without a single key, so callers cannot count on `records` being there.
    MethodReply empty = list(QJsonObject{{"page", 3}});
    EXPECT_EQ(empty.err, 0);
    ASSERT_TRUE(empty.hasResults());
    EXPECT_TRUE(empty.results().isEmpty());

    addLogs(25);
    // Each row gives the parameters, the page and ofpage expected back, and the log numbers shown.
    // `page` is the position of the first log, not a page index: page 2 with ofpage 20 shows logs
    // 2 to 21. Values out of range are clamped, 5e9 to 1000000 and -1e30 to 1, while null, an
    // object or parameters sent as an array fall back to 1. Text is read as a number, so "0x10"
    // means 16. A start past the last log, 26 of 25, gives an empty window, not an error.
    expectWindows(
        "clamav_log_alload", "logno", 25,
        {
            {QJsonValue::Undefined, 1, 1, {1}},
            {QJsonArray{2, 20}, 1, 1, {1}},
            {QJsonObject{{"page", 2}, {"ofpage", 20}}, 2, 20, range(2, 21)},
            {QJsonObject{{"page", 0}, {"ofpage", 3}}, 1, 3, {1, 2, 3}},
            {QJsonObject{{"page", -7}, {"ofpage", 0}}, 1, 1, {1}},
            {QJsonObject{{"page", "24"}, {"ofpage", "0x10"}}, 24, 16, {24, 25}},
            {QJsonObject{{"page", QJsonObject{}}, {"ofpage", QJsonValue::Null}}, 1, 1, {1}},
            {QJsonObject{{"page", 26}, {"ofpage", 5}}, 26, 5, {}},
            {QJsonObject{{"page", 1}, {"ofpage", 200000000}}, 1, 99999999, range(1, 25)},
            {QJsonObject{{"page", 5e9}, {"ofpage", -1e30}}, 1000000, 1, {}},
        });
}

TEST_F(Logs, ALogListsItsColumnsUnderTheCallersNames) {
    addLogs(1);
    addLogs(1, false);
    // Fixed times replace the ones of the run, so that the whole record can be compared below.
    sql("UPDATE t_log SET log_starttime = '2024-05-01 01:02:03', log_endtime = "
        "'2024-05-01 01:09:00' WHERE log_no = 1");
    // The two quarantine rows and the count stored in the log are made to agree on 2, the value
    // expected as `infectes`.
    sql("INSERT INTO t_infectes (log_no) VALUES (1), (1)");
    sql("UPDATE t_log SET log_infectes = (SELECT COUNT(*) FROM t_infectes WHERE log_no = 1) "
        "WHERE log_no = 1");
    // The third log has NULL in its file and start time, for the check that such columns are left
    // out of the record.
    sql("INSERT INTO t_log (log_path, log_file, log_starttime) VALUES ('/n/', NULL, NULL)");
    ASSERT_TRUE(db().call("logcount_save", {{"logno", 1}, {"errors", 4}, {"notscanned", 6}}));
    ASSERT_TRUE(
        db().call("logscan_save", {{"logno", 1}, {"mode", "changed"}, {"unchanged", 3}}));
    // The exclusions are kept per rule. The listing adds them up into its own `excluded` field,
    // here 4 + 1 = 5, and still passes the report on under `coverage`.
    const QJsonObject report{{"clean", 1},
                             {"unchanged", 3},
                             {"rechecked", 1},
                             {"infected", 2},
                             {"excluded", QJsonObject{{"*.iso", 4}, {"excludesize=10", 1}}}};
    // The report is stored as compact JSON text, yet the listing must return it as an object.
    // `covered` is stored too but is not a key of the listed record.
    ASSERT_TRUE(db().call(
        "logscan_coverage_save",
        {{"logno", 1},
         {"coverage", QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact))},
         {"covered", 6},
         {"warning", "fewfiles"},
         {"warningtext", "too few"}}));

    // Without ofpage the window would hold a single log, and the checks of the second and third
    // would have nothing to read.
    const QJsonArray records =
        list(QJsonObject{{"ofpage", 10}}).results().value("records").toArray();
    ASSERT_EQ(records.size(), 3);
    // Comparing whole objects means that a key added to or dropped from the record fails here, so
    // this list has to change along with the listing. `step` 9 and `total` 8 come from
    // log_complete, not from the values the log began with.
    EXPECT_EQ(records[0].toObject(), (QJsonObject{{"logno", 1},
                                                  {"smyno", 2},
                                                  {"file", "f"},
                                                  {"path", "/data/0/"},
                                                  {"step", 9},
                                                  {"starttime", "2024-05-01 01:02:03"},
                                                  {"endtime", "2024-05-01 01:09:00"},
                                                  {"total", 8},
                                                  {"infectes", 2},
                                                  {"errors", 4},
                                                  {"notscanned", 6},
                                                  {"unchanged", 3},
                                                  {"mode", "changed"},
                                                  {"ending", "done"},
                                                  {"coverage", report},
                                                  {"excluded", 5},
                                                  {"rechecked", 1},
                                                  {"warning", "fewfiles"},
                                                  {"warningtext", "too few"}}));
    const QJsonObject running = records[1].toObject();
    EXPECT_EQ(running.value("ending").toString(), "");  // not ended yet
    EXPECT_EQ(running.value("step").toInt(), 1);
    EXPECT_EQ(running.value("endtime").toString(), "");
    EXPECT_EQ(running.value("total").toInt(), 10);
    EXPECT_EQ(running.value("errors").toInt(), 0);  // no counts written yet
    // A log without a mode row was a full scan (records made before modes existed).
    EXPECT_EQ(running.value("mode").toString(), "full");
    EXPECT_EQ(running.value("unchanged").toInt(), 0);
    // No report yet: no coverage, nothing excluded, no warning.
    EXPECT_FALSE(running.contains("coverage"));
    // The default of -1 tells a missing key from a real 0, since a plain toInt() gives 0 for both.
    // The "?" for `warning` below does the same for an empty text.
    EXPECT_EQ(running.value("excluded").toInt(-1), 0);
    EXPECT_EQ(running.value("warning").toString("?"), "");
    // NULL columns stay out of the record.
    const QJsonObject sparse = records[2].toObject();
    EXPECT_FALSE(sparse.contains("file"));
    EXPECT_FALSE(sparse.contains("starttime"));
    EXPECT_EQ(sparse.value("path").toString(), "/n/");
}

// A records file made before logs kept their ending gains the column when the
// service opens it, each old log's ending told once from its step and the
// service's own descriptions of that time; one it cannot tell stays empty.
TEST_F(Logs, OlderLogsGainTheirEndingWhenTheRecordsAreOpened) {
    // Dropping the column puts the file back into its older shape; the rows that follow are then
    // written as such a file would hold them.
    sql("ALTER TABLE t_log DROP COLUMN log_ending");
    // Logs 1 and 2 both mention a file that failed, but must come out as "done" and "stopped", so
    // that phrase alone does not decide the ending. Log 7 has a description that matches nothing
    // known, and log 8 is still at step 1.
    sql("INSERT INTO t_log (log_no, log_step, log_description) VALUES "
        "(1, 9, '3 个文件查杀出错'), (2, 7, '查杀已手动停止；1 个文件查杀出错'), "
        "(3, 7, '无法连接查杀服务，查杀未执行: x'), (4, 7, '查杀服务中断，等待超时，查杀停止: y'), "
        "(5, 7, '被查杀文件(夹)不存在，无法执行'), (6, 7, '查杀被中断，未能完成'), "
        "(7, 7, 'something else'), (8, 1, '')");
    // The new router opens the same records file, and loadConfigure is where the missing column is
    // added and filled. The assignment has destroyed the previous router by the time that call
    // runs.
    router = std::make_unique<RequestRouter>();
    OV2Journals journal;
    ASSERT_TRUE(router->loadConfigure(
        journal, QJsonObject{{"database", dir.file("records.db")},
                             {"url", "http://127.0.0.1:9/index.json"}}));
    const QJsonArray records =
        list(QJsonObject{{"ofpage", 10}}).results().value("records").toArray();
    // The listing is in number order, so the ending at index i belongs to log i + 1. The last two
    // are both empty, for different reasons: log 7 could not be told, log 8 has not ended.
    QStringList endings;
    for (const QJsonValue& r : records) endings << r.toObject().value("ending").toString();
    // Log 8 still runs: no ending yet.
    EXPECT_EQ(endings, (QStringList{"done", "stopped", "noscanner", "scannerlost", "refused",
                                    "interrupted", "", ""}));
}

// A records file made before the entries said where a file went into the
// quarantine gains the columns when the service opens it. Each old entry gets
// its place once: from the quarantine record of the same log and path (the last
// entry of that path that is not an error: a file found in the move directory
// at the run's end has an earlier entry too), else from the service's own
// reasons of that time, without a record number; any other entry none.
TEST_F(Logs, OlderEntriesGainWhereTheirFileWentWhenTheRecordsAreOpened) {
    addLogs(2);
    sql("ALTER TABLE t_logfile DROP COLUMN lgf_quarantined");
    sql("ALTER TABLE t_logfile DROP COLUMN lgf_iftno");
    // The path /d/a.com has a quarantine record in both logs, with different places. A match by
    // path alone would mix up records 5 and 7.
    sql("INSERT INTO t_infectes (ift_no, log_no, ift_path, ift_quarantined) VALUES "
        "(5, 1, '/d/a.com', '/q/a.com'), (6, 1, '/d/f.com', '/q/f.com'), "
        "(7, 2, '/d/a.com', '/q/a.com.1')");
    // The entries cover each way to a place: a.com through its record, b.com and c.com through two
    // wordings of the reason, d.com and e with none. f.com appears twice, and record 6 must go to
    // the later, infected entry. In log 2 the entry is not infected but still gets its place from
    // record 7.
    sql("INSERT INTO t_logfile (log_no, lgf_path, lgf_outcome, lgf_reason) VALUES "
        "(1, '/d/a.com', 'infected', '已隔离: /q/a.com'), "
        "(1, '/d/b.com', 'infected', '已隔离: /q/b.com'), "
        "(1, '/d/c.com', 'infected', '已隔离（在隔离区中找到）: /q/c.com'), "
        "(1, '/d/d.com', 'infected', '未能隔离: busy'), "
        "(1, '/d/e', 'error', 'gone'), "
        "(1, '/d/f.com', 'error', 'killed'), "
        "(1, '/d/f.com', 'infected', 'found later'), "
        "(2, '/d/a.com', 'notscanned', 'moved and not back')");
    router = std::make_unique<RequestRouter>();
    OV2Journals journal;
    ASSERT_TRUE(
        router->loadConfigure(journal, QJsonObject{{"database", dir.file("records.db")},
                                                   {"url", "http://127.0.0.1:9/index.json"}}));
    // Each entry becomes its place, a blank and its record number. " 0" therefore means no place
    // and no record, while "/q/b.com 0" means a place known from the reason alone.
    QStringList places;
    for (int logNo : {1, 2})
        for (const QJsonValue& r : files(QJsonObject{{"logno", logNo}, {"ofpage", 10}})
                                       .results()
                                       .value("records")
                                       .toArray())
            places << r.toObject().value("quarantined").toString() + ' ' +
                          QString::number(r.toObject().value("iftno").toInt());
    EXPECT_EQ(places, (QStringList{"/q/a.com 5", "/q/b.com 0", "/q/c.com 0", " 0", " 0", " 0",
                                   "/q/f.com 6", "/q/a.com.1 7"}));
}

TEST_F(Logs, RemovalTakesEachNumberOnceAndTouchesOnlyLogs) {
    addLogs(40);
    // Run 2 is the one addLogs gives its logs, and the quarantine row names log 3. Both rows refer
    // to logs that are about to be removed.
    sql("INSERT INTO t_summary (smy_no) VALUES (2)");
    sql("INSERT INTO t_infectes (log_no, ift_quarantined) VALUES (3, '/q/x')");
    // The cases share one table and run in order, so `gone` adds up: it lists what is missing
    // after this case, not what this case removed. Moving or inserting a case changes the lists of
    // those after it.
    struct Case {
        QJsonValue numbers;
        int err;
        const char* errmsg;
        QList<int> gone;  // logs gone after this case
    } cases[] = {
        {QJsonArray{}, 9995, "缺少参数: lognos", {}},
        {QJsonValue(3), 9995, "缺少参数: lognos", {}},
        {QJsonValue("3"), 9995, "缺少参数: lognos", {}},
        {QJsonObject{{"a", 3}}, 9995, "缺少参数: lognos", {}},
        {QJsonArray{QJsonValue::Null, QJsonArray{3}, QJsonObject{{"n", 3}}, 0, -1, 0.99, "zz"},
         9995,
         "缺少参数: lognos",
         {}},
        {QJsonArray{3, 3, -1, 0, 7}, 0, "", {3, 7}},
        // Decimal text, else hexadecimal text: "12" and "1f" are 12 and 31.
        {QJsonArray{"12", "1f"}, 0, "", {3, 7, 12, 31}},
        {QJsonArray{3, 41, 2000}, 9999, "", {3, 7, 12, 31}},
        {QJsonArray{7.9, false, true}, 0, "", {1, 3, 7, 12, 31}},
    };
    // Numbers are cut to integers and those below 1 dropped; if none is left, the answer is 9995.
    // So 0.99 counts as 0, while 7.9, false and true become 7, 0 and 1. One existing log is enough
    // for success: 7 is gone by then, but 1 is still there. With 3, 41 and 2000 none exists any
    // more, which gives 9999.
    for (const Case& c : cases) {
        MethodReply r = remove(c.numbers);
        // The value is wrapped in an object because a QJsonDocument holds an object or an array at
        // its top, and some cases are a bare number or text.
        const std::string label =
            QJsonDocument(QJsonObject{{"n", c.numbers}}).toJson().toStdString();
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.errmsg, QString::fromUtf8(c.errmsg)) << label;
        EXPECT_FALSE(r.hasResults()) << label;
        // The exact set of remaining logs is compared after failed calls as well, so a refused
        // request that still deleted something would show.
        QList<int> expected = range(1, 40);
        for (int n : c.gone) expected.removeAll(n);
        EXPECT_EQ(remaining(), expected) << label;
    }
    EXPECT_EQ(call("clamav_log_remove").err, 9995);
    // The run and the quarantine record that named log 3 stay as they were.
    EXPECT_EQ(count("t_summary"), 1);
    EXPECT_EQ(query("SELECT log_no FROM t_infectes").first().value("log_no").toInt(), 3);
}

TEST_F(Logs, FilesOfALogAreListedInWindowsWithExactCountsBeyondTheBound) {
    addLogs(2);
    {
        // Log 1 gets two entries and then kMaxLogFileEntries errors, two more than the bound. The
        // last two errors are counted but not listed, which is how `errors` and `reccount` can
        // both equal the bound although other entries take up two places.
        LogFileRecorder recorder(&db(), 1);
        recorder.record(FileOutcome::Infected, "/data/0/e.com", "已隔离: /q/e.com", "Eicar",
                        QuarantinedAt{"/q/e.com", 7});
        recorder.record(FileOutcome::NotScanned, "/data/0/big.iso", "too large");
        for (int i = 0; i < kMaxLogFileEntries; ++i)
            recorder.record(FileOutcome::Error, "/data/0/f" + QString::number(i), "gone");
        ASSERT_TRUE(recorder.flush());
        // A second log with one entry shows that listing and removal keep to the log they are
        // given.
        LogFileRecorder other(&db(), 2);
        other.record(FileOutcome::Error, "/data/1/x", "read error");
        ASSERT_TRUE(other.flush());
    }
    MethodReply r = files(QJsonObject{{"logno", 1}, {"page", 1}, {"ofpage", 3}});
    ASSERT_EQ(r.err, 0) << r.errmsg.toStdString();
    QJsonObject listing = r.results();
    EXPECT_EQ(listing.value("reccount").toInt(), kMaxLogFileEntries);
    EXPECT_EQ(listing.value("errors").toInt(), kMaxLogFileEntries);  // exact, not bounded
    EXPECT_EQ(listing.value("notscanned").toInt(), 1);
    EXPECT_EQ(listing.value("entrylimit").toInt(), kMaxLogFileEntries);
    const QJsonArray records = listing.value("records").toArray();
    ASSERT_EQ(records.size(), 3);
    // Entries come back in the order they were recorded. `virus` is present here but missing from
    // the next record, which has no virus name, whereas `quarantined` and `iftno` are there even
    // when empty and 0.
    EXPECT_EQ(records[0].toObject(), (QJsonObject{{"path", "/data/0/e.com"},
                                                  {"outcome", "infected"},
                                                  {"reason", "已隔离: /q/e.com"},
                                                  {"virus", "Eicar"},
                                                  {"quarantined", "/q/e.com"},
                                                  {"iftno", 7}}));
    EXPECT_EQ(records[1].toObject(), (QJsonObject{{"path", "/data/0/big.iso"},
                                                  {"outcome", "notscanned"},
                                                  {"reason", "too large"},
                                                  {"quarantined", ""},
                                                  {"iftno", 0}}));
    EXPECT_EQ(records[2].toObject().value("outcome").toString(), "error");

    // The window rules of the other listings, but a window of at most
    // kMaxLogFilesWindow records (a larger one is clamped and the reply says
    // so in `ofpage`); a log without entries lists none.
    struct Case {
        // `shown` is the number of records returned and `ofpage` the window size reported back,
        // both 0 for an error reply without results. Starting at kMaxLogFileEntries - 1 leaves two
        // entries, yet ofpage stays 99, as it reports the window and not the number found. A
        // number too large for a log, 5e10, is treated as missing (9995), while 9 is valid but
        // unknown (9994).
        QJsonValue params;
        int err;
        const char* errmsg;
        int shown;
        int ofpage;
    } cases[] = {
        {QJsonObject{{"logno", 1}, {"page", kMaxLogFileEntries - 1}, {"ofpage", 99}}, 0, "", 2, 99},
        {QJsonObject{{"logno", 1}, {"page", 2}, {"ofpage", 5000}}, 0, "", kMaxLogFilesWindow,
         kMaxLogFilesWindow},
        {QJsonObject{{"logno", 1}, {"ofpage", 99999999}}, 0, "", kMaxLogFilesWindow,
         kMaxLogFilesWindow},
        {QJsonObject{{"logno", 1}, {"ofpage", kMaxLogFilesWindow}}, 0, "", kMaxLogFilesWindow,
         kMaxLogFilesWindow},
        {QJsonObject{{"logno", "2"}}, 0, "", 1, 1},
        {QJsonObject{{"logno", 1}, {"page", -3}, {"ofpage", 0}}, 0, "", 1, 1},
        {QJsonObject{{"logno", 0}}, 9995, "缺少参数: logno", 0, 0},
        {QJsonObject{{"page", 1}}, 9995, "缺少参数: logno", 0, 0},
        {QJsonObject{{"logno", 5e10}}, 9995, "缺少参数: logno", 0, 0},
        {QJsonObject{{"logno", 9}}, 9994, "没有找到日志: 9", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string label = QJsonDocument(c.params.toObject()).toJson().toStdString();
        r = files(c.params);
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.errmsg, QString::fromUtf8(c.errmsg)) << label;
        EXPECT_EQ(r.results().value("records").toArray().size(), c.shown) << label;
        EXPECT_EQ(r.results().value("ofpage").toInt(), c.ofpage) << label;
    }
    // A clamped window goes on where it stopped: the second window of the
    // maximum starts with the record after the first one's last.
    r = files(QJsonObject{{"logno", 1}, {"page", 1 + kMaxLogFilesWindow}, {"ofpage", 50000}});
    ASSERT_EQ(r.results().value("records").toArray().size(), kMaxLogFilesWindow);
    // Entries 1 and 2 are e.com and big.iso, so entry n from 3 on is f(n - 3). The window starts
    // at entry 1 + kMaxLogFilesWindow, hence the file number kMaxLogFilesWindow - 2.
    EXPECT_EQ(r.results().value("records").toArray().first().toObject().value("path"),
              "/data/0/f" + QString::number(kMaxLogFilesWindow - 2));

    // Removing a log takes its entries and counts along; the other log's stay.
    ASSERT_EQ(remove(QJsonArray{1}).err, 0);
    // DISTINCT is needed because a log has many entries but one row in t_logcount.
    EXPECT_EQ(query("SELECT DISTINCT log_no FROM t_logfile").size(), 1);
    EXPECT_EQ(query("SELECT log_no FROM t_logcount").size(), 1);
    EXPECT_EQ(files(QJsonObject{{"logno", 2}}).results().value("errors").toInt(), 1);
}

TEST_F(Logs, TheCleanUpAfterAMissionIsRemovedTakesItsLogsEntries) {
    // Mission 1's run (log 1) and a path scan (log 2) of the same folder.
    sql("INSERT INTO t_mission (msn_no, msn_type, msn_path) VALUES (1, 1, '/data/')");
    // Run 5 belongs to mission 1 and run 6 to no mission, while both logs have the same path. The
    // clean-up must therefore find its logs through the run; going by path would take log 2 as
    // well.
    sql("INSERT INTO t_summary (smy_no, msn_no, smy_type) VALUES (5, 1, 1), (6, NULL, 2)");
    sql("INSERT INTO t_log (log_no, smy_no, log_path) VALUES (1, 5, '/data/'), (2, 6, '/data/')");
    for (int logNo : {1, 2}) {
        LogFileRecorder recorder(&db(), logNo);
        recorder.record(FileOutcome::Error, "/data/x", "gone");
        ASSERT_TRUE(recorder.flush());
    }
    ASSERT_EQ(call("clamav_mission_remove", QJsonObject{{"msnnos", QJsonArray{1}}})
                  .err,
              0);
    const QList<QJsonObject> onlyTheSecond{QJsonObject{{"log_no", 2}}};
    // Without DISTINCT this also proves that exactly one entry is left, the one recorded for log
    // 2.
    EXPECT_EQ(query("SELECT log_no FROM t_logfile"), onlyTheSecond);
    EXPECT_EQ(query("SELECT log_no FROM t_logcount"), onlyTheSecond);
}

TEST_F(Logs, ARecordsFileFromBeforeGainsTheOutcomeTables) {
    addLogs(1);
    // Both tables go, but the log itself stays, as in a file written before they existed.
    sql("DROP TABLE t_logfile; DROP TABLE t_logcount");
    router = std::make_unique<RequestRouter>();
    OV2Journals journal;
    ASSERT_TRUE(router->loadConfigure(journal, QJsonObject{{"database", dir.file("records.db")},
                                                           {"url", "http://127.0.0.1:9/i"}}));
    MethodReply r = files(QJsonObject{{"logno", 1}});
    // A log that exists without entries is a success with a count of 0, unlike an unknown number,
    // which is an error.
    EXPECT_EQ(r.err, 0) << r.errmsg.toStdString();
    EXPECT_EQ(r.results().value("reccount").toInt(), 0);
    // Comparing with QJsonValue(0) demands that the key is present, as a missing one would be
    // undefined and not equal to 0.
    EXPECT_EQ(list().results().value("records").toArray().first().toObject().value("errors"),
              QJsonValue(0));
}

TEST_F(Logs, RemovesLongListsOfNumbers) {
    // The recursion adds one while i is below 1300, so the numbers run from 1 to 1300 and match
    // the list built below. Removal has to accept such a list in one call.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
        "INSERT INTO t_log (log_path) SELECT '/d/' || i FROM n");
    QJsonArray all;
    for (int n = 1; n <= 1300; ++n) all.append(n);
    EXPECT_EQ(remove(all).err, 0);
    EXPECT_EQ(count("t_log"), 0);
}

TEST_F(Logs, DatabaseFailuresAnswerWithTheirCodes) {
    addLogs(2);
    // The trigger makes SQLite refuse the delete with a text of its own, which must reach the
    // caller after the service's prefix.
    sql("CREATE TRIGGER keep BEFORE DELETE ON t_log BEGIN SELECT RAISE(ABORT, 'logs stay'); END");
    MethodReply r = remove(QJsonArray{1});
    EXPECT_EQ(r.err, 9975);
    EXPECT_EQ(r.errmsg, "删除日志失败: logs stay");
    EXPECT_EQ(count("t_log"), 2);

    // The table can still be counted, so the listing gets as far as reading the rows and fails
    // there. This has to come before the table is renamed, because from then on the count fails
    // first and the row query is not reached.
    sql("ALTER TABLE t_log RENAME COLUMN log_file TO log_name");
    r = list();
    EXPECT_EQ(r.err, 9975);
    EXPECT_EQ(r.errmsg, "取日志内容失败: no such column: log_file");
    EXPECT_FALSE(r.hasResults());

    sql("ALTER TABLE t_log RENAME TO t_old");
    r = list();
    EXPECT_EQ(r.err, 9975);
    EXPECT_EQ(r.errmsg, "取日志总数失败: no such table: t_log");
    EXPECT_FALSE(r.hasResults());
}

// Uses a real process without the fixture, since the lines are read from the service's output.
// Level 2 turns on the error lines, 16 and 32 each turn on the notice for an empty log list, and 0
// prints neither.
TEST(LogsService, ConsoleLinesFollowTheirDebugBits) {
    struct Case {
        int level;
        bool notice;  // "没有日志纪录"
        bool error;   // "SQLerr: ..." and "删除日志失败: ..."
    } cases[] = {{2, false, true}, {16, true, false}, {32, true, false}, {0, false, false}};
    for (const Case& c : cases) {
        // A fresh directory and process per case, so that records and output of one level cannot
        // leak into the next.
        ShortTempDir dir;
        ServiceProcess service(dir.path());
        ASSERT_TRUE(service.start(serviceConfig(dir, c.level))) << service.output().toStdString();
        OV2RpcClient client;
        ASSERT_TRUE(client.connectTo(dir.file("av.sock")));
        QJsonObject reply;
        // The table is still empty here, which is what triggers the notice. This call must stay
        // ahead of the insert below.
        ASSERT_TRUE(client.call("clamav_log_alload", {}, reply));
        EXPECT_EQ(reply.value("err").toInt(), 0);
        EXPECT_EQ(reply.value("results").toObject(), QJsonObject{});
        // Written to the records file from outside while the service is running. The first row
        // gets number 1, which the removal then asks for and the trigger refuses.
        ASSERT_TRUE(runSqlOn(dir.file("records.db"),
                             "INSERT INTO t_log (log_path) VALUES ('/x/');"
                             "CREATE TRIGGER keep BEFORE DELETE ON t_log "
                             "BEGIN SELECT RAISE(ABORT, 'logs stay'); END;"));
        ASSERT_TRUE(client.call("clamav_log_remove", {{"lognos", QJsonArray{1}}}, reply));
        EXPECT_EQ(reply.value("err").toInt(), 9975);
        ASSERT_TRUE(runSqlOn(dir.file("records.db"), "ALTER TABLE t_log RENAME TO t_old;"));
        ASSERT_TRUE(client.call("clamav_log_alload", {}, reply));
        EXPECT_EQ(reply.value("err").toInt(), 9975);
        // The service is ended first, so that the output read afterwards is complete. An exit
        // status of 0 also shows that the failed queries did not upset its shutdown.
        EXPECT_EQ(service.signalAndWait(SIGTERM), 0);

        const QString out = service.output();
        // The blank before and the line break after the text pin the end of the line, while
        // whatever stands before it is left open.
        EXPECT_EQ(out.contains(" 没有日志纪录\n"), c.notice) << c.level;
        EXPECT_EQ(out.contains(" 删除日志失败: logs stay\n"), c.error) << c.level;
        EXPECT_EQ(out.contains(" SQLerr: no such table: t_log\n"), c.error) << c.level;
    }
}

}  // namespace
