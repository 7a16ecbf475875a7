// The paged listing that the scan logs and the quarantine share, where the two
// differ by design: a count statement that returns no row is an empty table for
// the logs and a failure with its own message for the quarantine.
#include <QFile>

#include "recordsfixture.h"

namespace {

class PagedListing : public RecordsFixture {};

TEST_F(PagedListing, ACountWithoutRowIsAnEmptyLogTableButAQuarantineFailure) {
    QFile shipped(sourcePath("resources/engine.sql"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QString catalogue = QString::fromUtf8(shipped.readAll());
    for (const char* table : {"t_infectes", "t_log"}) {
        const QString count = QStringLiteral("SELECT COUNT(*) AS rec_cnt FROM ") + table + ';';
        ASSERT_TRUE(catalogue.contains(count)) << table;
        catalogue.replace(count, QStringLiteral("SELECT 1 AS rec_cnt WHERE 0;"));
    }
    const QString path = dir.file("engine.sql");
    QFile changed(path);
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    changed.write(catalogue.toUtf8());
    changed.close();
    ASSERT_TRUE(db().loadSqlEngine(path));

    const QJsonObject window{{"page", 1}, {"ofpage", 10}};
    MethodReply logs = call("clamav_log_alload", window);
    EXPECT_EQ(logs.err, 0);
    ASSERT_TRUE(logs.hasResults());
    EXPECT_TRUE(logs.results().isEmpty());

    MethodReply quarantine = call("clamav_quarantined_alload", window);
    EXPECT_EQ(quarantine.err, 9975);
    EXPECT_EQ(quarantine.errmsg, QStringLiteral("取隔离文件总数返回结果异常"));
    EXPECT_FALSE(quarantine.hasResults());
}

}  // namespace
