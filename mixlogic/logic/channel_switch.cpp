// Switching a channel ON and OFF, its program/record/phone bus assigns, and the console timer
// that ON and OFF of an auto-start channel drive.
//
// A channel that opens a microphone must never be heard on a loudspeaker in the same room, so
// the order of work is fixed: the monitors that the channel will silence are muted first, the
// console waits 30 ms, and only then does the engine open the channel; closing runs the other
// way round, the channel first and the monitors unmuted no earlier than 30 ms later (the pause
// record carries that deadline from the close to the unmute). The monitor rules scan every
// channel, so all of this runs under one path group: every channel shared, the own channel and
// the four monitors exclusive, granted whole or not at all.
//
// The record is changed before the engine write only tentatively (ONSW and the bus switch are set
// so that the monitor rules see the channel as it will be); every failure before the engine took
// the value restores the remembered one, and the value kept afterwards is the engine's echo.
//
// Locking: the path group is a local of each operation and its destructor releases whatever is
// still held on every early exit. The console timer state of the channel's console is changed
// under that console's layer lock, taken exclusively while the path group is held.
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

bool is_fader_start_type(uint8_t srct) {
    return srct == kSrcLine || srct == kSrcPlayer;
}

}  // namespace

bool c_channel::switch_on() {
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_acl::c_path_lock_grp grp(acl);
    if (!grp.built()) return false;
    // The own channel alone first (shared): the ON test reads it, and a channel that is already
    // ON needs no more than that.
    c_attrb_lock_grp& own = grp.member(index);
    if (!own.lock()) return false;
    if (onsw == 1) {
        // A Computer player restarts when ON is pressed again.
        if (lpid && srct == kSrcPlayer) gpio_write_attrb(lpid, 8, kPinPulse);
        own.unlock(false);
        return true;
    }
    grp.raise(index);
    bool locked = grp.lock();
    if (!locked && txn_status(txn) == kTxnDeadlock) locked = grp.lock();
    own.unlock(false);
    if (!locked) return false;

    c_mon_step monitors(acl, true);
    const uint8_t old_onsw = onsw;
    onsw = 1;  // the monitor rules now see this channel ON
    if (!monitors.mute_before_open() || !acl.refresh_mon_displays() || !monitors.pause_from_now() ||
        !rpl_write_u8_n(peers(), 1, obj_tag, kTagOnsw, &onsw, 1)) {
        onsw = old_onsw;
        return false;
    }

    bool feed_ok = true;
    if (srct == kSrcPhone || srct == kSrcCodec) {
        feed_ok = write_feed_to_source();
        update_state_display();
    }
    send_indi_byte(peers(), kTagOnsw, obj_tag, 1);
    if (lpid) {
        const bool answers_phone = srct == kSrcPhone && (hymo == 2 || hymo == 3);
        if (feed_ok && (is_fader_start_type(srct) || answers_phone))
            gpio_write_attrb(lpid, 5, kPinPulse);
        update_lamps();
    }
    if (old_onsw == 0 && atmr) drive_console_timer(true);
    mark_unless_from_shc(txn, &changed[kChgOnsw]);
    grp.unlock(true);
    return true;
}

bool c_channel::switch_off(bool stop_pulses) {
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_acl::c_path_lock_grp grp(acl);
    if (!grp.lock_raised(index)) return false;
    if (onsw == 0) {
        grp.unlock(false);
        return true;
    }

    c_mon_step monitors(acl, true);
    if (!rpl_write_u8_n(peers(), 1, obj_tag, kTagOnsw, &onsw, 0)) return false;
    monitors.arm_after_close();
    send_indi_byte(peers(), kTagRdcm, obj_tag, rdcm);
    send_indi_byte(peers(), kTagOnsw, obj_tag, 0);
    if (lpid) {
        const bool hangs_up = srct == kSrcPhone && (hymo == 2 || (hymo == 3 && prev == 0));
        if (stop_pulses && (is_fader_start_type(srct) || hangs_up))
            gpio_write_attrb(lpid, 4, kPinPulse);
        update_lamps();
    }
    if (srct == kSrcPhone || srct == kSrcCodec) {
        write_feed_to_source();
        update_state_display();
    }
    if (!monitors.unmute_after_close()) return false;
    acl.refresh_mon_displays();
    if (atmr) drive_console_timer(false);
    mark_unless_from_shc(txn, &changed[kChgOnsw]);
    grp.unlock(true);
    return true;
}

bool c_channel::assign_bus_on(uint32_t tag, uint8_t* member, uint8_t change_flag) {
    if (!member) return false;
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_acl::c_path_lock_grp grp(acl);
    if (!grp.lock_raised(index)) return false;

    c_mon_step monitors(acl, true);
    const uint8_t old = *member;
    *member = 1;  // the record and phone rules now see the assign
    const bool ok = monitors.mute_before_open() && acl.refresh_mon_displays() &&
                    monitors.wait_after_mute() &&
                    rpl_write_u8_n(peers(), 1, obj_tag, tag, member, 1);
    if (!ok) {
        *member = old;
        grp.unlock(true);
        return false;
    }
    if (change_flag < changed.size()) mark_unless_from_shc(txn, &changed[change_flag]);
    grp.unlock(true);
    return true;
}

bool c_channel::assign_bus_off(uint32_t tag, uint8_t* member, uint8_t change_flag) {
    if (!member) return false;
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_acl::c_path_lock_grp grp(acl);
    if (!grp.lock_raised(index)) return false;

    c_mon_step monitors(acl, true);
    bool ok = rpl_write_u8_n(peers(), 1, obj_tag, tag, member, 0);
    if (ok) {
        monitors.arm_after_close();
        ok = monitors.unmute_after_close();
    }
    if (ok) {
        acl.refresh_mon_displays();
        if (change_flag < changed.size()) mark_unless_from_shc(txn, &changed[change_flag]);
    }
    grp.unlock(true);
    return ok;
}

void c_channel::drive_console_timer(bool on) {
    c_txn_dscr* txn = txn_current();
    c_acl& acl = console();
    c_attrb_lock_grp layer_grp(&acl.m_attrb_lock);
    {
        // The timer count must follow every ON and OFF: a stop may not cut the wait short.
        c_no_stop_scope no_stop(txn);
        if (!layer_grp.lock_excl()) return;
    }
    int command = -1;
    if (on) {
        if (acl.m_tmrm == 1) {
            acl.m_timer_channel = uint16_t(index);
            command = 3;
        } else if (acl.m_tmrm == 2 && acl.m_timer_count == 0) {
            command = 0;
        }
        ++acl.m_timer_count;
    } else {
        if (acl.m_timer_count > 0) --acl.m_timer_count;
        if (acl.m_tmrm == 1 && acl.m_timer_channel == index)
            command = 1;
        else if (acl.m_tmrm == 2 && acl.m_timer_count == 0)
            command = 1;
    }
    layer_grp.unlock(true);
    if (command < 0) return;

    CMsg2 wrni(1);
    wrni.SetTag(kTagWrni);
    wrni.SetByte(kTagCmnd, uint8_t(command));
    CMsg2 nest(1);
    nest.SetTag(kTagNest);
    if (nest.SetMsg(kTagAtmr, &wrni)) send_host(peers(), &nest);
}

}  // namespace acl
