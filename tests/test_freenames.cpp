// The free-name rule of the quarantine: the names of each directory's rule, and
// the scanner's rule held against the real clamdscan with the private daemon:
// for the same move directory, the rule, the real scanner and our own engine
// choose the same name (gaps are filled, and after NAME.999 the file stays).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <atomic>
#include <functional>
#include <memory>

#include "clamavenv.h"
#include "daemons/clamdengine.h"
#include "quarantine/freenames.h"
#include "daemons/scanengine.h"
#include "testsupport.h"

namespace {

using freenames::kQuarantineRule;
using freenames::kScannerRule;

TEST(FreeNames, EachRuleOffersItsOwnNumbers) {
    struct Case {
        const char* candidate;
        bool scanner;     // a name of the move directory's rule
        bool quarantine;  // a name of the quarantine directory's rule
    } cases[] = {
        {"a.com", true, true},           {"a.com.001", true, false},
        {"a.com.002", true, true},       {"a.com.999", true, true},
        {"a.com.1000", false, true},     {"a.com.999999", false, true},
        {"a.com.1000000", false, false}, {"a.com.000", false, false},
        {"a.com.01", false, false},      {"a.com.0001", false, false},
        {"a.com.x01", false, false},     {"a.com.", false, false},
        {"b.com", false, false},         {"a.com.001.002", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(freenames::isRuleName(c.candidate, "a.com", kScannerRule), c.scanner);
        EXPECT_EQ(freenames::isRuleName(c.candidate, "a.com", kQuarantineRule), c.quarantine);
    }

    // Offered in order until one is free; the quarantine's first variant is .002.
    const QSet<QByteArray> held{"a", "a.001", "a.002", "a.004"};
    QList<QByteArray> offered;
    // Returning true means the name is taken and the search goes on; the first false ends it. The
    // lambda also records the order of the questions.
    auto tryName = [&](const QByteArray& name) {
        offered.append(name);
        return held.contains(name);
    };
    EXPECT_EQ(freenames::firstFree("a", kScannerRule, tryName), "a.003");
    EXPECT_EQ(offered, (QList<QByteArray>{"a", "a.001", "a.002", "a.003"}));
    offered.clear();
    EXPECT_EQ(freenames::firstFree("a", kQuarantineRule, tryName), "a.003");
    EXPECT_EQ(offered, (QList<QByteArray>{"a", "a.002", "a.003"}));
    // When every name of the rule is taken the result is an empty array, which a caller has to
    // tell apart from a usable name.
    EXPECT_EQ(freenames::firstFree("a", kScannerRule, [](const QByteArray&) { return true; }),
              QByteArray());
}

// 7 is the length of "earlier", so a short write counts as failure.
bool touch(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("earlier") == 7;
}

TEST(FreeNames, TheRuleAndBothEnginesNameAFileAsTheRealScannerDoes) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir dir;
    ClamdscanEngine realScanner(QFile::encodeName(env.binDir() + "/clamdscan"));
    ClamdEngine ourEngine(env.clamdConf());
    // The pointers refer to the two local engines above, which outlive the loops.
    struct Engine {
        const char* name;
        ScanEngine* engine;
    } engines[] = {{"clamdscan", &realScanner}, {"ClamdEngine", &ourEngine}};

    // 1000 names in total: n.com itself and, padded to three digits, n.com.001 to n.com.999. That
    // uses up the scanner's rule.
    QStringList allTaken{"n.com"};
    for (int n = 1; n <= 999; ++n) allTaken.append(QString::asprintf("n.com.%03d", n));
    struct Case {
        const char* name;
        QStringList taken;  // names already in the move directory
        QByteArray chosen;  // the scanner's choice; empty: not moved
    } cases[] = {
        {"a free name is kept", {}, "n.com"},
        {"a taken name gets .001", {"n.com"}, "n.com.001"},
        {"a gap is filled", {"n.com", "n.com.001", "n.com.003"}, "n.com.002"},
        {"after .999 the file stays", allTaken, ""},
    };
    int round = 0;
    for (const Case& c : cases) {
        for (const Engine& e : engines) {
            SCOPED_TRACE(std::string(c.name) + " / " + e.name);
            // Four cases with two engines make eight rounds, each with a new move directory and
            // tree. A file moved by one engine would otherwise take the name the next one is
            // expected to choose.
            const QString moveDir = dir.file(QStringLiteral("qra%1").arg(++round));
            const QString tree = dir.file(QStringLiteral("t%1").arg(round));
            ASSERT_TRUE(QDir().mkpath(moveDir));
            ASSERT_TRUE(QDir().mkpath(tree));
            for (const QString& name : c.taken) ASSERT_TRUE(touch(moveDir + '/' + name));

            // The rule is asked before the scan, because the scan fills the chosen name. Asked
            // afterwards with n.com free at first, it would answer n.com.001.
            const QByteArray byRule = freenames::firstFree(
                "n.com", kScannerRule,
                [&](const QByteArray& name) { return QFile::exists(moveDir + '/' + name); });
            EXPECT_EQ(byRule, c.chosen);

            const QString file = ClamavEnv::writeEicar(tree, QStringLiteral("n.com"));
            std::atomic<bool> noStop{false};
            const ScanOutcome o =
                e.engine->scanFile(QFile::encodeName(file), QFile::encodeName(moveDir), noStop);
            // The verdict stays Infected even when no name is left. That the move failed shows in
            // the empty movedPath and the error text.
            EXPECT_EQ(o.kind, ScanOutcome::Infected) << o.stderrText.constData();
            if (c.chosen.isEmpty()) {
                EXPECT_TRUE(o.movedPath.isEmpty()) << o.movedPath.constData();
                EXPECT_TRUE(o.stderrText.contains("quarantine destination"))
                    << o.stderrText.constData();
                EXPECT_TRUE(QFile::exists(file)) << "the file stays in place";
            } else {
                EXPECT_EQ(o.movedPath, QFile::encodeName(moveDir) + '/' + c.chosen);
                EXPECT_FALSE(QFile::exists(file));
            }
            // Exactly one file is added by a move. With the rule used up the count stays at 1000,
            // so no earlier file was overwritten or removed.
            EXPECT_EQ(QDir(moveDir).entryList(QDir::Files).size(),
                      c.taken.size() + (c.chosen.isEmpty() ? 0 : 1));
        }
    }
}

}  // namespace
