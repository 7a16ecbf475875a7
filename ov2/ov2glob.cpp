/*
 * Compiles a text pattern into tokens grouped by segment, then matches paths with two nested
 * greedy loops: an outer one over path segments, where `**` can stretch, and an inner one over the
 * bytes of a name, where `*` can. Compiling takes two passes: the first splits the text and
 * refuses bad syntax, the second picks the cheapest way to match each segment. The result is built
 * in a local object and moved to the caller at the very end, so a refusal leaves the caller's
 * object alone. Matching reads the compiled members without changing them. A set finds the start
 * of the last path segment once and hands it to its patterns in list order.
 */
#include "ov2glob.h"

#include <cstring>

namespace {

// The pattern as a reason quotes it: control characters shown as \xNN so that
// a reason stays one printable line, and a very long pattern cut short.
QString quoted(const QString& pattern) {
    // Counts characters of the pattern, not of the result: a control character grows to four, as
    // byte 1 becomes \x01.
    const int kShown = 80;
    QString text;
    for (int i = 0; i < pattern.size() && i < kShown; ++i) {
        const QChar c = pattern.at(i);
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            text += c;
    }
    if (pattern.size() > kShown) text += QStringLiteral("...");
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Where the last segment of `path` begins.
int nameStart(const char* path, int len) {
    // For `backup/disk.iso` the slash is at 6 and the name starts at 7; without a slash the whole
    // path is the name.
    const void* slash = len > 0 ? memrchr(path, '/', size_t(len)) : nullptr;
    return slash ? int(static_cast<const char*>(slash) - path) + 1 : 0;
}

// Where the segment at `pos` ends (its slash, or the end of the path).
int segmentEnd(const char* path, int len, int pos) {
    // `pos` may equal `len` (an empty last segment, which ends at `len`) but must not exceed it,
    // or the unsigned length would wrap round.
    const void* slash = memchr(path + pos, '/', size_t(len - pos));
    return slash ? int(static_cast<const char*>(slash) - path) : len;
}

// One member of a class: a byte, or `\x` for the byte x. -1 with *problem set
// when there is none.
int classByte(const QByteArray& bytes, int* j, QString* problem) {
    // Needs *j inside the pattern, and on success leaves it just past the member, so the caller
    // can look at once for a `-` or the closing `]`. An escaped `\]` comes back as a plain byte
    // and so does not close the class.
    uchar b = uchar(bytes.at(*j));
    if (b == '\\') {
        if (*j + 1 >= bytes.size()) {
            *problem = QStringLiteral("ends in a lone \\, which escapes nothing");
            return -1;
        }
        b = uchar(bytes.at(++*j));
    }
    ++*j;
    if (b >= 0x80) {
        *problem = QStringLiteral(
            "has a character in [ ] that is more than one byte; a class matches one byte");
        return -1;
    }
    return b;
}

// The class that opens at bytes[open] == '[' into *members (never '/'): where
// the pattern goes on after its `]`, or -1 with *problem set. `]` right after
// `[`, `[!` or `[^` is a member, not the end.
int readClass(const QByteArray& bytes, int open, std::bitset<256>* members, QString* problem) {
    const int end = bytes.size();
    int j = open + 1;
    const bool negate = j < end && (bytes.at(j) == '!' || bytes.at(j) == '^');
    if (negate) ++j;
    const int firstMember = j;
    while (j < end) {
        const char m = bytes.at(j);
        // In `[]a]` the first `]` is a member and the second one closes the class.
        if (m == ']' && j > firstMember) {
            // The flip must come before the slash is taken out, since negating `[!a]` would put it
            // back in. The reset also covers a range that spans the slash, such as `[+-9]` (0x2b
            // to 0x39, with the slash at 0x2f).
            if (negate) members->flip();
            members->reset('/');
            return j + 1;
        }
        // A class lies inside one segment.
        if (m == '/' || (m == '\\' && j + 1 < end && bytes.at(j + 1) == '/')) break;
        const int lo = classByte(bytes, &j, problem);
        if (lo < 0) return -1;
        // A `-` makes a range only if another member follows. In `[a-]` the test fails at the `]`,
        // so `a` is set alone and the next round takes `-` as a member of its own.
        if (j + 1 < end && bytes.at(j) == '-' && bytes.at(j + 1) != ']' && bytes.at(j + 1) != '/') {
            ++j;
            const int hi = classByte(bytes, &j, problem);
            if (hi < 0) return -1;
            if (hi < lo) {
                *problem = QStringLiteral("has the range %1-%2 that runs backwards")
                               .arg(QChar(lo))
                               .arg(QChar(hi));
                return -1;
            }
            for (int b = lo; b <= hi; ++b) members->set(size_t(b));
        } else {
            members->set(size_t(lo));
        }
    }
    // `[]` reads as a class that starts with the member `]` and never closes;
    // what was meant is an empty class, which would match nothing.
    if (j == firstMember + 1 && bytes.at(firstMember) == ']')
        *problem = QStringLiteral("has an empty class []");
    else if (j < end)
        *problem = QStringLiteral("has an unclosed [ (a class ends before the next /)");
    else
        *problem = QStringLiteral("has an unclosed [");
    return -1;
}

}  // namespace

bool OV2Glob::compile(const QString& pattern, OV2Glob* out, QString* why) {
    // Builds the reason only when the caller wants one, and returns false so that each refusal is
    // a single return statement.
    auto fail = [&](const QString& what) {
        if (why) *why = QStringLiteral("pattern %1 %2").arg(quoted(pattern), what);
        return false;
    };
    if (pattern.isEmpty()) return fail(QStringLiteral("is empty"));
    if (pattern.trimmed().isEmpty()) return fail(QStringLiteral("is only blanks"));
    const QByteArray bytes = pattern.toUtf8();
    // The limit applies to the UTF-8 form: 2049 two-byte characters make 4098 bytes and are
    // refused.
    if (bytes.size() > kMaxPatternBytes)
        return fail(
            QStringLiteral("is longer than %1 bytes (%2)").arg(kMaxPatternBytes).arg(bytes.size()));
    for (char c : bytes) {
        // Unsigned on purpose: as a signed char, a byte from 0x80 up would be negative, fall below
        // 0x20 and get non-ASCII names refused.
        const uchar b = uchar(c);
        if (b < 0x20 || b == 0x7f)
            return fail(QStringLiteral("has a control character (byte 0x%1)")
                            .arg(b, 2, 16, QLatin1Char('0')));
    }
    // Without this test a lone slash would leave one empty segment and be refused further down
    // with the misleading reason of two slashes in a row.
    if (bytes == "/") return fail(QStringLiteral("is only /, which names no entry"));

    OV2Glob glob;
    glob.pattern_ = pattern;
    const int end = bytes.size();
    const bool leadingSlash = bytes.at(0) == '/';

    // Pass one: tokens and segments as written, empty ones included (a
    // trailing slash leaves one at the end).
    struct Raw {
        int tokenBegin;
        int tokenEnd;
        bool doubleStar;
    };
    std::vector<Raw> raw;
    Raw cur{0, 0, false};
    int segStart = leadingSlash ? 1 : 0;
    auto push = [&](TokenKind kind, uchar byte, int cls) {
        glob.tokens_.push_back(Token{kind, byte, cls});
    };
    int i = segStart;
    while (i < end) {
        const char c = bytes.at(i);
        if (c == '/') {
            cur.tokenEnd = int(glob.tokens_.size());
            raw.push_back(cur);
            cur = Raw{cur.tokenEnd, 0, false};
            segStart = ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= end)
                return fail(QStringLiteral("ends in a lone \\, which escapes nothing"));
            if (bytes.at(i + 1) == '/')
                return fail(QStringLiteral("escapes a /, which no name holds"));
            // The escaped byte becomes a literal, so `\*` matches a star. If a multi-byte
            // character is escaped, its remaining bytes go through the plain branch below, as none
            // of them can equal a special ASCII character.
            push(TokenKind::Byte, uchar(bytes.at(i + 1)), 0);
            i += 2;
            continue;
        }
        if (c == '*') {
            if (i + 1 < end && bytes.at(i + 1) == '*') {
                // `a**`, `**a` and `***` all fail this test. A valid `**` leaves no token, so the
                // flag set below is what tells its segment from an empty one.
                const bool whole = i == segStart && (i + 2 == end || bytes.at(i + 2) == '/');
                if (!whole)
                    return fail(QStringLiteral(
                        "has ** that is not a whole segment; write **/x, x/** or a/**/b"));
                cur.doubleStar = true;
                i += 2;
                continue;
            }
            push(TokenKind::Star, 0, 0);
            ++i;
            continue;
        }
        if (c == '?') {
            push(TokenKind::AnyByte, 0, 0);
            ++i;
            continue;
        }
        if (c != '[') {
            push(TokenKind::Byte, uchar(c), 0);
            ++i;
            continue;
        }
        std::bitset<256> members;
        QString problem;
        const int next = readClass(bytes, i, &members, &problem);
        if (next < 0) return fail(problem);
        // The token keeps an index, not a pointer, because the vector may move its elements as it
        // grows.
        glob.classes_.push_back(members);
        push(TokenKind::Class, 0, int(glob.classes_.size()) - 1);
        i = next;
    }
    // The last segment has no slash after it to close it, so it is closed here.
    cur.tokenEnd = int(glob.tokens_.size());
    raw.push_back(cur);

    // A trailing slash: folders only.
    auto isEmpty = [](const Raw& r) { return !r.doubleStar && r.tokenBegin == r.tokenEnd; };
    if (raw.size() > 1 && isEmpty(raw.back())) {
        glob.folderOnly_ = true;
        raw.pop_back();
    }
    for (const Raw& r : raw)
        if (isEmpty(r)) return fail(QStringLiteral("has an empty segment (two / in a row)"));
    // Decided after the trailing slash was dropped: `tmp/` is down to one segment and still
    // matches at any depth, while `/tmp/` and `a/tmp/` are anchored.
    const bool anchored = leadingSlash || raw.size() > 1;

    // Pass two: the shape of each segment; `**/**` is one `**`.
    for (const Raw& r : raw) {
        Segment s;
        if (r.doubleStar) {
            if (!glob.segments_.empty() && glob.segments_.back().kind == SegmentKind::DoubleStar)
                continue;
            s.kind = SegmentKind::DoubleStar;
            glob.segments_.push_back(s);
            continue;
        }
        const int n = r.tokenEnd - r.tokenBegin;
        // Stays valid because this pass adds no tokens, and t[0] exists because empty segments
        // were refused above.
        const Token* t = glob.tokens_.data() + r.tokenBegin;
        int bytesFrom = 0;
        if (t[0].kind == TokenKind::Star) bytesFrom = 1;
        bool literal = true;
        for (int k = bytesFrom; k < n; ++k) literal = literal && t[k].kind == TokenKind::Byte;
        // Has to come before the literal test: with nothing after the star, `literal` is still
        // true and the segment would become a suffix with no bytes.
        if (n == 1 && bytesFrom == 1) {
            s.kind = SegmentKind::AnyName;
        } else if (literal) {
            s.kind = bytesFrom ? SegmentKind::Suffix : SegmentKind::Exact;
            for (int k = bytesFrom; k < n; ++k) s.literal.append(char(t[k].byte));
        } else {
            s.kind = SegmentKind::Tokens;
            s.tokenBegin = r.tokenBegin;
            s.tokenEnd = r.tokenEnd;
            // `*.tx?` gets minBytes 4 and hasStar, so names shorter than four bytes can be turned
            // down by length alone.
            for (int k = 0; k < n; ++k) {
                if (t[k].kind == TokenKind::Star)
                    s.hasStar = true;
                else
                    ++s.minBytes;
            }
        }
        glob.segments_.push_back(s);
    }

    if (!anchored) {
        // A name at any depth: only the last segment of a path is looked at.
        glob.nameOnly_ = true;
        if (glob.segments_[0].kind == SegmentKind::DoubleStar)
            glob.segments_[0].kind = SegmentKind::AnyName;
    } else if (glob.segments_.back().kind == SegmentKind::DoubleStar) {
        // A trailing `**` is what is inside, not the folder itself: it takes
        // at least one segment.
        glob.prunesInside_ = glob.segments_.size() > 1 && !glob.folderOnly_;
        Segment any;
        any.kind = SegmentKind::AnyName;
        glob.segments_.insert(glob.segments_.end() - 1, any);
    }
    if (out) *out = std::move(glob);
    return true;
}

bool OV2Glob::matchesFile(const QByteArray& relative) const {
    const char* path = relative.constData();
    const int len = relative.size();
    return fileAt(path, len, nameOnly_ ? nameStart(path, len) : 0);
}

bool OV2Glob::matchesFolder(const QByteArray& relative) const {
    const char* path = relative.constData();
    const int len = relative.size();
    return folderAt(path, len, nameOnly_ ? nameStart(path, len) : 0);
}

// A file is judged by its own path, not by its parents: `tmp` does not match the file `tmp/a.txt`.
// Leaving out what lies below a matched folder depends on the caller asking about the folder
// first.
bool OV2Glob::fileAt(const char* path, int len, int name) const {
    if (folderOnly_ || len == 0 || segments_.empty()) return false;
    if (nameOnly_) return matchesName(path + name, len - name, segments_[0]);
    return matchesSegments(0, int(segments_.size()), path, len);
}

bool OV2Glob::folderAt(const char* path, int len, int name) const {
    if (len == 0 || segments_.empty()) return false;
    if (nameOnly_) return matchesName(path + name, len - name, segments_[0]);
    const int n = int(segments_.size());
    return matchesSegments(0, n, path, len) ||
           (prunesInside_ && matchesSegments(0, n - 2, path, len));
}

bool OV2Glob::matchesSegments(int first, int last, const char* path, int len) const {
    int p = first;
    int pos = 0;  // start of the current path segment; len + 1 once all are used
    int starP = -1;
    int starPos = 0;
    while (pos <= len) {
        // Null once the pattern is used up while path remains; then only an earlier `**` can save
        // the match, so `/a` fails on `a/b`.
        const Segment* s = p < last ? &segments_[size_t(p)] : nullptr;
        if (s && s->kind == SegmentKind::DoubleStar) {
            starP = p++;
            starPos = pos;
            continue;
        }
        const int segEnd = segmentEnd(path, len, pos);
        if (s && matchesName(path + pos, segEnd - pos, *s)) {
            ++p;
            pos = segEnd + 1;
            continue;
        }
        if (starP < 0) return false;
        // Let the latest `**` take one more segment and try again after it.
        p = starP + 1;
        starPos = segmentEnd(path, len, starPos) + 1;
        pos = starPos;
    }
    while (p < last && segments_[size_t(p)].kind == SegmentKind::DoubleStar) ++p;
    // Pattern segments left over mean the path was too short, except for `**`, which may take
    // nothing.
    return p == last;
}

bool OV2Glob::matchesName(const char* name, int len, const Segment& segment) const {
    switch (segment.kind) {
        case SegmentKind::DoubleStar:
        case SegmentKind::AnyName:
            return len > 0;
        case SegmentKind::Exact:
            return len == segment.literal.size() &&
                   memcmp(name, segment.literal.constData(), size_t(len)) == 0;
        case SegmentKind::Suffix: {
            const int n = segment.literal.size();
            // The length test keeps the start of the comparison inside the name. `*.iso` also
            // matches a file called just `.iso`, as the star may take no bytes.
            return len >= n && memcmp(name + len - n, segment.literal.constData(), size_t(n)) == 0;
        }
        case SegmentKind::Tokens:
            return matchesTokens(name, len, segment);
    }
    return false;
}

bool OV2Glob::matchesTokens(const char* name, int len, const Segment& segment) const {
    if (len < segment.minBytes || (!segment.hasStar && len != segment.minBytes)) return false;
    const int last = segment.tokenEnd;
    int t = segment.tokenBegin;
    int i = 0;
    int starT = -1;
    int starI = 0;
    // Each token but `*` takes exactly one byte, so backtracking to the latest
    // `*` alone is enough, and the cost stays bounded by tokens times bytes.
    while (i < len) {
        if (t < last) {
            const Token& k = tokens_[size_t(t)];
            // Unsigned because it indexes a 256-bit class; a negative char would turn into a huge
            // index.
            const uchar b = uchar(name[i]);
            if (k.kind == TokenKind::Star) {
                starT = t++;
                starI = i;
                continue;
            }
            const bool one = k.kind == TokenKind::AnyByte ||
                             (k.kind == TokenKind::Byte && k.byte == b) ||
                             (k.kind == TokenKind::Class && classes_[size_t(k.cls)].test(b));
            if (one) {
                ++t;
                ++i;
                continue;
            }
        }
        if (starT < 0) return false;
        // Also reached when the tokens run out too early. `a*b?` on `abxbc` first uses `b?` on
        // `bx` with two bytes left; the star then grows until `b?` falls on `bc`.
        t = starT + 1;
        i = ++starI;
    }
    while (t < last && tokens_[size_t(t)].kind == TokenKind::Star) ++t;
    return t == last;
}

// Keeps the order of the list, so an index returned by a match is also the index in `patterns`. An
// empty list compiles to a set that matches nothing.
bool OV2GlobSet::compile(const QStringList& patterns, OV2GlobSet* out, QString* why) {
    OV2GlobSet set;
    set.globs_.reserve(size_t(patterns.size()));
    for (const QString& pattern : patterns) {
        OV2Glob glob;
        if (!OV2Glob::compile(pattern, &glob, why)) return false;
        set.globs_.push_back(std::move(glob));
    }
    if (out) *out = std::move(set);
    return true;
}

// The lowest index wins when several patterns match, so the order of the list decides which one is
// reported.
int OV2GlobSet::firstFileMatch(const QByteArray& relative) const {
    const char* path = relative.constData();
    const int len = relative.size();
    const int name = nameStart(path, len);
    for (size_t k = 0; k < globs_.size(); ++k)
        if (globs_[k].fileAt(path, len, name)) return int(k);
    return -1;
}

int OV2GlobSet::firstFolderMatch(const QByteArray& relative) const {
    const char* path = relative.constData();
    const int len = relative.size();
    const int name = nameStart(path, len);
    for (size_t k = 0; k < globs_.size(); ++k)
        if (globs_[k].folderAt(path, len, name)) return int(k);
    return -1;
}
