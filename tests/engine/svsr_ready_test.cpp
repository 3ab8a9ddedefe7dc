// Waiting for the mixing engine, and the console logic's restore hooks, with the supervisor open
// in-process (no network): the test thread is slot 0 and plays the supervisor loop by handing
// engine state indications to handle_supv; waiters run as tasks on slots.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>

#include "common/cmsg/cmsg2.h"
#include "common/platform/log.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "tests/engine/txn_support.h"

namespace {

using txn_test::Task;
using txn_test::TestLayer;
using txn_test::WaitFor;

constexpr uint32_t kEngine = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kOtherConsole = 0x0A000063;

// CONF and SUPV carry an address with its first octet in the low byte.
uint32_t Wire(uint32_t host_order) {
    return __builtin_bswap32(host_order);
}

struct WaitResult {
    bool ready;
    int32_t status;
    uint8_t stoppable_after;
};

class SvsrReady : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(txn_test::QuietSink);
        svsr_.m_engine_addr = kEngine;
        ASSERT_TRUE(pool_.set_layer(&acl_));
        ASSERT_TRUE(pool_.open());
        CMsg2 conf;
        conf.SetTag(FCC("WRNI"));
        conf.SetString(FCC("CMSK"), "1");
        svsr_.handle_conf(&conf);
    }
    void TearDown() override {
        svsr_.set_console_hooks({});
        pool_.close();
        pool_.clear_layer(kLayerAcl);
        svsr_.m_engine_addr = 0;
        Log_SetSink(nullptr);
    }

    // The engine reports a state; with ssip, the console it serves.
    bool Supv(uint8_t state, bool with_ssip = false, uint32_t ssip = 0) {
        CMsg2 indi;
        indi.SetTag(FCC("INDI"));
        indi.SetByte(FCC("STAT"), state);
        indi.SetLong(FCC("ENIP"), Wire(kEngine));
        if (with_ssip) indi.SetLong(FCC("SSIP"), Wire(ssip));
        CMsg2 nest;
        nest.SetTag(FCC("NEST"));
        nest.SetMsg(FCC("SUPV"), &indi);
        return svsr_.handle_supv(&nest);
    }
    // Registers the engine for this console: initialisation asked, then ready for us.
    void MakeReady() {
        ASSERT_TRUE(Supv(6));
        ASSERT_TRUE(Supv(9, true, svsr_.local_addr()));
        ASSERT_EQ(svsr_.engine().state, 9);
        ASSERT_TRUE(svsr_.engine().ours);
    }

    // Starts a task that waits for the engine, not stoppable before and after (so the test sees
    // the flag restored); its result arrives through the future.
    std::future<WaitResult> StartWaiter(uint32_t* id) {
        auto promise = std::make_shared<std::promise<WaitResult>>();
        std::future<WaitResult> result = promise->get_future();
        EXPECT_TRUE(pool_.start_txn(&acl_, Task([this, promise](c_txn_dscr* txn) {
            txn_notify_started(txn);
            txn->m_stoppable = 0;
            const bool ready = svsr_.wait_engine_ready();
            int32_t status;
            {
                std::lock_guard lock(txn->m_mutex);
                status = txn->m_status;
            }
            promise->set_value({ready, status, txn->m_stoppable});
        }),
                                    id));
        return result;
    }
    // The slot of a transaction id sleeps in a lock wait.
    bool WaitsForLock(uint32_t id) {
        c_txn_dscr* txn = pool_.get_txn_dscr(id & kTxnSlotMask);
        return WaitFor([txn] {
            std::lock_guard lock(txn->m_mutex);
            return txn->m_waiting && txn->m_wait_kind == kWaitLock;
        });
    }
    static bool Pending(std::future<WaitResult>& f) {
        return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }

    // The test's own engine: the slot pool, its supervisor and a console layer.
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    TestLayer acl_{kLayerAcl};
};

TEST_F(SvsrReady, AWaiterWakesOnlyWhenTheEngineIsReadyAndOurs) {
    uint32_t id = 0;
    std::future<WaitResult> result = StartWaiter(&id);
    ASSERT_TRUE(WaitsForLock(id));

    // Each change wakes the waiter; none of these is "9 and ours", so it waits again.
    ASSERT_TRUE(Supv(6));
    ASSERT_TRUE(WaitsForLock(id));
    EXPECT_TRUE(Pending(result));
    ASSERT_TRUE(Supv(9, true, kOtherConsole));  // ready, but for another console
    ASSERT_TRUE(WaitsForLock(id));
    EXPECT_TRUE(Pending(result));
    EXPECT_FALSE(svsr_.engine().ours);

    ASSERT_TRUE(Supv(9, true, svsr_.local_addr()));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const WaitResult r = result.get();
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.stoppable_after, 0);  // the caller's flag is back as it was
}

TEST_F(SvsrReady, AReadyEngineAnswersAtOnceAndALaterWaiterToo) {
    MakeReady();
    EXPECT_TRUE(svsr_.wait_engine_ready());  // on slot 0, the test thread
    EXPECT_EQ(txn_current()->m_stoppable.load(), 0);
    uint32_t id = 0;
    std::future<WaitResult> result = StartWaiter(&id);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get().ready);
}

TEST_F(SvsrReady, AStoppedWaiterReturnsFalseWithMinus2) {
    uint32_t id = 0;
    std::future<WaitResult> result = StartWaiter(&id);
    ASSERT_TRUE(WaitsForLock(id));
    ASSERT_TRUE(pool_.cancel_txn(&id));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const WaitResult r = result.get();
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.status, kTxnStopped);
    EXPECT_EQ(r.stoppable_after, 0);
    // The lock is left as it was: the engine becoming ready still goes through.
    MakeReady();
    EXPECT_TRUE(svsr_.wait_engine_ready());
}

std::atomic<int> g_restores{0};
std::atomic<int> g_restore_maps{0};
std::atomic<uint32_t> g_shows_at_restore_maps{0};
std::atomic<c_txn_dscr*> g_hook_txn{nullptr};

TEST_F(SvsrReady, TheFirstRegistrationRestoresTheMapsAndAReturnRestoresEverything) {
    g_restores = 0;
    g_restore_maps = 0;
    svsr_.set_console_hooks({[] {
                                 ++g_restores;
                                 g_hook_txn = txn_current();
                             },
                             [this] {
                                 ++g_restore_maps;
                                 g_shows_at_restore_maps = svsr_.startup_show_requests();
                                 g_hook_txn = txn_current();
                             }});
    const uint32_t shows_before = svsr_.startup_show_requests();
    const uint32_t restores_before = svsr_.restore_requests();

    MakeReady();
    EXPECT_EQ(g_restore_maps.load(), 1);
    EXPECT_EQ(g_restores.load(), 0);
    // The maps follow the start-up show.
    EXPECT_EQ(g_shows_at_restore_maps.load(), shows_before + 1);
    EXPECT_EQ(g_hook_txn.load(), txn_current());  // on the transaction that took the state

    // Ready again, unchanged: nothing to restore.
    ASSERT_TRUE(Supv(9, true, svsr_.local_addr()));
    EXPECT_EQ(g_restores.load(), 0);

    // The engine restarts and comes back ready for us: the whole state goes back, once.
    ASSERT_TRUE(Supv(6));
    ASSERT_TRUE(Supv(9, true, svsr_.local_addr()));
    EXPECT_EQ(g_restores.load(), 1);
    EXPECT_EQ(g_restore_maps.load(), 1);
    EXPECT_EQ(svsr_.restore_requests(), restores_before + 1);

    // Without hooks the same steps are only counted.
    svsr_.set_console_hooks({});
    ASSERT_TRUE(Supv(6));
    ASSERT_TRUE(Supv(9, true, svsr_.local_addr()));
    EXPECT_EQ(g_restores.load(), 1);
    EXPECT_EQ(svsr_.restore_requests(), restores_before + 2);
}

}  // namespace
