// The table of the antivirus methods: one row per method, the only place a
// method is named. A row holds the method's name, how the service runs it
// (flags), the service's own usage texts (Chinese, answered to "help" and
// collected by help_interfaces), and the client's English text (avctl help).
// Adding a method is one row here plus its work, a member function of
// RequestRouter of the same name (clamav/rpc/router_*.cpp), which the row
// declares: a row without its work does not link, a work without its row does
// not compile.
//
// The rows are an X-macro list, expanded twice: below into kMethods, plain
// constant rows that the service and the client both read, and by
// RequestRouter into the declarations and pointers of its work functions, in
// the same order. The client gets this header alone, as replycodes.h; it
// depends on nothing. Constant data: any thread may read it.
//
// help_interfaces is the framework's own method (ov2/ov2todorouter.cpp) and
// has no row here.
#pragma once

#include <cstddef>

namespace methodtable {

// Turns one macro list of methods into a constant array of plain rows and checks that array while
// compiling. Each METHOD entry passes through the ROW and PARAM helper macros into a Method
// holding its Param entries, and kMethods collects them in list order. The flag bits below are
// or-ed into a row's flags; among them, kFixedUsage also decides how strictly rowsComplete judges
// the row's Chinese texts. The order of definitions matters: the structs and shared texts come
// before the array, and the array before the check that reads it. Nothing here is built or changed
// at run time.
enum Flag : unsigned {
    // Debug bit 8 (DebugMethod) prints the method's name as a call begins.
    kTraceName = 1u << 0,
    // The call's clock restarts (the journal's begin) before the work.
    kBeginsJournal = 1u << 1,
    // The reply grows with the records asked for: the transport builds it
    // within its reply budget (OV2ReplyBudget::markListing).
    kListing = 1u << 2,
    // Callers have long received this method's usage as {"comment": zh}
    // alone (or {} where zh is null) and read it so: those keys stay exactly
    // that. What is described beyond them goes under keys of its own:
    // "options" and "options-comment" for the parameters with a Chinese text
    // (parameters added later, all optional), "results-comment" for zhResults.
    // Without the flag the usage is {"comment", "params", "params-comment"}
    // (and "results-comment" when given) with every parameter in it.
    kFixedUsage = 1u << 3,
};

// One parameter of a method, filled by position from a PARAM entry. All five fields are pointers
// to string literals, so nothing is owned or freed. Since they share one type, swapping two of
// them in an entry still compiles; keep the order here, in PARAM and in
// QVCLAMAV_METHOD_TABLE_PARAM the same.
struct Param {
    // The key in the PARAMS object, such as "msnnos". Null is not a parameter at all but the end
    // mark: slots of params that a row leaves unfilled are zero-initialized and so carry a null
    // name.
    const char* name;
    // Wording for a reader rather than a type to be parsed: the rows also use phrases such as "0
    // or 1". It must not be empty.
    const char* type;       // English: "string", "integer", "array of integers", ...
    // Never null. It may be empty only in a row with kFixedUsage, where a filled text marks a
    // parameter described beyond the fixed keys: in clamav_mission_create, path has "" here and
    // exclude has a text.
    const char* zh;         // the service's short text ("日志号"); "" when not described
    // Filled exactly when zh is filled; rowsComplete refuses a parameter that has one of the two
    // without the other.
    const char* zhComment;  // the service's longer text; "" when not described
    // Required for every parameter, with or without kFixedUsage, because the client's help has no
    // other text to show for it.
    const char* en;         // avctl help's text
};

// Size of the params array in every row. A row with more parameters fails to compile for too many
// initializers, so raise this number first. The longest row now, clamav_settings_save, has seven,
// which leaves one null slot as its end mark; a row with eight would have none, so a loop over
// params must also stop at the end of the array.
constexpr int kMaxParams = 8;

// One row of the table, an aggregate that QVCLAMAV_METHOD_TABLE_ROW fills by position. A field
// added, removed or moved here needs the same change in that macro and in the METHOD entries. Most
// fields are const char*, so the compiler does not notice two exchanged texts, and rowsComplete
// notices only when a required one turns out empty or null.
struct Method {
    // Made from the identifier in the METHOD entry, so it is spelled exactly like the C++ name
    // that another expansion of the list can declare.
    const char* name;
    // Plain unsigned instead of Flag, since or-ing two enumerators gives an unsigned value. 0 is
    // valid and means none of the special treatments, as in clamav_realtime_status.
    unsigned flags;          // Flag bits
    // Null and "" are different answers: with null, as in clamav_settings_load, the usage is {},
    // while with "", as in clamav_fresh_start, it still has a "comment" key with an empty text.
    // Code reading this must test for null before using the text. Without kFixedUsage it must be a
    // filled text.
    const char* zh;          // the usage's "comment"; nullptr for the empty usage {}
    // Never null. It is optional even for rows without kFixedUsage: clamav_scan_resume fills it,
    // clamav_log_files leaves it "".
    const char* zhResults;   // the usage's "results-comment"; "" for none
    // Must be filled in every row, since rowsComplete refuses null and "" alike.
    const char* en;          // avctl help: one line of what the method does
    // Held inside the row, not pointed to, so a row needs no second array and stays a constant
    // expression. A row written with () gets eight null entries, and its first name already ends
    // the list.
    Param params[kMaxParams];  // in order; the first with a null name ends them
    // In the present rows this is "" exactly where the method takes no parameters. rowsComplete
    // checks only that it is not null; whether the text is valid JSON and uses the names in params
    // is left to whoever edits the row.
    const char* example;     // PARAMS-JSON for `avctl METHOD PARAMS-JSON`; "" for none
    // Never null, so a reader can test the first character without a null check. Methods that
    // answer with a code alone, such as clamav_fresh_stop, have "".
    const char* results;     // avctl help: what "results" holds; "" when the reply has none
};

// Texts several rows share.
inline constexpr char kWindowEn[] =
    "number of the first record to list, counted from 1 (below 1 means 1)";
// For listings that state no upper limit. clamav_log_files has a text of its own because it also
// caps the count at 1000; a listing with such a cap must not use this one. The rows write it with
// methodtable:: in front, so that the list can also be expanded outside this namespace.
inline constexpr char kCountEn[] = "how many records to list (below 1 means 1)";

}  // namespace methodtable

// METHOD(name, flags, zh, zhResults, en, (PARAM...), example, results)
// PARAM(name, type, zh, zhComment, en)
// In the order avctl help lists them: related methods together.
#define QVCLAMAV_METHOD_TABLE(METHOD, PARAM)                                                      \
    METHOD(clamav_settings_load, kFixedUsage, nullptr, "",                                        \
           "read the settings file, apply it (quarantine folder, threads, daemon) and return it", \
           (), "", "the settings object; daemon is 1 when a clamd process runs, else 0")          \
    METHOD(clamav_settings_save, kFixedUsage, nullptr, "",                                        \
           "store PARAMS and apply them; the base keys are replaced whole, keys left out are "    \
           "dropped (daemon then counts as 0 and the daemon is stopped); engine and schedules "   \
           "change only when named (null removes one): avctl set changes one key",               \
           (PARAM("isolation", "string", "", "", "quarantine folder; applied only when it exists") \
            PARAM("daemon", "0 or 1", "", "", "whether clamav-daemon shall run")                  \
            PARAM("fresh", "0 or 1", "", "",                                                      \
                  "daily signature update (read when the service starts)")                        \
            PARAM("threads", "integer", "", "",                                                   \
                  "scanner processes per scan; in force from the next load")                      \
            PARAM("engine", "string", "", "",                                                     \
                  "\"clamdscan\" or \"clamd\": how files reach the daemon; kept when left out")   \
            PARAM("schedule", "object", "", "",                                                   \
                  "scheduled scan: interval 1 daily, 2 weekly, 3 monthly; hour, minute, week "    \
                  "(1-7), day (1-31)")                                                            \
            PARAM("schedules", "array", "", "",                                                   \
                  "further schedules of the same shape; kept when left out")),                    \
           "{\"isolation\":\"/srv/quarantine\",\"daemon\":1,\"fresh\":1,\"threads\":4}", "")      \
    METHOD(clamav_fresh_running, kFixedUsage, nullptr, "",                                        \
           "report the progress of the signature update; code 0 while one runs, 9999 after", (), \
           "",                                                                                    \
           "rate (percent), total and position (bytes), success (1 when the last run "            \
           "succeeded)")                                                                          \
    METHOD(clamav_fresh_start, kFixedUsage | kBeginsJournal, "", "",                              \
           "start a signature update (9871 when one runs already)", (), "", "")                   \
    METHOD(clamav_fresh_stop, kFixedUsage | kBeginsJournal, "", "",                               \
           "stop the running signature update, waiting up to 15 s", (), "", "")                   \
    METHOD(clamav_fresh_auto, kFixedUsage | kBeginsJournal, "", "",                               \
           "arm the daily signature update at an hour; an hour outside 0-23 switches it off",     \
           (PARAM("hour", "integer", "", "", "hour of the day, 0-23 (5 when left out)")),         \
           "{\"hour\":3}", "")                                                                    \
    METHOD(clamav_mission_alload, kFixedUsage | kBeginsJournal | kListing, "", "",                \
           "list the missions (folders and files on the scan list)", (), "",                      \
           "an object: path -> msnno, type (1 folder, 2 file), path, lastscantime, exclude "      \
           "(the folder mission's own exclusion patterns)")                                      \
    METHOD(clamav_mission_create, kFixedUsage | kBeginsJournal, "", "",                           \
           "put a folder or file on the scan list",                                               \
           (PARAM("path", "string", "", "", "absolute path of an existing folder or file")        \
            PARAM("exclude", "array of strings", "排除规则(可选)",                                \
                  "仅文件夹任务: 查杀该文件夹时不查的 glob 规则，按其下的相对路径匹配"             \
                  "(*.iso、backup/**、**/.snapshot/**)，计为已排除，不计为干净",                  \
                  "optional, folders only: glob patterns of what scans of it leave out, "         \
                  "matched below it (*.iso, backup/**, **/.snapshot/**)")),                       \
           "{\"path\":\"/srv/share/photos\",\"exclude\":[\"*.iso\"]}", "")                        \
    METHOD(clamav_mission_remove, kFixedUsage | kBeginsJournal, "", "",                           \
           "remove missions by number",                                                           \
           (PARAM("msnnos", "array of integers", "", "", "mission numbers (msnno)")),             \
           "{\"msnnos\":[1,2]}", "")                                                              \
    METHOD(clamav_log_alload, kFixedUsage | kBeginsJournal | kListing, "", "",                    \
           "list scan logs, a window at a time",                                                  \
           (PARAM("page", "integer", "", "", methodtable::kWindowEn)                              \
            PARAM("ofpage", "integer", "", "", methodtable::kCountEn)),                           \
           "{\"page\":1,\"ofpage\":20}",                                                          \
           "page, ofpage, reccount (all logs), records: logno, smyno (the request's id), path, "  \
           "step (1 scanning, 7 not completed, 9 completed), starttime, endtime, total, "         \
           "infectes, errors, notscanned, mode (full or changed), unchanged (files skipped as "   \
           "unchanged, counted in total), ending (done, stopped, refused, noscanner, "            \
           "scannerlost, interrupted; empty while scanning or when not known), excluded, "        \
           "rechecked, coverage (counts by outcome and reason: clean, unchanged, rechecked, "     \
           "infected, errors, notscanned, excluded by rule), warning (nofiles, fewfiles; empty "  \
           "for none), warningtext")                                                              \
    METHOD(clamav_log_files, kBeginsJournal | kListing,                                           \
           "列出一次查杀中没有通过的文件: 染毒(infected)、出错(error)、未完整查杀(notscanned)，"  \
           "每个日志最多保留 10000 条，计数不受此限",                                             \
           "",                                                                                    \
           "list the files of one scan that were not plainly clean, a window at a time",          \
           (PARAM("logno", "integer", "日志号", "clamav_log_alload 返回的 logno",                 \
                  "the scan log's number")                                                        \
            PARAM("page", "integer", "起始记录号(可选)", "从 1 开始的记录序号, 小于 1 按 1",      \
                  methodtable::kWindowEn)                                                         \
            PARAM("ofpage", "integer", "记录数(可选)",                                            \
                  "最多返回的记录数, 小于 1 按 1, 大于 1000 按 1000",                             \
                  "how many records to list (below 1 means 1, above 1000 means 1000)")),          \
           "{\"logno\":3,\"page\":1,\"ofpage\":20}",                                              \
           "logno, step, ending (as in clamav_log_alload), description, errors, notscanned, "     \
           "excluded, coverage, warning, warningtext (as in clamav_log_alload), page, ofpage, "   \
           "reccount, records: path, outcome (infected, error, notscanned, excluded: the first "  \
           "few of each rule), reason (for excluded: the rule), virus")                           \
    METHOD(clamav_log_remove, kFixedUsage | kBeginsJournal, "", "", "delete scan logs by number", \
           (PARAM("lognos", "array of integers", "", "", "log numbers (logno)")),                 \
           "{\"lognos\":[4,5]}", "")                                                              \
    METHOD(clamav_quarantined_alload, kFixedUsage | kBeginsJournal | kListing, "", "",            \
           "list the quarantine records, a window at a time",                                     \
           (PARAM("page", "integer", "", "", methodtable::kWindowEn)                              \
            PARAM("ofpage", "integer", "", "", methodtable::kCountEn)),                           \
           "{\"page\":1,\"ofpage\":20}",                                                          \
           "page, ofpage, reccount, records: iftno, time, filename, path (where it was found), "  \
           "virus, quarantined, removed (1 when the quarantined file is gone)")                   \
    METHOD(clamav_quarantined_reduce, kFixedUsage | kBeginsJournal, "", "",                       \
           "drop the records whose quarantined file is gone (covers the whole quarantine)",       \
           (PARAM("iftnos", "array of integers", "", "",                                          \
                  "must not be empty; its numbers are not used")),                                \
           "{\"iftnos\":[1]}", "amount: records dropped")                                         \
    METHOD(clamav_quarantined_remove, kFixedUsage | kBeginsJournal, "", "",                       \
           "delete quarantined files and their records",                                          \
           (PARAM("iftnos", "array of integers", "", "", "quarantine record numbers (iftno)")),    \
           "{\"iftnos\":[7]}", "")                                                                \
    METHOD(clamav_quarantined_restore, kFixedUsage | kBeginsJournal, "", "",                      \
           "move quarantined files back to where they were found; code 9978 when some were "      \
           "and others not, 9999 when none was",                                                  \
           (PARAM("iftnos", "array of integers", "", "", "quarantine record numbers (iftno)")),    \
           "{\"iftnos\":[7]}",                                                                    \
           "restored: the numbers restored; notrestored: iftno, reasoncode (1 no such record, "   \
           "2 something at the home path, 3 quarantined file gone, 4 no home path, 5 home "       \
           "folder missing or a link, 6 home folder replaced or changed owner or mode, 7 the "    \
           "move failed, 8 restored but the record stays), reason")                               \
    METHOD(clamav_scan_running, kFixedUsage | kBeginsJournal, "", "",                             \
           "report the progress of the scan and the missions' last scans", (), "",                \
           "running, path, currfile, total, scans (unchanged files included), infectes, "         \
           "percentage, missions, mode (full or changed), unchanged (files skipped as "           \
           "unchanged), excluded (left out by a rule), rechecked (unchanged, scanned again), "    \
           "smyno (the id of the running request, as clamav_scan_start gave it), paused (1: held "  \
           "by clamav_scan_pause or the window), pausedby (request or window), pausedsince, "    \
           "missionserror (why missions is empty: the database could not be read), paced (only " \
           "for a run at the idle priority: milliseconds its last file waited while the "        \
           "machine is busy)")                                                                   \
    METHOD(clamav_scan_start, kFixedUsage | kBeginsJournal | kTraceName, "",                      \
           "ids: 本次排队的每个查杀请求的编号(每个路径一个)；日志和进度以 smyno 带出，"            \
           "可交给 clamav_scan_stop 的 ids 只停止这些请求",                                       \
           "request a scan of a path, or of every folder mission; queued behind a running scan",  \
           (PARAM("type", "string", "", "", "\"path\" or \"task\" (the missions)")                \
            PARAM("path", "string", "", "",                                                       \
                  "with type \"path\": absolute path of the folder or file")                      \
            PARAM("mode", "string", "查杀方式(可选)",                                             \
                  "full: 查杀所有文件(默认); changed: 跳过上次查杀干净后没有变化的文件"           \
                  "(设备、inode、大小、修改时间和状态变更时间都与当时相同)；"                     \
                  "干净结论超过 reverifydays 天(默认 7)的未变化文件分散到各天用新的病毒库重查",   \
                  "optional: \"full\" (the default) scans every file; \"changed\" skips the "     \
                  "files unchanged since they were last found clean, but checks again those "     \
                  "whose clean verdict is older than the reverifydays setting (default 7), "      \
                  "spread over the days")),                                                       \
           "{\"type\":\"path\",\"path\":\"/srv/share\",\"mode\":\"changed\"}",                    \
           "ids: the id of each run queued (one per path; logs carry it as smyno)")               \
    METHOD(clamav_scan_stop, kFixedUsage | kBeginsJournal | kTraceName, "", "",                   \
           "ask the running scan to stop and drop the queued ones; with ids, just those",         \
           (PARAM("ids", "array of integers", "查杀请求编号(可选)",                               \
                  "clamav_scan_start 返回的 ids: 只停止这些请求，排队的或正在进行的，其余照常；"  \
                  "不指定时停止正在进行的查杀并取消所有排队的查杀",                               \
                  "optional: ids from clamav_scan_start; those runs stop, queued or running, "    \
                  "the others go on")),                                                           \
           "{\"ids\":[12]}", "")                                                                  \
    METHOD(clamav_scan_pause, kBeginsJournal | kTraceName,                                        \
           "暂停正在进行的查杀(以及排在其后的查杀)，保留进度、计数和日志，直到 clamav_scan_resume;" \
           "没有查杀时返回错误 9872",                                                              \
           "",                                                                                    \
           "pause the running scan and the ones queued behind it where they are (files already " \
           "with a scanner finish); its place, counts and log are kept until clamav_scan_resume; "\
           "error 9872 when no scan runs",                                                        \
           (), "", "")                                                                            \
    METHOD(clamav_scan_resume, kBeginsJournal | kTraceName,                                       \
           "继续被暂停的查杀; 定时查杀在查杀时间窗口(window)之外时仍然暂停(paused 为 1)",          \
           "resumed: 1 表示解除了暂停; paused: 1 表示仍因时间窗口暂停(pausedby 为 window)",        \
           "go on with a paused scan where it stopped; a scheduled scan outside the window "     \
           "setting stays paused until the window opens",                                        \
           (), "",                                                                                \
           "resumed (1: a pause was lifted), paused (1: still held, by the window), pausedby")   \
    METHOD(clamav_realtime_status, 0,                                                             \
           "实时防护的状态: 是否开启(enabled)、是否在监视(watching)及不能监视的原因(reason)、"    \
           "监视的文件夹(folders)、打开文件需等待结论的文件夹(blocking, blockreason)、"           \
           "等待期限秒数(deadline)、事件数(events)、到达时查杀的文件数(scanned)、"                \
           "染毒(infected)、出错(errors)、未完整查杀(notscanned)、排队(queued)、"                 \
           "排队最久的毫秒数(oldestqueued)、溢出(overflows)及因此排队的增量查杀(fallbackscans)、" \
           "被拦下的打开(opens)、已知干净直接放行(knownclean)、服务自身等进程直接放行(ignored)、" \
           "查杀后放行(allowed)、拒绝(denied)、"                                                  \
           "超过期限放行(deadlines)、正在等待(waiting)、"                                         \
           "交由内核直接放行(直到被写入)的已知干净文件数(ignoring)、当天的实时防护日志号(logno)", \
           "",                                                                                    \
           "report real-time protection: whether files are checked as they arrive, where, "      \
           "and what it has done",                                                                \
           (), "",                                                                                \
           "enabled, watching (0 or 1), reason (why watching is not possible), folders, "        \
           "blocking (folders whose opens wait for the verdict), blockreason, deadline "         \
           "(seconds), events, scanned, infected, errors, notscanned, queued, oldestqueued "     \
           "(ms), overflows, fallbackscans (changed-only scans queued after an overflow), "      \
           "opens (opens held), knownclean, ignored (the service's own and the daemon's), "      \
           "allowed (after the verdict), denied, deadlines (opens let through at the "           \
           "deadline), waiting, ignoring (files known clean whose opens the kernel lets "        \
           "through without asking until they are written), logno (today's real-time log)")    \
    METHOD(clamav_events, kBeginsJournal | kListing,                                              \
           "列出通知事件(发现病毒、查杀出错或无查杀服务、覆盖警告、更新失败、病毒库过旧、"        \
           "查杀服务中断与恢复、实时防护溢出)，每个事件带已送达的接收者",                         \
           "",                                                                                    \
           "list the events told to the receivers of the notify setting, a window at a time",    \
           (PARAM("page", "integer", "起始记录号(可选)", "从 1 开始的记录序号, 小于 1 按 1",      \
                  methodtable::kWindowEn)                                                         \
            PARAM("ofpage", "integer", "记录数(可选)", "最多返回的记录数, 小于 1 按 1",           \
                  methodtable::kCountEn)),                                                        \
           "{\"page\":1,\"ofpage\":20}",                                                          \
           "page, ofpage, reccount (all events kept), records: no, time (seconds since the "      \
           "epoch), kind (infected, scanerrors, noscanner, coverage, updatefailed, "              \
           "stalesignatures, daemonlost, daemonback, overflow), text, delivered (the receivers " \
           "it has reached)")                                                                     \
    METHOD(clamav_notify_test, kBeginsJournal,                                                    \
           "立即向每个通知接收者发送一条测试通知，返回各自的结果(name、ok、error)", "",           \
           "send a test message to every receiver of the notify setting now",                    \
           (), "", "an array: name, ok (true or false), error (why not)")

// Expands nothing: for an expansion that reads only some of a row's fields.
#define QVCLAMAV_METHOD_TABLE_SKIP(...)
// Removes the parentheses around a row's parameter list. The list arrives as one macro argument,
// (…), and writing this name in front of it makes a call whose arguments come out bare. It has to
// be variadic: once the PARAM entries are expanded, the commas inside their braces count as
// argument separators, and __VA_ARGS__ puts them all back. For () it yields nothing.
#define QVCLAMAV_METHOD_TABLE_LIST(...) __VA_ARGS__
// Makes a Param initializer and ends it with a comma, because PARAM entries follow one another in
// the list with no separator. PARAM("hour", "integer", "", "", "x") becomes {"hour", "integer",
// "", "", "x"}, and the comma after the last one is allowed in a braced list.
#define QVCLAMAV_METHOD_TABLE_PARAM(name, type, zh, zhComment, en) {name, type, zh, zhComment, en},
// Makes a Method initializer, in the field order of the struct. #name turns the identifier into
// text, and params is written without parentheses of its own because it brings them along. The
// clamav_fresh_stop entry becomes {"clamav_fresh_stop", kFixedUsage | kBeginsJournal, "", "",
// "stop …", {}, "", ""} and a comma, which separates it from the next row. The flag names are
// unqualified, so an expansion that uses them must be able to see the names of methodtable.
#define QVCLAMAV_METHOD_TABLE_ROW(name, flags, zh, zhResults, en, params, example, results) \
    {#name, flags, zh, zhResults, en, {QVCLAMAV_METHOD_TABLE_LIST params}, example, results},

namespace methodtable {

// The array takes its length from the list, so a new METHOD entry needs no count changed. Element
// i is the i-th entry, and any other full expansion of the same list lines up with it index by
// index. Being inline, it is one object shared by all source files that include the header; being
// constexpr, it can be read by the check below during compilation.
inline constexpr Method kMethods[] = {
    QVCLAMAV_METHOD_TABLE(QVCLAMAV_METHOD_TABLE_ROW, QVCLAMAV_METHOD_TABLE_PARAM)};
// Whole array size divided by the size of one row, which gives 24 for the present list. It follows
// the list by itself and is the bound for every index into kMethods.
inline constexpr std::size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// True for a text with at least one character. Null is tested first, so the pointer is not
// followed when there is nothing behind it. Null and "" give the same result, so where the two
// differ in meaning the callers test the pointer itself.
constexpr bool filled(const char* text) { return text && *text; }

// Compares two texts by their characters, since == on the pointers would compare addresses, and
// std::strcmp is not usable in a constant expression. Neither argument may be null. The loop goes
// on while both characters are equal and not the end: "clamav_scan_stop" and "clamav_scan_start"
// run together through "clamav_scan_st" and part at 'o' and 'a'. It cannot pass the end of b,
// because a zero there differs from any character still left in a.
constexpr bool sameText(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at a difference or at the common end, and only the latter makes these two
    // equal. This also settles prefixes: for "ab" and "abc" it compares the zero after "ab" with
    // 'c' and returns false.
    return *a == *b;
}

// What every row must hold: a name, the client's line, each parameter's type
// and English text; and a method not under the fixed usage describes itself
// and each of its parameters in Chinese. No two rows share a name.
constexpr bool rowsComplete() {
    // Goes through the rows in order and gives up at the first one that breaks a rule. When row i
    // is being checked, all rows before it have passed, which the comparison of names further down
    // relies on.
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        // By reference, since a row contains its whole parameter array.
        const Method& m = kMethods[i];
        // Two strengths of test: name and en must have characters, while example, results and
        // zhResults need only be non-null, with "" meaning none. zh is left out on purpose of this
        // condition, because its null has a meaning in rows with kFixedUsage.
        if (!filled(m.name) || !filled(m.en) || !m.example || !m.results || !m.zhResults)
            return false;
        // The mask keeps only that one bit. clamav_log_files has kBeginsJournal | kListing, 2 + 4
        // = 6, and 6 & 8 is 0, so it is not fixed; clamav_scan_start has 8 + 2 + 1 = 11, and 11 &
        // 8 is 8, so it is.
        const bool fixed = (m.flags & kFixedUsage) != 0;
        // Under the fixed usage an empty or null comment is part of what callers already read;
        // without it, the method would answer "help" with no description.
        if (!fixed && !filled(m.zh)) return false;
        // Visits all eight slots at most, so a completely filled row, which has no null name,
        // still ends the loop.
        for (const Param& p : m.params) {
            // Must come before the other tests: the unused slots hold null in every field and
            // would otherwise make each shorter row fail.
            if (!p.name) break;
            // As for the row itself, the client's texts must be filled, while the Chinese ones may
            // be "" but not null.
            if (!filled(p.type) || !filled(p.en) || !p.zh || !p.zhComment) return false;
            // Both Chinese texts or neither. A parameter with only the short one would be
            // announced without its explanation, and one with only the long one would have no
            // label.
            if (filled(p.zh) != filled(p.zhComment)) return false;
            // Looking at zh is enough here, because the line above has already made zhComment
            // match it. In a row with kFixedUsage the pair may stay empty, as for type and path of
            // clamav_scan_start, whose mode has both.
            if (!fixed && !filled(p.zh)) return false;
        }
        // Comparing with earlier rows only covers each pair once and keeps a row from being
        // compared with itself. With 24 rows that is 24 * 23 / 2 = 276 comparisons, all during
        // compilation. Both names are known to be non-null by now, as sameText requires.
        for (std::size_t j = 0; j < i; ++j)
            if (sameText(kMethods[j].name, m.name)) return false;
    }
    // Reached only when no row broke a rule, so a new rule belongs inside the loop, as another
    // early return of false.
    return true;
}
// Forces the check to run at compile time, in every source file that includes this header, so a
// faulty row stops the build of the service and of the client alike. The message does not name the
// row; look first at the entry changed last. It has to stand after kMethods, whose contents it
// reads.
static_assert(rowsComplete(), "a method row lacks a text it needs, or repeats a name");

}  // namespace methodtable
