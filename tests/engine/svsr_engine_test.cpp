// The supervisor's view of the mixing engine as a step function, and the loop's timers on a
// manual clock: registration, claiming, restoring, and the silence report, without a network
// and without sleeping.
#include <gtest/gtest.h>

#include "common/cmsg/cmsg2.h"
#include "common/platform/clock.h"
#include "mixlogic/runtime/svsr.h"

namespace {

constexpr uint32_t kLocal = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kOther = 0x0A000009;

svsr_supv_indi Indi(uint8_t state, bool has_ssip = false, uint32_t ssip = 0) {
    svsr_supv_indi i;
    i.has_state = true;
    i.state = state;
    i.enip = 0x0A000001;
    i.has_ssip = has_ssip;
    i.ssip = ssip;
    return i;
}

TEST(SvsrEngine, FirstReadyClaimsThenRegistersOnce) {
    c_svsr_engine e;
    // The first 9 after start is answered by the initialisation request, whatever SSIP says.
    svsr_engine_step s = e.on_indi(Indi(9, true, kLocal), kLocal, true);
    EXPECT_TRUE(s.send_init);
    EXPECT_TRUE(s.first_registration);
    EXPECT_FALSE(s.restore);
    EXPECT_TRUE(s.send_host_state);
    EXPECT_EQ(s.host_state, 6);
    EXPECT_EQ(e.state, 6);

    // The engine answers the claim ready for us: it was initialised again, so the console state
    // goes back to it, but this is no second registration.
    s = e.on_indi(Indi(9, true, kLocal), kLocal, false);
    EXPECT_FALSE(s.send_init);
    EXPECT_FALSE(s.first_registration);
    EXPECT_TRUE(s.restore);
    EXPECT_TRUE(e.ours);
    EXPECT_TRUE(s.send_host_state);
    EXPECT_EQ(s.host_state, 9);

    // Unchanged and not silent: nothing to tell the host.
    s = e.on_indi(Indi(9, true, kLocal), kLocal, false);
    EXPECT_FALSE(s.send_host_state);
    EXPECT_FALSE(s.send_init);
    // The same state after a silence is reported again.
    s = e.on_indi(Indi(9, true, kLocal), kLocal, true);
    EXPECT_TRUE(s.send_host_state);
}

TEST(SvsrEngine, ReadyForAnotherConsoleIsClaimed) {
    c_svsr_engine e;
    e.on_indi(Indi(9, true, kLocal), kLocal, true);
    e.on_indi(Indi(9, true, kLocal), kLocal, false);
    ASSERT_TRUE(e.ours);
    svsr_engine_step s = e.on_indi(Indi(9, true, kOther), kLocal, false);
    EXPECT_FALSE(e.ours);
    EXPECT_TRUE(s.send_init);
    EXPECT_FALSE(s.restore);
    EXPECT_EQ(e.state, 6);
    EXPECT_EQ(s.host_state, 6);
}

TEST(SvsrEngine, EngineRestartRestoresWithoutNewRegistration) {
    c_svsr_engine e;
    e.on_indi(Indi(9, true, kLocal), kLocal, true);
    e.on_indi(Indi(9, true, kLocal), kLocal, false);
    svsr_engine_step s = e.on_indi(Indi(6), kLocal, false);
    EXPECT_TRUE(s.send_init);
    EXPECT_EQ(s.host_state, 6);
    s = e.on_indi(Indi(9, true, kLocal), kLocal, false);
    EXPECT_TRUE(s.restore);
    EXPECT_FALSE(s.first_registration);
    EXPECT_FALSE(s.send_init);
    EXPECT_EQ(s.host_state, 9);
}

TEST(SvsrEngine, ReadyWithoutSsipKeepsOwnership) {
    c_svsr_engine e;
    e.on_indi(Indi(9, true, kLocal), kLocal, true);
    e.on_indi(Indi(9, true, kLocal), kLocal, false);
    svsr_engine_step s = e.on_indi(Indi(9), kLocal, true);
    EXPECT_TRUE(e.ours);
    EXPECT_FALSE(s.send_init);
    // Another state is passed on unchanged, ours or not.
    s = e.on_indi(Indi(3), kLocal, false);
    EXPECT_EQ(s.host_state, 3);
    EXPECT_FALSE(s.send_init);
}

TEST(SvsrEngine, ParsesStateWithSubStateAndRejectsIncomplete) {
    CMsg2 indi;
    indi.SetTag(FCC("INDI"));
    const uint8_t two[2] = {9, 4};
    indi.SetBytes(FCC("STAT"), 2, two);
    indi.SetLong(FCC("ENIP"), 0x0100007F);  // 127.0.0.1, first octet in the low byte
    indi.SetLong(FCC("SSIP"), 0x0200000A);  // 10.0.0.2
    CMsg2 nest;
    nest.SetTag(FCC("NEST"));
    nest.SetMsg(FCC("SUPV"), &indi);
    svsr_supv_indi out;
    ASSERT_TRUE(svsr_parse_supv(&nest, &out));
    EXPECT_EQ(out.state, 9);
    EXPECT_TRUE(out.has_sub_state);
    EXPECT_EQ(out.sub_state, 4);
    EXPECT_EQ(out.enip, 0x7F000001u);
    EXPECT_TRUE(out.has_ssip);
    EXPECT_EQ(out.ssip, 0x0A000002u);

    CMsg2 no_enip;
    no_enip.SetTag(FCC("INDI"));
    no_enip.SetByte(FCC("STAT"), 9);
    CMsg2 nest2;
    nest2.SetTag(FCC("NEST"));
    nest2.SetMsg(FCC("SUPV"), &no_enip);
    EXPECT_FALSE(svsr_parse_supv(&nest2, &out));
}

TEST(SvsrTimers, SilenceAfterTenSecondsAndPollEveryFour) {
    SysManualClock clock(50000);
    c_svsr_timers t(clock);
    EXPECT_TRUE(t.silent());  // silent until the first accepted message
    EXPECT_TRUE(t.poll_due());
    t.rearm_poll();
    EXPECT_FALSE(t.poll_due());
    EXPECT_EQ(t.wait_ms(), 4000u);

    t.rearm_silence();
    EXPECT_FALSE(t.silent());
    clock.Advance(3999);
    EXPECT_FALSE(t.poll_due());
    clock.Advance(1);
    EXPECT_TRUE(t.poll_due());
    clock.Advance(5000);
    t.rearm_poll();
    clock.Advance(999);
    EXPECT_FALSE(t.silent());
    EXPECT_EQ(t.wait_ms(), 1u);  // the silence deadline is nearer than the next poll
    clock.Advance(1);
    EXPECT_TRUE(t.silent());
}

}  // namespace
