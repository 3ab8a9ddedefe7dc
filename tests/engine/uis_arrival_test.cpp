// Arrival order of host frames: the host link numbers every frame it reads, the transaction
// serving a frame carries that number while it serves, and a transaction that serves no frame
// (a task, a slot handed new work) carries 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"
#include "tests/engine/txn_support.h"
#include "tests/support/scratch.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

namespace {

using txn_test::Task;
using txn_test::TestLayer;
using txn_test::WaitFor;

std::atomic<int> g_exit_calls{0};
void RecordExit(int) {
    ++g_exit_calls;
}

std::vector<uint8_t> WireOf(const std::string& text) {
    fakehost::Msg msg;
    std::string error;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << text << ": " << error;
    return bytes;
}

class UisArrival : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(txn_test::QuietSink);
        g_exit_calls = 0;
        uis_set_exit_hook(&RecordExit);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
        setenv(kPipeFdEnv, std::to_string(fds_[1]).c_str(), 1);
        // Each served frame's first item tag -> the arrival its transaction carries.
        acl_.handler = [this](c_txn_dscr* txn, CMsg2* msg) {
            std::lock_guard lock(mutex_);
            seen_[msg->ItemAt(0)->tag] = txn_arrival_seq(txn);
            return true;
        };
        ASSERT_TRUE(pool_.set_layer(&uis_));
        ASSERT_TRUE(pool_.set_layer(&acl_));
        ASSERT_TRUE(pool_.open());
        ASSERT_TRUE(uis_.link_valid());
    }
    void TearDown() override {
        close(host_);
        EXPECT_TRUE(WaitFor([] { return g_exit_calls > 0; }));
        EXPECT_TRUE(WaitFor([this] { return pool_.busy_count() == 1; }));
        pool_.close();
        pool_.clear_layer(kLayerUil);
        pool_.clear_layer(kLayerAcl);
        Log_SetSink(nullptr);
        uis_set_exit_hook(nullptr);
    }
    void Send(const std::string& text) {
        const std::vector<uint8_t> bytes = WireOf(text);
        ASSERT_TRUE(fakehost::SendFrame(host_, bytes.data(), bytes.size()));
    }
    size_t SeenCount() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    SavedEnv env_{kPipeFdEnv};
    int fds_[2] = {-1, -1};
    int& host_ = fds_[0];
    // The test's own engine: the slot pool, its supervisor, the host link and a console layer.
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    c_uis uis_{pool_};
    TestLayer acl_{kLayerAcl};
    std::mutex mutex_;
    std::map<uint32_t, uint64_t> seen_;
};

TEST_F(UisArrival, FramesReadBackToBackCarryIncreasingSequencesAndATaskCarriesNone) {
    // Sent without waiting in between, so both are read within the same millisecond or two: the
    // sequence, not the time, tells their order.
    Send("WRNI{CH01=01}");
    Send("WRNI{CH02=01}");
    Send("WRNI{CH03=01}");
    ASSERT_TRUE(WaitFor([&] { return SeenCount() == 3; }));
    {
        std::lock_guard lock(mutex_);
        EXPECT_GT(seen_[FCC("CH01")], 0u);
        EXPECT_GT(seen_[FCC("CH02")], seen_[FCC("CH01")]);
        EXPECT_GT(seen_[FCC("CH03")], seen_[FCC("CH02")]);
    }

    // The serving transactions let go of their frame's number once served.
    ASSERT_TRUE(WaitFor([this] { return pool_.busy_count() == 2; }));  // slot 0 and the reader
    for (unsigned n = 1; n < kTxnSlots; ++n) {
        c_txn_dscr* slot = pool_.get_txn_dscr(n);
        std::lock_guard lock(slot->m_mutex);
        if (!slot->m_busy) {
            EXPECT_EQ(slot->m_arrival_seq, 0u) << "slot " << n;
        }
    }

    // A start hands the slot new work: whatever number a slot was left with is gone.
    for (unsigned n = 1; n < kTxnSlots; ++n) {
        c_txn_dscr* slot = pool_.get_txn_dscr(n);
        std::lock_guard lock(slot->m_mutex);
        if (!slot->m_busy) slot->m_arrival_seq = 42;
    }
    std::atomic<uint64_t> task_seq{99};
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        task_seq = txn_arrival_seq(txn);
        ran = true;
    }),
                                nullptr));
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    EXPECT_EQ(task_seq.load(), 0u);
    EXPECT_EQ(txn_arrival_seq(nullptr), 0u);
    // Slot 0 never serves a host frame.
    EXPECT_EQ(txn_arrival_seq(txn_current()), 0u);
}

TEST(TxnArrival, TheCounterIsStrictlyIncreasingAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(txn_next_arrival_seq());
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<uint64_t> all;
    for (const auto& v : got) {
        for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_GT(all.front(), 0u);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was given twice";
}

}  // namespace
