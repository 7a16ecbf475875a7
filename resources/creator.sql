-- Schema of the antivirus records. Run once, statement by statement, when the
-- service creates a new database file; an existing file is never touched by it.
-- All times are local-time text "YYYY-MM-DD HH:MM:SS"; end times stay '' until
-- a run ends.

-- Configuration: the database's identity and version (the service accepts
-- version 1 only).
CREATE TABLE IF NOT EXISTS sys_configure (
    cfg_no INTEGER PRIMARY KEY AUTOINCREMENT,
    cfg_userno INTEGER,
    cfg_key VARCHAR(250),
    cfg_type INTEGER,
    cfg_value VARCHAR(250),
    cfg_stamp VARCHAR(20),
    cfg_description VARCHAR(250)
);

INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('System.Id', 'OV19');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('System.Name', 'Orvane19');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('System.Version', '1');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('Database.Id', 'QVCLAMAV');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('Database.Caption', 'ClamAV scan records');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('Database.Version', '1');
INSERT INTO SYS_Configure (cfg_key, cfg_value)
    VALUES ('Database.First.Date', DATETIME(CURRENT_TIMESTAMP, 'localtime'));

-- Missions: folders (type 1) and single files (type 2) put on the scan list.
-- A folder's path ends with the directory separator.
CREATE TABLE t_mission (
    msn_no INTEGER PRIMARY KEY AUTOINCREMENT,
    crt_time DATETIME DEFAULT (datetime('now', 'localtime')),
    msn_type INTEGER DEFAULT 0,
    msn_state INTEGER DEFAULT 0,
    msn_caption TEXT DEFAULT '',
    msn_path TEXT DEFAULT '',
    msn_schedule TEXT DEFAULT '{}',
    msn_exclude TEXT DEFAULT '[]'
);

-- Scan runs, one per requested scan: type 1 runs a mission (msn_no set),
-- type 2 one path (msn_no NULL). Step: 0 queued, 1 scanning, 2 not configured,
-- 7 cancelled or could not run, 9 completed. smy_mode: 'full' or 'changed'; a
-- records file made before it gains it when the service opens it
-- (summarymode_add).
CREATE TABLE t_summary (
    smy_no INTEGER PRIMARY KEY AUTOINCREMENT,
    crt_time DATETIME DEFAULT (datetime('now', 'localtime')),
    msn_no INTEGER DEFAULT 0,
    smy_caption TEXT DEFAULT '',
    smy_type INTEGER DEFAULT 0,
    smy_state INTEGER DEFAULT 0,
    smy_step INTEGER DEFAULT 0,
    smy_path TEXT DEFAULT '',
    smy_starttime DATETIME DEFAULT (datetime('now', 'localtime')),
    smy_endtime DATETIME DEFAULT '',
    smy_times INTEGER DEFAULT 0,
    smy_filename TEXT DEFAULT '',
    smy_total INTEGER DEFAULT 0,
    smy_scans INTEGER DEFAULT 0,
    smy_infectes INTEGER DEFAULT 0,
    smy_mode TEXT DEFAULT 'full'
);

-- Scan logs, one per scanned path of a run; steps as in t_summary. log_ending
-- says how the log ended (done, stopped, refused, noscanner, scannerlost,
-- interrupted; empty while it runs); a records file made before it gains it
-- when the service opens it (logending_add).
CREATE TABLE t_log (
    log_no INTEGER PRIMARY KEY AUTOINCREMENT,
    crt_time DATETIME DEFAULT (datetime('now', 'localtime')),
    msn_no INTEGER DEFAULT 0,
    smy_no INTEGER DEFAULT 0,
    log_file TEXT DEFAULT '',
    log_path TEXT DEFAULT '',
    log_state INTEGER DEFAULT 0,
    log_step INTEGER DEFAULT 0,
    log_starttime DATETIME DEFAULT (datetime('now', 'localtime')),
    log_endtime DATETIME DEFAULT '',
    log_times INTEGER DEFAULT 0,
    log_total INTEGER DEFAULT 0,
    log_scans INTEGER DEFAULT 0,
    log_infectes INTEGER DEFAULT 0,
    log_description TEXT DEFAULT '',
    log_ending TEXT DEFAULT ''
);

-- Infected files moved into the quarantine. ift_quarantined is the only handle
-- on the moved file: a record that has one must outlive any clean-up.
CREATE TABLE t_infectes (
    ift_no INTEGER PRIMARY KEY AUTOINCREMENT,
    crt_time DATETIME DEFAULT (datetime('now', 'localtime')),
    msn_no INTEGER DEFAULT 0,
    smy_no INTEGER DEFAULT 0,
    log_no INTEGER DEFAULT 0,
    ift_time DATETIME DEFAULT (datetime('now', 'localtime')),
    ift_filename TEXT DEFAULT '',
    ift_path TEXT DEFAULT '',
    ift_quarantined TEXT DEFAULT '',
    ift_virus TEXT DEFAULT ''
);

CREATE INDEX IF NOT EXISTS t_infectes_ift_path__index ON t_infectes (ift_path ASC);
CREATE INDEX IF NOT EXISTS t_infectes_ift_quarantined__index ON t_infectes (ift_quarantined ASC);
