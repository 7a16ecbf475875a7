// Exclusion patterns in the form admins know from .gitignore (`*.iso`,
// `backup/**`, `**/.snapshot/**`, `tmp/`), matched against paths below a
// scanned folder. The scan walk asks before it enters every folder and for
// every file, so matching allocates nothing and works on precompiled segments;
// avctl compiles patterns only to refuse bad ones with the reason.
// An OV2Glob or OV2GlobSet is compiled once by one thread; after that it is
// const and any number of threads may match against it at the same time.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <bitset>
#include <vector>

// One compiled pattern. Semantics:
//   `*` any run of bytes but `/`, `?` one byte but `/`, `[abc]` `[a-z]`
//   `[!a-z]` `[^a-z]` one byte of a class (`]` first is a member), `\x` the
//   byte x. `**` as a whole segment: `**/x` x at any depth, `x/**` everything
//   below x, `a/**/b` zero or more segments between.
//   Without a `/` (a trailing one aside) the pattern matches an entry's name
//   at any depth; with one at the start or in the middle it is anchored at the
//   scanned folder (a leading `/` only anchors). A trailing `/` means folders
//   only.
// Paths are native bytes, `/`-separated, without a leading or trailing slash
// (`backup/2024/disk.iso`); the pattern is taken as UTF-8 and matched
// byte-wise, case-sensitively. An empty path never matches. A default
// constructed OV2Glob matches nothing.
class OV2Glob {
public:
    // False for a bad pattern, with an English reason naming it in *why
    // (`pattern "a[b" has an unclosed [`); `out` is then left as it was.
    // Either pointer may be null: avctl checks a pattern without keeping it.
    static bool compile(const QString& pattern, OV2Glob* out, QString* why);

    // Longest pattern compile accepts, in UTF-8 bytes.
    static constexpr int kMaxPatternBytes = 4096;

    // A regular file at `relative`: the pattern matches it (a folder-only
    // pattern never matches a file).
    bool matchesFile(const QByteArray& relative) const;
    // Asked before the walk enters the folder `relative`: true when the
    // pattern matches it as a folder, or when the pattern ends in `/**` and
    // the part before it matches `relative`, so that all inside is excluded
    // and the folder need not be entered.
    bool matchesFolder(const QByteArray& relative) const;

    // The pattern as given to compile.
    QString pattern() const { return pattern_; }

private:
    friend class OV2GlobSet;

    enum class TokenKind : unsigned char { Byte, AnyByte, Class, Star };
    struct Token {
        TokenKind kind;
        unsigned char byte;  // for Byte
        int cls;             // for Class: index into classes_
    };
    // How one segment of a pattern is matched against one segment of a path;
    // the first four are fast paths for the common shapes.
    enum class SegmentKind : unsigned char {
        DoubleStar,  // `**`: zero or more path segments
        AnyName,     // `*`: any one segment
        Exact,       // no wildcard: `literal` byte for byte
        Suffix,      // `*` + literal: `*.iso`
        Tokens,      // anything else: tokens [tokenBegin, tokenEnd)
    };
    struct Segment {
        SegmentKind kind;
        QByteArray literal;  // Exact, Suffix
        int tokenBegin = 0;
        int tokenEnd = 0;
        int minBytes = 0;      // Tokens: bytes the non-star tokens need
        bool hasStar = false;  // Tokens
    };

    bool matchesName(const char* name, int len, const Segment& segment) const;
    bool matchesTokens(const char* name, int len, const Segment& segment) const;
    // Greedy match of segments [first, last) against the whole path, with
    // backtracking to the latest `**` only, as for `*` inside a name.
    bool matchesSegments(int first, int last, const char* path, int len) const;
    // `name` is where the last segment of `path` begins, found once per path
    // by the caller so that a set does not look for it per pattern.
    bool fileAt(const char* path, int len, int name) const;
    bool folderAt(const char* path, int len, int name) const;

    // Constant after compile.
    QString pattern_;
    std::vector<Segment> segments_;
    std::vector<Token> tokens_;
    std::vector<std::bitset<256>> classes_;
    bool nameOnly_ = false;    // one segment, matched against the last segment of a path
    bool folderOnly_ = false;  // the pattern ended in `/`
    // The pattern ends in `/**` with something before it: a folder that the
    // segments before the last two match holds only excluded entries.
    bool prunesInside_ = false;
};

// A compiled list of patterns, such as the exclusions of one scan. Same
// threads as OV2Glob: compiled once, then const and shared by any threads.
class OV2GlobSet {
public:
    // False on the first bad pattern, with its reason (which names it) in *why.
    static bool compile(const QStringList& patterns, OV2GlobSet* out, QString* why);

    // The index of the first pattern that matches, or -1.
    int firstFileMatch(const QByteArray& relative) const;
    int firstFolderMatch(const QByteArray& relative) const;

    int size() const { return int(globs_.size()); }
    const OV2Glob& at(int index) const { return globs_[size_t(index)]; }
    bool empty() const { return globs_.empty(); }

private:
    // Constant after compile.
    std::vector<OV2Glob> globs_;
};
