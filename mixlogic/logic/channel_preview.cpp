// Channel preview (cue): switching a channel's preview on and off, and what follows from it on
// the monitors, the headphones' preview routing, the console's monitor switch and the channel's
// logic port.
//
// The preview speaker is shared: its state (`c_preview::preview_kind`) is 0 while nothing is
// previewed, 1 while one or more channels are, and 2 while an aux send or return or a source
// holds it; in state 2 no channel preview can be switched on. Previewing a control-room
// microphone mutes the CR monitor and the preview speaker before the engine opens the preview,
// with the same 30 ms pause as a channel ON; switching the last preview off unmutes them no
// earlier than 30 ms after the engine closed it.
//
// Logic-port lamps follow what the engine took: the preview lamp and a hybrid's answer pulse go
// out only after the engine confirmed PREV 1, so a refused preview lights nothing and answers no
// caller.
//
// Locking: a channel preview group (every channel shared, the own channel, the CR monitor, the
// CR headphones and the preview exclusive) is a local of each operation; its destructor releases
// it on every early exit.
#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/logic/logic_ports.h"
#include "mixlogic/logic/mon_step.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/txn.h"

namespace acl {

namespace {

// Sources whose talkback reception depends on the preview (Phone, Codec, guest microphones).
bool receives_talkback_type(uint8_t srct) {
    return srct == kSrcPhone || srct == kSrcCodec || is_guest_mic_type(srct);
}

bool has_preview_lamp(uint8_t srct) {
    return srct == kSrcPhone || srct == kSrcLine || srct == kSrcPlayer;
}

// Another configured channel of the console still has its preview on.
bool other_channel_previewed(const c_acl& console, uint32_t own) {
    for (unsigned k = 0; k < 64; ++k) {
        if (k == own || !console.channel_configured(k)) continue;
        if (console.m_channels[k].prev) return true;
    }
    return false;
}

}  // namespace

bool c_channel::preview_on() {
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_channel::c_preview_lock_grp grp(acl);
    if (!grp.lock_raised(index)) return false;

    c_preview& pv = acl.m_preview;
    c_mon_step monitors(acl, false);
    const uint8_t old_prev = prev;
    prev = 1;  // the monitor rules now see this channel previewed
    bool written = false;
    if (pv.preview_kind == 0 || pv.preview_kind == 1) {
        written = acl.m_cr_mon.update_dim() && monitors.mute_before_open() &&
                  monitors.wait_after_mute() &&
                  rpl_write_u8_n(peers(), 1, obj_tag, kTagPrev, &prev, 1);
        if (written && acl.m_cr_hp.switch_to_preview(true)) {
            pv.preview_kind = 1;
            if (acl.set_mon_switch(true)) {
                acl.update_mon_switch_display();
                acl.refresh_mon_displays();
            }
        }
    }
    // Lamps and the hybrid follow only a preview the engine took.
    if (written && lpid) {
        if (srct == kSrcPhone && hymo == 3) gpio_write_attrb(lpid, 5, kPinPulse);
        if (has_preview_lamp(srct)) gpio_write_attrb(lpid, 6, kPinOn);
    }
    if (written) {
        if (receives_talkback_type(srct)) {
            apply_receive_talkback();
            update_state_display();
        }
        mark_unless_from_shc(txn, &changed[kChgPrev]);
    } else {
        prev = old_prev;
    }
    grp.unlock(true);
    return written;
}

bool c_channel::preview_off(bool reevaluate_monitors) {
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_channel::c_preview_lock_grp grp(acl);
    // Nothing was done, so nothing may be reported as done.
    if (!grp.lock_raised(index)) return false;

    c_preview& pv = acl.m_preview;
    c_mon_step monitors(acl, false);

    prev = 0;
    if (lpid) {
        // A hybrid answered by the preview alone hangs up with it.
        if (srct == kSrcPhone && onsw == 0 && hymo == 3) gpio_write_attrb(lpid, 4, kPinPulse);
        if (has_preview_lamp(srct)) gpio_write_attrb(lpid, 6, kPinOff);
    }
    const bool written = rpl_write_u8_n(peers(), 1, obj_tag, kTagPrev, &prev, 0);
    bool result = written;

    if (pv.preview_kind == 0 || pv.preview_kind == 1) {
        if (other_channel_previewed(acl, index)) {
            pv.preview_kind = 1;
        } else {
            pv.preview_kind = 0;
            if (!pv.exon) {
                if (!acl.m_cr_hp.switch_to_preview(false) || !acl.set_mon_switch(false)) {
                    grp.unlock(true);
                    return result;
                }
                acl.update_mon_switch_display();
                acl.refresh_mon_displays();
            }
        }
    }
    if (!acl.m_cr_mon.update_dim()) {
        grp.unlock(true);
        return result;
    }
    if (written && reevaluate_monitors) {
        monitors.arm_after_close();
        if (!monitors.unmute_after_close() || !acl.refresh_mon_displays()) {
            grp.unlock(true);
            return false;
        }
    }
    if (written && receives_talkback_type(srct)) {
        apply_receive_talkback();
        update_state_display();
    }
    send_indi_byte(peers(), kTagPrev, obj_tag, prev);
    mark_unless_from_shc(txn, &changed[kChgPrev]);
    grp.unlock(true);
    return result;
}

// Receive-talkback state after a preview change: whether a Phone, Codec or guest channel now
// hears talkback instead of its normal feed. The talk and talkback handling comes with later
// code; until then this seam changes nothing but its count in the console's seam record.
void c_channel::apply_receive_talkback() {
    c_channel_seam_calls& seams = console().m_seam_calls;
    seams.receive_talkback_channel = index;
    ++seams.receive_talkback;
}

}  // namespace acl
