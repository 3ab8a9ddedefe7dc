// The surface back ends: how the scripts (the `mod` object) and the user and accessory modules
// read and set the surface by role rather than by module address.
//
// Each setter stores the change in the surface record first and sends it at once only when the
// module serving that role is present and Working and test mode is off; otherwise the record
// keeps it and Mod_Activate sends it when the module signs up. A setter whose value did not
// change sends nothing and still succeeds. Readers of keys go through Mod_IsKeyDown, which is
// false unless the module is Working.
//
// Every index a caller passes is checked against the size of the record it selects before the
// record is touched (channel 0-63, phone unit 0-14, user and accessory module 0-14, the Intercom
// areas and lines); an index out of range answers false and changes nothing.
//
// Test mode (mod.testBegin) takes the modules away from their roles: they sign up again and
// report raw test events, and only the four test senders here reach them.
//
// Threads and locking: every back end reaches the installed manager (Mod_Current, mod_manager.h),
// holds its lock for its whole work, and may run on any thread (the window thread for scripts,
// the threads of the user and accessory modules); the helpers here are handed that manager.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/platform/clock.h"
#include "common/util/str.h"
#include "host/modules/mod_manager.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Answer of Mod_GetChnFader when there is no position to convert: the channel is refused by
// Channel, or test mode is on.
constexpr double kNoLevel = -1000000;

// A channel the back ends may act on: in range, outside capture mode, with a first fader.
ModChannel* Channel(ModManager& mm, uint8_t c) {
    // The range test must stay first, since the last test indexes mm.ch with c. The pointer handed
    // back leads into the manager's own record, so it may be used only while the caller holds the
    // lock.
    if (c >= 64 || mm.capture || !mm.ch[c].has1) return nullptr;
    return &mm.ch[c];
}

// Null stands for three cases alike: no such unit, capture mode, or a unit without a module.
// Callers answer false for each.
ModPhoneUnit* PhoneUnit(ModManager& mm, uint8_t u) {
    if (u >= 15 || mm.capture || !mm.phone[u].has) return nullptr;
    return &mm.phone[u];
}

// In test mode a module can be Working and still serve no role, so the state alone does not permit
// a role send.
bool Live(ModManager& mm, ModAddr addr) {
    return !mm.test && Mod_IsWorking(mm, addr);
}

// Sends a number display only to a Working module outside test mode (Mod_SendNumber itself
// sends unconditionally).
void NumberAt(ModManager& mm, uint8_t field, int32_t n, ModAddr addr) {
    if (Live(mm, addr)) Mod_SendNumber(mm, field, n, addr);
}

// Both strips of a channel show its icon or its number (first c, second c + 100).
void ShowChannelIcon(ModManager& mm, const ModChannel& ch, uint8_t c, uint32_t flags) {
    // Icon 0 stands for "show the number". For c = 4 the first strip gets 5 and the second, where
    // there is one, gets 105.
    if (ch.icon == 0) {
        NumberAt(mm, ch.strip1, c + 1, ch.addr1);
        if (ch.has2) NumberAt(mm, ch.strip2, c + 101, ch.addr2);
        return;
    }
    // 0 is already taken for the number, so a caller asks for the module's icon 0 with 0xFF. The
    // record keeps 0xFF; the translation is made just for sending.
    const uint8_t icon = ch.icon == 0xFF ? 0 : ch.icon;
    if (!mm.test) {
        Mod_SetIcon(mm, flags & 1, ch.strip1, icon, ch.addr1);
        if (ch.has2) Mod_SetIcon(mm, flags & 1, ch.strip2, icon, ch.addr2);
    }
}

// A null text becomes an empty one, so the Intercom setters can compare and store the result
// without a null test of their own.
void CopyCut(char* dst, size_t size, const char* text) {
    Str_Copy(dst, size, text != nullptr ? text : "");
}

}  // namespace

// ---- channels ----

bool Mod_GetChnKey(uint8_t c, uint8_t key) {
    // The first strip is asked for every key, the second for keys 10 to 13 as well, so such a key
    // counts as down when it is held on either strip.
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModChannel* ch = Channel(mm, c);
    // The limit of 16 also keeps the key inside the low four bits of the code built below; a
    // larger one would spill into the strip number.
    if (ch == nullptr || key >= 16 || mm.test) return false;
    // A key's code on the module is the strip in the upper four bits and the key in the lower
    // four: strip 2, key 11 gives 0x2B.
    if (Mod_IsKeyDown(mm, ch->addr1, static_cast<uint8_t>(ch->strip1 << 4 | key))) return true;
    return key >= 10 && key <= 13 && ch->has2 &&
           Mod_IsKeyDown(mm, ch->addr2, static_cast<uint8_t>(ch->strip2 << 4 | key));
}

double Mod_GetChnFader(uint8_t c) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModChannel* ch = Channel(mm, c);
    if (ch == nullptr || mm.test) return kNoLevel;
    // While a pass position is pending, its level is reported instead of the fader's physical one,
    // so a script reads back about what it set although the operator has not moved the fader yet.
    return Mod_FaderPosToDb(ch->pass != 0 ? ch->pass : ch->position1, mm.fader_offset);
}

// Takes one of three ways: a motor fader nobody touches is driven there; a fader far from the
// target gets a pending pass position; one close enough counts as being there, and a pending pass
// is dropped.
bool Mod_SetChnFader(uint8_t c, double level_db) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModChannel* ch = Channel(mm, c);
    if (ch == nullptr) return false;
    const uint16_t p = Mod_DbToFaderPos(level_db, mm.fader_offset);
    if ((ch->flags & kChMotor1) && !(ch->flags & kChTouch1)) {
        // The first fader decides the result. The second follows only when the first move was
        // accepted and nobody touches it, and its own outcome is not reported.
        const bool sent = Mod_MoveFaderPrimary(mm, 0, *ch, p);
        if (sent && ch->has2 && !(ch->flags & kChTouch2)) Mod_MoveFaderSecondary(mm, 0, *ch, p);
        return sent;
    }
    // No motor, or the operator holds the fader: the operator must pick the fader up at the new
    // level; until then the strips show which way to move it and the engine gets the target.
    const uint16_t q = ch->position1;
    // Distance in fader steps, 1024 being the limit. With the fader at 3000 and a target of 5000
    // it is 2000, so a pass is set up; with a target of 3500 it is 500, and none is.
    const int distance = p > q ? p - q : q - p;
    if (distance >= 1024) {
        const bool up = q < p;
        // The low bit of the pass position carries the direction: odd when the fader must go up,
        // even when it must go down. A target of 5000 above the fader is kept as 5001, a target of
        // 2001 below it as 2000.
        uint16_t pass = up ? static_cast<uint16_t>(p | 1) : static_cast<uint16_t>(p & ~1u);
        // 0 in the record means "no pass pending", so a target at the very bottom is kept as 2,
        // the lowest even value that is not 0.
        if (pass == 0) pass = 2;
        ch->pass = pass;
        // Each strip is tested by its own address, as the second fader may sit on another module
        // that is not Working. The pass is already stored, so a strip that misses its arrow loses
        // nothing in the record.
        if (Live(mm, ch->addr1)) Mod_SendPassArrow(mm, ch->strip1, ch->addr1, up);
        if (ch->has2 && Live(mm, ch->addr2)) Mod_SendPassArrow(mm, ch->strip2, ch->addr2, up);
        Mod_PostFaderLevel(mm, pass, static_cast<uint8_t>(c + 1));
        return true;
    }
    // The fader is already near the target, so an earlier pass has no purpose any more. The engine
    // is told the physical position q and not p: it had been given the pass target and must return
    // to what the fader shows.
    if (ch->pass != 0) {
        ch->pass = 0;
        if (!mm.test) Mod_RestoreChannelIndicator(mm, static_cast<uint8_t>(c + 1));
        Mod_PostFaderLevel(mm, q, static_cast<uint8_t>(c + 1));
    }
    return true;
}

bool Mod_SetChnText(uint8_t c, const char* text, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModChannel* ch = Channel(mm, c);
    if (ch == nullptr) return false;
    // The field keeps its own form of the text in shown, and that is what both strips get, not the
    // caller's string. The old text is not compared here.
    Mod_SetTextField(text, ch->text, flags);
    if (!mm.test) {
        Mod_SendDispTextAt(mm, ch->text.shown, ch->strip1, ch->addr1);
        if (ch->has2) Mod_SendDispTextAt(mm, ch->text.shown, ch->strip2, ch->addr2);
    }
    return true;
}

bool Mod_SetChnKeyLed(uint8_t key, uint8_t c, uint8_t state) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModChannel* ch = Channel(mm, c);
    if (ch == nullptr || key >= 16) return false;
    // The comparison is with the record, not with the module. Whatever else changes an LED on the
    // module without updating key_led would make this test skip a send that is needed.
    if (ch->key_led[key] == state) return true;
    ch->key_led[key] = state;
    if (!mm.test) {
        // The same strip and key code that Mod_GetChnKey reads, so an LED and its key share one
        // number.
        Mod_SetKeyLed(mm, static_cast<uint8_t>(ch->strip1 << 4 | key), state, ch->addr1);
        if (ch->has2)
            Mod_SetKeyLed(mm, static_cast<uint8_t>(ch->strip2 << 4 | key), state, ch->addr2);
    }
    return true;
}

bool Mod_SetChnIcon(uint8_t c, uint8_t icon, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModChannel* ch = Channel(mm, c);
    if (ch == nullptr) return false;
    // Stored before the pass is looked at, so an icon set while arrows are showing is not lost.
    ch->icon = icon;
    // A pending pass position keeps its arrows; the icon shows once the fader is picked up.
    if (!mm.test && ch->pass == 0) ShowChannelIcon(mm, *ch, c, flags);
    return true;
}

std::string Mod_GetChnConfig() {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    // The bytes are the values 0 and 1, not the digits. The string therefore holds zero bytes and
    // must be read by its length of 64, not as a C string. Capture mode gives the same length, so
    // callers can index it either way.
    std::string config(64, '\0');
    if (mm.capture) return config;
    for (size_t i = 0; i < 64; ++i) config[i] = mm.ch[i].has1 ? '\1' : '\0';
    return config;
}

// ---- phone units ----

bool Mod_GetPhoneKey(uint8_t key, uint8_t u) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModPhoneUnit* unit = PhoneUnit(mm, u);
    if (unit == nullptr || key >= 32 || mm.test) return false;
    // Unit keys 0 to 31 are the module's keys 32 to 63; key 5 is read as 37.
    return Mod_IsKeyDown(mm, unit->addr, static_cast<uint8_t>(32 + key));
}

bool Mod_SetPhoneIcon(uint8_t u, uint8_t line, uint8_t icon, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModPhoneUnit* unit = PhoneUnit(mm, u);
    if (unit == nullptr || line >= 24) return false;
    unit->icon[line] = icon;
    if (!mm.test) {
        const uint8_t field = static_cast<uint8_t>(line + 2);
        if (icon == 0)
            NumberAt(mm, field, line + 1, unit->addr);
        else
            Mod_SetIcon(mm, flags & 1, field, icon == 0xFF ? 0 : icon, unit->addr);
    }
    return true;
}

bool Mod_GetPhoneConfig(uint8_t u, std::string* out) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModPhoneUnit* unit = PhoneUnit(mm, u);
    if (unit == nullptr || out == nullptr) return false;
    // Emptied before the host is looked at, so true with an empty string means "unit present, no
    // host set" and never leaves text from an earlier call. On false the string is untouched.
    out->clear();
    if (unit->host[0] != '\0') {
        *out = unit->host;
        *out += ',';
        *out += unit->user;
        *out += ',';
        *out += unit->password;
    }
    return true;
}

// ---- master and Combo ----

bool Mod_GetMasterKey(uint32_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModMaster& mst = mm.master;
    // Both modules share one key numbering. 0 to 63 and 0x80 to 0x8F belong to the master and keep
    // their number. The ranges are tested on the full 32 bits before the cast, otherwise 0x100
    // would be read as key 0.
    if (key < 64 || (key >= 0x80 && key <= 0x8F))
        return mst.has_master && Mod_IsKeyDown(mm, mst.master, static_cast<uint8_t>(key));
    // 64 to 95 are the Combo's keys 32 to 63: 70 is read as 38.
    if (key >= 64 && key <= 95)
        return mst.has_combo && Mod_IsKeyDown(mm, mst.combo, static_cast<uint8_t>(key - 32));
    // 0x90 to 0x97 are the Combo's keys 0x80 to 0x87, following directly on the master's block.
    if (key >= 0x90 && key <= 0x97)
        return mst.has_combo && Mod_IsKeyDown(mm, mst.combo, static_cast<uint8_t>(key - 16));
    // Reached by 96 to 127 and by anything above 0x97, which belong to neither module.
    return false;
}

bool Mod_SetMasterKeyLed(uint8_t state, uint8_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModMaster& mst = mm.master;
    if (key < 64) {
        // The state is recorded even without a master module, and the call succeeds.
        if (mst.master_led[key] == state) return true;
        mst.master_led[key] = state;
        if (mst.has_master && !mm.test) Mod_SetKeyLed(mm, key, state, mst.master);
        return true;
    }
    // Two offsets apply to a Combo key: its place in combo_led counts from 0, its number on the
    // module from 32. Key 70 is stored in slot 6 and sent as 38.
    if (key < 96) {
        if (mst.combo_led[key - 64] == state) return true;
        mst.combo_led[key - 64] = state;
        if (mst.has_combo && !mm.test)
            Mod_SetKeyLed(mm, static_cast<uint8_t>(key - 32), state, mst.combo);
        return true;
    }
    return false;
}

bool Mod_ComboPresent() {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    // Looks at the module states of the fifteen addresses 0x70 to 0x7E and not at has_combo, so a
    // Working module there counts even when it holds no role, as in test mode.
    for (int a = 0x70; a <= 0x7E; ++a) {
        if (mm.state[a].state == kModWorking) return true;
    }
    return false;
}

// ---- production ----

bool Mod_GetProdKey(uint32_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    // The master's own key ranges, again tested before the cast to eight bits.
    if (!(key < 64 || (key >= 0x80 && key <= 0x8F)) || !mm.prod.has) return false;
    return Mod_IsKeyDown(mm, mm.prod.addr, static_cast<uint8_t>(key));
}

bool Mod_SetProdText(const char* text, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModProduction& p = mm.prod;
    // The text is kept whether or not a production module is there, so this setter has no failing
    // case.
    Mod_SetTextField(text, p.text, flags);
    if (p.has && !mm.test) Mod_SendDispTextAt(mm, p.text.shown, 0, p.addr);
    return true;
}

bool Mod_SetProdIcon(uint8_t icon, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModProduction& p = mm.prod;
    const bool number = (flags & 2) != 0;
    // Bit 0x200 lies above the eight bits of the icon and marks the value as a number: 12 with
    // flag 2 is stored as 0x20C. Without it, number 12 and icon 12 could not be told apart later.
    p.icon = static_cast<uint16_t>(icon | (number ? 0x200 : 0));
    if (p.has && !mm.test) {
        // As a number 0xFF is shown as 255; only as an icon does it turn into icon 0.
        if (number)
            NumberAt(mm, 0, icon, p.addr);
        else
            Mod_SetIcon(mm, flags & 1, 0, icon == 0xFF ? 0 : icon, p.addr);
    }
    return true;
}

bool Mod_SetProdCBG(uint8_t index, uint16_t value) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModProduction& p = mm.prod;
    if (index >= 14) return false;
    // An equal value ends here, which spares the bus when a script repeats its settings.
    if (p.cbg[index] == value) return true;
    p.cbg[index] = value;
    if (p.has && !mm.test) Mod_SendCbg(mm, value, index, p.addr);
    return true;
}

bool Mod_SetProdLED(uint8_t state, uint8_t index) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModProduction& p = mm.prod;
    if (index >= 8) return false;
    if (p.led_pair[index] == state) return true;
    p.led_pair[index] = state;
    if (p.has && !mm.test) Mod_SendLedPair(mm, p.addr, index, state);
    return true;
}

// ---- Intercom ----

bool Mod_GetIcomKey(uint32_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModIntercom& ic = mm.icom;
    // 10 is the size of the record, key_split the number of such keys this Intercom has. With a
    // key_split of 6, keys 6 to 9 answer false. Address 0 means there is no Intercom.
    if (ic.addr == 0 || mm.test || key >= 10 || key >= ic.key_split) return false;
    return Mod_IsKeyDown(mm, ic.addr, static_cast<uint8_t>(key));
}

bool Mod_GetIcomBtn(uint32_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    const ModIntercom& ic = mm.icom;
    if (ic.addr == 0 || key > 0xFF) return false;
    // Three groups of codes can exist: 0x80 and up, one per button LED from 48, and four per OLED
    // area from 0. With 3 areas and 2 button LEDs these are 0 to 11, 48, 49 and 0x80 to 0xFF.
    const bool exists =
        key >= 0x80 || (key >= 48 && key < 48u + ic.button_leds) || key < 4u * ic.oled_areas;
    return exists && Mod_IsKeyDown(mm, ic.addr, static_cast<uint8_t>(key));
}

int32_t Mod_GetIcomType() {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    return mm.icom.addr != 0 ? mm.icom.subtype : -1;
}

bool Mod_SetIcomKeyLed(uint8_t state, uint8_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModIntercom& ic = mm.icom;
    if (key >= 10) return false;
    if (ic.key_led[key] == state) return true;
    ic.key_led[key] = state;
    // LEDs from key_split on are recorded but not sent, since this sub-type lacks the keys; the
    // caller still gets true.
    if (ic.addr != 0 && key < ic.key_split && !mm.test) Mod_SetKeyLed(mm, key, state, ic.addr);
    return true;
}

// First finds where the state is kept and whether the connected Intercom has that LED, then stores
// it, and sends it only if it exists. Scripts can thus set LEDs of a larger sub-type without an
// error.
bool Mod_SetIcomLed(uint8_t state, uint32_t index) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModIntercom& ic = mm.icom;
    uint8_t* slot;
    bool exists;
    if (index >= 48 && index <= 52) {
        // Index 50 is button LED 2, which exists when button_leds is at least 3.
        slot = &ic.button_led[index - 48];
        exists = index - 48 < ic.button_leds;
    } else if (index < 44) {
        // Four LEDs per area: index 13 is LED 1 of area 3.
        slot = &ic.area_led[index / 4][index % 4];
        // Where the Intercom has a menu, its last area is taken by it, so subtracting menu leaves
        // the ordinary areas: 5 areas with a menu leave 0 to 3.
        exists = index / 4 < static_cast<uint32_t>(ic.oled_areas - ic.menu);
    } else {
        return true;  // no such LED on any sub-type
    }
    if (*slot == state) return true;
    *slot = state;
    if (ic.addr != 0 && exists && !mm.test)
        Mod_SetKeyLed(mm, static_cast<uint8_t>(index), state, ic.addr);
    return true;
}

bool Mod_SetIcomOled(uint32_t area, uint32_t line, const char* text) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModIntercom& ic = mm.icom;
    if (area >= 10 || line >= 2) return false;
    // Ten characters and the terminator, the size of a stored line.
    char cut[11];
    CopyCut(cut, sizeof cut, text);
    char* stored = ic.area_text[area][line];
    // Compared after cutting, so texts that differ only after the tenth character count as equal
    // and send nothing.
    if (strcmp(cut, stored) == 0) return true;
    const uint8_t y = static_cast<uint8_t>(26 * line + 12);
    // The menu's area is left out here too: its text is stored but never drawn over the menu.
    const bool shown = ic.addr != 0 && area < static_cast<uint32_t>(ic.oled_areas - ic.menu) &&
                       !mm.test && Mod_IsWorking(mm, ic.addr);
    if (!shown) {
        memcpy(stored, cut, sizeof cut);
        return true;
    }
    const uint8_t a = static_cast<uint8_t>(area);
    // A text of another length is drawn whole, after a marker for the row unless the row was
    // empty. With equal lengths the old and new text are handed over together to send the
    // difference.
    if (strlen(cut) != strlen(stored)) {
        if (stored[0] != '\0') Mod_SendOledMarker(mm, ic.addr, y, a, 0, 13);
        memcpy(stored, cut, sizeof cut);
        Mod_SendOledText(mm, stored, ic.addr, a, 6, 48, y, false);
    } else {
        // The record must still hold the old text here, as the difference is taken against it;
        // copying first would compare the new text with itself.
        Mod_SendOledTextDiff(mm, cut, ic.addr, a, y, stored);
        memcpy(stored, cut, sizeof cut);
    }
    return true;
}

bool Mod_SetIcomMenu(uint8_t selected, const char* const texts[4]) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    ModIntercom& ic = mm.icom;
    // A null array or a null entry gives an empty line, so all four lines are replaced on each
    // call.
    for (int i = 0; i < 4; ++i)
        CopyCut(ic.menu_text.line[i], sizeof ic.menu_text.line[i],
                texts != nullptr ? texts[i] : nullptr);
    ic.menu_text.selected = selected;
    // The menu is stored in any case but sent only to a Working Intercom that has one. There is no
    // comparison, so a repeated call sends it again.
    if (ic.addr != 0 && ic.menu && !mm.test && Mod_IsWorking(mm, ic.addr)) {
        // The menu takes the last area, the one the LED and text setters leave out. The marker for
        // the area goes before the new lines.
        const uint8_t area = static_cast<uint8_t>(ic.oled_areas - 1);
        Mod_SendOledMarker(mm, ic.addr, 0, area, 0, 64);
        Mod_SendIcomMenu(mm, ic.addr, area, ic.menu_text);
    }
    return true;
}

// ---- GPIO of the CAN interface ----

bool Mod_GetGpioIn(uint8_t byte, uint8_t bit) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (byte >= 8 || bit >= 8) return false;
    // Bit 0 is the lowest: with the byte at 0x24, bit 2 reads true and bit 3 false.
    return (mm.itf.gpio_in[byte] >> bit) & 1;
}

bool Mod_SetGpioOut(uint8_t byte, uint8_t bit, bool on) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (byte >= 8 || bit >= 8) return false;
    // One bit changes and the other 63 keep their state. The lock makes this read, change and send
    // one step, so two threads setting different outputs cannot undo each other.
    if (on)
        mm.itf.gpio_out[byte] |= static_cast<uint8_t>(1u << bit);
    else
        mm.itf.gpio_out[byte] &= static_cast<uint8_t>(~(1u << bit));
    // All eight bytes go out on each call, even when the bit already had that value.
    Mod_SendCmd(mm, kModAll, 0xA0, mm.itf.gpio_out, 8);
    return true;
}

// ---- user and accessory modules ----

bool Mod_UserGetKey(uint8_t m, uint8_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || key >= 10) return false;
    const ModUser& u = mm.user[m];
    // 10 is the room in the record, key_count what the connected module has; a key between the two
    // answers false.
    return u.has && key < u.key_count && Mod_IsKeyDown(mm, u.addr, key);
}

bool Mod_UserGetMappedKey(uint8_t m, uint8_t button) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || button >= 10) return false;
    const ModAccessory& acc = mm.acc[m];
    // The map holds key numbers plus one, so that 0 can mean "button not mapped": an entry of 7 is
    // key 6.
    const uint8_t mapped = acc.key_map[button];
    return acc.has && mapped != 0 && Mod_IsKeyDown(mm, acc.addr, static_cast<uint8_t>(mapped - 1));
}

bool Mod_UserSetKeyLed(uint8_t state, uint8_t m, uint8_t key) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || key >= 10) return false;
    ModUser& u = mm.user[m];
    if (u.key_led[key] == state) return true;
    u.key_led[key] = state;
    // A key beyond key_count is recorded without being sent, and the call still succeeds.
    if (u.has && key < u.key_count && !mm.test) Mod_SetKeyLed(mm, key, state, u.addr);
    return true;
}

bool Mod_UserSetText(uint8_t m, const char* text, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15) return false;
    ModUser& u = mm.user[m];
    Mod_SetTextField(text, u.text, flags);
    if (u.has && !mm.test) Mod_SendDispTextAt(mm, u.text.shown, 0, u.addr);
    return true;
}

bool Mod_UserSetMode(uint8_t m, uint8_t mode) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15) return false;
    ModUser& u = mm.user[m];
    // Kept without comparison and sent again on each call while the module can take it.
    u.disp_setting = mode;
    if (u.has && Live(mm, u.addr)) Mod_SendDispSetting(mm, mode, u.addr);
    return true;
}

bool Mod_UserSetKeyText(uint8_t key, uint8_t m, const char* text) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || key >= 10) return false;
    ModUser& u = mm.user[m];
    // The label is stored in parsed form, and this form is what is sent.
    u.label[key] = Mod_ParseKeyLabel(text);
    if (u.has && key < u.key_count && !mm.test) Mod_SetKeyText(mm, u.label[key], u.addr, key);
    return true;
}

namespace {

// Common part of the two user colour setters. The order here is key, colour, module, whereas
// AccSetKeyColor takes module, colour, key; both ends are uint8_t, so a swapped call compiles
// without a word.
bool UserSetKeyColor(uint8_t key, uint32_t colour, uint8_t m, bool second) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || key >= 10) return false;
    ModUser& u = mm.user[m];
    uint32_t& slot = second ? u.colour2[key] : u.colour1[key];
    if (slot == colour) return true;
    slot = colour;
    // The module takes both colours of a key together, so the unchanged one is sent along from the
    // record.
    if (u.has && key < u.key_count && !mm.test)
        Mod_SetKeyColors(mm, u.addr, key, u.colour1[key], u.colour2[key]);
    return true;
}

bool AccSetKeyColor(uint8_t m, uint32_t colour, uint8_t key, bool second) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    // Accessory labels and colours exist for four keys, while its LEDs are counted by ten buttons.
    if (m >= 15 || key >= 4) return false;
    ModAccessory& acc = mm.acc[m];
    uint32_t& slot = second ? acc.colour2[key] : acc.colour1[key];
    if (slot == colour) return true;
    slot = colour;
    // Just sub-type 1 is sent colours. For the others the colour stays in the record and the call
    // succeeds.
    if (acc.has && acc.subtype == 1 && !mm.test)
        Mod_SetKeyColors(mm, acc.addr, key, acc.colour1[key], acc.colour2[key]);
    return true;
}

}  // namespace

bool Mod_UserSetKeyColorA(uint8_t key, uint32_t colour, uint8_t m) {
    return UserSetKeyColor(key, colour, m, false);
}

bool Mod_UserSetKeyColorB(uint8_t key, uint32_t colour, uint8_t m) {
    return UserSetKeyColor(key, colour, m, true);
}

bool Mod_AccSetKeyLed(uint8_t state, uint8_t m, uint8_t button) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || button >= 10) return false;
    ModAccessory& acc = mm.acc[m];
    if (acc.led[button] == state) return true;
    acc.led[button] = state;
    // The LED is recorded by button but lit by key, through the same map that Mod_UserGetMappedKey
    // reads. A button without a key keeps its state and sends nothing.
    const uint8_t mapped = acc.key_map[button];
    if (acc.has && mapped != 0 && !mm.test)
        Mod_SetKeyLed(mm, static_cast<uint8_t>(mapped - 1), state, acc.addr);
    return true;
}

bool Mod_AccSetText(uint8_t m, const char* text) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15) return false;
    ModAccessory& acc = mm.acc[m];
    Mod_SetTextField(text, acc.text, 0);
    if (acc.has && !mm.test) Mod_SendDispTextAt(mm, acc.text.shown, 0, acc.addr);
    return true;
}

bool Mod_AccSetKeyText(uint8_t key, uint8_t m, const char* text) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (m >= 15 || key >= 4) return false;
    ModAccessory& acc = mm.acc[m];
    acc.label[key] = Mod_ParseKeyLabel(text);
    // As with the colours, labels are sent to sub-type 1 alone.
    if (acc.has && acc.subtype == 1 && !mm.test) Mod_SetKeyText(mm, acc.label[key], acc.addr, key);
    return true;
}

bool Mod_AccSetKeyColorA(uint8_t m, uint32_t colour, uint8_t key) {
    return AccSetKeyColor(m, colour, key, false);
}

bool Mod_AccSetKeyColorB(uint8_t m, uint32_t colour, uint8_t key) {
    return AccSetKeyColor(m, colour, key, true);
}

// ---- test mode ----

namespace {

// Both test mode switches ask this first, because they put modules off line and send to all of
// them, which must not happen in the middle of a firmware write.
bool AnyFirmwareWriting(ModManager& mm) {
    for (const ModState& m : mm.state) {
        if (m.state == kModFirmware) return true;
    }
    return false;
}

}  // namespace

bool Mod_TestBegin() {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (AnyFirmwareWriting(mm)) return false;
    // Modules must leave their roles while they are still marked Working, so this pass comes
    // before the states are overwritten.
    for (ModState& m : mm.state) {
        if (m.state == kModWorking) Mod_LeaveWorking(mm, m);
    }
    // Every address, the reserved ones too, may now sign up: a test bench uses them.
    for (ModState& m : mm.state) {
        m.state = kModOffLine;
        m.analog_count = m.encoder_count = m.key_count = 0;
    }
    // Sent after the states are reset. The lock is held until the test flag is set, so no thread
    // that takes it sees modules off line with test mode still off.
    Mod_SendCmdBytes(mm, kModAll, 0x52, {0});
    mm.test = true;
    return true;
}

bool Mod_TestEnd() {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    // A refusal leaves test mode on, so the caller has to try again after the write.
    if (AnyFirmwareWriting(mm)) return false;
    // Without deactivation: in test mode the modules held no roles, so nothing is unbound.
    for (ModState& m : mm.state) {
        if (m.state == kModWorking) m.state = kModOffLine;
    }
    Mod_SendCmdBytes(mm, kModAll, 0x52, {0});
    mm.test = false;
    return true;
}

bool Mod_TestSetKeyLed(uint8_t addr, uint8_t key, uint8_t state) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (mm.test) Mod_SetKeyLed(mm, key, state, addr);
    // True means that test mode is on, not that the module at addr received anything; the other
    // test senders answer the same way.
    return mm.test;
}

bool Mod_TestSetDispText(const char* text, uint8_t addr, uint8_t field) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (mm.test && Mod_IsWorking(mm, addr)) {
        // A fixed field of ten bytes, padded with zeros. A text of ten characters or more fills it
        // without a terminator, so it must be passed on as a field and not as a C string.
        char shown[10] = {};
        for (size_t i = 0; text != nullptr && i < sizeof shown && text[i] != '\0'; ++i)
            shown[i] = text[i];
        Mod_SendDispText(mm, shown, field, addr);
    }
    return mm.test;
}

bool Mod_TestSetIcon(uint8_t addr, uint8_t index, uint8_t value, uint32_t flags) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (mm.test) Mod_SetIcon(mm, flags, index, value, addr);
    return mm.test;
}

bool Mod_TestSetCBG(uint8_t addr, uint8_t index, uint16_t value) {
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    if (mm.test) Mod_SendCbg(mm, value, index, addr);
    return mm.test;
}

// ---- version list ----

std::vector<std::string> Mod_ListText(size_t n) {
    std::vector<std::string> lines;
    // Needed because the interface line below is added without looking at n.
    if (n == 0) return lines;
    ModManager& mm = Mod_Current();
    Guard lock(mm.Lock());
    char line[160];
    const ModInterface& itf = mm.itf;
    const uint64_t now = Sys_GetMs();
    // The interface is listed while in its boot loader, or when its last status is less than 5000
    // ms old: at 4999 it is shown, at 5000 no longer.
    if (itf.boot_loader || (itf.status_seen && now - itf.status_time < 5000)) {
        Str_Format(line, sizeof line, "GPIO\t-\t%d\t%d.%d\t", itf.status[5], itf.status[6],
                   itf.status[7]);
        lines.emplace_back(line);
    }
    for (const ModState& m : mm.state) {
        // The interface line counts towards n: with n = 1 and the interface present, no module is
        // listed.
        if (lines.size() >= n) break;
        if (m.state != kModWorking && m.state != kModFirmware && m.state != kModFwError) continue;
        // Fields are separated by tabs: type, id as a hexadecimal digit, hardware revision with
        // the variant in braces, version, date. Revision 2 with variant 10 reads "2 {0A}". In the
        // date, date_b stands before date_a.
        Str_Format(line, sizeof line, "%s\t%01X\t%d {%02X}\t%d.%d\t(%02d/%02d/%04d)",
                   Mod_TypeName(m.type), m.id, m.fw.hw_rev, m.fw.variant, m.fw.major, m.fw.minor,
                   m.fw.date_b, m.fw.date_a, m.fw.year);
        lines.emplace_back(line);
    }
    return lines;
}
