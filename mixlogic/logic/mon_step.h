// The monitor side of opening and closing a microphone path: channel ON and OFF, a record or
// phone bus assign, a channel preview.
//
// A live microphone must never be heard on a loudspeaker in its own room, so the order is fixed.
// Opening: every monitor that may be silenced and is still audible has its mute re-evaluated
// (each mute arms the pause record), warning lights that are now due go on, the host hears of
// it, and the engine opens the path only once the pause has passed. Closing: the path closes
// first, the pause record is armed at that moment, lights that are no longer due go off, and the
// monitors that are muted have their mute re-evaluated, an unmute sleeping until the pause has
// passed.
//
// One step object belongs to one operation on one console and collects the INDIs (MUTE, WLGT) of
// the three monitors for a single report to the host. The CR monitor, the preview speaker and
// (unless the step leaves it out) the studio take part. The caller holds the compound group that
// locks every channel and the participating monitors for the whole operation; the step takes no
// lock.
#pragma once

#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"

class c_acl;

namespace acl {

// The pause between a mute and the opening of a path, and between the closing and an unmute,
// must be at least 30 ms of real time. The engine clock counts whole milliseconds, so a deadline
// armed 30 ms ahead can pass after only a little more than 29 ms; arming it one millisecond
// further keeps every pause at 30 ms or longer.
inline constexpr uint32_t kMonPauseMs = 31;

class c_mon_step {
public:
    // with_studio: the studio monitor takes part (ON/OFF, bus assigns); a channel preview
    // concerns only the CR monitor and the preview speaker.
    c_mon_step(c_acl& console, bool with_studio);
    c_mon_step(const c_mon_step&) = delete;
    c_mon_step& operator=(const c_mon_step&) = delete;

    // Opening, before the engine write: mutes the audible monitors the rules now silence, lights
    // the warning lights that are off and now due, reports to the host. False when a mute write
    // failed (nothing reported).
    bool mute_before_open();
    // Sleeps until the pause armed by the last mute has passed (at once when nothing was muted);
    // false when the transaction is being stopped.
    bool wait_after_mute();
    // Sleeps a full pause from now; false when the transaction is being stopped.
    bool pause_from_now();

    // Closing: the engine closed the path now; nothing may be unmuted before the pause from here.
    void arm_after_close();
    // After arm_after_close: lights that are on and no longer due go off, the muted monitors are
    // unmuted where the rules allow (not before the pause has passed), the host is told. False
    // when an unmute failed (nothing reported).
    bool unmute_after_close();

private:
    c_acl& m_console;
    bool m_with_studio;
    deadline_rec m_pause;
    CMsg2 m_cr;
    CMsg2 m_pv;
    CMsg2 m_st;
};

}  // namespace acl
