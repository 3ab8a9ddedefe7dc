// The fader path against an engine on loopback: every level goes out at once as WRNI, a burst
// collapses into one WRIN confirmation of the newest level, made by the console's confirming
// transaction, order is the host frame's arrival sequence, a level that comes during a
// confirmation is confirmed next, and an engine that never confirms is asked again every 300 ms
// until the confirming transaction is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "mixlogic/runtime/txn.h"
#include "tests/logic/chan_b_support.h"

namespace {

using chan_b_test::ChanBTest;
using chan_b_test::EngineSeen;
using txn_test::WaitFor;
using namespace std::chrono_literals;

void SetArrival(c_txn_dscr* txn, uint64_t seq) {
    std::lock_guard lock(txn->m_mutex);
    txn->m_arrival_seq = seq;
}

class FaderTest : public ChanBTest {
protected:
    FaderTest() : ChanBTest(true) {}

    // The confirming transaction has ended: what it wrote (FAGN, the pending marks) may be read,
    // as it took the fader mutex after writing them.
    bool ConfirmerIdle() {
        std::lock_guard lock(console_.m_fader_mutex);
        return !console_.m_fader_running;
    }
    bool ConfirmerRunning() {
        std::lock_guard lock(console_.m_fader_mutex);
        return console_.m_fader_running;
    }

    // A level on channel k from a transaction that serves a host frame of arrival `seq`.
    std::future<bool> Level(unsigned k, int16_t gain, uint64_t seq, uint32_t* id = nullptr) {
        return Start(
            [this, k, gain, seq](c_txn_dscr* txn) {
                SetArrival(txn, seq);
                return Ch(k).set_fader_gain(gain);
            },
            id);
    }
};

TEST_F(FaderTest, ABurstSendsEveryLevelAndConfirmsOnlyTheNewest) {
    constexpr int kLevels = 50;
    // The test holds the order lock while the 50 transactions line up behind it in arrival
    // order, so that all of them are sent within one confirmation delay.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    auto holder = Start([&, released](c_txn_dscr*) {
        c_attrb_lock_grp grp(&Ch(0).fader_lock);
        if (!grp.lock_excl()) return false;
        holding = true;
        released.wait();
        grp.unlock(false);
        return true;
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));

    std::vector<std::future<bool>> levels;
    for (int i = 0; i < kLevels; ++i) {
        levels.push_back(Level(0, int16_t(-100 + i), txn_next_arrival_seq()));
        ASSERT_TRUE(WaitFor([&] { return Ch(0).fader_lock.state().queued[0] == uint32_t(i + 1); }))
            << i;
    }
    release.set_value();
    ASSERT_TRUE(holder.get());

    // Every level was taken and its transaction left at once; the confirmation follows.
    for (auto& f : levels) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    ASSERT_TRUE(WaitFor([this] { return ConfirmerIdle(); }));
    EXPECT_EQ(Ch(0).fagn, -100 + kLevels - 1);

    const std::vector<EngineSeen> wrni = echo_.Of("WRNI", "FA01");
    ASSERT_EQ(wrni.size(), size_t(kLevels));
    for (int i = 0; i < kLevels; ++i) EXPECT_EQ(int16_t(wrni[size_t(i)].value), -100 + i);
    const std::vector<EngineSeen> wrin = echo_.Of("WRIN", "FA01");
    ASSERT_EQ(wrin.size(), 1u);
    EXPECT_EQ(int16_t(wrin[0].value), -100 + kLevels - 1);
    EXPECT_EQ(Ch(0).fader_pending, 0u);
}

TEST_F(FaderTest, ASecondLevelOfTheSameArrivalIsNotSent) {
    const uint64_t older = txn_next_arrival_seq();
    const uint64_t seq = txn_next_arrival_seq();
    EXPECT_TRUE(Level(4, -200, seq).get());
    EXPECT_FALSE(Level(4, -150, seq).get());
    ASSERT_TRUE(WaitFor([this] { return ConfirmerIdle(); }));
    EXPECT_EQ(Ch(4).fagn, -200);
    const std::vector<EngineSeen> wrni = echo_.Of("WRNI", "FA05");
    ASSERT_EQ(wrni.size(), 1u);
    EXPECT_EQ(int16_t(wrni[0].value), -200);

    // An older arrival than the one in force is refused the same way.
    EXPECT_FALSE(Level(4, -300, older).get());
    EXPECT_EQ(echo_.Of("WRNI", "FA05").size(), 1u);
}

TEST_F(FaderTest, ALevelDuringAConfirmationIsConfirmedNext) {
    echo_.Silence("FA02", uint64_t(uint16_t(-400)));
    EXPECT_TRUE(Level(1, -400, txn_next_arrival_seq()).get());
    // The older level is confirming (its WRIN got no answer) when the newer one arrives.
    ASSERT_TRUE(WaitFor([&] { return echo_.Of("WRIN", "FA02").size() == 1; }));
    EXPECT_TRUE(Level(1, -250, txn_next_arrival_seq()).get());

    ASSERT_TRUE(WaitFor([this] { return ConfirmerIdle(); }));
    EXPECT_EQ(Ch(1).fagn, -250);
    EXPECT_EQ(Ch(1).fader_pending, 0u);
    const std::vector<EngineSeen> wrin = echo_.Of("WRIN", "FA02");
    ASSERT_EQ(wrin.size(), 2u);
    EXPECT_EQ(int16_t(wrin.back().value), -250);
    EXPECT_EQ(echo_.Of("WRNI", "FA02").size(), 2u);
}

TEST_F(FaderTest, ASilentEngineIsAskedAgainEvery300msUntilTheConfirmerIsStopped) {
    echo_.Silence("FA03");
    EXPECT_TRUE(Level(2, 50, txn_next_arrival_seq()).get());

    ASSERT_TRUE(WaitFor([&] { return echo_.Of("WRIN", "FA03").size() >= 3; }));
    const std::vector<EngineSeen> wrin = echo_.Of("WRIN", "FA03");
    for (size_t i = 1; i < 3; ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(wrin[i].at - wrin[i - 1].at);
        EXPECT_GE(gap.count(), 280) << "retry " << i;
    }
    EXPECT_TRUE(host_.WaitFrame({"acl timeout: WRIN(FA03)"}));
    EXPECT_TRUE(ConfirmerRunning()) << "it never gives up by itself";

    ASSERT_TRUE(pool_.cancel_txn(&console_.m_fader_txn_id));
    ASSERT_TRUE(WaitFor([this] { return ConfirmerIdle(); }));
    EXPECT_EQ(Ch(2).fagn, -32768);
    EXPECT_EQ(Ch(2).fader_pending, 1u) << "left for the next level's confirmer";
}

TEST_F(FaderTest, ALevelOutsideAHostFrameDrawsItsOwnArrival) {
    EXPECT_TRUE(Start([this](c_txn_dscr*) { return Ch(5).set_fader_gain(-10); }).get());
    EXPECT_TRUE(Start([this](c_txn_dscr*) { return Ch(5).set_fader_gain(-20); }).get());
    EXPECT_TRUE(WaitFor([&] { return echo_.Of("WRNI", "FA06").size() == 2; }));
    ASSERT_TRUE(WaitFor([this] { return ConfirmerIdle(); }));
    EXPECT_EQ(Ch(5).fagn, -20);
}

}  // namespace
