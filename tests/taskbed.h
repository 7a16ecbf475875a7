// Fixture of the tests that run one ClamavTask directly: a manager configured
// with a fresh database in a temporary directory (its fixed paths moved below
// it), a quarantine root and a tree to scan, and direct SQL on the records.
// Each test uses it from its own thread only.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <memory>

#include "clamavenv.h"
#include "ncclamavmanager.h"
#include "scan/scanprogress.h"
#include "ov2journals.h"
#include "scopedtestenv.h"
#include "testsupport.h"

class TaskBed : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        manager = std::make_unique<NCClamavManager>();
        OV2Journals journal;
        ASSERT_TRUE(manager->loadConfigure(
            journal,
            QJsonObject{{"database", dir.file("records.db")}, {"url", "http://127.0.0.1:9/i"}}));
        root = dir.file("quarantine");
        tree = dir.file("tree");
        ASSERT_TRUE(QDir().mkpath(root));
        ASSERT_TRUE(QDir().mkpath(tree));
    }
    void TearDown() override {
        manager.reset();
        // Names that are not valid text are invisible to QTemporaryDir's removal.
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir.path()});
    }

    void useRealScanner() {
        ASSERT_TRUE(ClamavEnv::shared().ok()) << qPrintable(ClamavEnv::shared().error());
        useDaemonOf(ClamavEnv::shared());
    }
    // Both engines reach this environment's daemon: clamdscan through the
    // wrapper on PATH, the clamd engine through the daemon configuration.
    void useDaemonOf(const ClamavEnv& env) {
        testEnv.putFirstOnPath({env.binDir()});
        ASSERT_TRUE(env.copyConfInto(testEnv.sysroot()));
    }

    QList<QJsonObject> rows(const QString& sql) {
        QList<QJsonObject> result;
        int changes = 0, id = 0;
        EXPECT_TRUE(manager->database().exec(changes, id, result, sql))
            << manager->database().lastError().toStdString();
        return result;
    }

    ShortTempDir dir;
    ScopedTestEnv testEnv{dir.file("sysroot")};  // PATH as found until a test picks its scanner
    std::unique_ptr<NCClamavManager> manager;
    ScanProgress progress;  // what the tests' tasks report through
    QString root;  // the quarantine root
    QString tree;  // what the tests scan
};
