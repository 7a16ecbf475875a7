// Path text helpers: the cases where the copies they replaced disagreed (a
// name without a folder, the root, a folder given with its trailing slash).
#include <gtest/gtest.h>

#include "ov2path.h"

namespace {

TEST(Path, JoinsAndSplitsAtTheLastSlash) {
    struct Case {
        const char* path;
        const char* parent;
        const char* last;
    } splits[] = {
        {"/x/a", "/x", "a"}, {"/a", "/", "a"}, {"a", ".", "a"}, {"/x/", "/x", ""}, {"", ".", ""},
    };
    for (const Case& c : splits) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ov2path::parentOf(c.path), QByteArray(c.parent));
        EXPECT_EQ(ov2path::lastComponent(c.path), QByteArray(c.last));
    }
    EXPECT_EQ(ov2path::join(QByteArray("/q"), QByteArray("n\xff")), QByteArray("/q/n\xff"));
    EXPECT_EQ(ov2path::join(QByteArray("/q/"), QByteArray("n")), QByteArray("/q/n"));
    EXPECT_EQ(ov2path::join(QByteArray("/"), QByteArray("n")), QByteArray("/n"));
    EXPECT_EQ(ov2path::join(QStringLiteral("/"), QStringLiteral("名")), QStringLiteral("/名"));
    EXPECT_EQ(ov2path::join(QStringLiteral("/d"), QStringLiteral("名")), QStringLiteral("/d/名"));
}

}  // namespace
