// The fixture of the channel switching, preview and fader tests: the harness of logic_support.h
// with the first eight channels configured (no surround: meter object MET4), every attribute read
// answered, and the host frames recorded by host_ (not read with NextHost). With engine_ready the
// supervisor sees the engine ready for this console (what the fader confirmation waits for after a
// time-out).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "tests/logic/logic_support.h"

namespace chan_b_test {

using namespace logic_test;

// The engine's address; it must be set before the supervisor opens.
inline constexpr uint32_t kEngineAddr = 0x7F000001;

inline bool Supv(c_svsr& svsr, uint8_t state, bool with_ssip, uint32_t ssip) {
    CMsg2 indi;
    indi.SetTag(FCC("INDI"));
    indi.SetByte(FCC("STAT"), state);
    indi.SetLong(FCC("ENIP"), __builtin_bswap32(kEngineAddr));
    if (with_ssip) indi.SetLong(FCC("SSIP"), __builtin_bswap32(ssip));
    CMsg2 nest;
    nest.SetTag(FCC("NEST"));
    nest.SetMsg(FCC("SUPV"), &indi);
    return svsr.handle_supv(&nest);
}

class ChanBTest : public LogicTest {
protected:
    explicit ChanBTest(bool engine_ready = false)
        : LogicTest(Options{.channels = ChannelsUpTo(8), .host_recorder = true}),
          engine_ready_(engine_ready) {}

    void SetUp() override {
        if (engine_ready_) svsr_.m_engine_addr = kEngineAddr;
        LogicTest::SetUp();
        if (HasFatalFailure()) return;
        echo_.AnswerReads(true);
        if (engine_ready_) {
            CMsg2 conf;
            conf.SetTag(FCC("WRNI"));
            conf.SetString(FCC("CMSK"), "1");
            svsr_.handle_conf(&conf);
            ASSERT_TRUE(Supv(svsr_, 6, false, 0));
            ASSERT_TRUE(Supv(svsr_, 9, true, svsr_.local_addr()));
            ASSERT_TRUE(svsr_.engine().ours);
        }
    }
    void TearDown() override {
        LogicTest::TearDown();
        if (engine_ready_) svsr_.m_engine_addr = 0;
    }

    // Runs fn on a transaction serving a request of the console logic (or the show profile
    // service), waits for it and hands back its result.
    template <class F>
    auto On(F fn, uint16_t from = kLayerAcl) {
        using R = decltype(fn());
        R result{};
        auto done = Serve(from, [&](c_txn_dscr*) { result = fn(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        done.wait();
        return result;
    }

    // Starts fn on a new transaction of the test console logic; its id goes to *id.
    std::future<bool> Start(std::function<bool(c_txn_dscr*)> fn, uint32_t* id = nullptr) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto fut = promise->get_future();
        EXPECT_TRUE(pool_.start_txn(&acl_, txn_test::Task([fn, promise](c_txn_dscr* txn) {
            txn_notify_started(txn);
            promise->set_value(fn(txn));
        }),
                                    id));
        return fut;
    }

    // How often, and for which channel last, the console's receive-talkback seam was reached.
    uint32_t TalkbackSeamHits() { return console_.m_seam_calls.receive_talkback.load(); }
    uint32_t TalkbackSeamChannel() { return console_.m_seam_calls.receive_talkback_channel.load(); }

    bool engine_ready_;
};

}  // namespace chan_b_test
