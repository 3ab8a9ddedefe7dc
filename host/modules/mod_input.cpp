// Module input: what the keys, encoders and faders of Working modules mean to the rest of
// deckhost, and the fader law that turns a 16-bit fader position into a level in dB.
//
// The manager decodes the input frames and calls Mod_OnKey / Mod_OnAnalog / Mod_OnEncoder /
// Mod_OnFaderReport; this file keeps the raw state in the module's ModState (key bits, analog
// and encoder words) and routes each event by the module's type and role: channel strips go
// through the channel map to host messages and the fader queue, master, Combo, production and
// Intercom modules to their own host messages, US phone modules through the phone-unit map, user
// and accessory modules to their message poster. In test mode every event becomes a raw test
// event instead; in capture mode the strip and phone keys drive the capture steps.
//
// A channel with two faders keeps them together: when one moves, the other (when motorised) is
// driven to the same place, unless the operator holds it or it is itself still moving to a
// target. The flag bits of the channel record (touch, moving, motorised, released while the
// other was touched) carry that state between events. A channel with a pass position waits for
// the operator to pick the fader up at the level the script set: nothing is posted until the
// fader reaches it.
//
// Every record index is checked before it is used (channel 1-64, user and accessory ids 0-14,
// the active Intercom), whatever the channel map or the module reported.
//
// Locking: everything here runs on "ModuleManager" under the module lock (recursive; the entry
// points take it again so they may be called on their own). The host queue and the fader queue are
// the only hand-over to other threads; a full queue loses the event without a message.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/platform/log.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/host_msg.h"

namespace {

// The kinds of user-module messages.
enum : int { kUserKey = 0, kAccKey = 1, kAccPush = 2, kAccRotary = 3 };

constexpr uint8_t kTouchKey = 5;
constexpr uint8_t kCaptureEndMaster = 0x2F, kCaptureEndCombo = 0x3B;
constexpr uint8_t kPhoneKeyBase = 0x20, kPhoneDown = 0x20, kPhoneUp = 0x2C;
constexpr uint8_t kComboKeyBase = 0x20, kComboEncoders = 7, kComboEncoderBase = 16;
constexpr uint16_t kPassTop = 0xFBFF, kPassBottom = 1024;

constexpr double kLawScale = 29.7629127;
constexpr double kLawShift = 322.0586453;
constexpr double kOffLevel = -1000000;
constexpr uint16_t kOffBelow = 1024;

bool IsFirstFader(uint8_t e) {
    return e >= 1 && e <= 64;
}
bool IsSecondFader(uint8_t e) {
    return e >= 65 && e <= 128;
}

uint8_t ChannelEntry(ModManager& mm, const ModState& m, uint8_t strip) {
    return strip < 16 ? mm.chmap[m.address].entry[strip] : 0;
}

// Seam: user and accessory module events belong to the "Accessory messages" poster, which is
// not part of this program yet. Until it is, they are only logged.
void PostUserModuleMsg(int kind, uint32_t a, uint32_t id, uint32_t b, int32_t c = 0) {
    Log_Printf(quenda::kLogDebug, "mman: user module message %d (%u, %u, %u, %d) not delivered",
               kind, a, id, b, c);
}

bool IsActiveIntercom(ModManager& mm, const ModState& m) {
    return mm.icom.addr != 0 && mm.icom.addr == m.address;
}

// The strip key of a channel's fader module: touch sense, and the keys of the two strips.
void OnChannelKey(ModManager& mm, ModState& m, uint8_t strip, uint8_t k, bool down) {
    if (strip >= m.analog_count) return;
    if (mm.capture) {
        if (!down) return;
        if (k == 0) Mod_CaptureStripKey(mm, m, strip, 0);
        if (k == 1) Mod_CaptureStripKey(mm, m, strip, 1);
        if (k == 4) Mod_CaptureStripKey(mm, m, strip, 2);
        return;
    }
    const uint8_t e = ChannelEntry(mm, m, strip);
    const bool second = IsSecondFader(e);
    if (!IsFirstFader(e) && !second) return;
    const uint8_t c = second ? uint8_t(e - 64) : e;
    ModChannel& ch = mm.ch[c - 1];

    if (k == kTouchKey) {
        if (second && down) {
            ch.flags |= kChTouch2;
        } else if (second) {
            if (!(ch.flags & kChMotor1) || (ch.flags & (kChTouch1 | kChReleasedWhileTouch2)))
                Mod_MoveFaderSecondary(mm, 0, ch, ch.position1);
            ch.flags &= uint8_t(~(kChTouch2 | kChReleasedWhileTouch2));
        } else if (down) {
            ch.flags |= kChTouch1;
        } else {
            ch.flags &= uint8_t(~kChTouch1);
            if (ch.flags & kChTouch2) ch.flags |= kChReleasedWhileTouch2;
            if (ch.pass) Mod_MoveFaderPrimary(mm, 0, ch, ch.pass);
        }
        return;
    }

    // Keys 10-13 exist on both strips of a channel and mean the same; the first strip's key wins.
    const bool shared = k >= 10 && k <= 13;
    if (second) {
        if (!shared) return;
        if (ch.has1 && Mod_IsKeyDown(mm, ch.addr1, uint8_t(ch.strip1 << 4 | k))) return;
    } else if (shared && ch.has2 && Mod_IsKeyDown(mm, ch.addr2, uint8_t(ch.strip2 << 4 | k))) {
        return;
    }
    Host_PostMsg(kHostMsgChnKey, c, k, down ? 1 : 0, 0);
}

void OnKeyEvent(ModManager& mm, ModState& m, uint8_t key, bool down) {
    if (mm.test) {
        Host_PostMsg(kHostMsgTestKey, m.address, key, down ? 1 : 0, 0);
        return;
    }
    switch (m.type) {
        case kModTypeMaster:
            if (mm.capture) {
                if (key == kCaptureEndMaster && down) Mod_CaptureSave(mm);
                return;
            }
            Host_PostMsg(kHostMsgMasterKey, 0, key, down ? 1 : 0, 0);
            return;
        case kModTypeCombo:
            if (key < kComboKeyBase) break;
            if (mm.capture) {
                if (key == kCaptureEndCombo && down) Mod_CaptureSave(mm);
                return;
            }
            Host_PostMsg(kHostMsgMasterKey, 0, key + 0x20u, down ? 1 : 0, 0);
            return;
        case kModTypeProduction:
            Host_PostMsg(kHostMsgProdKey, 0, key, down ? 1 : 0, 0);
            return;
        case kModTypeIntercom:
            if (!IsActiveIntercom(mm, m)) return;
            Host_PostMsg(key < mm.icom.key_split ? kHostMsgIcomKey : kHostMsgIcomBtn, 0, key,
                         down ? 1 : 0, 0);
            return;
        case kModTypeUser:
            if (m.id < 15 && key < mm.user[m.id].key_count)
                PostUserModuleMsg(kUserKey, key, m.id, down ? 1 : 0);
            return;
        case kModTypeAccessory:
            if (m.id >= 15) return;
            for (uint32_t i = 0; i < 10; ++i) {
                if (mm.acc[m.id].key_map[i] == key + 1) {
                    PostUserModuleMsg(kAccKey, i, m.id, down ? 1 : 0);
                    return;
                }
            }
            return;
        case kModTypeUsPhone: {
            if (key < kPhoneKeyBase) break;
            if (mm.capture) {
                if (down && key == kPhoneDown) Mod_CapturePhoneKey(mm, m, false);
                if (down && key == kPhoneUp) Mod_CapturePhoneKey(mm, m, true);
                return;
            }
            const uint8_t unit = mm.phonemap[m.address];
            if (unit != 0)
                Host_PostMsg(kHostMsgPhoneKey, unit, key - kPhoneKeyBase, down ? 1 : 0, 0);
            return;
        }
        default:
            break;
    }
    if (m.analog_count > 0) OnChannelKey(mm, m, uint8_t(key >> 4), uint8_t(key & 15), down);
}

void OnEncoderPush(ModManager& mm, ModState& m, uint8_t index, bool down) {
    const uint32_t d = down ? 1 : 0;
    if (mm.test) {
        Host_PostMsg(kHostMsgTestKey, m.address, 0x80u | index, d, 0);
        return;
    }
    switch (m.type) {
        case kModTypeMaster:
            Host_PostMsg(kHostMsgMasterKey, 0, 0x80u | index, d, 0);
            break;
        case kModTypeCombo:
            Host_PostMsg(kHostMsgMasterKey, 0, 0x80u | (index + kComboEncoderBase), d, 0);
            break;
        case kModTypeProduction:
            Host_PostMsg(kHostMsgProdKey, 0, 0x80u | index, d, 0);
            break;
        case kModTypeAccessory:
            if (m.id < 15) PostUserModuleMsg(kAccPush, index, m.id, d);
            break;
        case kModTypeIntercom:
            if (IsActiveIntercom(mm, m)) Host_PostMsg(kHostMsgIcomBtn, 0, 0x80u | index, d, 0);
            break;
        default:
            break;
    }
}

void OnRotary(ModManager& mm, ModState& m, uint8_t index, int32_t step, uint16_t value) {
    const uint32_t s = uint32_t(step);
    if (mm.test) {
        Host_PostMsg(kHostMsgTestKnob, m.address, index, value, s);
        return;
    }
    switch (m.type) {
        case kModTypeMaster:
            Host_PostMsg(kHostMsgMasterRotary, 0, index, value, s);
            return;
        case kModTypeProduction:
            Host_PostMsg(kHostMsgProdRotary, 0, index, value, s);
            return;
        case kModTypeCombo:
            if (index < kComboEncoders) {
                Host_PostMsg(kHostMsgMasterRotary, 0, index + kComboEncoderBase, value, s);
                return;
            }
            index = uint8_t(index - kComboEncoders);
            break;
        case kModTypeAccessory:
            if (m.id < 15) PostUserModuleMsg(kAccRotary, index, m.id, value, step);
            return;
        case kModTypeIntercom:
            if (IsActiveIntercom(mm, m)) Host_PostMsg(kHostMsgIcomRotary, 0, index, value, s);
            return;
        default:
            break;
    }
    if (index >= m.analog_count || mm.capture) return;
    const uint8_t e = ChannelEntry(mm, m, index);
    if (IsFirstFader(e)) Host_PostMsg(kHostMsgChnRotary, e, 0, value, s);
}

// Whether a fader at `position` has picked up the pass position `pass` (odd: from below, even:
// from above).
bool PassReached(uint16_t pass, uint16_t position) {
    if (pass & 1) return position >= std::min(pass, kPassTop);
    return position <= std::max(pass, kPassBottom);
}

void OnFaderMove(ModManager& mm, ModState& m, uint8_t index, uint16_t position) {
    if (mm.test) {
        Host_PostMsg(kHostMsgTestFader, m.address, index, position, 0);
        return;
    }
    if (mm.capture) return;
    const uint8_t e = ChannelEntry(mm, m, index);
    if (IsSecondFader(e)) {
        ModChannel& ch = mm.ch[e - 65];
        // Its level reaches the engine through the first fader's own reports.
        if (ch.has1 && !(ch.flags & (kChMoving2 | kChTouch1 | kChReleasedWhileTouch2)))
            Mod_MoveFaderPrimary(mm, 1, ch, position);
        return;
    }
    if (!IsFirstFader(e)) return;
    ModChannel& ch = mm.ch[e - 1];
    ch.position1 = position;
    if (ch.has2 && !(ch.flags & (kChMoving1 | kChTouch2)))
        Mod_MoveFaderSecondary(mm, 1, ch, position);
    if (ch.pass) {
        if (!PassReached(ch.pass, position)) return;
        ch.pass = 0;
        Mod_RestoreChannelIndicator(mm, e);
    }
    Mod_PostFaderLevel(mm, position, e);
}

}  // namespace

void Mod_OnKey(ModManager& mm, ModState& m, uint8_t key, bool down) {
    std::lock_guard lock(mm.Lock());
    if (key >= 0x80) {
        const uint8_t index = uint8_t(key - 0x80);
        if (index >= m.encoder_count || index >= 16) return;
        if (down)
            m.encoder[index] |= 0x8000;
        else
            m.encoder[index] &= 0x7FFF;
        OnEncoderPush(mm, m, index, down);
        return;
    }
    if (key >= m.key_count) return;
    Mod_SetKeyBit(m, key, down);
    OnKeyEvent(mm, m, key, down);
}

void Mod_OnAnalog(ModManager& mm, ModState& m, uint8_t index, uint16_t value) {
    std::lock_guard lock(mm.Lock());
    if (index >= m.analog_count || index >= 16) return;
    m.analog[index] = value;
    OnFaderMove(mm, m, index, value);
}

void Mod_OnEncoder(ModManager& mm, ModState& m, uint8_t index, int32_t step, uint16_t value) {
    std::lock_guard lock(mm.Lock());
    if (index >= m.encoder_count || index >= 16) return;
    m.encoder[index] = uint16_t((m.encoder[index] & 0x8000) | (value & 0x7FFF));
    if (step != 0) OnRotary(mm, m, index, step, uint16_t(value & 0x7FFF));
}

void Mod_OnFaderReport(ModManager& mm, ModState& m, uint8_t index, uint16_t value) {
    std::lock_guard lock(mm.Lock());
    if (mm.test || mm.capture) return;
    const uint8_t e = ChannelEntry(mm, m, index);
    if (IsFirstFader(e)) {
        mm.ch[e - 1].flags &= uint8_t(~kChMoving1);
        Mod_PostFaderLevel(mm, value, e);
    } else if (IsSecondFader(e)) {
        mm.ch[e - 65].flags &= uint8_t(~kChMoving2);
    }
}

double Mod_FaderPosToDb(uint16_t position, double offset_db) {
    if (position < kOffBelow) return kOffLevel;
    return kLawScale * std::log(double(position)) - kLawShift + offset_db;
}

uint16_t Mod_DbToFaderPos(double level_db, double offset_db) {
    const double p = std::exp((level_db + kLawShift - offset_db) / kLawScale);
    // A level that is not a number (from a script) has no position: off.
    if (std::isnan(p) || p < 0) return 0;
    if (p > 65535) return 65535;
    return uint16_t(p);
}

void Mod_PostFaderLevel(ModManager& mm, uint16_t position, uint8_t channel) {
    FaderEvent event;
    event.kind = kFaderModuleLevel;
    event.fader = channel;
    event.level = Mod_FaderPosToDb(position, mm.fader_offset);
    Host_PostFaderEvent(event);
}

bool Mod_MoveFaderPrimary(ModManager& mm, int mode, ModChannel& ch, uint16_t position) {
    if (!ch.has1 || !(ch.flags & kChMotor1)) return false;
    if (!Mod_SendFaderTarget(mm, position, ch.strip1, ch.addr1, mode)) return false;
    ch.flags |= kChMoving1;
    return true;
}

bool Mod_MoveFaderSecondary(ModManager& mm, int mode, ModChannel& ch, uint16_t position) {
    if (!ch.has2 || !(ch.flags & kChMotor2)) return false;
    if (!Mod_SendFaderTarget(mm, position, ch.strip2, ch.addr2, mode)) return false;
    ch.flags |= kChMoving2;
    return true;
}

bool Mod_IsKeyDown(ModManager& mm, ModAddr addr, uint8_t key) {
    const ModState& m = mm.state[addr];
    if (m.state != kModWorking) return false;
    if (key >= 0x80) {
        const uint8_t index = uint8_t(key - 0x80);
        return index < m.encoder_count && index < 16 && (m.encoder[index] & 0x8000);
    }
    return Mod_KeyBit(m, key);
}

// `channel` is the channel number 1-64, as in the channel map and the host messages.
void Mod_RestoreChannelIndicator(ModManager& mm, uint8_t channel) {
    if (channel < 1 || channel > 64) return;
    const ModChannel& ch = mm.ch[channel - 1];
    if (ch.icon != 0) {
        // 0xFF (no icon) switches the display off, which also removes the pass arrow.
        const uint32_t flags = ch.icon == 0xFF ? 0 : 1;
        const uint8_t icon = ch.icon == 0xFF ? 0 : ch.icon;
        if (ch.has1) Mod_SetIcon(mm, flags, ch.strip1, icon, ch.addr1);
        if (ch.has2) Mod_SetIcon(mm, flags, ch.strip2, icon, ch.addr2);
        return;
    }
    if (ch.has1) Mod_SetIcon(mm, 0x100, ch.strip1, channel, ch.addr1);
    if (ch.has2) Mod_SetIcon(mm, 0x100, ch.strip2, uint8_t(channel + 100), ch.addr2);
}

bool Mod_KeyBit(const ModState& m, uint8_t key) {
    return key < 128 && (m.keys[key >> 3] >> (key & 7)) & 1;
}

void Mod_SetKeyBit(ModState& m, uint8_t key, bool down) {
    if (key >= 128) return;
    const uint8_t bit = uint8_t(1u << (key & 7));
    if (down)
        m.keys[key >> 3] |= bit;
    else
        m.keys[key >> 3] &= uint8_t(~bit);
}
