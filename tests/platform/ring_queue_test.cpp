// Ring queue: capacity, refusal when full, FIFO order across wrap-around, and the get time-out
// rules that follow from the auto-reset event (0 waits for the next put; a wait can end at once
// on an event left set by earlier puts).
#include "common/platform/ring_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(RingQueue, HoldsCapacityMinusOneAndRefusesWhenFull) {
    RingQueuePtr q(Queue_New(sizeof(uint32_t), 4));
    ASSERT_TRUE(q);
    for (uint32_t v : {1u, 2u, 3u}) EXPECT_TRUE(Queue_Put(&v, q.get()));
    uint32_t extra = 4;
    EXPECT_FALSE(Queue_Put(&extra, q.get()));

    uint32_t out = 0;
    ASSERT_TRUE(Queue_Get(10, q.get(), &out));
    EXPECT_EQ(out, 1u);
    EXPECT_TRUE(Queue_Put(&extra, q.get()));
    EXPECT_FALSE(Queue_Put(&extra, q.get()));
    for (uint32_t want : {2u, 3u, 4u}) {
        ASSERT_TRUE(Queue_Get(10, q.get(), &out));
        EXPECT_EQ(out, want);
    }
}

TEST(RingQueue, KeepsOrderAndWholeRecordsAcrossWrapAround) {
    struct Rec {
        uint32_t seq;
        char text[20];
    };
    RingQueuePtr q(Queue_New(sizeof(Rec), 5));
    ASSERT_TRUE(q);
    uint32_t next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < round % 4 + 1; ++i) {
            Rec r{next_in, {}};
            std::snprintf(r.text, sizeof r.text, "rec %u", next_in);
            ASSERT_TRUE(Queue_Put(&r, q.get()));
            ++next_in;
        }
        while (next_out < next_in) {
            Rec r{};
            ASSERT_TRUE(Queue_Get(1000, q.get(), &r));
            char want[20];
            std::snprintf(want, sizeof want, "rec %u", next_out);
            EXPECT_EQ(r.seq, next_out);
            EXPECT_STREQ(r.text, want);
            ++next_out;
        }
    }
}

TEST(RingQueue, EngineQueueHolds1023Records) {
    RingQueuePtr q(Queue_New(24, kMsgQueueCapacity));
    ASSERT_TRUE(q);
    uint8_t rec[24] = {};
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(Queue_Put(rec, q.get())) << i;
    EXPECT_FALSE(Queue_Put(rec, q.get()));
    ASSERT_TRUE(Queue_Get(kMsgQueueWaitMs, q.get(), rec));
    EXPECT_TRUE(Queue_Put(rec, q.get()));
}

TEST(RingQueue, EngineGetOnEmptyQueueGivesUpAfterItsWait) {
    RingQueuePtr q(Queue_New(8, kMsgQueueCapacity));
    ASSERT_TRUE(q);
    uint8_t rec[8];
    auto start = Clock::now();
    EXPECT_FALSE(Queue_Get(kMsgQueueWaitMs, q.get(), rec));
    EXPECT_GE(MsSince(start), 95);
}

TEST(RingQueue, NullArgumentsAndBadCapacity) {
    EXPECT_EQ(Queue_New(4, 0), nullptr);
    RingQueuePtr q(Queue_New(4, 2));
    ASSERT_TRUE(q);
    uint32_t v = 7;
    EXPECT_FALSE(Queue_Put(nullptr, q.get()));
    EXPECT_FALSE(Queue_Put(&v, nullptr));
    EXPECT_FALSE(Queue_Get(1, nullptr, &v));
    EXPECT_FALSE(Queue_Get(1, q.get(), nullptr));
    Queue_Free(nullptr);
}

TEST(RingQueue, GetWithTimeoutOnFreshQueueWaitsItOut) {
    RingQueuePtr q(Queue_New(4, 4));
    uint32_t out;
    auto start = Clock::now();
    EXPECT_FALSE(Queue_Get(10, q.get(), &out));
    EXPECT_GE(MsSince(start), 9);
}

// Two puts set the event twice but it holds one flag; two gets find records without waiting, so
// the flag is still up and the next get on the empty queue consumes it and gives up at once.
TEST(RingQueue, EventLeftSetByEarlierPutsEndsTheNextWaitAtOnce) {
    RingQueuePtr q(Queue_New(4, 4));
    uint32_t v = 1, out = 0;
    ASSERT_TRUE(Queue_Put(&v, q.get()));
    ASSERT_TRUE(Queue_Put(&v, q.get()));
    ASSERT_TRUE(Queue_Get(10, q.get(), &out));
    ASSERT_TRUE(Queue_Get(10, q.get(), &out));

    auto start = Clock::now();
    EXPECT_FALSE(Queue_Get(10'000, q.get(), &out));
    EXPECT_LT(MsSince(start), 5'000);

    // That wait cleared the event: the next one runs its full time-out.
    start = Clock::now();
    EXPECT_FALSE(Queue_Get(30, q.get(), &out));
    EXPECT_GE(MsSince(start), 29);
}

TEST(RingQueue, TimeoutZeroWaitsForTheNextPut) {
    RingQueuePtr q(Queue_New(4, 4));
    auto start = Clock::now();
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        uint32_t v = 42;
        Queue_Put(&v, q.get());
    });
    uint32_t out = 0;
    EXPECT_TRUE(Queue_Get(0, q.get(), &out));
    EXPECT_EQ(out, 42u);
    EXPECT_GE(MsSince(start), 79);
    producer.join();
}

// Several producers, one taker: every record arrives once, each producer's in its own order;
// producers that meet a full queue retry, they are never blocked by it.
TEST(RingQueue, ManyProducersOneTaker) {
    constexpr uint32_t kProducers = 4, kEach = 5000;
    RingQueuePtr q(Queue_New(sizeof(uint32_t) * 2, 16));
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                uint32_t rec[2] = {p, i};
                while (!Queue_Put(rec, q.get())) std::this_thread::yield();
            }
        });
    }
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t total = 0;
    while (total < kProducers * kEach) {
        uint32_t rec[2];
        if (!Queue_Get(1000, q.get(), rec)) continue;
        ASSERT_LT(rec[0], kProducers);
        ASSERT_EQ(rec[1], next[rec[0]]);
        ++next[rec[0]];
        ++total;
    }
    for (auto& t : producers) t.join();
    uint32_t rec[2];
    EXPECT_FALSE(Queue_Get(1, q.get(), rec));
}

}  // namespace
