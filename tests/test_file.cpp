// Whole-file helpers: reading, atomic replacement, recursive removal, MD5.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <vector>

#include "ov2file.h"
#include "testsupport.h"

namespace {

// Fixture for the OV2File tests. GoogleTest builds a new fixture object for every TEST_F, so each
// test starts with its own ShortTempDir. The helpers go through QFile and QDir instead of OV2File,
// so input is written and results are read back without the code under test.
class FileTest : public ::testing::Test {
protected:
    ShortTempDir tmp;

    QString path(const QString& name) const { return tmp.file(name); }

    // Creates missing parent directories first, so a test can name a nested path at once. A
    // failing ASSERT leaves just this helper: the failure is recorded, but the calling test runs
    // on.
    static void write(const QString& file, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // An unopenable file yields a marker text instead of an empty array, so in a comparison a
    // missing file cannot pass for an empty one.
    static QByteArray read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }

    // Names in a directory, hidden ones included.
    static QStringList names(const QString& dir) {
        // QDir leaves out dot files unless Hidden is given, and a leftover temporary file could be
        // one. System adds entries such as broken links. Sorting by name makes the lists
        // comparable.
        return QDir(dir).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
};

}  // namespace

TEST_F(FileTest, ReadAllGivesWholeContentOrEmpty) {
    // The length is given because the literal contains a NUL: 9 bytes are a, NUL, b, 0xFF, newline
    // and the four of "last". Without it the array would end after the first byte.
    const QByteArray bytes("a\0b\xff\nlast", 9);
    write(path("f.bin"), bytes);
    EXPECT_EQ(OV2File::readAll(path("f.bin")), bytes);
    EXPECT_TRUE(OV2File::readAll(path("missing")).isEmpty());
    EXPECT_TRUE(OV2File::readAll(tmp.path()).isEmpty());  // a directory cannot be read
}

TEST_F(FileTest, ReadJsonObjectAcceptsOnlyAnObject) {
    struct Case {
        const char* content;
        QJsonObject expected;
    };
    const QJsonObject one{{QStringLiteral("a"), 1}};
    // The accepted rows differ in white space alone. An array, a bare string, a number, empty text
    // and a cut-off object give an empty object, and so does a valid object with text after it:
    // the part before the "x" is not used.
    const std::vector<Case> cases = {
        {"{\"a\":1}", one},          {" \n{ \"a\" : 1 }\n", one}, {"[1,2]", QJsonObject()},
        {"", QJsonObject()},         {"{", QJsonObject()},        {"{\"a\":1} x", QJsonObject()},
        {"\"text\"", QJsonObject()}, {"7", QJsonObject()},
    };
    for (const Case& c : cases) {
        write(path("c.json"), QByteArray(c.content));
        EXPECT_EQ(OV2File::readJsonObject(path("c.json")), c.expected) << c.content;
    }
    EXPECT_EQ(OV2File::readJsonObject(path("missing.json")), QJsonObject());
}

TEST_F(FileTest, SaveJsonWritesObjectsAndArraysOnly) {
    const QJsonObject object{{QStringLiteral("a"), 1},
                             {QStringLiteral("b"), QJsonArray{1, QStringLiteral("x y")}}};
    // Neither "deep" nor "deep/er" exists yet, so saveJson has to create both levels. The last
    // argument selects the compact form, which is compared byte for byte, so a trailing newline
    // would fail.
    ASSERT_TRUE(OV2File::saveJson(path("deep/er/o.json"), object, true));
    EXPECT_EQ(read(path("deep/er/o.json")), QByteArray("{\"a\":1,\"b\":[1,\"x y\"]}"));

    ASSERT_TRUE(OV2File::saveJson(path("i.json"), object, false));
    const QByteArray indented = read(path("i.json"));
    // Checks the four-space indent on one key, then parses the text back, so the layout of the
    // nested array is left open while its content is not.
    EXPECT_TRUE(indented.contains("\n    \"a\": 1")) << indented.constData();
    EXPECT_EQ(QJsonDocument::fromJson(indented).object(), object);

    ASSERT_TRUE(OV2File::saveJson(path("a.json"), QJsonArray{1, 2}, true));
    EXPECT_EQ(read(path("a.json")), QByteArray("[1,2]"));

    const std::vector<QJsonValue> others = {QJsonValue(QStringLiteral("s")), QJsonValue(3),
                                            QJsonValue(true), QJsonValue()};
    for (const QJsonValue& v : others) {
        // A string, a number, a boolean and null are refused before a file appears. Whether the
        // directory "sub" gets created is not checked.
        EXPECT_FALSE(OV2File::saveJson(path("sub/v.json"), v, true)) << v.type();
        EXPECT_FALSE(QFileInfo::exists(path("sub/v.json"))) << v.type();
    }
    // A value that is not written leaves an existing file alone.
    EXPECT_FALSE(OV2File::saveJson(path("a.json"), QJsonValue(QStringLiteral("s")), true));
    EXPECT_EQ(read(path("a.json")), QByteArray("[1,2]"));
}

TEST_F(FileTest, SaveFailsWhenTheFileCannotBeCreated) {
    write(path("plain"), "x");
    // The parent "directory" is a regular file.
    EXPECT_FALSE(OV2File::saveJson(path("plain/sub/o.json"), QJsonObject{{"a", 1}}, true));
    EXPECT_FALSE(OV2File::saveBinary("data", path("plain/sub/o.bin")));
    // The target is a directory.
    QDir().mkpath(path("dir"));
    // An existing directory is neither replaced nor removed by a save to its path.
    EXPECT_FALSE(OV2File::saveBinary("data", path("dir")));
    EXPECT_TRUE(QFileInfo(path("dir")).isDir());
    EXPECT_EQ(read(path("plain")), QByteArray("x"));
}

TEST_F(FileTest, SaveBinaryReplacesWholeAndLeavesNoTemporaryFile) {
    const QString target = path("etc/settings.json");
    // 29 counts the NUL and the "z" behind it. Content that passed through a C string would stop
    // at 27 bytes.
    ASSERT_TRUE(OV2File::saveBinary(QByteArray("a much longer first content\0z", 29), target));
    EXPECT_EQ(read(target), QByteArray("a much longer first content\0z", 29));
    ASSERT_TRUE(OV2File::saveBinary("short", target));
    EXPECT_EQ(read(target), QByteArray("short"));  // no tail of the old content
    // Saving an empty array is a real write that leaves a file of 0 bytes. QFileInfo also reports
    // size 0 for a missing file, so it is the directory listing below that proves the file is
    // still there.
    ASSERT_TRUE(OV2File::saveBinary(QByteArray(), target));
    EXPECT_EQ(QFileInfo(target).size(), 0);
    EXPECT_EQ(names(path("etc")), QStringList{QStringLiteral("settings.json")});
}

TEST_F(FileTest, SaveBinaryKeepsPermissionsAndCreatesLikeAPlainFile) {
    const QString target = path("perm.json");
    write(target, "old");
    // 0640 differs from what a newly created file usually gets, for example 0644 under umask 022.
    // A replacement that did not carry the old mode over would therefore show.
    ASSERT_EQ(chmod(QFile::encodeName(target).constData(), 0640), 0);
    ASSERT_TRUE(OV2File::saveBinary("new", target));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file gets the same mode as one created by an ordinary open.
    write(path("plain"), "x");
    // Comparing with a plainly created file keeps the check independent of the umask in force. A
    // temporary file made with mode 0600 and renamed into place would differ from it under umask
    // 022.
    ASSERT_TRUE(OV2File::saveBinary("y", path("fresh")));
    struct stat plain, fresh;
    ASSERT_EQ(stat(QFile::encodeName(path("plain")).constData(), &plain), 0);
    ASSERT_EQ(stat(QFile::encodeName(path("fresh")).constData(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, plain.st_mode & 07777);
}

TEST_F(FileTest, SaveBinaryThroughSymlinks) {
    // A directory reached through a symbolic link.
    QDir().mkpath(path("real"));
    // QFile::link takes the existing path first and the name of the new link second.
    ASSERT_TRUE(QFile::link(path("real"), path("linkdir")));
    ASSERT_TRUE(OV2File::saveJson(path("linkdir/s.json"), QJsonObject{{"k", 1}}, true));
    EXPECT_EQ(read(path("real/s.json")), QByteArray("{\"k\":1}"));
    ASSERT_TRUE(OV2File::saveBinary("second", path("linkdir/s.json")));
    EXPECT_EQ(read(path("real/s.json")), QByteArray("second"));
    EXPECT_EQ(names(path("real")), QStringList{QStringLiteral("s.json")});

    // A file that is itself a link: the link stays, its target gets the bytes.
    ASSERT_TRUE(QFile::link(path("real/s.json"), path("linkfile")));
    // Renaming a temporary file onto the link's own path would turn the link into a regular file
    // and leave real/s.json with "second". The two checks below rule out both.
    ASSERT_TRUE(OV2File::saveBinary("third", path("linkfile")));
    EXPECT_TRUE(QFileInfo(path("linkfile")).isSymLink());
    EXPECT_EQ(read(path("real/s.json")), QByteArray("third"));
}

// A write that cannot land (here: the file-size limit stands in for a full disk)
// leaves the old content intact and no temporary file behind.
// Both a large write (straight to the file) and a small buffered one are covered.
TEST_F(FileTest, SaveBinaryFailingMidWriteKeepsTheOldFile) {
    const QString target = path("cfg/settings.json");
    const QByteArray old("{\"isolation\":\"/q\"}");
    write(target, old);

    for (int size : {64 * 1024, 100}) {
        // The size limit belongs to the process, so it is lowered in a child and the test process
        // keeps its own. The child works on the same directory, which the parent inspects
        // afterwards.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it
            // makes the write fail with an error that saveBinary can report.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            // Half the size lets a write begin but not finish: 32768 of 65536 bytes, or 50 of 100.
            // Lowering the soft limit needs no privileges.
            limit.rlim_cur = rlim_t(size / 2);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            bool saved = OV2File::saveBinary(QByteArray(size, 'x'), target);
            // _exit ends the child here, without flushing stdio buffers copied from the parent or
            // running exit handlers. The status is 0 when the save was reported as failed, 1 when
            // it claimed success, and 2 above when the limit could not be set.
            _exit(saved ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "write of " << size << " bytes reported as saved";
        EXPECT_EQ(read(target), old) << size;
        EXPECT_EQ(names(path("cfg")), QStringList{QStringLiteral("settings.json")}) << size;
    }
}

TEST_F(FileTest, RemoveDirsOfAMissingDirectoryIsTrue) {
    EXPECT_TRUE(OV2File::removeDirs(path("none"), true));
    EXPECT_TRUE(OV2File::removeDirs(path("none"), false));
    EXPECT_FALSE(QFileInfo::exists(path("none")));
}

TEST_F(FileTest, RemoveDirsEmptiesTreeAndRemovesSelfOnRequest) {
    const QString root = path("tree");
    write(root + "/a.txt", "a");
    write(root + "/.hidden", "h");
    write(root + "/sub/b.txt", "b");
    write(root + "/sub/.deep/c", "c");
    QDir().mkpath(root + "/emptydir");

    // The result tells whether the directory is gone, not whether emptying it worked. With false
    // as second argument an existing directory is kept, so the answer is false although the tree
    // has been emptied.
    EXPECT_FALSE(OV2File::removeDirs(root, false));  // it still exists
    EXPECT_TRUE(QFileInfo(root).isDir());
    EXPECT_TRUE(names(root).isEmpty()) << names(root).join(' ').toStdString();

    write(root + "/again/x", "x");
    EXPECT_TRUE(OV2File::removeDirs(root, true));
    EXPECT_FALSE(QFileInfo::exists(root));

    QDir().mkpath(root);
    EXPECT_FALSE(OV2File::removeDirs(root, false));  // empty, but kept
    EXPECT_TRUE(QFileInfo(root).isDir());
}

TEST_F(FileTest, RemoveDirsDeletesLinksNotTheirTargets) {
    const QString outside = path("outside");
    write(outside + "/keep.txt", "keep");
    write(outside + "/inner/keep2.txt", "keep2");
    write(path("lone.txt"), "lone");

    const QString root = path("tree");
    write(root + "/own.txt", "own");
    QDir().mkpath(root + "/sub");
    // One link to a directory sits a level down and one to a file at the top. A recursion that
    // entered dirlink would delete keep.txt and inner/keep2.txt outside the tree.
    ASSERT_TRUE(QFile::link(outside, root + "/sub/dirlink"));
    ASSERT_TRUE(QFile::link(path("lone.txt"), root + "/filelink"));

    EXPECT_TRUE(OV2File::removeDirs(root, true));
    EXPECT_FALSE(QFileInfo::exists(root));
    EXPECT_EQ(read(outside + "/keep.txt"), QByteArray("keep"));
    EXPECT_EQ(read(outside + "/inner/keep2.txt"), QByteArray("keep2"));
    EXPECT_EQ(read(path("lone.txt")), QByteArray("lone"));

    // A broken link does not keep its directory alive, and a path that is itself
    // a link to a directory loses the link only.
    const QString broken = path("broken");
    QDir().mkpath(broken);
    // QFileInfo::exists follows links and answers false for this one. Code that skipped such an
    // entry would leave it behind, and the directory could not be removed.
    ASSERT_TRUE(QFile::link(path("nowhere"), broken + "/dangling"));
    EXPECT_TRUE(OV2File::removeDirs(broken, true));
    ASSERT_TRUE(QFile::link(outside, path("alias")));
    EXPECT_TRUE(OV2File::removeDirs(path("alias"), true));
    EXPECT_FALSE(QFileInfo(path("alias")).isSymLink());
    EXPECT_EQ(read(outside + "/keep.txt"), QByteArray("keep"));
}

TEST_F(FileTest, FileMd5IsLowerHexOfTheWholeFile) {
    write(path("empty"), QByteArray());
    EXPECT_EQ(OV2File::fileMd5(path("empty")), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    write(path("abc"), "abc");
    EXPECT_EQ(OV2File::fileMd5(path("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));

    // Sizes around the read chunk.
    for (int size : {4095, 4096, 4097, 8192, 10000}) {
        QByteArray bytes(size, '\0');
        // The size enters the pattern, so rounds differ in content as well as in length: the first
        // byte is 255 for 4095, 0 for 4096 and 1 for 4097. NUL bytes occur too.
        for (int i = 0; i < size; ++i) bytes[i] = char((i * 7 + size) & 0xFF);
        write(path("big"), bytes);
        const QString expected =
            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        EXPECT_EQ(OV2File::fileMd5(path("big")), expected) << size;
    }

    // A null string, not merely an empty one, marks a file that could not be read. An empty file
    // has a digest of its own, as above.
    EXPECT_TRUE(OV2File::fileMd5(path("missing")).isNull());
    EXPECT_TRUE(OV2File::fileMd5(tmp.path()).isNull());
}
