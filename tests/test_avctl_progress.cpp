// The figures of avctl scan's live line: files per second over the recent
// past, and the time left only once the walk has stopped counting files.
#include <gtest/gtest.h>

#include <vector>

#include "avctl_progress.h"

namespace {

using avctl::RateMeter;

// Feeds avctl's rate meter made-up looks at a scan, each a time in ms, the files scanned and the
// total so far, and checks the seconds left that it reports. No clock or service is involved, so
// the results don't depend on the machine's speed. The last test checks how a length of time is
// written out.
struct Look {
    qint64 ms;
    int scans;
    int total;
};

// The time left is the files still waiting divided by the recent rate. In the last case 10 scans
// between 10000 and 20000 ms give 1/s, so 90 files take 90 s, although the start ran at 90/s.
TEST(AvctlProgress, TimeLeftOnlyOnceTheCountOfFilesStandsStill) {
    const struct {
        const char* name;
        std::vector<Look> looks;
        bool singleFile;
        qint64 left;  // -1: not shown
    } cases[] = {
        {"one look: no rate yet", {{0, 0, 100}}, false, -1},
        {"count still growing", {{0, 0, 50}, {2000, 20, 80}, {4000, 40, 100}}, false, -1},
        {"count still for under 3 s", {{0, 0, 100}, {2999, 30, 100}}, false, -1},
        {"count still for 3 s: 70 left at 10/s", {{0, 0, 100}, {3000, 30, 100}}, false, 7},
        {"scanners caught up with the walk: total follows scans",
         {{0, 10, 10}, {2000, 20, 20}, {4000, 30, 30}},
         false,
         -1},
        {"more than the queue's limit waiting: the walk may be held back",
         {{0, 0, 20001}, {5000, 50, 20001}},
         false,
         -1},
        {"just within the queue's limit", {{0, 0, 10050}, {5000, 50, 10050}}, false, 1000},
        {"a folder's count is not yet final after 1 s", {{0, 0, 2}, {1000, 1, 2}}, false, -1},
        {"a file's count is final at once", {{0, 0, 2}, {1000, 1, 2}}, true, 1},
        {"nothing scanned over the window: no rate", {{0, 5, 100}, {4000, 5, 100}}, false, -1},
        {"the rate of the last 10 s, not of the start",
         {{0, 0, 1000}, {10000, 900, 1000}, {20000, 910, 1000}},
         false,
         90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateMeter meter;
        for (const Look& look : c.looks) meter.add(look.ms, look.scans, look.total);
        EXPECT_EQ(meter.secondsLeft(c.singleFile), c.left);
    }
}

TEST(AvctlProgress, RestartForgetsThePreviousPath) {
    RateMeter meter;
    meter.add(0, 0, 100);
    meter.add(5000, 50, 100);
    ASSERT_EQ(meter.secondsLeft(false), 5);
    meter.restart();
    EXPECT_FALSE(meter.measured());
    // One look since the restart gives no span to take a rate from.
    meter.add(6000, 0, 40);
    EXPECT_EQ(meter.secondsLeft(false), -1);
    meter.add(9000, 30, 40);
    EXPECT_EQ(meter.secondsLeft(false), 1);  // 10 left at 10/s
}

TEST(AvctlProgress, DurationText) {
    // Pairs such as 59/60 and 3599/3600 straddle a change of unit. From an hour up the seconds are
    // dropped.
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {{0, "0 s"},          {59, "59 s"},       {60, "1 m 00 s"},  {185, "3 m 05 s"},
                 {3599, "59 m 59 s"}, {3600, "1 h 00 m"}, {7620, "2 h 07 m"}};
    for (const auto& c : cases) EXPECT_EQ(avctl::durationText(c.seconds), c.text) << c.seconds;
}

}  // namespace
