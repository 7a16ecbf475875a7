-- Statement catalogue of the antivirus records. The service runs statements by
-- id only and composes no SQL of its own. A list of record numbers goes to a
-- statement as one parameter: the statements named *_numbers take `numbers`, a
-- JSON array of numbers read with json_each, so one statement takes a list of
-- any length and each number once.
--
-- Format: "SQL: <id>" starts a statement, its text follows, then "Params:" and
-- one "<name> <type>" line per parameter. The text must come before the params
-- block. Comments start at "--" anywhere on a line, even inside quotes, and "@"
-- anywhere in a text turns into ":", so neither may appear in a literal.
-- A parameter the caller leaves out is bound as '' when its type is string and
-- as NULL when it is integer.

SQL: syscfg_dbversion
SELECT cfg_value AS dbver
FROM sys_configure
WHERE cfg_key = 'Database.Version'
LIMIT 1;

-- Every mission with the start and end time of the newest log of its path.
SQL: mission_alload
SELECT m.*, l.log_starttime AS log_starttime, l.log_endtime AS log_endtime
FROM t_mission m
LEFT JOIN t_log l
    ON l.log_no = (SELECT MAX(x.log_no) FROM t_log x WHERE x.log_path = m.msn_path)
ORDER BY m.msn_no;

SQL: mission_loadby
SELECT msn_no, crt_time, msn_state, msn_caption, msn_path, msn_type, msn_schedule
FROM t_mission
WHERE msn_state = 0 AND msn_type = 1
ORDER BY msn_no;

SQL: mission_exists_path
SELECT *
FROM t_mission
WHERE msn_path = :path
LIMIT 1;
Params:
    path string

SQL: mission_append
INSERT INTO t_mission (msn_caption, msn_type, msn_path, msn_exclude)
VALUES (:caption, :type, :path, IFNULL(NULLIF(:exclude, ''), '[]'));
Params:
    caption string
    type integer
    path string
    exclude string

-- A folder mission's own exclusions (msn_exclude, a JSON array of patterns;
-- '[]' for none), added when missing each time the service opens the records.
SQL: mission_exclude_present
SELECT COUNT(*) AS cnt FROM pragma_table_info('t_mission') WHERE name = 'msn_exclude';

SQL: mission_exclude_add
ALTER TABLE t_mission ADD COLUMN msn_exclude TEXT DEFAULT '[]';

-- The exclusions of the mission of this path ('' or '/'-ended), none when it is none.
SQL: mission_exclude_of
SELECT msn_exclude FROM t_mission
WHERE msn_path = :path OR msn_path = :path || '/'
ORDER BY msn_no
LIMIT 1;
Params:
    path string

SQL: mission_remove_numbers
DELETE FROM t_mission WHERE msn_no IN (SELECT value FROM json_each(:numbers));
Params:
    numbers string

-- Clean-up after missions were removed; the three run in this order.
--
-- A run of a removed mission is a t_summary row of type 1 whose msn_no is set
-- and names no row of t_mission any more (mission numbers are never reused).
-- Such a run is the only way to tell its logs and records apart from those of
-- path scans of the same folder, so it is deleted last: _2 and _3 find their
-- rows through it, and _1 only deletes runs nothing refers to any more. A run
-- whose logs _2 deletes now goes at the next clean-up (or with the next batch
-- of scan requests, which clears t_summary anyway).
--
-- _1: runs of removed missions that no log and no quarantine record refers to
--     (queued runs that never started, and runs emptied by an earlier clean-up).
-- _2: logs of runs of removed missions. Path scans (type 2, msn_no NULL) and
--     runs of missions that still exist keep their logs.
-- _3: quarantine records of runs of removed missions that have no quarantined
--     file (ift_quarantined empty). A record with a file is the only handle on
--     that file, so it stays whatever happens to its mission.
SQL: mission_remove_unrelated_1
DELETE FROM t_summary
WHERE smy_type = 1 AND msn_no > 0
    AND NOT EXISTS (SELECT 1 FROM t_mission m WHERE m.msn_no = t_summary.msn_no)
    AND NOT EXISTS (SELECT 1 FROM t_log l WHERE l.smy_no = t_summary.smy_no)
    AND NOT EXISTS (SELECT 1 FROM t_infectes i WHERE i.smy_no = t_summary.smy_no);

SQL: mission_remove_unrelated_2
DELETE FROM t_log
WHERE smy_no IN (
    SELECT s.smy_no FROM t_summary s
    WHERE s.smy_type = 1 AND s.msn_no > 0
        AND NOT EXISTS (SELECT 1 FROM t_mission m WHERE m.msn_no = s.msn_no));

SQL: mission_remove_unrelated_3
DELETE FROM t_infectes
WHERE IFNULL(ift_quarantined, '') = ''
    AND smy_no IN (
        SELECT s.smy_no FROM t_summary s
        WHERE s.smy_type = 1 AND s.msn_no > 0
            AND NOT EXISTS (SELECT 1 FROM t_mission m WHERE m.msn_no = s.msn_no));

-- Queued runs, oldest first, each with its mode.
SQL: summary_loadby_unstart
SELECT smy_no, crt_time, msn_no, smy_caption, smy_type, smy_state, smy_step, smy_path,
    smy_starttime, smy_endtime, smy_times, smy_total, smy_scans, smy_infectes, smy_mode
FROM t_summary
WHERE smy_step <= 0
ORDER BY smy_no;

SQL: summary_start
UPDATE t_summary SET smy_step = 1 WHERE smy_no = :smyno;
Params:
    smyno integer

SQL: summary_clear
DELETE FROM t_summary;

-- A queued run keeps its mode with its row ('full' or 'changed'; a left-out
-- mode binds '', which scans in full).
SQL: summary_append
INSERT INTO t_summary (smy_caption, smy_type, msn_no, smy_step, smy_path, smy_total, smy_mode)
VALUES (:caption, :type, :msnno, :step, :path, :total, :mode);
Params:
    caption string
    type integer
    msnno integer
    step integer
    path string
    total integer
    mode string

-- The column of the queued runs' modes, added when missing each time the
-- service opens the records (rows from before it scan in full).
SQL: summarymode_present
SELECT COUNT(*) AS cnt FROM pragma_table_info('t_summary') WHERE name = 'smy_mode';

SQL: summarymode_add
ALTER TABLE t_summary ADD COLUMN smy_mode TEXT DEFAULT 'full';

SQL: summary_change_total
UPDATE t_summary SET smy_total = :total WHERE smy_no = :smyno;
Params:
    total integer
    smyno integer

SQL: quarantined_reccnt
SELECT COUNT(*) AS rec_cnt FROM t_infectes;

-- page counts records: the window starts at record number page (from 1).
SQL: quarantined_alload
SELECT *
FROM t_infectes
ORDER BY ift_no
LIMIT :ofpage OFFSET (:page - 1);
Params:
    page integer
    ofpage integer

SQL: infectes_append
INSERT INTO t_infectes (smy_no, log_no, ift_filename, ift_path, ift_quarantined, ift_virus)
VALUES (:smyno, :logno, :filename, :path, :qrafile, :virus);
Params:
    smyno integer
    logno integer
    filename string
    path string
    qrafile string
    virus string

SQL: infectes_loadby_numbers
SELECT *
FROM t_infectes
WHERE ift_no IN (SELECT value FROM json_each(:numbers))
ORDER BY ift_no;
Params:
    numbers string

SQL: infectes_remove_numbers
DELETE FROM t_infectes WHERE ift_no IN (SELECT value FROM json_each(:numbers));
Params:
    numbers string

SQL: log_reccnt
SELECT COUNT(*) AS rec_cnt FROM t_log;

-- page counts records: the window starts at record number page (from 1).
SQL: log_alload
SELECT log_no, crt_time, msn_no, smy_no, log_file, log_path, log_state, log_step,
    log_starttime, log_endtime, log_times, log_total, log_scans, log_infectes,
    log_description, log_ending
FROM t_log
ORDER BY log_no
LIMIT :ofpage OFFSET (:page - 1);
Params:
    page integer
    ofpage integer

SQL: log_append
INSERT INTO t_log (smy_no, log_file, log_path, log_step, log_total)
VALUES (:smyno, :file, :path, :step, :total);
Params:
    smyno integer
    file string
    path string
    step integer
    total integer

SQL: log_remove_numbers
DELETE FROM t_log WHERE log_no IN (SELECT value FROM json_each(:numbers));
Params:
    numbers string

-- Closes a log: the total becomes what was actually scanned, and the number of
-- infections is counted from the quarantine records of the log.
SQL: log_complete
UPDATE t_log
SET log_step = :step,
    log_times = :times,
    log_total = :scans,
    log_scans = :scans,
    log_endtime = datetime('now', 'localtime'),
    log_infectes = (SELECT COUNT(*) FROM t_infectes WHERE log_no = :logno),
    log_description = :description,
    log_ending = :ending
WHERE log_no = :logno;
Params:
    step integer
    times integer
    scans integer
    logno integer
    description string
    ending string

-- How a log ended, as a stable code (log_ending: done, stopped, refused,
-- noscanner, scannerlost, interrupted; empty while it runs). The column is
-- added when missing, each time the service opens the records; the logs that
-- ended before it get theirs from their step and, once, from the service's own
-- descriptions of that time.
SQL: logending_present
SELECT COUNT(*) AS cnt FROM pragma_table_info('t_log') WHERE name = 'log_ending';

SQL: logending_add
ALTER TABLE t_log ADD COLUMN log_ending TEXT DEFAULT '';
UPDATE t_log SET log_ending = CASE
    WHEN log_step = 9 THEN 'done'
    WHEN log_step <> 7 THEN ''
    WHEN log_description LIKE '%查杀已手动停止%' THEN 'stopped'
    WHEN log_description LIKE '无法连接查杀服务%' THEN 'noscanner'
    WHEN log_description LIKE '查杀服务中断%' THEN 'scannerlost'
    WHEN log_description LIKE '被查杀文件(夹)%' THEN 'refused'
    WHEN log_description LIKE '查杀被中断%' THEN 'interrupted'
    ELSE '' END;

-- What each scan found besides plainly clean files. t_logfile holds one entry
-- per such file of a log (outcome 'infected', 'error' or 'notscanned', the
-- reason, the virus name when there is one, and where the file went into the
-- quarantine with its record's number when it did), t_logcount the exact numbers of
-- errors and of files not fully scanned of a log. Both are created when
-- missing, so a records file made before them keeps working; the service runs
-- logfile_prepare each time it opens the records.
SQL: logfile_prepare
CREATE TABLE IF NOT EXISTS t_logfile (
    lgf_no INTEGER PRIMARY KEY AUTOINCREMENT,
    crt_time DATETIME DEFAULT (datetime('now', 'localtime')),
    log_no INTEGER DEFAULT 0,
    lgf_path TEXT DEFAULT '',
    lgf_outcome TEXT DEFAULT '',
    lgf_reason TEXT DEFAULT '',
    lgf_virus TEXT DEFAULT '',
    lgf_quarantined TEXT DEFAULT '',
    lgf_iftno INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS t_logfile_log_no__index ON t_logfile (log_no ASC);
CREATE TABLE IF NOT EXISTS t_logcount (
    lgc_no INTEGER PRIMARY KEY AUTOINCREMENT,
    crt_time DATETIME DEFAULT (datetime('now', 'localtime')),
    log_no INTEGER UNIQUE,
    lgc_errors INTEGER DEFAULT 0,
    lgc_notscanned INTEGER DEFAULT 0
);

-- Where a file went into the quarantine (lgf_quarantined, its path there, and
-- lgf_iftno, its quarantine record; '' and 0 when it did not). The columns are
-- added when missing, each time the service opens the records, after
-- logfile_prepare; the entries written before them get theirs once: from the
-- quarantine record of the same log and path (for the last entry of that path
-- that is not an error: a file found in the move directory at a run's end has
-- an earlier entry as well), else from the service's own reasons of that time
-- (then without a record number).
SQL: logfile_quarantine_present
SELECT COUNT(*) AS cnt FROM pragma_table_info('t_logfile') WHERE name = 'lgf_iftno';

SQL: logfile_quarantine_add
ALTER TABLE t_logfile ADD COLUMN lgf_quarantined TEXT DEFAULT '';
ALTER TABLE t_logfile ADD COLUMN lgf_iftno INTEGER DEFAULT 0;
UPDATE t_logfile SET lgf_iftno = (SELECT MIN(i.ift_no) FROM t_infectes i
    WHERE i.log_no = t_logfile.log_no AND i.ift_path = t_logfile.lgf_path)
WHERE lgf_no IN (SELECT (SELECT MAX(f.lgf_no) FROM t_logfile f
    WHERE f.log_no = i.log_no AND f.lgf_path = i.ift_path AND f.lgf_outcome <> 'error')
    FROM t_infectes i WHERE i.log_no > 0);
UPDATE t_logfile SET lgf_quarantined = CASE
    WHEN lgf_iftno > 0 THEN
        IFNULL((SELECT ift_quarantined FROM t_infectes WHERE ift_no = lgf_iftno), '')
    WHEN lgf_reason LIKE '已隔离: %' THEN substr(lgf_reason, 6)
    WHEN lgf_reason LIKE '已隔离（在隔离区中找到）: %' THEN substr(lgf_reason, 15)
    ELSE '' END;

-- A batch of entries of one log: entries is a JSON array of objects with the
-- keys path, outcome, reason and (optionally) virus, quarantined and iftno.
SQL: logfile_append
INSERT INTO t_logfile (log_no, lgf_path, lgf_outcome, lgf_reason, lgf_virus, lgf_quarantined,
    lgf_iftno)
SELECT :logno, IFNULL(json_extract(value, '$.path'), ''),
    IFNULL(json_extract(value, '$.outcome'), ''), IFNULL(json_extract(value, '$.reason'), ''),
    IFNULL(json_extract(value, '$.virus'), ''), IFNULL(json_extract(value, '$.quarantined'), ''),
    IFNULL(json_extract(value, '$.iftno'), 0)
FROM json_each(:entries);
Params:
    logno integer
    entries string

SQL: logcount_save
INSERT OR REPLACE INTO t_logcount (log_no, lgc_errors, lgc_notscanned)
VALUES (:logno, :errors, :notscanned);
Params:
    logno integer
    errors integer
    notscanned integer

SQL: logfile_reccnt
SELECT COUNT(*) AS rec_cnt FROM t_logfile WHERE log_no = :logno;
Params:
    logno integer

-- page counts records: the window starts at record number page (from 1).
SQL: logfile_alload
SELECT lgf_no, lgf_path, lgf_outcome, lgf_reason, lgf_virus, lgf_quarantined, lgf_iftno
FROM t_logfile
WHERE log_no = :logno
ORDER BY lgf_no
LIMIT :ofpage OFFSET (:page - 1);
Params:
    logno integer
    page integer
    ofpage integer

-- One log with its counts (0 before any were written).
SQL: logcount_loadone
SELECT l.log_no AS log_no, l.log_step AS log_step, l.log_description AS log_description,
    IFNULL(l.log_ending, '') AS log_ending, IFNULL(c.lgc_errors, 0) AS errors, IFNULL(c.lgc_notscanned, 0) AS notscanned,
    IFNULL(s.lgs_coverage, '') AS coverage, IFNULL(s.lgs_warning, '') AS warning,
    IFNULL(s.lgs_warningtext, '') AS warningtext
FROM t_log l
LEFT JOIN t_logcount c ON c.log_no = l.log_no
LEFT JOIN t_logscan s ON s.log_no = l.log_no
WHERE l.log_no = :logno;
Params:
    logno integer

-- The counts of the logs of one window of log_alload, by log_no, with the mode,
-- the files skipped as unchanged (a log without them was a full scan), the
-- coverage report and its warning.
SQL: logcount_alload
SELECT l.log_no AS log_no,
    IFNULL(c.lgc_errors, 0) AS errors, IFNULL(c.lgc_notscanned, 0) AS notscanned,
    IFNULL(s.lgs_mode, 'full') AS mode, IFNULL(s.lgs_unchanged, 0) AS unchanged,
    IFNULL(s.lgs_coverage, '') AS coverage, IFNULL(s.lgs_warning, '') AS warning,
    IFNULL(s.lgs_warningtext, '') AS warningtext
FROM t_log l
LEFT JOIN t_logcount c ON c.log_no = l.log_no
LEFT JOIN t_logscan s ON s.log_no = l.log_no
ORDER BY l.log_no
LIMIT :ofpage OFFSET (:page - 1);
Params:
    page integer
    ofpage integer

-- Entries and counts whose log is gone (removed, or cleaned up after its mission).
SQL: logfile_remove_orphans
DELETE FROM t_logfile WHERE log_no NOT IN (SELECT log_no FROM t_log);
DELETE FROM t_logcount WHERE log_no NOT IN (SELECT log_no FROM t_log);
DELETE FROM t_logscan WHERE log_no NOT IN (SELECT log_no FROM t_log);

-- Files last found clean, for scans that skip files unchanged since. One entry
-- per path (its text form): clf_key is the service's key of the path's bytes,
-- the others the file's device, inode, size, and modification and change times
-- in nanoseconds, and the log of the run that wrote it. t_logscan keeps each
-- log's mode ('full' or 'changed') and its number of files skipped as
-- unchanged. Both are created when missing, like t_logfile, by
-- cleanfile_prepare each time the service opens the records.
SQL: cleanfile_prepare
CREATE TABLE IF NOT EXISTS t_cleanfile (
    clf_path TEXT PRIMARY KEY,
    clf_key INTEGER DEFAULT 0,
    clf_device INTEGER DEFAULT 0,
    clf_inode INTEGER DEFAULT 0,
    clf_size INTEGER DEFAULT 0,
    clf_mtime INTEGER DEFAULT 0,
    clf_ctime INTEGER DEFAULT 0,
    log_no INTEGER DEFAULT 0,
    clf_checked INTEGER DEFAULT 0,
    clf_version TEXT DEFAULT ''
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS t_logscan (
    log_no INTEGER PRIMARY KEY,
    lgs_mode TEXT DEFAULT 'full',
    lgs_unchanged INTEGER DEFAULT 0,
    lgs_coverage TEXT DEFAULT '',
    lgs_covered INTEGER DEFAULT 0,
    lgs_warning TEXT DEFAULT '',
    lgs_warningtext TEXT DEFAULT ''
);

-- What a file's clean verdict was given with: clf_checked the time (seconds
-- since the epoch) and clf_version the daemon's VERSION answer; made with the
-- table, added to a table from before them. Entries written
-- before these columns count as checked when the columns are added, so a
-- records file from before does not make the next changed-only scan read
-- every file again; they fall due spread over the days that follow.
SQL: cleanfile_checked_present
SELECT COUNT(*) AS cnt FROM pragma_table_info('t_cleanfile') WHERE name = 'clf_checked';

SQL: cleanfile_checked_add
ALTER TABLE t_cleanfile ADD COLUMN clf_checked INTEGER DEFAULT 0;
ALTER TABLE t_cleanfile ADD COLUMN clf_version TEXT DEFAULT '';
UPDATE t_cleanfile SET clf_checked = CAST(strftime('%s', 'now') AS INTEGER);

-- Each log's coverage report (lgs_coverage, a JSON object of counts), the files
-- it covered (lgs_covered: found clean, unchanged or infected) and its
-- coverage warning (lgs_warning a code, '' for none; lgs_warningtext for
-- people). Made with the table, added when missing like the columns above.
SQL: logscan_coverage_present
SELECT COUNT(*) AS cnt FROM pragma_table_info('t_logscan') WHERE name = 'lgs_coverage';

SQL: logscan_coverage_add
ALTER TABLE t_logscan ADD COLUMN lgs_coverage TEXT DEFAULT '';
ALTER TABLE t_logscan ADD COLUMN lgs_covered INTEGER DEFAULT 0;
ALTER TABLE t_logscan ADD COLUMN lgs_warning TEXT DEFAULT '';
ALTER TABLE t_logscan ADD COLUMN lgs_warningtext TEXT DEFAULT '';

-- The files the last completed full scan of this path before log logno
-- covered; no row when there was none.
SQL: logscan_lastfull
SELECT s.lgs_covered AS covered
FROM t_logscan s
JOIN t_log l ON l.log_no = s.log_no
WHERE l.log_path = :path AND l.log_no < :logno AND s.lgs_mode = 'full'
    AND l.log_ending = 'done' AND s.lgs_coverage <> ''
ORDER BY l.log_no DESC
LIMIT 1;
Params:
    path string
    logno integer

SQL: logscan_coverage_save
UPDATE t_logscan
SET lgs_coverage = :coverage, lgs_covered = :covered, lgs_warning = :warning,
    lgs_warningtext = :warningtext
WHERE log_no = :logno;
Params:
    logno integer
    coverage string
    covered integer
    warning string
    warningtext string

-- A batch of files found clean: entries is a JSON array of objects with the
-- keys p (path), k, d, i, s, m, c (key, device, inode, size, times) and t (when
-- checked), the numbers as decimal text, since a JSON number holds only 53
-- bits; version is the signatures' version they were checked with.
SQL: cleanfile_save
INSERT OR REPLACE INTO t_cleanfile
    (clf_path, clf_key, clf_device, clf_inode, clf_size, clf_mtime, clf_ctime, log_no,
     clf_checked, clf_version)
SELECT json_extract(value, '$.p'), CAST(json_extract(value, '$.k') AS INTEGER),
    CAST(json_extract(value, '$.d') AS INTEGER), CAST(json_extract(value, '$.i') AS INTEGER),
    CAST(json_extract(value, '$.s') AS INTEGER), CAST(json_extract(value, '$.m') AS INTEGER),
    CAST(json_extract(value, '$.c') AS INTEGER), :logno,
    CAST(json_extract(value, '$.t') AS INTEGER), :version
FROM json_each(:entries)
WHERE json_extract(value, '$.p') IS NOT NULL;
Params:
    logno integer
    entries string
    version string

-- paths is a JSON array of path texts.
SQL: cleanfile_forget
DELETE FROM t_cleanfile WHERE clf_path IN (SELECT value FROM json_each(:paths));
Params:
    paths string

-- The number of entries whose path lies in [from, to).
SQL: cleanfile_count
SELECT COUNT(*) AS cnt FROM t_cleanfile WHERE clf_path >= :from AND clf_path < :to;
Params:
    from string
    to string

-- One page of the entries whose path lies between after and to (both left out),
-- in path order: ids holds seven numbers per entry (key, device, inode, size,
-- times, when checked), blank separated; last is the page's greatest path, cnt
-- its number of entries. One lower bound only, so each page starts where the
-- last one ended.
SQL: cleanfile_load
SELECT group_concat(printf('%d %d %d %d %d %d %d', clf_key, clf_device, clf_inode, clf_size,
        clf_mtime, clf_ctime, IFNULL(clf_checked, 0)), ' ') AS ids,
    MAX(clf_path) AS last, COUNT(*) AS cnt
FROM (SELECT * FROM t_cleanfile
      WHERE clf_path > :after AND clf_path < :to
      ORDER BY clf_path
      LIMIT :limit);
Params:
    to string
    after string
    limit integer

-- After a full scan of root: the entries in [from, to) (and of root itself)
-- that the scan (log logno) did not write are of files that are gone.
SQL: cleanfile_drop_gone
DELETE FROM t_cleanfile
WHERE ((clf_path >= :from AND clf_path < :to) OR clf_path = :root) AND log_no <> :logno;
Params:
    from string
    to string
    root string
    logno integer

SQL: logscan_save
INSERT OR REPLACE INTO t_logscan (log_no, lgs_mode, lgs_unchanged)
VALUES (:logno, :mode, :unchanged);
Params:
    logno integer
    mode string
    unchanged integer

-- The outbox of events told to receivers (webhooks, mail, syslog). Every
-- event is written here first, so none is lost while a receiver is down or the
-- service restarts: t_event holds the events (time in seconds since the epoch,
-- kind, text for people, facts as JSON, and the burst they belong to: events of
-- one group and kind are told together), t_eventreceiver each receiver's place
-- in them: every event from rcv_first up to rcv_delivered has reached it, the
-- next ones wait (rcv_tries failed tries so far, the next at rcv_next, in
-- milliseconds since the epoch, after rcv_error). Made when missing.
SQL: event_prepare
CREATE TABLE IF NOT EXISTS t_event (
    evt_no INTEGER PRIMARY KEY AUTOINCREMENT,
    evt_time INTEGER DEFAULT 0,
    evt_kind TEXT DEFAULT '',
    evt_text TEXT DEFAULT '',
    evt_data TEXT DEFAULT '{}',
    evt_group TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS t_eventreceiver (
    rcv_name TEXT PRIMARY KEY,
    rcv_first INTEGER DEFAULT 0,
    rcv_delivered INTEGER DEFAULT 0,
    rcv_tries INTEGER DEFAULT 0,
    rcv_next INTEGER DEFAULT 0,
    rcv_error TEXT DEFAULT ''
) WITHOUT ROWID;

SQL: event_append
INSERT INTO t_event (evt_time, evt_kind, evt_text, evt_data, evt_group)
VALUES (:time, :kind, :text, :data, :grp);
Params:
    time integer
    kind string
    text string
    data string
    grp string

-- The events after number `after`, oldest first.
SQL: event_after
SELECT evt_no, evt_time, evt_kind, evt_text, evt_data, evt_group
FROM t_event
WHERE evt_no > :after
ORDER BY evt_no
LIMIT :limit;
Params:
    after integer
    limit integer

SQL: event_last
SELECT IFNULL(MAX(evt_no), 0) AS last FROM t_event;

SQL: event_reccnt
SELECT COUNT(*) AS rec_cnt FROM t_event;

-- page counts records: the window starts at record number page (from 1).
SQL: event_alload
SELECT evt_no, evt_time, evt_kind, evt_text, evt_group
FROM t_event
ORDER BY evt_no
LIMIT :ofpage OFFSET (:page - 1);
Params:
    page integer
    ofpage integer

-- Events older than `before` (seconds since the epoch) go, told or not.
SQL: event_purge
DELETE FROM t_event WHERE evt_time < :before;
Params:
    before integer

-- The run of events after number `after` that share the kind and group given,
-- up to the first event that does not: its last number and its length.
SQL: event_run
SELECT IFNULL(MAX(evt_no), 0) AS last, COUNT(*) AS cnt
FROM t_event
WHERE evt_no > :after AND evt_kind = :kind AND evt_group = :grp
    AND evt_no < (SELECT IFNULL(MIN(x.evt_no), 9223372036854775807) FROM t_event x
                  WHERE x.evt_no > :after AND (x.evt_kind <> :kind OR x.evt_group <> :grp));
Params:
    after integer
    kind string
    grp string

-- A receiver seen for the first time starts after the events there are.
SQL: receiver_add
INSERT OR IGNORE INTO t_eventreceiver (rcv_name, rcv_first, rcv_delivered)
VALUES (:name, :first, :first - 1);
Params:
    name string
    first integer

SQL: receiver_alload
SELECT rcv_name, rcv_first, rcv_delivered, rcv_tries, rcv_next, rcv_error
FROM t_eventreceiver
ORDER BY rcv_name;

SQL: receiver_save
UPDATE t_eventreceiver
SET rcv_delivered = :delivered, rcv_tries = :tries, rcv_next = :next, rcv_error = :error
WHERE rcv_name = :name;
Params:
    name string
    delivered integer
    tries integer
    next integer
    error string

-- Events not yet told to some of the receivers named (a JSON array of names).
SQL: event_waiting
SELECT COUNT(*) AS cnt
FROM t_event e
WHERE EXISTS (SELECT 1 FROM t_eventreceiver r
              WHERE r.rcv_name IN (SELECT value FROM json_each(:names))
                  AND e.evt_no > r.rcv_delivered AND e.evt_no >= r.rcv_first);
Params:
    names string

-- Kept for tools and later features; the service does not run these.

SQL: mission_acquit
SELECT msn_no, crt_time, msn_state, msn_caption, msn_path, msn_type, msn_schedule
FROM t_mission
WHERE msn_state = 0 AND msn_type = :type;
Params:
    type integer

SQL: summary_alload
SELECT smy_no, crt_time, msn_no, smy_caption, smy_type, smy_state, smy_step, smy_path,
    smy_starttime, smy_endtime, smy_times, smy_total, smy_scans, smy_infectes
FROM t_summary
ORDER BY smy_no;

SQL: summary_unfinished
SELECT smy_no FROM t_summary WHERE smy_step <= 7;

SQL: summary_complete
UPDATE t_summary
SET smy_step = :step,
    smy_times = :times,
    smy_total = :scans,
    smy_scans = :scans,
    smy_endtime = datetime('now', 'localtime'),
    smy_infectes = (SELECT COUNT(*) FROM t_infectes WHERE smy_no = :smyno)
WHERE smy_no = :smyno;
Params:
    step integer
    times integer
    scans integer
    smyno integer

-- Where a quarantined file came from: its owner, group, permission bits and
-- times before the quarantine took it (the quarantine keeps it 0400 and owned
-- by the service), so that a restore puts them back. One row per t_infectes
-- record, deleted with it. Made when missing each time the database is opened,
-- so database files made before it keep working; a record without a row
-- restores its file as it is.
SQL: infectes_origin_ensure
CREATE TABLE IF NOT EXISTS t_infectes_origin (
    ift_no INTEGER PRIMARY KEY,
    ifo_mode INTEGER DEFAULT 0,
    ifo_uid INTEGER DEFAULT 0,
    ifo_gid INTEGER DEFAULT 0,
    ifo_atime INTEGER DEFAULT 0,
    ifo_atime_ns INTEGER DEFAULT 0,
    ifo_mtime INTEGER DEFAULT 0,
    ifo_mtime_ns INTEGER DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS t_infectes_origin__delete AFTER DELETE ON t_infectes
BEGIN
    DELETE FROM t_infectes_origin WHERE ift_no = OLD.ift_no;
END;

SQL: infectes_origin_append
INSERT OR REPLACE INTO t_infectes_origin (ift_no, ifo_mode, ifo_uid, ifo_gid, ifo_atime,
    ifo_atime_ns, ifo_mtime, ifo_mtime_ns)
VALUES (:iftno, :mode, :uid, :gid, :atime, :atimens, :mtime, :mtimens);
Params:
    iftno integer
    mode integer
    uid integer
    gid integer
    atime integer
    atimens integer
    mtime integer
    mtimens integer

SQL: infectes_origin_get
SELECT ifo_mode, ifo_uid, ifo_gid, ifo_atime, ifo_atime_ns, ifo_mtime, ifo_mtime_ns
FROM t_infectes_origin
WHERE ift_no = :iftno;
Params:
    iftno integer

-- Where a quarantined file goes back: the exact bytes of its home path (as
-- hexadecimal text; ift_path is its text form, which loses the bytes of a name
-- that is not valid UTF-8), and the folder that held it when it was taken
-- (device and inode as decimal text, as they may exceed 32 bits; owner, group,
-- permission bits), so that a restore refuses a folder that is another one now
-- or changed hands. One row per t_infectes record, deleted with it. Made when
-- missing, as t_infectes_origin; a record without a row restores to ift_path
-- without checking its folder.
SQL: infectes_home_ensure
CREATE TABLE IF NOT EXISTS t_infectes_home (
    ift_no INTEGER PRIMARY KEY,
    ifh_path_hex TEXT DEFAULT '',
    ifh_dir_dev TEXT DEFAULT '',
    ifh_dir_ino TEXT DEFAULT '',
    ifh_dir_uid INTEGER DEFAULT 0,
    ifh_dir_gid INTEGER DEFAULT 0,
    ifh_dir_mode INTEGER DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS t_infectes_home__delete AFTER DELETE ON t_infectes
BEGIN
    DELETE FROM t_infectes_home WHERE ift_no = OLD.ift_no;
END;

SQL: infectes_home_append
INSERT OR REPLACE INTO t_infectes_home (ift_no, ifh_path_hex, ifh_dir_dev, ifh_dir_ino,
    ifh_dir_uid, ifh_dir_gid, ifh_dir_mode)
VALUES (:iftno, :pathhex, :dirdev, :dirino, :diruid, :dirgid, :dirmode);
Params:
    iftno integer
    pathhex string
    dirdev string
    dirino string
    diruid integer
    dirgid integer
    dirmode integer

SQL: infectes_home_get
SELECT ifh_path_hex, ifh_dir_dev, ifh_dir_ino, ifh_dir_uid, ifh_dir_gid, ifh_dir_mode
FROM t_infectes_home
WHERE ift_no = :iftno;
Params:
    iftno integer

-- The figures of the metrics, over every log there is. Files by what became
-- of them come from each log's coverage report; a log without one (the
-- real-time protection's log of a day, a log from before the reports) gives
-- its errors and files not fully scanned from t_logcount, its infected files
-- from log_infectes and the rest of what it scanned as clean. findings: the
-- infected files the logs found; scanning: logs being written by a scan now.
SQL: metrics_files
SELECT IFNULL(SUM(clean), 0) AS clean, IFNULL(SUM(unchanged), 0) AS unchanged,
    IFNULL(SUM(rechecked), 0) AS rechecked, IFNULL(SUM(infected), 0) AS infected,
    IFNULL(SUM(errors), 0) AS errors, IFNULL(SUM(notscanned), 0) AS notscanned,
    IFNULL(SUM(excluded), 0) AS excluded, IFNULL(SUM(findings), 0) AS findings,
    IFNULL(SUM(scanning), 0) AS scanning
FROM (
    SELECT
        CASE WHEN reported THEN IFNULL(json_extract(cov, '$.clean'), 0)
            ELSE MAX(0, scans - findings - errs - unscanned) END AS clean,
        CASE WHEN reported THEN IFNULL(json_extract(cov, '$.unchanged'), 0) ELSE 0 END
            AS unchanged,
        CASE WHEN reported THEN IFNULL(json_extract(cov, '$.rechecked'), 0) ELSE 0 END
            AS rechecked,
        CASE WHEN reported THEN IFNULL(json_extract(cov, '$.infected'), 0) ELSE findings END
            AS infected,
        CASE WHEN reported
            THEN (SELECT IFNULL(SUM(value), 0) FROM json_each(cov, '$.errors')) ELSE errs END
            AS errors,
        CASE WHEN reported
            THEN (SELECT IFNULL(SUM(value), 0) FROM json_each(cov, '$.notscanned'))
            ELSE unscanned END AS notscanned,
        CASE WHEN reported
            THEN (SELECT IFNULL(SUM(value), 0) FROM json_each(cov, '$.excluded')) ELSE 0 END
            AS excluded,
        findings, scanning
    FROM (
        SELECT IFNULL(s.lgs_coverage, '') AS cov,
            (IFNULL(s.lgs_coverage, '') <> '' AND json_valid(s.lgs_coverage)) AS reported,
            l.log_scans AS scans, l.log_infectes AS findings,
            IFNULL(c.lgc_errors, 0) AS errs, IFNULL(c.lgc_notscanned, 0) AS unscanned,
            (l.log_step = 1) AS scanning
        FROM t_log l
        LEFT JOIN t_logcount c ON c.log_no = l.log_no
        LEFT JOIN t_logscan s ON s.log_no = l.log_no
    )
);

-- Scans ended, by log_ending; the real-time protection's logs of a day are
-- no scans.
SQL: metrics_endings
SELECT l.log_ending AS ending, COUNT(*) AS cnt
FROM t_log l
LEFT JOIN t_logscan s ON s.log_no = l.log_no
WHERE l.log_ending <> '' AND IFNULL(s.lgs_mode, 'full') <> 'realtime'
GROUP BY l.log_ending
ORDER BY l.log_ending;

-- Each folder mission with the newest log of its path that has ended: how
-- long it took and when it ended (seconds since the epoch; the log's times
-- are local time). A mission none of whose scans ended has no row.
SQL: metrics_missions
SELECT m.msn_path AS path, l.log_times AS seconds,
    CAST(strftime('%s', l.log_endtime, 'utc') AS INTEGER) AS ended
FROM t_mission m
JOIN t_log l ON l.log_no = (SELECT MAX(x.log_no) FROM t_log x
                            WHERE x.log_path = m.msn_path AND x.log_endtime <> '')
WHERE m.msn_state = 0 AND m.msn_type = 1
ORDER BY m.msn_no;
