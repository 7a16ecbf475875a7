// The queue of files arriving on watched shares: settling, a bound on how
// often a file that keeps changing is scanned, the cap, and its counts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "realtime/arrivalqueue.h"
#include "testsupport.h"

namespace {

// Times (ms) a file is seen written; how many times it is taken when the
// queue is drained every 10 ms up to 20 s.
int timesTaken(const std::vector<qint64>& writes, ArrivalQueue::Limits limits) {
    ArrivalQueue queue(limits);
    size_t next = 0;
    int taken = 0;
    for (qint64 now = 0; now <= 20000; now += 10) {
        while (next < writes.size() && writes[next] <= now) queue.add("/share/f", writes[next++]);
        taken += static_cast<int>(queue.takeDue(now, 100).size());
    }
    return taken;
}

std::vector<qint64> every(qint64 stepMs, qint64 untilMs) {
    std::vector<qint64> times;
    for (qint64 t = 0; t < untilMs; t += stepMs) times.push_back(t);
    return times;
}

}  // namespace

TEST(ArrivalQueue, AFileThatKeepsChangingIsTakenOnceItSettlesAndAtMostOncePerLongestDelay) {
    const ArrivalQueue::Limits limits{1000, 3000, 100};
    struct Case {
        const char* what;
        std::vector<qint64> writes;
        int fewest, most;
    } cases[] = {
        {"written once", {0}, 1, 1},
        {"rewritten 1000 times in a second", every(1, 1000), 1, 1},
        {"rewritten every 100 ms for 10 s", every(100, 10000), 3, 4},
        {"written twice far apart", {0, 5000}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int taken = timesTaken(c.writes, limits);
        EXPECT_GE(taken, c.fewest);
        EXPECT_LE(taken, c.most);
    }
}

TEST(ArrivalQueue, SettledFilesGoLongestWaitingFirstAndAStillChangingOneStays) {
    ArrivalQueue queue({1000, 3000, 100});
    queue.add("/share/a", 0);
    queue.add("/share/b", 100);
    queue.add("/share/c", 200);
    queue.add("/share/a", 900);  // a changes again: due at 1900
    EXPECT_TRUE(queue.takeDue(999, 10).empty());
    EXPECT_EQ(queue.nextDueMs(), 1100);
    EXPECT_EQ(queue.takeDue(1200, 10), (std::vector<QByteArray>{"/share/b", "/share/c"}));
    EXPECT_EQ(queue.counts(1200).queued, 1);
    EXPECT_EQ(queue.counts(1200).oldestAgeMs, 1200);
    EXPECT_EQ(queue.takeDue(1900, 1), (std::vector<QByteArray>{"/share/a"}));
    EXPECT_EQ(queue.nextDueMs(), -1);
    // Seen again after it left: a new wait.
    queue.add("/share/a", 2000);
    EXPECT_TRUE(queue.takeDue(2500, 10).empty());
    EXPECT_EQ(queue.takeDue(3000, 10).size(), 1u);
}

TEST(ArrivalQueue, WhileFilesPourInASettledFileWaitsForTheLongestDelayOnly) {
    ArrivalQueue queue({200, 3000, 100});
    queue.add("/share/early", 0);
    queue.add("/share/late", 2000);
    EXPECT_TRUE(queue.takeDue(2900, 10, true).empty()) << "settled, but the storm goes on";
    EXPECT_EQ(queue.takeDue(3000, 10, true), (std::vector<QByteArray>{"/share/early"}));
    // Calm again: settled files are due at once.
    EXPECT_EQ(queue.takeDue(3000, 10, false), (std::vector<QByteArray>{"/share/late"}));
}

TEST(ArrivalQueue, AtTheCapNewFilesAreRefusedAndCountedWhileWaitingOnesStillChange) {
    ArrivalQueue queue({1000, 3000, 2});
    EXPECT_TRUE(queue.add("/share/a", 0));
    EXPECT_TRUE(queue.add("/share/b", 0));
    EXPECT_FALSE(queue.add("/share/c", 0));
    EXPECT_TRUE(queue.add("/share/a", 500));  // already waiting: keeps its place
    queue.countOverflow();                    // the kernel's own
    EXPECT_EQ(queue.counts(500).overflows, 2);
    EXPECT_EQ(queue.counts(500).queued, 2);
    EXPECT_EQ(queue.takeDue(1000, 10), (std::vector<QByteArray>{"/share/b"}));
    EXPECT_TRUE(queue.add("/share/c", 1000));  // room again
}

TEST(ArrivalQueue, AWaitEndsWhenAFileArrivesOrOnAWake) {
    for (const bool byAdd : {true, false}) {
        SCOPED_TRACE(byAdd ? "add" : "wake");
        ArrivalQueue queue({1000, 3000, 10});
        // Keeps poking until the wait has ended, so a poke before the wait
        // began cannot leave it waiting; a missed one would run into the cap.
        std::atomic<bool> ended{false};
        std::thread poker([&] {
            while (!ended) {
                if (byAdd)
                    queue.add("/share/a", 0);
                else
                    queue.wake();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        EXPECT_TRUE(endsWithin(30, [&] { queue.waitForChange(60000); }));
        ended = true;
        poker.join();
    }
}
