// Channel ON/OFF, bus assigns, channel preview and the console timer, against an echoing engine
// on loopback: the order and spacing of the engine writes, what the host is told, the logic-port
// pins, and what is left in the record when a step fails.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "tests/logic/chan_b_support.h"

namespace {

using chan_b_test::ChanBTest;
using chan_b_test::Clock;
using chan_b_test::EngineSeen;
using txn_test::WaitFor;
using namespace std::chrono_literals;

// Each port gets its own value because pins_ files what it sees by port and pin, so a pulse on a
// channel's port cannot be mistaken for the control room warning light.
constexpr uint32_t kLpid = 0x101;
constexpr uint32_t kCrLpid = 0x200;

// Pass the earlier entry first, or the result is negative. The cast drops fractions, so a real gap
// of 29.9 ms comes back as 29, which matters when a limit is chosen for it.
int64_t MsBetween(const EngineSeen& a, const EngineSeen& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

// A pause that ends at a deadline armed 30 ms ahead on the engine's whole-millisecond clock lasts
// more than 29 ms of real time.
constexpr int64_t kDeadlinePauseMs = 29;

using SwitchTest = ChanBTest;

// The order matters in both directions: the monitors are silenced before the microphone opens and
// come back only after it has closed, so it is never open into audible loudspeakers. Both changes
// also keep a pause between the two writes.
TEST_F(SwitchTest, OperatorOnMutesTheMonitorsFirstAndOffUnmutesThemAfter) {
    // Ch() counts from 0 while the engine and host tags count from 1, so Ch(0) is CH01 and Ch(3)
    // is CH04.
    Ch(0).srct = acl::kSrcOperator;
    Ch(0).lpid = kLpid;
    console_.m_cr_mon.lpid = kCrLpid;

    ASSERT_TRUE(On([this] { return Ch(0).switch_on(); }));
    EXPECT_EQ(Ch(0).onsw, 1);
    EXPECT_EQ(Ch(0).changed[acl::kChgOnsw], 1);
    // The value is inverted against its name: 0 is muted and 1 is audible, in the record as well
    // as in the MUTE items sent to the engine and the host.
    EXPECT_EQ(console_.m_cr_mon.mute, 0);
    EXPECT_EQ(console_.m_preview.mute, 0);
    EXPECT_EQ(console_.m_studio.mute, 1) << "an operator microphone leaves the studio audible";
    EXPECT_EQ(console_.m_cr_mon.wlgt, 1);

    // IndexOf gives a position in the engine's log, negative when no such write was seen. The
    // positions must therefore be checked before they are compared or used to index the log.
    const int cr_mute = echo_.IndexOf("WRIN", "CRMO.MUTE", 0);
    const int pv_mute = echo_.IndexOf("WRIN", "PREV.MUTE", 0);
    const int on = echo_.IndexOf("WRIN", "CH01.ONSW", 1);
    ASSERT_GE(cr_mute, 0);
    ASSERT_GE(pv_mute, 0);
    ASSERT_GE(on, 0);
    EXPECT_LT(cr_mute, on);
    EXPECT_LT(pv_mute, on);
    const std::vector<EngineSeen> log = echo_.Log();
    // Held to the full 30 ms, not to kDeadlinePauseMs: since MsBetween truncates, a gap of 29.9 ms
    // would fail here.
    EXPECT_GE(MsBetween(log[size_t(cr_mute)], log[size_t(on)]), 30);

    EXPECT_TRUE(host_.WaitFrame({"CRMO=INDI{", "MUTE=00", "WLGT=01", "PREV=INDI{MUTE=00}"}));
    EXPECT_TRUE(host_.WaitFrame({"CH01=INDI{ONSW=01}"}));
    // The pin write reaches the listener on its own time, so it is waited for before back() is
    // used, which is undefined on an empty vector.
    EXPECT_TRUE(WaitFor([&] { return !pins_.Values(kCrLpid, 8).empty(); }));
    EXPECT_EQ(pins_.Values(kCrLpid, 8).back(), 0xC0) << "the CR warning light";

    // Drops the writes of the ON step, so every position found below belongs to the OFF step
    // alone.
    echo_.Clear();
    ASSERT_TRUE(On([this] { return Ch(0).switch_off(true); }));
    EXPECT_EQ(Ch(0).onsw, 0);
    EXPECT_EQ(console_.m_cr_mon.mute, 1);
    EXPECT_EQ(console_.m_preview.mute, 1);
    EXPECT_EQ(console_.m_cr_mon.wlgt, 0);
    const int off = echo_.IndexOf("WRIN", "CH01.ONSW", 0);
    const int cr_unmute = echo_.IndexOf("WRIN", "CRMO.MUTE", 1);
    ASSERT_GE(off, 0);
    ASSERT_GE(cr_unmute, 0);
    EXPECT_LT(off, cr_unmute);
    const std::vector<EngineSeen> off_log = echo_.Log();
    EXPECT_GE(MsBetween(off_log[size_t(off)], off_log[size_t(cr_unmute)]), kDeadlinePauseMs);
    EXPECT_TRUE(host_.WaitFrame({"CH01=INDI{ONSW=00}"}));
    EXPECT_TRUE(host_.WaitFrame({"CRMO=INDI{", "MUTE=01", "WLGT=00"}));
}

// A repeated ON succeeds without touching the engine or marking the channel changed. The start
// line is the one thing acted on, so pressing ON again can start the player again.
TEST_F(SwitchTest, OnOfAComputerPlayerThatIsAlreadyOnPulsesItsStartLineOnly) {
    Ch(2).srct = acl::kSrcPlayer;
    Ch(2).lpid = kLpid;
    Ch(2).onsw = 1;

    ASSERT_TRUE(On([this] { return Ch(2).switch_on(); }));
    EXPECT_TRUE(WaitFor([&] { return !pins_.Values(kLpid, 8).empty(); }));
    // That nothing more arrives cannot be waited for as an event. The pause gives a stray second
    // pulse time to show up before the exact comparison below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pins_.Values(kLpid, 8), std::vector<uint8_t>{0xCA});
    for (uint8_t pin : {7, 6, 5, 4}) EXPECT_TRUE(pins_.Values(kLpid, pin).empty()) << int(pin);
    EXPECT_TRUE(echo_.Log().empty());
    EXPECT_EQ(Ch(2).changed[acl::kChgOnsw], 0);
}

TEST_F(SwitchTest, AMonitorThatCannotBeMutedKeepsTheChannelOff) {
    Ch(0).srct = acl::kSrcOperator;
    // The engine answers the mute write of 0 with 1. An echo that differs from the value written
    // counts as a refusal, and switch_on gives up before it reaches ONSW.
    echo_.EchoOther("CRMO.MUTE", 1);

    EXPECT_FALSE(On([this] { return Ch(0).switch_on(); }));
    EXPECT_EQ(Ch(0).onsw, 0);
    EXPECT_TRUE(echo_.Of("WRIN", "CH01.ONSW").empty()) << "the channel was never opened";
    EXPECT_EQ(Ch(0).changed[acl::kChgOnsw], 0);
}

TEST_F(SwitchTest, ARefusedOnswWriteRestoresOnswAndStartsNothing) {
    Ch(1).srct = acl::kSrcLine;
    Ch(1).lpid = kLpid;
    // The ON write carries 1 and is answered with 0, so switch_on has to put onsw back to 0 and
    // leave out everything that follows a successful write: the start pulse and the report to the
    // host.
    echo_.EchoOther("CH02.ONSW", 0);

    EXPECT_FALSE(On([this] { return Ch(1).switch_on(); }));
    EXPECT_EQ(Ch(1).onsw, 0);
    EXPECT_EQ(echo_.Of("WRIN", "CH02.ONSW").size(), 1u) << "one try";
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pins_.Values(kLpid, 5).empty()) << "no start pulse";
    EXPECT_EQ(host_.Count({"CH02=INDI{ONSW=01}"}), 0);
}

TEST_F(SwitchTest, LineOnAndOffPulseStartAndStop) {
    Ch(1).srct = acl::kSrcLine;
    Ch(1).lpid = kLpid;

    ASSERT_TRUE(On([this] { return Ch(1).switch_on(); }));
    EXPECT_TRUE(WaitFor([&] { return !pins_.Values(kLpid, 5).empty(); }));
    EXPECT_EQ(pins_.Values(kLpid, 5).front(), 0xCA);
    EXPECT_TRUE(echo_.Of("WRIN", "CRMO.MUTE").empty()) << "a line source mutes nothing";

    // The argument decides whether the stop line is pulsed. The second round below repeats the
    // same steps with true, so the pulse on pin 4 can only come from that call.
    ASSERT_TRUE(On([this] { return Ch(1).switch_off(false); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pins_.Values(kLpid, 4).empty()) << "CMND 7 closes without a stop pulse";
    EXPECT_TRUE(host_.WaitFrame({"CH02=INDI{RDCM=00}"}));

    ASSERT_TRUE(On([this] { return Ch(1).switch_on(); }));
    ASSERT_TRUE(On([this] { return Ch(1).switch_off(true); }));
    EXPECT_TRUE(WaitFor([&] { return !pins_.Values(kLpid, 4).empty(); }));
    EXPECT_EQ(pins_.Values(kLpid, 4).front(), 0xCA);
}

TEST_F(SwitchTest, AShowLoadSwitchesWithoutMarkingTheChannelChanged) {
    Ch(1).srct = acl::kSrcLine;
    // The second argument is the layer the step is run for. Under the default layer a successful
    // ON sets changed[kChgOnsw]; for this one onsw moves in the same way but the mark stays 0.
    ASSERT_TRUE(On([this] { return Ch(1).switch_on(); }, kLayerShc));
    EXPECT_EQ(Ch(1).onsw, 1);
    EXPECT_EQ(Ch(1).changed[acl::kChgOnsw], 0);
}

// The PGM4 chain (the channel message handler) goes bus by bus and stops at the first failure.
TEST_F(SwitchTest, BusAssignChainStopsAtTheFirstFailure) {
    Ch(0).srct = acl::kSrcOperator;
    // PGM4 is accepted and REC1, the next bus in the chain, is answered with 0 where 1 was
    // written. PHO1 comes after it and must not be tried.
    echo_.EchoOther("CH01.REC1", 0);

    On([this] {
        CMsg2 wrin;
        wrin.SetTag(kTagWrin);
        wrin.SetByte(FCC("PGM4"), 1);
        Ch(0).on_msg(txn_current(), &wrin);
        // The handler's outcome is not passed on here, so the case is judged by the record and the
        // engine log alone.
        return true;
    });
    // Index 3 is PGM4, since the array counts from 0. A step that succeeded is not rolled back
    // when a later one fails: PGM4 stays assigned and marked changed while only REC1 is restored.
    EXPECT_EQ(Ch(0).pgm[3], 1);
    EXPECT_EQ(Ch(0).changed[acl::kChgPgm1 + 3], 1);
    EXPECT_EQ(Ch(0).rec1, 0) << "restored after the refused write";
    EXPECT_EQ(Ch(0).changed[acl::kChgRec1], 0);
    EXPECT_EQ(echo_.Of("WRIN", "CH01.REC1").size(), 1u);
    EXPECT_TRUE(echo_.Of("WRIN", "CH01.PHO1").empty());
    EXPECT_EQ(Ch(0).pho1, 0);
}

TEST_F(SwitchTest, RecordAssignOfAMicrophoneWhileRecordingMutesFirst) {
    Ch(0).srct = acl::kSrcOperator;
    console_.m_rcmo_stat = 1;
    // The three arguments must name the same bus: the engine's item, the byte in the record and
    // the index of its changed mark.
    ASSERT_TRUE(
        On([this] { return Ch(0).assign_bus_on(FCC("REC1"), &Ch(0).rec1, acl::kChgRec1); }));
    EXPECT_EQ(Ch(0).rec1, 1);
    const int mute = echo_.IndexOf("WRIN", "CRMO.MUTE", 0);
    const int rec = echo_.IndexOf("WRIN", "CH01.REC1", 1);
    ASSERT_GE(mute, 0);
    ASSERT_GE(rec, 0);
    EXPECT_LT(mute, rec);
    EXPECT_EQ(console_.m_cr_mon.wlgt, 0) << "a record assign does not light the warning light";

    echo_.Clear();
    ASSERT_TRUE(
        On([this] { return Ch(0).assign_bus_off(FCC("REC1"), &Ch(0).rec1, acl::kChgRec1); }));
    EXPECT_EQ(Ch(0).rec1, 0);
    EXPECT_EQ(console_.m_cr_mon.mute, 1);
    EXPECT_LT(echo_.IndexOf("WRIN", "CH01.REC1", 0), echo_.IndexOf("WRIN", "CRMO.MUTE", 1));
}

// ---- preview ---------------------------------------------------------------------------------

TEST_F(SwitchTest, PreviewOnOfAPhoneRoutesThePreviewAndAnswersTheHybrid) {
    // A phone channel with hymo 3 drives three pins during preview: 6 holds the lamp, 5 gets the
    // answer pulse and 4 the hang-up pulse.
    Ch(3).srct = acl::kSrcPhone;
    Ch(3).hymo = 3;
    Ch(3).lpid = kLpid;

    ASSERT_TRUE(On([this] { return Ch(3).preview_on(); }));
    EXPECT_EQ(Ch(3).prev, 1);
    EXPECT_EQ(Ch(3).changed[acl::kChgPrev], 1);
    // The kind is 1 while a channel is previewed and 0 when nothing is. The meter switch MOSW
    // follows it, written as 2 when the preview starts and as 1 when it ends.
    EXPECT_EQ(console_.m_preview.preview_kind, 1);
    EXPECT_GE(echo_.IndexOf("WRIN", "CH04.PREV", 1), 0);
    EXPECT_GE(echo_.IndexOf("WRIN", "MET4.MOSW", 2), 0);
    EXPECT_TRUE(WaitFor([&] { return !pins_.Values(kLpid, 6).empty(); }));
    EXPECT_EQ(pins_.Values(kLpid, 6).back(), 0xC0);
    EXPECT_EQ(pins_.Values(kLpid, 5), std::vector<uint8_t>{0xCA});
    // The hit count runs through the whole case and is not reset by the two Clear calls below, so
    // preview_off brings it to 2.
    EXPECT_EQ(TalkbackSeamHits(), 1u) << "the receive-talkback seam";
    EXPECT_EQ(TalkbackSeamChannel(), 3u);

    // The comparisons after preview_off are against complete lists of pin values, so those left by
    // preview_on must go first.
    pins_.Clear();
    echo_.Clear();
    ASSERT_TRUE(On([this] { return Ch(3).preview_off(true); }));
    EXPECT_EQ(Ch(3).prev, 0);
    EXPECT_EQ(console_.m_preview.preview_kind, 0);
    EXPECT_GE(echo_.IndexOf("WRIN", "CH04.PREV", 0), 0);
    EXPECT_GE(echo_.IndexOf("WRIN", "MET4.MOSW", 1), 0);
    EXPECT_TRUE(host_.WaitFrame({"CH04=INDI{PREV=00}"}));
    EXPECT_TRUE(WaitFor([&] { return !pins_.Values(kLpid, 4).empty(); }));
    EXPECT_EQ(pins_.Values(kLpid, 4), std::vector<uint8_t>{0xCA}) << "hang up";
    EXPECT_EQ(pins_.Values(kLpid, 6), std::vector<uint8_t>{0x80});
    EXPECT_EQ(TalkbackSeamHits(), 2u);
}

TEST_F(SwitchTest, PreviewOfAMicrophoneMutesTheMonitorsBeforeTheEngineOpensIt) {
    Ch(0).srct = acl::kSrcOperator;
    ASSERT_TRUE(On([this] { return Ch(0).preview_on(); }));
    const int mute = echo_.IndexOf("WRIN", "CRMO.MUTE", 0);
    const int prev = echo_.IndexOf("WRIN", "CH01.PREV", 1);
    ASSERT_GE(mute, 0);
    ASSERT_GE(prev, 0);
    EXPECT_LT(mute, prev);
    const std::vector<EngineSeen> log = echo_.Log();
    EXPECT_GE(MsBetween(log[size_t(mute)], log[size_t(prev)]), kDeadlinePauseMs);
    EXPECT_EQ(TalkbackSeamHits(), 0u) << "an operator microphone has no receive-talkback state";

    echo_.Clear();
    ASSERT_TRUE(On([this] { return Ch(0).preview_off(true); }));
    EXPECT_EQ(console_.m_cr_mon.mute, 1);
    EXPECT_LT(echo_.IndexOf("WRIN", "CH01.PREV", 0), echo_.IndexOf("WRIN", "CRMO.MUTE", 1));
}

TEST_F(SwitchTest, PreviewOffKeepsThePreviewWhileAnotherChannelIsPreviewed) {
    Ch(1).srct = acl::kSrcLine;
    Ch(2).srct = acl::kSrcLine;
    ASSERT_TRUE(On([this] { return Ch(1).preview_on(); }));
    ASSERT_TRUE(On([this] { return Ch(2).preview_on(); }));
    // Removes the MOSW writes made while the previews were switched on, so the search below can
    // find only one caused by preview_off.
    echo_.Clear();
    ASSERT_TRUE(On([this] { return Ch(1).preview_off(true); }));
    // Channel 1 is off but channel 2 is still previewed, so the shared preview must stay routed.
    // Only the last preview_off returns the kind to 0 and switches the meter back.
    EXPECT_EQ(console_.m_preview.preview_kind, 1);
    EXPECT_TRUE(echo_.Of("WRIN", "MET4.MOSW").empty());
    ASSERT_TRUE(On([this] { return Ch(2).preview_off(true); }));
    EXPECT_EQ(console_.m_preview.preview_kind, 0);
    EXPECT_GE(echo_.IndexOf("WRIN", "MET4.MOSW", 1), 0);
}

// A preview that the engine did not take lights no lamp and answers no caller.
struct RefusedPreview {
    const char* name;
    // The state the shared preview is in before the attempt. It must be the same afterwards,
    // whichever way the attempt fails.
    uint8_t preview_kind;
    bool engine_refuses;
};

// The case's name is what the test lists show of its parameter.
void PrintTo(const RefusedPreview& c, std::ostream* os) {
    *os << c.name;
}

class RefusedPreviewTest : public ChanBTest,
                           public ::testing::WithParamInterface<RefusedPreview> {};

// The two cases fail at different points. With kind 2 the preview is already taken and preview_on
// gives up before any engine write; with kind 0 it writes PREV once, is answered with 0 and undoes
// its own changes.
TEST_P(RefusedPreviewTest, LeavesPrevLampsAndHybridAlone) {
    console_.m_preview.preview_kind = GetParam().preview_kind;
    if (GetParam().engine_refuses) echo_.EchoOther("CH04.PREV", 0);
    Ch(3).srct = acl::kSrcPhone;
    Ch(3).hymo = 3;
    Ch(3).lpid = kLpid;

    EXPECT_FALSE(On([this] { return Ch(3).preview_on(); }));
    EXPECT_EQ(Ch(3).prev, 0);
    EXPECT_EQ(Ch(3).changed[acl::kChgPrev], 0);
    EXPECT_EQ(console_.m_preview.preview_kind, GetParam().preview_kind);
    EXPECT_EQ(echo_.Of("WRIN", "CH04.PREV").size(), GetParam().engine_refuses ? 1u : 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pins_.Values(kLpid, 5).empty());
    EXPECT_TRUE(pins_.Values(kLpid, 6).empty());
    EXPECT_EQ(TalkbackSeamHits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPreviewTest,
                         ::testing::Values(RefusedPreview{"AuxHoldsThePreview", 2, false},
                                           RefusedPreview{"EngineRefuses", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwitchTest, PreviewOffThatCannotTakeItsGroupReportsFailureAndDoesNothing) {
    Ch(1).srct = acl::kSrcLine;
    Ch(1).prev = 1;
    console_.m_preview.preview_kind = 1;

    // Another transaction holds the preview monitor until the test lets go.
    std::promise<void> release;
    // A shared future can be copied, so the holder's lambda keeps its own copy to wait on.
    std::shared_future<void> released = release.get_future().share();
    // Set on the holder's thread and read on this one, hence atomic.
    std::atomic<bool> holding{false};
    auto holder = Start([&, released](c_txn_dscr*) {
        c_attrb_lock_grp grp(&console_.m_preview.attrb_lock);
        if (!grp.lock_excl()) return false;
        holding = true;
        // Blocks with the exclusive lock still held, which forces the preview_off started below to
        // queue for it.
        released.wait();
        grp.unlock(false);
        return true;
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));

    uint32_t id = 0;
    auto off = Start([this](c_txn_dscr*) { return Ch(1).preview_off(true); }, &id);
    // The cancel must hit a transaction that is already waiting for the lock. Cancelled earlier,
    // preview_off might fail before it ever asked for the group, and the case would prove nothing
    // about the wait.
    ASSERT_TRUE(WaitFor([&] { return console_.m_preview.attrb_lock.state().queued[1] > 0; }));
    ASSERT_TRUE(pool_.cancel_txn(&id));
    ASSERT_EQ(off.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(off.get());
    // The lock is released only once preview_off has returned, so its failure cannot be confused
    // with a late success in getting the lock.
    release.set_value();
    EXPECT_TRUE(holder.get());

    // The failed call left everything as the case set it: prev is still 1, and neither the engine
    // nor the host heard of an OFF.
    EXPECT_EQ(Ch(1).prev, 1);
    EXPECT_TRUE(echo_.Log().empty());
    EXPECT_EQ(host_.Count({"CH02=INDI{PREV"}), 0);
}

// ---- console timer ---------------------------------------------------------------------------

TEST_F(SwitchTest, TimerModeTwoStartsWithTheFirstAndStopsWithTheLastChannel) {
    // Mode 2 depends on how many auto-start channels are ON. Here that number goes 1, 2, 1, 0: the
    // start command is sent on the first step and the stop command on the last, with nothing in
    // between.
    console_.m_tmrm = 2;
    for (unsigned k : {1u, 2u}) {
        Ch(k).srct = acl::kSrcLine;
        // Makes the channel take part in the timer; without it switching the channel sends no
        // timer command.
        Ch(k).atmr = 1;
    }
    const std::string start = "ATMR=WRNI{CMND=00}";
    const std::string stop = "ATMR=WRNI{CMND=01}";

    ASSERT_TRUE(On([this] { return Ch(1).switch_on(); }));
    EXPECT_TRUE(host_.WaitFrame({start}));
    ASSERT_TRUE(On([this] { return Ch(2).switch_on(); }));
    ASSERT_TRUE(On([this] { return Ch(1).switch_off(true); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host_.Count({start}), 1) << "only the first ON starts the timer";
    EXPECT_EQ(host_.Count({stop}), 0) << "a channel is still ON";
    ASSERT_TRUE(On([this] { return Ch(2).switch_off(true); }));
    EXPECT_TRUE(host_.WaitFrame({stop}));
    EXPECT_EQ(console_.m_timer_count, 0);
}

TEST_F(SwitchTest, TimerModeOneFollowsTheLastChannelSwitchedOn) {
    // In mode 1 each ON sends the restart command and makes that channel the timer's holder. An
    // OFF stops the timer only when it comes from the holder, so channel 1 going off changes
    // nothing.
    console_.m_tmrm = 1;
    for (unsigned k : {1u, 2u}) {
        Ch(k).srct = acl::kSrcLine;
        Ch(k).atmr = 1;
    }
    const std::string restart = "ATMR=WRNI{CMND=03}";
    const std::string stop = "ATMR=WRNI{CMND=01}";

    ASSERT_TRUE(On([this] { return Ch(1).switch_on(); }));
    ASSERT_TRUE(On([this] { return Ch(2).switch_on(); }));
    EXPECT_TRUE(WaitFor([&] { return host_.Count({restart}) == 2; }));
    // The holder is kept as the index that Ch() takes, counting from 0, so 2 is the channel the
    // tags call CH03.
    EXPECT_EQ(console_.m_timer_channel, 2);
    ASSERT_TRUE(On([this] { return Ch(1).switch_off(true); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host_.Count({stop}), 0) << "channel 2 holds the timer";
    ASSERT_TRUE(On([this] { return Ch(2).switch_off(true); }));
    EXPECT_TRUE(host_.WaitFrame({stop}));
}

TEST_F(SwitchTest, ChannelsWithoutAutoStartLeaveTheTimerAlone) {
    Ch(1).srct = acl::kSrcLine;
    ASSERT_TRUE(On([this] { return Ch(1).switch_on(); }));
    ASSERT_TRUE(On([this] { return Ch(1).switch_off(true); }));
    std::this_thread::sleep_for(50ms);
    // The bare prefix matches a timer message with any command, so start, stop and restart are all
    // ruled out.
    EXPECT_EQ(host_.Count({"ATMR="}), 0);
    EXPECT_EQ(console_.m_timer_count, 0);
}

}  // namespace
