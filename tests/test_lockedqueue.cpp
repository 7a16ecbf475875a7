// OV2LockedQueue: order, emptiness, ownership, and many threads pushing and popping.
#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ov2lockedqueue.h"

TEST(LockedQueue, PopsInPushOrderAndCountsWhatIsQueued) {
    OV2LockedQueue<QString> queue;
    QString out = QStringLiteral("untouched");
    EXPECT_FALSE(queue.tryPop(out));
    EXPECT_EQ(out, QStringLiteral("untouched"));
    EXPECT_EQ(queue.size(), 0);

    const QString first = QStringLiteral("/a/1");
    queue.push(first);
    queue.push(QStringLiteral("/a/2"));
    queue.push(QStringLiteral("/a/3"));
    EXPECT_EQ(queue.size(), 3);
    EXPECT_EQ(first, QStringLiteral("/a/1"));  // pushed by copy

    ASSERT_TRUE(queue.tryPop(out));
    EXPECT_EQ(out, QStringLiteral("/a/1"));
    queue.push(QStringLiteral("/a/4"));  // interleaved push goes behind the rest
    for (const char* expected : {"/a/2", "/a/3", "/a/4"}) {
        ASSERT_TRUE(queue.tryPop(out));
        EXPECT_EQ(out, QString::fromLatin1(expected));
    }
    EXPECT_EQ(queue.size(), 0);
    EXPECT_FALSE(queue.tryPop(out));
    EXPECT_EQ(out, QStringLiteral("/a/4"));
}

TEST(LockedQueue, DestroyingTheQueueFreesValuesStillQueued) {
    auto value = std::make_shared<int>(7);
    {
        OV2LockedQueue<std::shared_ptr<int>> queue;
        queue.push(value);
        queue.push(value);
        std::shared_ptr<int> popped;
        ASSERT_TRUE(queue.tryPop(popped));
        popped.reset();
        EXPECT_EQ(value.use_count(), 2);  // ours and the one still queued
    }
    EXPECT_EQ(value.use_count(), 1);
}

// Several producers push distinct numbers while several consumers pop until all
// producers are done and the queue is drained. Every number must come out
// exactly once, and each consumer must see every producer's numbers in the
// order that producer pushed them (FIFO across threads).
TEST(LockedQueue, ManyProducersAndConsumersPopEveryValueOnceInOrder) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    OV2LockedQueue<int> queue;
    std::atomic<int> producersLeft{kProducers};
    std::vector<std::vector<int>> taken(kConsumers);

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
            producersLeft.fetch_sub(1);
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            int value;
            for (;;) {
                // Read the flag before trying, so a failed pop after the last
                // producer finished really means the queue is drained.
                const bool producing = producersLeft.load() > 0;
                if (queue.tryPop(value)) {
                    taken[c].push_back(value);
                } else if (!producing) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();

    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (const std::vector<int>& values : taken) {
        std::vector<int> lastFrom(kProducers, -1);
        for (int value : values) {
            ASSERT_GE(value, 0);
            ASSERT_LT(value, kProducers * kPerProducer);
            ++seen[value];
            const int producer = value / kPerProducer;
            ASSERT_GT(value, lastFrom[producer]) << "out of order from producer " << producer;
            lastFrom[producer] = value;
        }
    }
    for (int value = 0; value < kProducers * kPerProducer; ++value)
        ASSERT_EQ(seen[value], 1) << "value " << value;
    EXPECT_EQ(queue.size(), 0);
}
