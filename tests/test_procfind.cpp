// findProcess: matching by process name and by executable path, record
// contents and order, on a fabricated /proc tree and on the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "ov2procfind.h"

namespace {

QStringList texts(const QJsonArray& array) {
    QStringList out;
    for (const QJsonValue& v : array) out << v.toString();
    return out;
}

QList<int> pids(const QJsonArray& records) {
    QList<int> out;
    for (const QJsonValue& v : records) out << v.toObject().value("pid").toInt(-1);
    return out;
}

// A directory laid out like /proc with entries the live system cannot be
// made to show: names that sort differently as text and as numbers, padded
// and wrongly cased comm files, a comm that looks like a path, fake exe links.
class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        entry("9", "clamd\n", QByteArray("clamd\0--foreground\0\0x\0", 23));
        entry("10", "clamd\n", "");  // like a zombie: empty cmdline
        entry("12", "  clamd \n", QByteArray("/usr/sbin/clamd\0", 16));
        entry("11", "Clamd\n", "Clamd");
        entry("100", "clamdscan\n", "clamdscan");
        entry("self", "clamd\n", QByteArray("clamd\0-c\0", 9));
        entry("13", nullptr, "clamd");  // no comm file: never matches a name
        entry("20", "other\n", "other", "/usr/sbin/clamd");
        entry("21", "clamd\n", "clamd", "/opt/clamd");
        entry("22", "/usr/sbin/clamd\n", "");  // comm is never compared with a path
        ASSERT_TRUE(QDir(root.path()).mkdir("sys"));
        QFile plain(root.filePath("99"));  // not a directory: skipped
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.write("clamd\n");
    }

    void entry(const QString& name, const char* comm, const QByteArray& cmdline,
               const QString& exeTarget = QString()) {
        QDir dir(root.path());
        ASSERT_TRUE(dir.mkdir(name));
        if (comm) write(name + "/comm", comm);
        write(name + "/cmdline", cmdline);
        if (!exeTarget.isEmpty()) {
            ASSERT_EQ(::symlink(QFile::encodeName(exeTarget).constData(),
                                QFile::encodeName(root.filePath(name + "/exe")).constData()),
                      0);
        }
    }

    void write(const QString& relative, const QByteArray& data) {
        QFile file(root.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    QTemporaryDir root;
};

}  // namespace

TEST_F(FakeProc, MatchesTrimmedCommExactlyInTextOrderOfEntries) {
    const QJsonArray found = findProcessIn(root.path(), "clamd");
    // "10" < "12" < "21" < "9" < "self" as text; "self" is no number.
    EXPECT_EQ(pids(found), (QList<int>{10, 12, 21, 9, 0}));
}

TEST_F(FakeProc, RecordsCarryArgumentsWithoutBlanksAndTheJoinedLine) {
    const QJsonArray found = findProcessIn(root.path(), "clamd");
    ASSERT_EQ(found.size(), 5);
    const QJsonObject nine = found.at(3).toObject();
    EXPECT_EQ(texts(nine.value("cmdargs").toArray()), (QStringList{"clamd", "--foreground", "x"}));
    EXPECT_EQ(nine.value("cmdline").toString(), QStringLiteral("clamd --foreground  x"));
    EXPECT_TRUE(nine.value("pid").isDouble());

    const QJsonObject ten = found.at(0).toObject();
    EXPECT_EQ(ten.value("cmdargs").toArray(), QJsonArray());
    EXPECT_EQ(ten.value("cmdline").toString(), QString(""));
    EXPECT_TRUE(ten.value("cmdline").isString());
}

TEST_F(FakeProc, NamesThatDifferInAnyWayFindNothing) {
    for (const char* name : {"clamd ", " clamd", "CLAMD", "clam", "clamd\n", "nosuch"})
        EXPECT_EQ(findProcessIn(root.path(), name).size(), 0) << '"' << name << '"';
}

TEST_F(FakeProc, NameWithSlashMatchesTheExeLinkOnly) {
    EXPECT_EQ(pids(findProcessIn(root.path(), "/usr/sbin/clamd")), QList<int>{20});
    EXPECT_EQ(pids(findProcessIn(root.path(), "/opt/clamd")), QList<int>{21});
    EXPECT_EQ(findProcessIn(root.path(), "/opt/clamd/").size(), 0);
    EXPECT_EQ(findProcessIn(root.path(), "./clamd").size(), 0);
}

TEST(FindProcess, MissingRootGivesEmptyArray) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(findProcessIn(dir.filePath("absent"), "clamd"), QJsonArray());
}

// A live child run from a copy of the shell under a name of our own, so that
// its comm and its exe link are both known and unique to this test.
TEST(FindProcess, FindsLiveChildByNameAndByExecutablePath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = QStringLiteral("pf%1").arg(getpid());  // comm keeps 15 characters
    const QString program = QDir(QDir(dir.path()).canonicalPath()).filePath(name);
    ASSERT_TRUE(QFile::copy("/bin/sh", program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

    QProcess child;
    // sh -c SCRIPT NAME ARGS: "read x" waits on stdin until we close it.
    child.start(program, {"-c", "read x", "a b", "", "z"});
    ASSERT_TRUE(child.waitForStarted());
    const int childPid = static_cast<int>(child.processId());

    const QJsonArray byName = findProcess(name);
    ASSERT_EQ(pids(byName), QList<int>{childPid});
    const QJsonObject record = byName.at(0).toObject();
    EXPECT_EQ(texts(record.value("cmdargs").toArray()),
              (QStringList{program, "-c", "read x", "a b", "z"}));
    EXPECT_EQ(record.value("cmdline").toString(), program + " -c read x a b  z");

    EXPECT_EQ(findProcess(name + " ").size(), 0);
    EXPECT_EQ(pids(findProcess(program)), QList<int>{childPid});
    EXPECT_EQ(findProcess("./" + name).size(), 0);  // a path never matches by comm

    child.closeWriteChannel();
    EXPECT_TRUE(child.waitForFinished());
}

// Our own executable path: the "self" entry stands for this process, so it
// appears as a second record with pid 0 and our own arguments.
TEST(FindProcess, OwnExecutableIncludesSelfEntryWithPidZero) {
    char target[4096];
    const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    ASSERT_GT(n, 0);
    const QJsonArray found = findProcess(QFile::decodeName(QByteArray(target, int(n))));
    const QList<int> foundPids = pids(found);
    EXPECT_TRUE(foundPids.contains(getpid()));
    ASSERT_TRUE(foundPids.contains(0));
    const QJsonObject mine = found.at(foundPids.indexOf(getpid())).toObject();
    const QJsonObject self = found.at(foundPids.indexOf(0)).toObject();
    EXPECT_EQ(self.value("cmdargs"), mine.value("cmdargs"));
    EXPECT_FALSE(mine.value("cmdline").toString().isEmpty());
}
