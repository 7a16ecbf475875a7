// The tests' hold on PATH and QVCLAMAV_SYSROOT: what it sets, in which order,
// and that a test leaves both exactly as it found them, an unset one unset,
// for the next test in the same process.
#include <gtest/gtest.h>

#include <QByteArray>
#include <optional>

#include "clamavenv.h"
#include "scopedtestenv.h"

namespace {

// A variable's state: its value, or nullopt when unset.
std::optional<QByteArray> stateOf(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qgetenv(name);
}

void putState(const char* name, const std::optional<QByteArray>& state) {
    if (state)
        qputenv(name, *state);
    else
        qunsetenv(name);
}

// Puts the process's real PATH back whatever a case did to it, so that a
// failing case does not leave the later tests without their tools.
class ScopedTestEnvTest : public ::testing::Test {
protected:
    void TearDown() override {
        putState("PATH", realPath);
        putState("QVCLAMAV_SYSROOT", realSysroot);
    }
    const std::optional<QByteArray> realPath = stateOf("PATH");
    const std::optional<QByteArray> realSysroot = stateOf("QVCLAMAV_SYSROOT");
};

TEST_F(ScopedTestEnvTest, SetsWhatItIsGivenAndPutsBackWhatItFound) {
    struct Case {
        const char* name;
        std::optional<QByteArray> pathFound, sysrootFound;
        QString sysroot, first;
        std::optional<QByteArray> pathWhileHeld, sysrootWhileHeld;
    } cases[] = {
        {"both set", QByteArray("/usr/bin:/bin"), QByteArray("/old"), "/tmp/sys", "/tmp/bin",
         QByteArray("/tmp/bin:/usr/bin:/bin"), QByteArray("/tmp/sys")},
        {"sysroot unset", QByteArray("/usr/bin"), std::nullopt, "/tmp/sys", "/tmp/bin",
         QByteArray("/tmp/bin:/usr/bin"), QByteArray("/tmp/sys")},
        {"sysroot set but empty", QByteArray("/usr/bin"), QByteArray(), "/tmp/sys", "/tmp/bin",
         QByteArray("/tmp/bin:/usr/bin"), QByteArray("/tmp/sys")},
        {"no sysroot given: left as found", QByteArray("/usr/bin"), QByteArray("/old"), QString(),
         "/tmp/bin", QByteArray("/tmp/bin:/usr/bin"), QByteArray("/old")},
        // No empty entry, which would put the current directory on PATH.
        {"PATH unset", std::nullopt, std::nullopt, "/tmp/sys", "/tmp/bin", QByteArray("/tmp/bin"),
         QByteArray("/tmp/sys")},
        {"PATH set but empty", QByteArray(), std::nullopt, "/tmp/sys", "/tmp/bin",
         QByteArray("/tmp/bin"), QByteArray("/tmp/sys")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putState("PATH", c.pathFound);
        putState("QVCLAMAV_SYSROOT", c.sysrootFound);
        {
            ScopedTestEnv held(c.sysroot, c.first);
            EXPECT_EQ(stateOf("PATH"), c.pathWhileHeld);
            EXPECT_EQ(stateOf("QVCLAMAV_SYSROOT"), c.sysrootWhileHeld);
            EXPECT_EQ(held.sysroot(), c.sysroot);
            // A test that changes its PATH part-way does so on the PATH found.
            held.putFirstOnPath({"/a", "/b"});
            qputenv("QVCLAMAV_SYSROOT", "/changed/by/the/test");
            if (c.pathFound && !c.pathFound->isEmpty())
                EXPECT_EQ(stateOf("PATH"), QByteArray("/a:/b:") + *c.pathFound);
            else
                EXPECT_EQ(stateOf("PATH"), QByteArray("/a:/b"));
        }
        EXPECT_EQ(stateOf("PATH"), c.pathFound);
        EXPECT_EQ(stateOf("QVCLAMAV_SYSROOT"), c.sysrootFound);
    }
}

TEST_F(ScopedTestEnvTest, TheTestsOwnFolderComesBeforeTheToolsAndHeldOnesEndInTurn) {
    ClamavEnv& tools = ClamavEnv::shared();
    ASSERT_TRUE(tools.ok()) << qPrintable(tools.error());
    qputenv("PATH", "/usr/bin");
    qunsetenv("QVCLAMAV_SYSROOT");
    {
        ScopedTestEnv outer("/tmp/outer", tools, "/tmp/own");
        EXPECT_EQ(qgetenv("PATH"), "/tmp/own:" + tools.binDir().toLocal8Bit() + ":/usr/bin");
        {
            // Found: what the outer one set.
            ScopedTestEnv inner(QString(), tools);
            EXPECT_EQ(qgetenv("PATH"), tools.binDir().toLocal8Bit() + ":/tmp/own:" +
                                           tools.binDir().toLocal8Bit() + ":/usr/bin");
            EXPECT_EQ(qgetenv("QVCLAMAV_SYSROOT"), "/tmp/outer");
        }
        EXPECT_EQ(qgetenv("PATH"), "/tmp/own:" + tools.binDir().toLocal8Bit() + ":/usr/bin");
        EXPECT_EQ(qgetenv("QVCLAMAV_SYSROOT"), "/tmp/outer");
    }
    EXPECT_EQ(qgetenv("PATH"), "/usr/bin");
    EXPECT_FALSE(qEnvironmentVariableIsSet("QVCLAMAV_SYSROOT"));
}

}  // namespace
