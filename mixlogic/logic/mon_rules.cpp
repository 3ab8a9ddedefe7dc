// The monitor rules: when the CR monitor, the preview speaker and the studio monitor are muted,
// when the CR and studio monitors are dimmed and when their on-air warning lights are on, and
// the operations that carry a decision to the mixing engine, the logic ports and the host.
//
// The safety rule behind them: a live microphone must never reach a loudspeaker in its own room.
// A CR microphone (source types 1, 2, 7) that is ON, recorded, on the phone bus the CR monitor
// listens to, or previewed mutes the CR monitor (and the preview speaker, which stands in the
// same room); a studio microphone (type 3) mutes the studio. Talkback and preview dim.
//
// The rules are pure functions of the state of the channels and the monitors; their callers hold
// every channel (shared) and the monitors (exclusive) through their compound groups (the MUCM and
// DIMC requests through the path lock group). Values follow the engine:
// MUTE 1 audible, DIMD 1 undimmed, WLGT 1 light on; logic-port pins are 0xC0 on and 0x80 off, pin
// 7 the dim lamp and pin 8 the warning light. An engine write takes the engine's echo as the
// value in force, also when it fails.
//
// The terms that the aux returns and sends and the talkback control add to the rules come from
// the seams below, which report those objects idle until they exist.
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/logic_ports.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/txn.h"

// Aux returns, aux sends and the talkback control are not part of the console yet: until they
// are, they mute and dim nothing.
bool c_acl::aux_returns_mute_cr() {
    return false;
}
bool c_acl::aux_returns_mute_studio() {
    return false;
}
bool c_acl::talk_or_aux_dims_cr() {
    return false;
}
bool c_acl::talk_dims_studio() {
    return false;
}

void c_acl::send_mon_indis(CMsg2* cr, CMsg2* preview, CMsg2* studio) {
    CMsg2 nest(3);
    nest.SetTag(kTagNest);
    const struct {
        CMsg2* msg;
        uint32_t object;
    } parts[] = {{cr, kTagCrmo}, {preview, kTagPrev}, {studio, kTagStmo}};
    for (const auto& part : parts) {
        if (!part.msg || part.msg->Count() == 0) continue;
        part.msg->SetTag(kTagIndi);
        nest.SetMsg(part.object, part.msg);
    }
    if (nest.Count() > 0) send_host(peers(), &nest);
}

namespace acl {

namespace {

constexpr uint8_t kPinWarnLight = 8;
constexpr uint8_t kPinDim = 7;
constexpr int kMuteTries = 3;

// Calls fn(channel) for every configured channel; true as soon as one call is true.
template <class F>
bool any_configured(c_acl& console, F&& fn) {
    for (unsigned k = 0; k < 64; ++k) {
        if (console.channel_configured(k) && fn(console.m_channels[k])) return true;
    }
    return false;
}

bool recording(const c_acl& console) {
    return console.m_rcmo_stat == 1;
}

// What a CR microphone channel does to the CR monitor and the preview; the phone bus only
// counts for the CR monitor.
bool cr_mic_channel_mutes(c_acl& console, bool with_phone) {
    const uint8_t cr_ssel = console.m_cr_mon.ssel;
    const uint8_t sron = console.m_preview.sron;
    return any_configured(console, [&](const c_channel& ch) {
        if (!is_cr_mic_type(ch.srct)) return false;
        return ch.onsw != 0 || (ch.rec1 != 0 && recording(console)) ||
               (with_phone && ch.pho1 != 0 && cr_ssel == 4) || (ch.prev != 0 && sron == 0);
    });
}

bool previewed_source_is_cr_mic(const c_acl& console) {
    return console.m_preview.sron == 1 && is_cr_mic_type(console.m_preview.srct);
}

// The studio's dim condition (DIMC included).
bool studio_dims(c_acl& console) {
    if (console.m_studio.dimc != 0 || console.talk_dims_studio()) return true;
    return any_configured(console, [](const c_channel& ch) {
        return (ch.srct == kSrcStudioGuest && ch.ttcr != 0) ||
               ((ch.srct == kSrcOperator || ch.srct == kSrcCrProducer) && ch.ttst != 0);
    });
}

// The mute write of set_mute and the MUCM paths: MUTE takes the engine's echo.
bool write_mute(const c_rpl_peers& peers, uint32_t object, uint8_t* mute, uint8_t value) {
    return rpl_write_u8_n(peers, kMuteTries, object, kTagMute, mute, value);
}

// Mute update of one monitor: write the rule's value when it differs; on success MUTE into msg.
template <class M>
bool apply_mute(M& mon, uint8_t want, CMsg2* msg) {
    if (want == mon.mute) return true;
    if (!write_mute(mon.peers(), mon.obj_tag(), &mon.mute, want)) return false;
    if (msg) msg->SetByte(kTagMute, mon.mute);
    return true;
}

template <class M>
bool set_mute_of(M& mon, uint8_t value, deadline_rec* hold, CMsg2* msg) {
    if (value == mon.mute) return true;
    // A monitor muted for a switch stays muted until its hold has passed.
    if (value == 1 && hold && !txn_sleep_until(txn_current(), hold)) return false;
    if (!write_mute(mon.peers(), mon.obj_tag(), &mon.mute, value)) return false;
    if (value == 0 && hold && !set_deadline(hold)) return false;
    if (msg) msg->SetByte(kTagMute, mon.mute);
    return true;
}

template <class M>
void update_warn_light_of(M& mon, int direction, CMsg2* msg) {
    const uint8_t want = mon.mute_by_channels() ? 1 : 0;
    if (want == mon.wlgt) return;
    if ((direction > 0 && want == 0) || (direction < 0 && want == 1)) return;
    mon.wlgt = want;
    gpio_write_attrb(mon.lpid, kPinWarnLight, mon.wlgt ? kPinOn : kPinOff);
    if (msg) msg->SetByte(kTagWlgt, mon.wlgt);
}

template <class M>
bool update_dim_of(M& mon, bool undimmed) {
    const uint8_t want = mon.dimc != 0 ? 0 : (undimmed ? 1 : 0);
    if (want == mon.dimd) return true;
    // The gain in force before the dim comes back when it ends, also when it was changed
    // meanwhile.
    if (want == 0)
        mon.saved_gain = mon.master_gain;
    else
        mon.master_gain = mon.saved_gain;
    const bool dimd_ok = rpl_write_u8_n(mon.peers(), 3, mon.obj_tag(), kTagDimd, &mon.dimd, want);
    const bool gain_ok = rpl_write_gain(mon.peers(), mon.gain_tag(), mon.master_gain);
    gpio_write_attrb(mon.lpid, kPinDim, mon.dimd == 0 ? kPinOn : kPinOff);
    send_indi_byte(mon.peers(), kTagDimd, mon.obj_tag(), mon.dimd);
    send_top_indi_u16(mon.peers(), mon.gain_tag(), uint16_t(mon.master_gain));
    return dimd_ok && gain_ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CR monitor

uint8_t c_cr_mon::calc_mute() {
    if (cr_mic_channel_mutes(console(), true)) return 0;
    if (console().aux_returns_mute_cr()) return 0;
    if (previewed_source_is_cr_mic(console())) return 0;
    if (is_cr_mic_type(srct) && (ssel == 7 || ssel == 21)) return 0;
    if (is_cr_mic_type(console().m_cr_hp.srct) && ssel == 22) return 0;
    if (mucm != 0) return 0;
    return 1;
}

bool c_cr_mon::mute_by_channels() {
    if (mucm != 0) return true;
    return any_configured(console(),
                          [](const c_channel& ch) { return is_cr_mic_type(ch.srct) && ch.onsw; });
}

bool c_cr_mon::calc_undimmed() {
    if (console().talk_or_aux_dims_cr()) return false;
    const c_preview& pv = console().m_preview;
    if (pv.sron == 1 || pv.exon == 1) return false;
    return !any_configured(console(), [](const c_channel& ch) {
        if (is_guest_mic_type(ch.srct) && ch.ttcr) return true;
        if ((ch.srct == kSrcOperator || ch.srct == kSrcCrProducer) && (ch.ttst || ch.ttpv))
            return true;
        return ch.prev != 0;
    });
}

bool c_cr_mon::set_mute(uint8_t value, deadline_rec* hold, CMsg2* msg) {
    return set_mute_of(*this, value, hold, msg);
}

void c_cr_mon::update_warn_light(int direction, CMsg2* msg) {
    update_warn_light_of(*this, direction, msg);
}

bool c_cr_mon::update_dim() {
    return update_dim_of(*this, calc_undimmed());
}

bool c_cr_mon::update_mucm() {
    CMsg2 indi;
    if (!apply_mute(*this, calc_mute(), &indi)) return false;
    c_preview& pv = console().m_preview;
    if (!apply_mute(pv, pv.calc_mute(), nullptr)) return false;
    update_warn_light(0, &indi);
    console().send_mon_indis(&indi, nullptr, nullptr);
    send_indi_byte(peers(), kTagMute, kTagPrev, pv.mute);
    return console().update_mon_displays();
}

// ---------------------------------------------------------------------------------------------
// Preview

uint8_t c_preview::calc_mute() {
    if (cr_mic_channel_mutes(console(), false)) return 0;
    if (console().aux_returns_mute_cr()) return 0;
    if (previewed_source_is_cr_mic(console())) return 0;
    // The preview has no manual mute of its own: it follows the CR monitor's.
    if (console().m_cr_mon.mucm != 0) return 0;
    return 1;
}

bool c_preview::set_mute(uint8_t value, deadline_rec* hold, CMsg2* msg) {
    return set_mute_of(*this, value, hold, msg);
}

// ---------------------------------------------------------------------------------------------
// Studio

uint8_t c_studio::calc_mute() {
    c_acl& acl = console();
    const bool studio_mic_live = any_configured(acl, [&acl](const c_channel& ch) {
        if (ch.srct != kSrcStudioGuest) return false;
        return ch.onsw != 0 || (recording(acl) && (ch.rec1 != 0 || ch.pho1 != 0));
    });
    if (studio_mic_live) return 0;
    if (console().aux_returns_mute_studio()) return 0;
    if (srct == kSrcStudioGuest && (ssel == 7 || ssel == 23)) return 0;
    if (mucm != 0) return 0;
    return 1;
}

bool c_studio::mute_by_channels() {
    if (mucm != 0) return true;
    return any_configured(
        console(), [](const c_channel& ch) { return ch.srct == kSrcStudioGuest && ch.onsw; });
}

bool c_studio::set_mute(uint8_t value, deadline_rec* hold, CMsg2* msg) {
    return set_mute_of(*this, value, hold, msg);
}

void c_studio::update_warn_light(int direction, CMsg2* msg) {
    update_warn_light_of(*this, direction, msg);
}

bool c_studio::update_dim() {
    return update_dim_of(*this, !studio_dims(console()));
}

bool c_studio::update_mucm() {
    CMsg2 indi;
    if (!apply_mute(*this, calc_mute(), &indi)) return false;
    update_warn_light(0, &indi);
    console().send_mon_indis(nullptr, nullptr, &indi);
    return console().update_studio_display();
}

}  // namespace acl
