// Surface records and module activation: the bridge between roles and modules.
//
// The scripts address the surface by role (channel 1-64, phone unit, user and accessory
// module, master, Combo, production, Intercom). The records in mod_internal.h keep, per role,
// which module serves it and what it should show. They keep the desired outputs even while no
// module is present, so a module that signs up (again) is brought to the current state at
// once by Mod_Activate, and Mod_Deactivate unbinds it without forgetting what it showed.
//
// Invariants kept here:
// - After Mod_CheckChannelMap every channel names at most one first and one second fader and
//   every map entry that names a channel is the one the record points at (the lowest address,
//   then the lowest strip, wins; later duplicates are cleared from the map). The same holds for
//   phone units 1-15. Unit 16 may stand in the map (the file and capture mode accept it) but it
//   has no record, so nothing ever indexes a record with it.
// - Only one Intercom is active at a time; the last one to come up wins.
//
// Locking: every function here runs under the module lock (the manager thread for activation and
// deactivation, the back ends and capture mode for the map check).
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/platform/log.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/host_msg.h"

namespace {

// The row is the accessory sub-type, the column a key position, and the value the module's own key
// number plus one, with 0 for a position that has no key. Sub-type 3, for example, holds 3 at
// position 0, so the LED state kept for position 0 goes to module key 2.
constexpr uint8_t kAccKeyMaps[4][10] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
    {0, 0, 0, 0, 1, 2, 0, 0, 0, 0},
    {3, 4, 1, 2, 0, 0, 0, 0, 0, 0},
};

// Key count and layout of a User module by sub-type; 6 and above have no keys.
struct UserShape {
    uint8_t keys, layout;
};
// The bound in ActivateUser (sub-type below 6) must follow the size of this table. Only layouts 2
// and 3, which are sub-types 2 to 5, get key texts there.
constexpr UserShape kUserShapes[6] = {{5, 1}, {10, 1}, {5, 2}, {10, 2}, {5, 3}, {10, 3}};

struct IcomShape {
    uint8_t key_split, oled_areas, menu, button_leds;
};
// By sub-type 0-3; other sub-types have no keys, areas, menu or button LEDs.
constexpr IcomShape kIcomShapes[4] = {{0, 0, 0, 0}, {0, 11, 1, 5}, {0, 5, 0, 2}, {10, 0, 0, 2}};
// An out-of-range sub-type yields all zeros, so the loops driven by these counts simply do not
// run.
IcomShape IcomShapeOf(uint8_t subtype) {
    return subtype < 4 ? kIcomShapes[subtype] : IcomShape{0, 0, 0, 0};
}

// Key LED states collected during activation and sent in frames of four; flushed every 64
// pairs so the buffer stays small whatever the module.
class LedBatch {
public:
    LedBatch(ModManager& mm, ModAddr addr) : mm_(mm), addr_(addr) {}
    // Sends whatever is still pending on every way out of the scope; after an explicit Flush the
    // buffer is empty and nothing goes out twice.
    ~LedBatch() { Flush(); }
    LedBatch(const LedBatch&) = delete;
    LedBatch& operator=(const LedBatch&) = delete;

    void Add(uint8_t key, uint8_t state) {
        pairs_.push_back({key, state});
        if (pairs_.size() == 64) Flush();
    }
    void Flush() {
        if (!pairs_.empty()) Mod_SendKeyLeds(mm_, pairs_.data(), addr_, pairs_.size());
        pairs_.clear();
    }

private:
    ModManager& mm_;
    ModAddr addr_;
    std::vector<ModKeyLed> pairs_;
};

// Looks at all ten characters and does not stop at a NUL, so the text needs no terminator, and a
// visible character after a NUL still counts as content.
bool ShownIsBlank(const char shown[10]) {
    for (int i = 0; i < 10; ++i) {
        if (shown[i] != '\0' && shown[i] != ' ') return false;
    }
    return true;
}

uint8_t SubtypeOf(const ModState& m) {
    return static_cast<uint8_t>(m.fw.variant >> 4);
}

// Brings each strip to the state of the channel the map gives it. Entries 1-64 mean the first
// fader of that channel and 65-128 the second: entry 70 gives channel 6, record index 5, and the
// number 106 on the display. It relies on the map alone and does not set the address or strip in
// the record; Mod_CheckChannelMap does that.
void ActivateStrips(ModManager& mm, ModState& m, LedBatch& leds) {
    const ModAddr a = m.address;
    for (uint8_t i = 0; i < m.analog_count && i < 16; ++i) {
        // In capture mode every strip is treated as unassigned, so the strips show "Inactive" and
        // no channel record is touched.
        const uint8_t e = mm.capture ? 0 : mm.chmap[a].entry[i];
        const bool second = e > 64;
        const int c = second ? e - 64 : e;
        // Catches entry 0 and also entries above 128, which would otherwise index past the 64
        // channels.
        if (c < 1 || c > 64) {
            Mod_SetDispName(mm, "Inactive", a, i);
            continue;
        }
        ModChannel& ch = mm.ch[c - 1];
        // A non-zero pass takes precedence over the icon, and its lowest bit chooses the arrow.
        // Otherwise icon 0 stands for the plain number and 0xFF for sending nothing at all.
        if (ch.pass != 0) {
            Mod_SendPassArrow(mm, i, a, (ch.pass & 1) != 0);
        } else if (ch.icon == 0) {
            Mod_SendNumber(mm, i, second ? c + 100 : c, a);
        } else if (ch.icon != 0xFF) {
            Mod_SetIcon(mm, 1, i, ch.icon, a);
        }
        if (!ShownIsBlank(ch.text.shown)) Mod_SendDispText(mm, ch.text.shown, i, a);
        // The strip goes in the high four bits and the key in the low four, so key 5 of strip 2 is
        // 0x25. Sixteen keys per strip means four strips fill one batch of 64.
        for (uint8_t k = 0; k < 16; ++k) leds.Add(static_cast<uint8_t>(i << 4 | k), ch.key_led[k]);

        // Key 5 of a strip is read as the touch state of its fader. A fader that is being held is
        // only marked as touched and gets no move command, so the motor does not work against the
        // hand.
        const bool touched = Mod_KeyBit(m, static_cast<uint8_t>(i << 4 | 5));
        if (second) {
            if (m.motorised) {
                ch.flags |= kChMotor2;
            } else {
                Log_Printf(quenda::kLogWarning,
                           "mman: %01X:%01X non-motorized fader %d configured as %d'", m.type, m.id,
                           i + 1, c);
            }
            if (touched) {
                ch.flags |= kChTouch2;
            } else if (ch.flags & kChMotor2) {
                Mod_MoveFaderSecondary(mm, 0, ch, ch.position1);
            }
        } else {
            // Unlike the second fader, which is sent to its stored position1, the first fader is
            // moved here only while pass is non-zero, with pass as the target. In other cases it
            // stays where it stands.
            if (m.motorised) ch.flags |= kChMotor1;
            if (touched) {
                ch.flags |= kChTouch1;
            } else if (ch.pass != 0 && (ch.flags & kChMotor1)) {
                Mod_MoveFaderPrimary(mm, 0, ch, ch.pass);
            }
        }
    }
}

// Only refreshes the display fields. The unit's address and its has flag come from
// Mod_CheckChannelMap, and capture mode skips the refresh by reading the unit as 0.
void ActivatePhone(ModManager& mm, const ModState& m) {
    const uint8_t u = mm.capture ? 0 : mm.phonemap[m.address];
    if (u < 1 || u > 15) return;  // unit 16 has no record
    const ModPhoneUnit& unit = mm.phone[u - 1];
    // The 24 entries occupy display fields 2 to 25, so entry 0 goes to field 2 and shows number 1
    // when it has no icon. The icon codes 0 and 0xFF mean the same as for strips.
    for (uint8_t j = 0; j < 24; ++j) {
        const uint8_t field = static_cast<uint8_t>(j + 2);
        if (unit.icon[j] == 0)
            Mod_SendNumber(mm, field, j + 1, m.address);
        else if (unit.icon[j] != 0xFF)
            Mod_SetIcon(mm, 1, field, unit.icon[j], m.address);
    }
}

void ActivateUser(ModManager& mm, const ModState& m, LedBatch& leds) {
    // Records are indexed directly by module id, so a higher id is ignored; Mod_Deactivate applies
    // the same limit.
    if (m.id > 14) return;
    ModUser& u = mm.user[m.id];
    u.addr = m.address;
    u.has = true;
    u.subtype = SubtypeOf(m);
    // An unknown sub-type still gets bound, with no keys, and still receives its display text
    // below.
    const UserShape shape = u.subtype < 6 ? kUserShapes[u.subtype] : UserShape{0, 0};
    u.key_count = shape.keys;
    u.layout = shape.layout;
    for (uint8_t k = 0; k < u.key_count; ++k) leds.Add(k, u.key_led[k]);
    for (uint8_t k = 0; k < u.key_count; ++k) {
        // All ones in the first colour marks a key whose colours were not set. Only the first
        // colour is tested, and both are then sent together.
        if (u.colour1[k] != 0xFFFFFFFFu)
            Mod_SetKeyColors(mm, m.address, k, u.colour1[k], u.colour2[k]);
    }
    if (u.layout == 2 || u.layout == 3) {
        for (uint8_t k = 0; k < u.key_count; ++k) {
            if (u.label[k].lines > 0) Mod_SetKeyText(mm, u.label[k], m.address, k);
        }
    }
    Mod_SendDispText(mm, u.text.shown, 0, m.address);
    if (u.disp_setting != 255) Mod_SendDispSetting(mm, u.disp_setting, m.address);
}

void ActivateAccessory(ModManager& mm, const ModState& m, LedBatch& leds) {
    if (m.id > 14) return;
    ModAccessory& acc = mm.acc[m.id];
    acc.addr = m.address;
    acc.has = true;
    acc.subtype = SubtypeOf(m);
    memcpy(acc.key_map, Mod_AccKeyMap(acc.subtype), sizeof acc.key_map);
    // LED states are stored by position, so they survive a change of sub-type; the map turns each
    // position into the key number of the module now present. Under map 0 no LED is sent.
    for (uint8_t pos = 0; pos < 10; ++pos) {
        if (acc.key_map[pos] != 0)
            leds.Add(static_cast<uint8_t>(acc.key_map[pos] - 1), acc.led[pos]);
    }
    // Colours and labels are indexed by the module's own key number 0-3, not by position as the
    // LED states are.
    if (acc.subtype == 1) {
        for (uint8_t k = 0; k < 4; ++k) {
            if (acc.colour1[k] != 0xFFFFFFFFu)
                Mod_SetKeyColors(mm, m.address, k, acc.colour1[k], acc.colour2[k]);
            if (acc.label[k].lines > 0) Mod_SetKeyText(mm, acc.label[k], m.address, k);
        }
    }
    Mod_SendDispText(mm, acc.text.shown, 0, m.address);
}

void ActivateProduction(ModManager& mm, const ModState& m) {
    ModProduction& p = mm.prod;
    const ModAddr a = m.address;
    p.addr = a;
    p.has = true;
    // The low byte is the code and bit 0x200 selects a number instead of an icon, so 0x205 shows
    // the number 5. A code of 0xFF is sent as icon 0 here, whereas strips and phone fields skip
    // it.
    const uint8_t icon = static_cast<uint8_t>(p.icon & 0xFF);
    if (p.icon & 0x200)
        Mod_SendNumber(mm, 0, icon, a);
    else
        Mod_SetIcon(mm, 1, 0, icon == 0xFF ? 0 : icon, a);
    Mod_SendDispText(mm, p.text.shown, 0, a);
    // Each frame carries the 16-bit colours of three keys, high byte first. The first key has a
    // byte of its own and the other two share one: for k = 3 the bytes begin with 3 and the shared
    // byte is 0x54. The highest shared key is 11, so both numbers fit in four bits.
    for (uint8_t k = 0; k < 12; k += 3) {
        const uint8_t d[8] = {k,
                              static_cast<uint8_t>(p.cbg[k] >> 8),
                              static_cast<uint8_t>(p.cbg[k]),
                              static_cast<uint8_t>((k + 2) << 4 | (k + 1)),
                              static_cast<uint8_t>(p.cbg[k + 1] >> 8),
                              static_cast<uint8_t>(p.cbg[k + 1]),
                              static_cast<uint8_t>(p.cbg[k + 2] >> 8),
                              static_cast<uint8_t>(p.cbg[k + 2])};
        Mod_SendCmd(mm, a, 0x3D, d, 8);
    }
    // Keys 12 and 13 are left over from the groups of three and go out in a shorter frame, each
    // with its own key byte.
    const uint8_t last[6] = {
        12, static_cast<uint8_t>(p.cbg[12] >> 8), static_cast<uint8_t>(p.cbg[12]),
        13, static_cast<uint8_t>(p.cbg[13] >> 8), static_cast<uint8_t>(p.cbg[13])};
    Mod_SendCmd(mm, a, 0x3D, last, 6);
    for (uint8_t j = 0; j < 8; ++j) {
        if (p.led_pair[j] != 0) Mod_SendLedPair(mm, a, j, p.led_pair[j]);
    }
}

void ActivateIntercom(ModManager& mm, const ModState& m, LedBatch& leds) {
    ModIntercom& ic = mm.icom;
    // Address 0 stands for no active Intercom, and the same module signing up again is not
    // reported as a second one.
    if (ic.addr != 0 && ic.addr != m.address)
        Log_Printf(quenda::kLogWarning, "mman: several Intercom modules detected");
    ic.addr = m.address;
    ic.subtype = SubtypeOf(m);
    // The guess replaces the reported sub-type before the shape is looked up, so the counts, the
    // log line and the posted event all use the guessed value.
    if (ic.subtype == 0) {
        ic.subtype = m.encoder_count > 1 ? 1 : 2;
        Log_Printf(quenda::kLogWarning,
                   "mman: intercom module with wrong sub-type, trying to guess");
    }
    const IcomShape shape = IcomShapeOf(ic.subtype);
    ic.key_split = shape.key_split;
    ic.oled_areas = shape.oled_areas;
    ic.menu = shape.menu;
    ic.button_leds = shape.button_leds;

    // These LED numbers start at 0 just like those of the text areas, but no shape has both split
    // keys and areas, so they do not collide. With ten text areas the area LEDs end at 39, below
    // the button LEDs at 0x30.
    for (uint8_t k = 0; k < ic.key_split; ++k) leds.Add(k, ic.key_led[k]);
    for (uint8_t j = 0; j < ic.button_leds; ++j)
        leds.Add(static_cast<uint8_t>(0x30 + j), ic.button_led[j]);
    // A menu takes the last area, so sub-type 1 has text areas 0-9 and its menu in area 10.
    const uint8_t text_areas = static_cast<uint8_t>(ic.oled_areas - ic.menu);
    for (uint8_t k = 0; k < text_areas; ++k) {
        for (uint8_t l = 0; l < 4; ++l)
            leds.Add(static_cast<uint8_t>(4 * k + l), ic.area_led[k][l]);
        Mod_SendOledMarker(mm, m.address, 31, k, 1, 2);
        // The two texts of an area are placed at 12 and 38; an empty one is skipped.
        for (uint8_t l = 0; l < 2; ++l) {
            if (ic.area_text[k][l][0] != '\0')
                Mod_SendOledText(mm, ic.area_text[k][l], m.address, k, 6, 48,
                                 static_cast<uint8_t>(26 * l + 12), false);
        }
    }
    if (ic.menu)
        Mod_SendIcomMenu(mm, m.address, static_cast<uint8_t>(ic.oled_areas - 1), ic.menu_text);
    Log_Printf(quenda::kLogInfo, "mman: Intercom module activated %d [%d %d %d %d]", ic.subtype,
               ic.key_split, ic.oled_areas, ic.button_leds, ic.menu);
    Host_PostMsg(kHostMsgIcomEvent, 0, 0, 0, ic.subtype);
}

}  // namespace

// The returned table is static and its rows have ten entries. Sub-types above 3 get the empty map,
// so callers need no check of their own.
const uint8_t* Mod_AccKeyMap(uint8_t subtype) {
    return kAccKeyMaps[subtype <= 3 ? subtype : 0];
}

// This also drops the bindings of channels and phone units while leaving the maps alone, so
// Mod_CheckChannelMap has to run afterwards to bind them again.
void Mod_ClearRecords(ModManager& mm) {
    for (ModChannel& ch : mm.ch) ch = ModChannel{};
    for (ModPhoneUnit& u : mm.phone) u = ModPhoneUnit{};
    for (ModUser& u : mm.user) {
        u = ModUser{};
        // This is the "not set" mark that activation tests for; any other value would be sent to
        // the module as a colour. The 255 below does the same for the display setting.
        for (int k = 0; k < 10; ++k) u.colour1[k] = u.colour2[k] = 0xFFFFFFFFu;
        u.disp_setting = 255;
    }
    for (ModAccessory& acc : mm.acc) {
        acc = ModAccessory{};
        for (int k = 0; k < 4; ++k) acc.colour1[k] = acc.colour2[k] = 0xFFFFFFFFu;
        memcpy(acc.key_map, Mod_AccKeyMap(0), sizeof acc.key_map);
    }
    mm.master = ModMaster{};
    mm.prod = ModProduction{};
    mm.icom = ModIntercom{};
}

// Rebuilds the bindings from nothing, touching only the has, address and strip fields, so texts,
// LEDs and flags stay. Going upwards through addresses and strips is what makes the lowest one
// win. If channel 7 stands at address 3 strip 2 and at address 9 strip 0, the record gets address
// 3 strip 2 and the other entry becomes 0.
void Mod_CheckChannelMap(ModManager& mm) {
    for (ModChannel& ch : mm.ch) {
        ch.has1 = ch.has2 = false;
        ch.addr1 = ch.strip1 = ch.addr2 = ch.strip2 = 0;
    }
    for (ModPhoneUnit& u : mm.phone) {
        u.has = false;
        u.addr = 0;
    }
    // The counter must be wider than a byte, since a uint8_t would wrap to 0 after 255 and the
    // loop would never end.
    for (int a = 0; a < 256; ++a) {
        ModChannelMapEntry& map = mm.chmap[a];
        const uint8_t count = map.count < 16 ? map.count : 16;
        for (uint8_t i = 0; i < count; ++i) {
            const uint8_t e = map.entry[i];
            if (e >= 1 && e <= 64) {
                ModChannel& ch = mm.ch[e - 1];
                // The has flag decides, not the address, because address 0 is itself part of this
                // walk.
                if (ch.has1) {
                    map.entry[i] = 0;
                } else {
                    ch.has1 = true;
                    ch.addr1 = static_cast<ModAddr>(a);
                    ch.strip1 = i;
                }
            } else if (e >= 65 && e <= 128) {
                ModChannel& ch = mm.ch[e - 65];
                if (ch.has2) {
                    map.entry[i] = 0;
                } else {
                    ch.has2 = true;
                    ch.addr2 = static_cast<ModAddr>(a);
                    ch.strip2 = i;
                }
            }
        }
        const uint8_t u = mm.phonemap[a];
        // Unit 16 falls outside this test and so stays in the map, even when it occurs more than
        // once.
        if (u >= 1 && u <= 15) {
            ModPhoneUnit& unit = mm.phone[u - 1];
            if (unit.has) {
                mm.phonemap[a] = 0;
            } else {
                unit.has = true;
                unit.addr = static_cast<ModAddr>(a);
            }
        }
    }
}

void Mod_Activate(ModManager& mm, ModState& m) {
    if (mm.test) {
        // In test mode the event is all that happens and no record is bound. Hardware revision 2
        // with firmware 1.4 is packed as 0x020104.
        Host_PostMsg(kHostMsgTestActivate, m.type, m.id,
                     static_cast<uint32_t>(m.fw.hw_rev) << 16 |
                         static_cast<uint32_t>(m.fw.major) << 8 | m.fw.minor,
                     m.fw.variant);
        return;
    }
    LedBatch leds(mm, m.address);
    // Runs for every module type, because strips depend on the analog count and not on the type;
    // the switch then adds what belongs to the role.
    ActivateStrips(mm, m, leds);
    switch (m.type) {
        case kModTypeUsPhone:
            ActivatePhone(mm, m);
            break;
        case kModTypeUser:
            ActivateUser(mm, m, leds);
            break;
        case kModTypeAccessory:
            ActivateAccessory(mm, m, leds);
            break;
        case kModTypeMaster:
            mm.master.master = m.address;
            mm.master.has_master = true;
            for (uint8_t k = 0; k < 64; ++k) leds.Add(k, mm.master.master_led[k]);
            break;
        case kModTypeCombo:
            mm.master.combo = m.address;
            // The Combo's 32 LED states are stored from 0 but addressed as keys 0x20 to 0x3F.
            mm.master.has_combo = true;
            for (uint8_t k = 0; k < 32; ++k)
                leds.Add(static_cast<uint8_t>(0x20 + k), mm.master.combo_led[k]);
            break;
        case kModTypeProduction:
            ActivateProduction(mm, m);
            break;
        case kModTypeIntercom:
            ActivateIntercom(mm, m, leds);
            break;
        default:
            break;
    }
    leds.Flush();
}

void Mod_Deactivate(ModManager& mm, ModState& m) {
    if (mm.test) {
        Host_PostMsg(kHostMsgTestDeactivate, m.type, m.id, 0, 0);
        return;
    }
    const ModChannelMapEntry& map = mm.chmap[m.address];
    // Clears only the moving, touch and motor flags, which describe the hardware that has just
    // gone. Since the map check removes duplicates, a channel's flags for one fader belong to a
    // single module.
    for (uint8_t i = 0; i < m.analog_count && i < 16 && i < map.count; ++i) {
        const uint8_t e = map.entry[i];
        if (e >= 1 && e <= 64)
            mm.ch[e - 1].flags &= static_cast<uint8_t>(~(kChMoving1 | kChTouch1 | kChMotor1));
        else if (e >= 65 && e <= 128)
            mm.ch[e - 65].flags &= static_cast<uint8_t>(
                ~(kChMoving2 | kChTouch2 | kChReleasedWhileTouch2 | kChMotor2));
    }
    switch (m.type) {
        case kModTypeUser:
            if (m.id <= 14) {
                ModUser& u = mm.user[m.id];
                u.addr = 0;
                u.has = false;
                // With a key count of 0 the record describes no keys, while its colours, labels,
                // LED states and text wait for the next activation.
                u.subtype = u.key_count = u.layout = 0;
            }
            break;
        case kModTypeAccessory:
            if (m.id <= 14) {
                ModAccessory& acc = mm.acc[m.id];
                acc.addr = 0;
                acc.has = false;
                acc.subtype = 0;
                memcpy(acc.key_map, Mod_AccKeyMap(0), sizeof acc.key_map);
            }
            break;
        case kModTypeIntercom:
            // A second Intercom may have taken over; the first one leaving must not unbind it.
            if (mm.icom.addr == m.address) {
                mm.icom.addr = 0;
                mm.icom.subtype = mm.icom.key_split = mm.icom.oled_areas = 0;
                mm.icom.menu = mm.icom.button_leds = 0;
                // The value -1 cannot be mistaken for a sub-type, which is at most 255, so the
                // receiver can tell leaving from arriving.
                Host_PostMsg(kHostMsgIcomEvent, 0, 0, 0, static_cast<uint32_t>(-1));
            }
            break;
        default:
            break;
    }
}
