// The records database: opening it, its version, and the tables and columns
// of later releases that a file made before them gains when it is opened.
#include "scanrecords.h"

#include "ov2core.h"
#include "ov2utils.h"

// The statement files are compiled into the library; a static library must
// register them itself before the first lookup.
static void registerStatementFiles() { Q_INIT_RESOURCE(qvclamav); }

ScanRecords::ScanRecords() { registerStatementFiles(); }

ScanRecords::OpenOutcome ScanRecords::open(const QString& path, QString* why) {
    if (db.isOpen()) {
        if (debugBit(DebugNotice))
            PRINTLN_WITHTIME(QStringLiteral("数据库已打开（装载程序重复执行了）"));
        return OpenOutcome::Opened;
    }
    db.loadSqlCreator(QStringLiteral(":/qvclamav/creator.sql"));
    if (!db.open(path) || !db.loadSqlEngine(QStringLiteral(":/qvclamav/engine.sql"))) {
        const QString message = db.lastError();
        db.close();
        if (why) *why = message;
        traceError(QStringLiteral("数据库打开或创建失败: ") + message);
        return OpenOutcome::Unopenable;
    }
    QList<QJsonObject> rows;
    if (!db.call(rows, QStringLiteral("syscfg_dbversion"))) {
        traceError(QStringLiteral("数据库版本号查询失败: ") + db.lastError());
        db.close();
        return OpenOutcome::Refused;
    }
    if (rows.isEmpty()) {
        traceError(QStringLiteral("数据库版本号纪录不存在"));
        db.close();
        return OpenOutcome::Refused;
    }
    const int version = toInt(rows.first().value(QStringLiteral("dbver")));
    db.transactionBegin();
    if (version != 1) {
        traceError(QStringLiteral("数据库当前版本号不兼容: ") + QString::number(version));
        db.transactionRollback();
        db.close();
        return OpenOutcome::Refused;
    }
    db.transactionCommit();
    // Additive tables of later releases, made when missing. A database that
    // cannot take them still works without.
    for (const char* ensure : {"infectes_origin_ensure", "infectes_home_ensure"})
        if (!db.call(QLatin1String(ensure)))
            traceError(QStringLiteral("数据库表创建失败: ") + db.lastError());
    prepareLogFiles();
    prepareCleanRecord();
    return OpenOutcome::Opened;
}

void ScanRecords::addColumnsWhenMissing(const char* present, const char* add) {
    QList<QJsonObject> rows;
    if (!db.call(rows, QLatin1String(present), QJsonObject()) || rows.isEmpty())
        traceError(QStringLiteral("数据库表检查失败: ") + db.lastError());
    else if (toInt(rows.first().value(QStringLiteral("cnt"))) == 0 && !db.call(QLatin1String(add)))
        traceError(QStringLiteral("数据库表增加列失败: ") + db.lastError());
}

bool ScanRecords::prepareLogFiles() {
    // The logs' column of endings, and the missions' exclusions, on a records
    // file made before them.
    addColumnsWhenMissing("logending_present", "logending_add");
    addColumnsWhenMissing("mission_exclude_present", "mission_exclude_add");
    if (!db.call(QStringLiteral("logfile_prepare"))) {
        // The service still runs; scans then keep no entries and counts.
        traceError(QStringLiteral("数据库日志文件表创建失败: ") + db.lastError());
        return false;
    }
    // The entries' columns of where a file went into the quarantine, on a
    // records file made before them.
    addColumnsWhenMissing("logfile_quarantine_present", "logfile_quarantine_add");
    return true;
}

bool ScanRecords::prepareCleanRecord() {
    if (!db.call(QStringLiteral("cleanfile_prepare"))) {
        // Scans then skip nothing and logs show no mode.
        traceError(QStringLiteral("数据库已查杀文件表创建失败: ") + db.lastError());
        return false;
    }
    // When each verdict was given, and each log's coverage report.
    addColumnsWhenMissing("cleanfile_checked_present", "cleanfile_checked_add");
    addColumnsWhenMissing("logscan_coverage_present", "logscan_coverage_add");
    return true;
}
