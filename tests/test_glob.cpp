// Exclusion patterns: what a file and a folder match, the reasons a bad
// pattern is refused, and which pattern of a list answers first.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "ov2glob.h"

namespace {

OV2Glob compiled(const QString& pattern) {
    OV2Glob glob;
    QString why;
    EXPECT_TRUE(OV2Glob::compile(pattern, &glob, &why)) << why.toStdString();
    return glob;
}

TEST(Glob, MatchesFilesAndFolders) {
    struct Case {
        const char* pattern;
        const char* path;
        bool file;
        bool folder;
    } cases[] = {
        // A name pattern looks at the last segment only, at any depth.
        {"*.iso", "disk.iso", true, true},
        {"*.iso", "a/b/c.iso", true, true},
        {"*.iso", "a/b.iso/c", false, false},
        {"*.iso", "disk.iso.part", false, false},
        {"*.iso", "iso", false, false},
        {"*.iso", ".iso", true, true},
        {"*.iso", "DISK.ISO", false, false},
        {"Thumbs.db", "x/Thumbs.db", true, true},
        {"Thumbs.db", "x/Thumbs.dbx", false, false},
        {"Thumbs.db", "x/aThumbs.db", false, false},
        {"*", "any/thing", true, true},
        {"?.txt", "d/a.txt", true, true},
        {"?.txt", "ab.txt", false, false},
        {"?.txt", ".txt", false, false},
        {"a*b?c", "x/aXYbZc", true, true},
        {"a*b?c", "x/abc", false, false},
        {" x", " x", true, true},
        {" x", "x", false, false},
        // A slash at the start or in the middle anchors at the scanned folder.
        {"backup/*.tar", "backup/x.tar", true, true},
        {"backup/*.tar", "a/backup/x.tar", false, false},
        {"backup/*.tar", "backup/sub/x.tar", false, false},
        {"/top.txt", "top.txt", true, true},
        {"/top.txt", "a/top.txt", false, false},
        // `*`, `?` and a negated class never cross a slash.
        {"d/a*c", "d/ab/c", false, false},
        {"x/a?c", "x/a/c", false, false},
        {"/x[!a]y", "x/y", false, false},
        // A trailing slash: folders only, by name or anchored.
        {"tmp/", "tmp", false, true},
        {"tmp/", "a/b/tmp", false, true},
        {"tmp/", "tmp/x", false, false},
        {"tmp/", "tmpx", false, false},
        {"/tmp/", "a/tmp", false, false},
        {"/tmp/", "tmp", false, true},
        {"a/tmp/", "a/tmp", false, true},
        {"a/tmp/", "b/a/tmp", false, false},
        // `**` at the start: any depth, the top included.
        {"**/x", "x", true, true},
        {"**/x", "a/b/x", true, true},
        {"**/x", "a/x/b", false, false},
        {"**/x", "xx", false, false},
        {"**/a/b", "a/b/a/b", true, true},
        {"**/a/b", "a/a/b", true, true},
        {"**/a/b", "a/b/c", false, false},
        // `**` at the end: everything below, and the walk keeps out of the folder.
        {"x/**", "x", false, true},
        {"x/**", "x/a", true, true},
        {"x/**", "x/a/b", true, true},
        {"x/**", "y/x/a", false, false},
        {"x/**", "xy/a", false, false},
        {"**/.snapshot/**", ".snapshot", false, true},
        {"**/.snapshot/**", "vol/.snapshot", false, true},
        {"**/.snapshot/**", "vol/.snapshot/hourly.0/f", true, true},
        {"**/.snapshot/**", "vol/snapshot/f", false, false},
        {"**/.snapshot/**", ".snapshotx", false, false},
        {"a/**/b/**", "a/b", false, true},
        {"a/**/b/**", "a/q/b/f", true, true},
        // Folders below x only: files directly in x stay, so x is entered.
        {"x/**/", "x", false, false},
        {"x/**/", "x/a", false, true},
        {"x/**/", "x/a/b", false, true},
        // `**` in the middle: zero or more segments.
        {"a/**/b", "a/b", true, true},
        {"a/**/b", "a/x/y/b", true, true},
        {"a/**/b", "a/x/b/c", false, false},
        {"a/**/b", "b", false, false},
        {"a/**/b", "a/bb", false, false},
        {"a/**/**/b", "a/b", true, true},
        // `**` alone and anchored: everything; `**/` every folder.
        {"**", "a", true, true},
        {"**", "a/b/c", true, true},
        {"/**", "a/b", true, true},
        {"**/", "a/b", false, true},
        // Classes: `]` first is a member, ranges, both negations, escapes.
        {"[]]x", "]x", true, true},
        {"[]]x", "ax", false, false},
        {"[]a]", "a", true, true},
        {"[]a]", "]", true, true},
        {"[]a]", "b", false, false},
        {"[a-c]1", "b1", true, true},
        {"[a-c]1", "d1", false, false},
        {"[a-c]1", "-1", false, false},
        {"[!a-c]1", "d1", true, true},
        {"[!a-c]1", "b1", false, false},
        {"[^a-c]1", "d1", true, true},
        {"[^a-c]1", "b1", false, false},
        {"[-a]", "-", true, true},
        {"[a-]", "-", true, true},
        {"[\\]]", "]", true, true},
        {"[!a]", "\xff", true, true},
        // Escapes, and names with spaces and brackets.
        {"file\\*", "file*", true, true},
        {"file\\*", "filex", false, false},
        {"a\\?", "a?", true, true},
        {"a\\?", "ab", false, false},
        {"back\\\\slash", "back\\slash", true, true},
        {"\\[draft\\]*", "d/[draft] notes", true, true},
        {"\\[draft\\]*", "d notes", false, false},
        {"My Files/*.tmp", "My Files/a b.tmp", true, true},
        // Byte-wise: names that are not UTF-8, and a pattern taken as UTF-8.
        {"*.iso", "\xff\xfe.iso", true, true},
        {"caf?", "caf\xe9", true, true},
        {"caf?", "caf\xc3\xa9", false, false},
        {"caf??", "caf\xc3\xa9", true, true},
        {"caf\xc3\xa9", "caf\xc3\xa9", true, true},
        {"caf\xc3\xa9", "caf\xe9", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
        const OV2Glob glob = compiled(QString::fromUtf8(c.pattern));
        EXPECT_EQ(glob.matchesFile(QByteArray(c.path)), c.file);
        EXPECT_EQ(glob.matchesFolder(QByteArray(c.path)), c.folder);
    }
}

TEST(Glob, ShortcutsAnswerAsTheGeneralMatcher) {
    // Each pair means the same; the first takes a shortcut (a suffix, an exact
    // name, any name), the second goes through the byte-by-byte matcher.
    const char* pairs[][2] = {
        {"*.iso", "*[.]iso"},
        {"Thumbs.db", "[T]humbs.db"},
        {"*", "?*"},
        {"backup/*.tar", "backup/*[.]tar"},
    };
    const char* paths[] = {"a.iso",        ".iso",           "iso",         "a/b.iso",
                           "a.iso/b",      "Thumbs.db",      "x/Thumbs.db", "Thumbs.dbx",
                           "backup/x.tar", "x/backup/x.tar", "backup/.tar", "backup/tar",
                           "\xff"};
    for (const auto& pair : pairs) {
        const OV2Glob fast = compiled(pair[0]);
        const OV2Glob general = compiled(pair[1]);
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(pair[0]) + " on " + path);
            EXPECT_EQ(fast.matchesFile(path), general.matchesFile(path));
            EXPECT_EQ(fast.matchesFolder(path), general.matchesFolder(path));
        }
    }
}

TEST(Glob, BacktracksWithoutBlowingUp) {
    // A matcher that retries every split would not return from these.
    const QByteArray as(4000, 'a');
    EXPECT_FALSE(compiled("*a*a*a*a*a*a*a*a*a*a*b").matchesFile(as));
    EXPECT_TRUE(compiled("*a*a*a*a*a*a*a*a*a*a*a").matchesFile(as));
    QByteArray deep = "a";
    for (int k = 0; k < 300; ++k) deep += "/a";
    EXPECT_FALSE(compiled("**/a/**/a/**/a/**/a/**/b").matchesFile(deep));
    EXPECT_TRUE(compiled("**/a/**/a/**/a/**/a/**/a").matchesFile(deep));
}

TEST(Glob, RefusesBadPatternsAndSaysWhy) {
    struct Case {
        QString pattern;
        const char* word;
    } cases[] = {
        {"", "empty"},
        {"   ", "blanks"},
        {"a[b", "unclosed ["},
        {"[a/b]", "unclosed ["},
        {"[", "unclosed ["},
        {"[]", "empty class"},
        {"a[]", "empty class"},
        {"[!]", "empty class"},
        {"a\\", "lone \\"},
        {"[a\\", "lone \\"},
        {"a\\/b", "escapes a /"},
        {QStringLiteral("a\x01"
                        "b"),
         "control"},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), "control"},
        {"a\x7f", "control"},
        {"a**b", "whole segment"},
        {"**a", "whole segment"},
        {"x/a**", "whole segment"},
        {"***", "whole segment"},
        {"/", "only /"},
        {"a//b", "empty segment"},
        {"//", "empty segment"},
        {"[z-a]", "backwards"},
        {QString::fromUtf8("[\xc3\xa9]"), "one byte"},
        {QString(4097, QLatin1Char('a')), "4096"},
        // Bytes count, not characters: 2049 two-byte characters.
        {QString(2049, QChar(0xe9)), "4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.left(40).toStdString());
        OV2Glob glob = compiled("*.keep");
        QString why;
        EXPECT_FALSE(OV2Glob::compile(c.pattern, &glob, &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.word))) << why.toStdString();
        EXPECT_TRUE(why.startsWith(QStringLiteral("pattern \""))) << why.toStdString();
        for (QChar ch : why) EXPECT_GE(ch.unicode(), 0x20) << why.toStdString();
        if (c.pattern.size() < 40 && c.word != std::string("control")) {
            EXPECT_TRUE(why.contains(QLatin1Char('"') + c.pattern + QLatin1Char('"')))
                << why.toStdString();
        }
        // A refused pattern leaves what was compiled before as it was.
        EXPECT_EQ(glob.pattern(), QStringLiteral("*.keep"));
        EXPECT_TRUE(glob.matchesFile("a/b.keep"));
        // avctl asks for the verdict alone.
        EXPECT_FALSE(OV2Glob::compile(c.pattern, nullptr, nullptr));
    }
    // Right at the limit is still a pattern.
    EXPECT_TRUE(
        OV2Glob::compile(QString(OV2Glob::kMaxPatternBytes, QLatin1Char('a')), nullptr, nullptr));
    EXPECT_EQ(compiled("tmp/").pattern(), QStringLiteral("tmp/"));
}

TEST(GlobSet, AnswersWithTheFirstPatternThatMatches) {
    OV2GlobSet set;
    QString why;
    ASSERT_TRUE(OV2GlobSet::compile({"*.iso", "backup/**", "**/.snapshot/**", "tmp/"}, &set, &why))
        << why.toStdString();
    ASSERT_EQ(set.size(), 4);
    EXPECT_FALSE(set.empty());
    EXPECT_EQ(set.at(1).pattern(), QStringLiteral("backup/**"));
    struct Case {
        const char* path;
        int file;
        int folder;
    } cases[] = {
        {"a/disk.iso", 0, 0},   {"backup/disk.iso", 0, 0},
        {"backup/x.txt", 1, 1}, {"backup", -1, 1},
        {"a/.snapshot", -1, 2}, {"a/.snapshot/f", 2, 2},
        {"a/tmp", -1, 3},       {"x.txt", -1, -1},
        {"tmp/x.txt", -1, -1},  {"a/.snapshot/x.iso", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(set.firstFileMatch(c.path), c.file);
        EXPECT_EQ(set.firstFolderMatch(c.path), c.folder);
    }

    // The first bad pattern is the one named, and the set stays as it was.
    EXPECT_FALSE(OV2GlobSet::compile({"*.iso", "a[b", "c**"}, &set, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("\"a[b\""))) << why.toStdString();
    EXPECT_EQ(set.size(), 4);

    OV2GlobSet none;
    ASSERT_TRUE(OV2GlobSet::compile({}, &none, &why));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.firstFileMatch("a"), -1);
    EXPECT_EQ(none.firstFolderMatch("a"), -1);
}

}  // namespace
