// The simple attribute operations of a channel: the engine mute switch, the signal mode, the
// feed to a phone or codec source, the source's ready report, the channel's logic-port lamps and
// the channel state display.
//
// Each operation runs on the calling transaction and takes the lock its change needs: a plain
// group on the channel's `attrb_lock`, exclusive for anything stored in the record, own (shared)
// mode for what only reads it. The state display reads other channels (which control-room
// microphones are live), so it computes under the all-channel group with its own channel raised
// to exclusive, because it stores the result. A caller that already holds these locks (the ON and
// OFF paths hold the path group with their channel exclusive) is granted them again at once.
//
// What the engine echoes is what the record keeps: the engine writes store their echo into the
// member themselves (rpl_req.h), and an operation reports success only when the echo equals the
// value asked for.
#include <cstring>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/logic_ports.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/txn.h"

namespace acl {

namespace {

constexpr uint32_t kChstSize = 324;
constexpr size_t kChstA = 4;
constexpr size_t kChstB = 68;
constexpr size_t kChstC = 132;
constexpr size_t kChstD = 196;
constexpr size_t kChstE = 260;

constexpr uint8_t kSdspUnknown = 128;
constexpr uint8_t kSdspAbsent = 129;

// Pins of the channel's logic port.
constexpr uint8_t kPinOnLamp = 8;
constexpr uint8_t kPinReadyLamp = 7;
constexpr uint8_t kPinMuteLamp = 5;

bool feeds_source(uint8_t srct) {
    return srct == kSrcPhone || srct == kSrcCodec;
}

// Sources whose mute shows on pin 5: microphones and codecs.
bool shows_mute_lamp(uint8_t srct) {
    switch (srct) {
        case kSrcOperator:
        case kSrcCrGuest:
        case kSrcStudioGuest:
        case kSrcCodec:
        case kSrcCrProducer:
        case kSrcExtMic:
            return true;
        default:
            return false;
    }
}

// SDSP of a guest whose talkback state reads 2: waiting for a control-room microphone, shown
// only while one of them is live.
uint8_t waiting_for_cr_mic(const c_acl& console, const uint8_t* chst) {
    for (unsigned j = 0; j < 64; ++j) {
        if (!console.channel_configured(j)) continue;
        const uint8_t type = console.m_channels[j].srct;
        if ((type == kSrcOperator || type == kSrcCrProducer) && chst[kChstB + j] != 0) return 8;
    }
    return 0;
}

uint8_t phone_code_display(uint8_t code) {
    switch (code) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 13;
        case 4:
            return 14;
        case 11:
            return 3;
        case 21:
        case 22:
        case 23:
        case 24:
            return code;
        default:
            return kSdspUnknown;
    }
}

}  // namespace

int16_t c_channel::aux_send_master_gain(unsigned send) const {
    (void)send;
    ++console().m_seam_calls.aux_master_gain;
    return 0;
}

bool c_channel::set_mute(uint8_t value) {
    if (!rpl_write_u8_locked(peers(), obj_tag, kTagMute, &mute, value, &attrb_lock, nullptr,
                             kRplTries, 0))
        return false;
    c_acl::c_channel_lock_grp grp(console());
    grp.raise(index);
    if (grp.lock()) {
        update_state_display();
        if (lpid && shows_mute_lamp(srct))
            gpio_write_attrb(lpid, kPinMuteLamp, mute == 1 ? kPinOff : kPinOn);
        grp.unlock(false);
    }
    return true;
}

bool c_channel::set_mode(uint8_t value) {
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock_excl()) return false;
    // The switched modes are for sources that can carry a second program.
    const bool mode_allowed =
        (value != 3 && value != 4) || srct == kSrcLine || srct == kSrcPlayer || srct == kSrcCodec;
    bool ok = false;
    if (mode_allowed && mlck == 1) {
        ok = rpl_write_u8_n(peers(), kRplTries, obj_tag, kTagMode, &mode, value);
        // A mode is part of the show whoever sets it, the show load included.
        if (ok) changed[kChgMode] = 1;
    }
    grp.unlock(ok);
    return ok;
}

bool c_channel::set_feed_mode(uint8_t value) {
    bool ok = false;
    {
        c_attrb_lock_grp grp(&attrb_lock);
        if (!grp.lock_excl()) return false;
        if (feeds_source(srct)) {
            fsmo = value;
            ok = write_feed_to_source();
            if (ok) mark_unless_from_shc(txn_current(), &changed[kChgFsmo]);
        }
        grp.unlock(ok);
    }
    update_state_display();
    return ok;
}

bool c_channel::write_feed_to_source() {
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock_excl()) return false;
    uint8_t select = 0;
    uint16_t gain = 0;
    if (feeds_source(srct)) {
        switch (fsmo) {
            case 1:
                select = 1;
                break;
            case 2:
                select = 2;
                break;
            case 3:
                select = 11;
                break;
            case 4:
                select = onsw == 1 ? 1 : 11;
                break;
            case 5:
                select = 3;
                break;
            case 6:
                select = 4;
                break;
            case 7:
            case 8:
            case 9:
            case 10:
                select = uint8_t(21 + (fsmo - 7));
                gain = uint16_t(aux_send_master_gain(fsmo - 7u));
                break;
            default:
                break;
        }
    }
    const bool select_ok = rpl_write_u8_n(peers(), kRplTries, obj_tag, kTagFsse, &fsse, select);
    const bool gain_ok = rpl_write_u16_echo(peers(), obj_tag, kTagFstg, &fstg, gain);
    grp.unlock(true);
    return select_ok && gain_ok;
}

bool c_channel::set_ready(uint32_t value) {
    // Stored under the channel lock like every other member, so that readers holding it see one
    // value.
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock_excl()) return false;
    rdcm = value != 0 ? 1 : 0;
    send_indi_byte(peers(), kTagRdcm, obj_tag, rdcm);
    if (onsw == 0 && lpid) {
        uint8_t pin = kPinOn;
        if (rden != 0 && rdcm != 1) {
            switch (srct) {
                case kSrcLine:
                case kSrcPlayer:
                    pin = kPinOff;
                    break;
                case kSrcPhone:
                    if (hymo == 2)
                        pin = kPinOff;
                    else if (prev)
                        pin = kPinOn;
                    else
                        pin = hymo == 3 ? kPinOff : kPinOn;
                    break;
                default:
                    break;
            }
        }
        gpio_write_attrb(lpid, kPinReadyLamp, pin);
    }
    send_indi_byte(peers(), kTagOnsw, obj_tag, onsw);
    grp.unlock(true);
    return true;
}

void c_channel::update_lamps() {
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock()) return;
    if (lpid) {
        uint8_t on_lamp = kPinOff;
        uint8_t ready_lamp = kPinOff;
        if (onsw == 1)
            on_lamp = kPinOn;
        else if (rden == 0 || rdcm == 1)
            ready_lamp = kPinOn;
        // A player's pin 8 is its start line, pulsed by a repeated ON; it is no lamp.
        if (srct != kSrcPlayer) gpio_write_attrb(lpid, kPinOnLamp, on_lamp);
        gpio_write_attrb(lpid, kPinReadyLamp, ready_lamp);
    }
    grp.unlock(false);
}

void c_channel::update_state_display() {
    uint8_t block[kChstSize] = {};
    const uint32_t header = 1;
    std::memcpy(block, &header, sizeof header);
    const bool read = rpl_read_data(peers(), kTagChst, block, kChstSize);
    c_acl::c_channel_lock_grp grp(console());
    grp.raise(index);
    if (!grp.lock()) return;
    sdsp = read ? compute_state_display(block) : kSdspUnknown;
    send_indi_byte(peers(), kTagSdsp, obj_tag, sdsp);
    grp.unlock(false);
}

uint8_t c_channel::compute_state_display(const uint8_t* chst) const {
    if (ttcr == 1) return 6;
    if (ttox == 1 || ttst == 1 || ttpv == 1) return 4;
    if (mute == 0) return 5;
    const uint8_t a = chst[kChstA + index];
    const bool guest = is_guest_mic_type(srct);
    if (!guest && !feeds_source(srct)) return 0;
    if (a == 255) return kSdspAbsent;
    if (a != 1) return kSdspUnknown;
    if (guest) {
        const uint8_t c = chst[kChstC + index];
        if (c == 1) return 7;
        if (c == 2) return waiting_for_cr_mic(console(), chst);
        return kSdspUnknown;
    }
    const uint8_t d = chst[kChstD + index];
    if (d == 1) return phone_code_display(chst[kChstE + index]);
    if (d == 2) return waiting_for_cr_mic(console(), chst);
    return kSdspUnknown;
}

}  // namespace acl
