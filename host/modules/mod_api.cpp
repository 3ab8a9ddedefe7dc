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
// Locking: every back end holds Mod_Lock for its whole work and may run on any thread (the host
// main thread for scripts, the threads of the user and accessory modules).
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/platform/clock.h"
#include "common/util/str.h"
#include "host/modules/mod_internal.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr double kNoLevel = -1000000;

// A channel the back ends may act on: in range, outside capture mode, with a first fader.
ModChannel* Channel(uint8_t c) {
    if (c >= 64 || g_mod_capture || !g_mod_ch[c].has1) return nullptr;
    return &g_mod_ch[c];
}

ModPhoneUnit* PhoneUnit(uint8_t u) {
    if (u >= 15 || g_mod_capture || !g_mod_phone[u].has) return nullptr;
    return &g_mod_phone[u];
}

bool Live(ModAddr addr) {
    return !g_mod_test && Mod_IsWorking(addr);
}

// Sends a number display only to a Working module outside test mode (Mod_SendNumber itself
// sends unconditionally).
void NumberAt(uint8_t field, int32_t n, ModAddr addr) {
    if (Live(addr)) Mod_SendNumber(field, n, addr);
}

// Both strips of a channel show its icon or its number (first c, second c + 100).
void ShowChannelIcon(const ModChannel& ch, uint8_t c, uint32_t flags) {
    if (ch.icon == 0) {
        NumberAt(ch.strip1, c + 1, ch.addr1);
        if (ch.has2) NumberAt(ch.strip2, c + 101, ch.addr2);
        return;
    }
    const uint8_t icon = ch.icon == 0xFF ? 0 : ch.icon;
    if (!g_mod_test) {
        Mod_SetIcon(flags & 1, ch.strip1, icon, ch.addr1);
        if (ch.has2) Mod_SetIcon(flags & 1, ch.strip2, icon, ch.addr2);
    }
}

void CopyCut(char* dst, size_t size, const char* text) {
    Str_Copy(dst, size, text != nullptr ? text : "");
}

}  // namespace

// ---- channels ----

bool Mod_GetChnKey(uint8_t c, uint8_t key) {
    Guard lock(Mod_Lock());
    const ModChannel* ch = Channel(c);
    if (ch == nullptr || key >= 16 || g_mod_test) return false;
    if (Mod_IsKeyDown(ch->addr1, static_cast<uint8_t>(ch->strip1 << 4 | key))) return true;
    return key >= 10 && key <= 13 && ch->has2 &&
           Mod_IsKeyDown(ch->addr2, static_cast<uint8_t>(ch->strip2 << 4 | key));
}

double Mod_GetChnFader(uint8_t c) {
    Guard lock(Mod_Lock());
    const ModChannel* ch = Channel(c);
    if (ch == nullptr || g_mod_test) return kNoLevel;
    return Mod_FaderPosToDb(ch->pass != 0 ? ch->pass : ch->position1, g_mod_fader_offset);
}

bool Mod_SetChnFader(uint8_t c, double level_db) {
    Guard lock(Mod_Lock());
    ModChannel* ch = Channel(c);
    if (ch == nullptr) return false;
    const uint16_t p = Mod_DbToFaderPos(level_db, g_mod_fader_offset);
    if ((ch->flags & kChMotor1) && !(ch->flags & kChTouch1)) {
        const bool sent = Mod_MoveFaderPrimary(0, *ch, p);
        if (sent && ch->has2 && !(ch->flags & kChTouch2)) Mod_MoveFaderSecondary(0, *ch, p);
        return sent;
    }
    // No motor, or the operator holds the fader: the operator must pick the fader up at the new
    // level; until then the strips show which way to move it and the engine gets the target.
    const uint16_t q = ch->position1;
    const int distance = p > q ? p - q : q - p;
    if (distance >= 1024) {
        const bool up = q < p;
        uint16_t pass = up ? static_cast<uint16_t>(p | 1) : static_cast<uint16_t>(p & ~1u);
        if (pass == 0) pass = 2;
        ch->pass = pass;
        if (Live(ch->addr1)) Mod_SendPassArrow(ch->strip1, ch->addr1, up);
        if (ch->has2 && Live(ch->addr2)) Mod_SendPassArrow(ch->strip2, ch->addr2, up);
        Mod_PostFaderLevel(pass, static_cast<uint8_t>(c + 1));
        return true;
    }
    if (ch->pass != 0) {
        ch->pass = 0;
        if (!g_mod_test) Mod_RestoreChannelIndicator(static_cast<uint8_t>(c + 1));
        Mod_PostFaderLevel(q, static_cast<uint8_t>(c + 1));
    }
    return true;
}

bool Mod_SetChnText(uint8_t c, const char* text, uint32_t flags) {
    Guard lock(Mod_Lock());
    ModChannel* ch = Channel(c);
    if (ch == nullptr) return false;
    Mod_SetTextField(text, ch->text, flags);
    if (!g_mod_test) {
        Mod_SendDispTextAt(ch->text.shown, ch->strip1, ch->addr1);
        if (ch->has2) Mod_SendDispTextAt(ch->text.shown, ch->strip2, ch->addr2);
    }
    return true;
}

bool Mod_SetChnKeyLed(uint8_t key, uint8_t c, uint8_t state) {
    Guard lock(Mod_Lock());
    ModChannel* ch = Channel(c);
    if (ch == nullptr || key >= 16) return false;
    if (ch->key_led[key] == state) return true;
    ch->key_led[key] = state;
    if (!g_mod_test) {
        Mod_SetKeyLed(static_cast<uint8_t>(ch->strip1 << 4 | key), state, ch->addr1);
        if (ch->has2) Mod_SetKeyLed(static_cast<uint8_t>(ch->strip2 << 4 | key), state, ch->addr2);
    }
    return true;
}

bool Mod_SetChnIcon(uint8_t c, uint8_t icon, uint32_t flags) {
    Guard lock(Mod_Lock());
    ModChannel* ch = Channel(c);
    if (ch == nullptr) return false;
    ch->icon = icon;
    // A pending pass position keeps its arrows; the icon shows once the fader is picked up.
    if (!g_mod_test && ch->pass == 0) ShowChannelIcon(*ch, c, flags);
    return true;
}

std::string Mod_GetChnConfig() {
    Guard lock(Mod_Lock());
    std::string config(64, '\0');
    if (g_mod_capture) return config;
    for (size_t i = 0; i < 64; ++i) config[i] = g_mod_ch[i].has1 ? '\1' : '\0';
    return config;
}

// ---- phone units ----

bool Mod_GetPhoneKey(uint8_t key, uint8_t u) {
    Guard lock(Mod_Lock());
    const ModPhoneUnit* unit = PhoneUnit(u);
    if (unit == nullptr || key >= 32 || g_mod_test) return false;
    return Mod_IsKeyDown(unit->addr, static_cast<uint8_t>(32 + key));
}

bool Mod_SetPhoneIcon(uint8_t u, uint8_t line, uint8_t icon, uint32_t flags) {
    Guard lock(Mod_Lock());
    ModPhoneUnit* unit = PhoneUnit(u);
    if (unit == nullptr || line >= 24) return false;
    unit->icon[line] = icon;
    if (!g_mod_test) {
        const uint8_t field = static_cast<uint8_t>(line + 2);
        if (icon == 0)
            NumberAt(field, line + 1, unit->addr);
        else
            Mod_SetIcon(flags & 1, field, icon == 0xFF ? 0 : icon, unit->addr);
    }
    return true;
}

bool Mod_GetPhoneConfig(uint8_t u, std::string* out) {
    Guard lock(Mod_Lock());
    const ModPhoneUnit* unit = PhoneUnit(u);
    if (unit == nullptr || out == nullptr) return false;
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
    Guard lock(Mod_Lock());
    const ModMaster& mm = g_mod_master;
    if (key < 64 || (key >= 0x80 && key <= 0x8F))
        return mm.has_master && Mod_IsKeyDown(mm.master, static_cast<uint8_t>(key));
    if (key >= 64 && key <= 95)
        return mm.has_combo && Mod_IsKeyDown(mm.combo, static_cast<uint8_t>(key - 32));
    if (key >= 0x90 && key <= 0x97)
        return mm.has_combo && Mod_IsKeyDown(mm.combo, static_cast<uint8_t>(key - 16));
    return false;
}

bool Mod_SetMasterKeyLed(uint8_t state, uint8_t key) {
    Guard lock(Mod_Lock());
    ModMaster& mm = g_mod_master;
    if (key < 64) {
        if (mm.master_led[key] == state) return true;
        mm.master_led[key] = state;
        if (mm.has_master && !g_mod_test) Mod_SetKeyLed(key, state, mm.master);
        return true;
    }
    if (key < 96) {
        if (mm.combo_led[key - 64] == state) return true;
        mm.combo_led[key - 64] = state;
        if (mm.has_combo && !g_mod_test)
            Mod_SetKeyLed(static_cast<uint8_t>(key - 32), state, mm.combo);
        return true;
    }
    return false;
}

bool Mod_ComboPresent() {
    Guard lock(Mod_Lock());
    for (int a = 0x70; a <= 0x7E; ++a) {
        if (g_mod_state[a].state == kModWorking) return true;
    }
    return false;
}

// ---- production ----

bool Mod_GetProdKey(uint32_t key) {
    Guard lock(Mod_Lock());
    if (!(key < 64 || (key >= 0x80 && key <= 0x8F)) || !g_mod_prod.has) return false;
    return Mod_IsKeyDown(g_mod_prod.addr, static_cast<uint8_t>(key));
}

bool Mod_SetProdText(const char* text, uint32_t flags) {
    Guard lock(Mod_Lock());
    ModProduction& p = g_mod_prod;
    Mod_SetTextField(text, p.text, flags);
    if (p.has && !g_mod_test) Mod_SendDispTextAt(p.text.shown, 0, p.addr);
    return true;
}

bool Mod_SetProdIcon(uint8_t icon, uint32_t flags) {
    Guard lock(Mod_Lock());
    ModProduction& p = g_mod_prod;
    const bool number = (flags & 2) != 0;
    p.icon = static_cast<uint16_t>(icon | (number ? 0x200 : 0));
    if (p.has && !g_mod_test) {
        if (number)
            NumberAt(0, icon, p.addr);
        else
            Mod_SetIcon(flags & 1, 0, icon == 0xFF ? 0 : icon, p.addr);
    }
    return true;
}

bool Mod_SetProdCBG(uint8_t index, uint16_t value) {
    Guard lock(Mod_Lock());
    ModProduction& p = g_mod_prod;
    if (index >= 14) return false;
    if (p.cbg[index] == value) return true;
    p.cbg[index] = value;
    if (p.has && !g_mod_test) Mod_SendCbg(value, index, p.addr);
    return true;
}

bool Mod_SetProdLED(uint8_t state, uint8_t index) {
    Guard lock(Mod_Lock());
    ModProduction& p = g_mod_prod;
    if (index >= 8) return false;
    if (p.led_pair[index] == state) return true;
    p.led_pair[index] = state;
    if (p.has && !g_mod_test) Mod_SendLedPair(p.addr, index, state);
    return true;
}

// ---- Intercom ----

bool Mod_GetIcomKey(uint32_t key) {
    Guard lock(Mod_Lock());
    const ModIntercom& ic = g_mod_icom;
    if (ic.addr == 0 || g_mod_test || key >= 10 || key >= ic.key_split) return false;
    return Mod_IsKeyDown(ic.addr, static_cast<uint8_t>(key));
}

bool Mod_GetIcomBtn(uint32_t key) {
    Guard lock(Mod_Lock());
    const ModIntercom& ic = g_mod_icom;
    if (ic.addr == 0 || key > 0xFF) return false;
    const bool exists =
        key >= 0x80 || (key >= 48 && key < 48u + ic.button_leds) || key < 4u * ic.oled_areas;
    return exists && Mod_IsKeyDown(ic.addr, static_cast<uint8_t>(key));
}

int32_t Mod_GetIcomType() {
    Guard lock(Mod_Lock());
    return g_mod_icom.addr != 0 ? g_mod_icom.subtype : -1;
}

bool Mod_SetIcomKeyLed(uint8_t state, uint8_t key) {
    Guard lock(Mod_Lock());
    ModIntercom& ic = g_mod_icom;
    if (key >= 10) return false;
    if (ic.key_led[key] == state) return true;
    ic.key_led[key] = state;
    if (ic.addr != 0 && key < ic.key_split && !g_mod_test) Mod_SetKeyLed(key, state, ic.addr);
    return true;
}

bool Mod_SetIcomLed(uint8_t state, uint32_t index) {
    Guard lock(Mod_Lock());
    ModIntercom& ic = g_mod_icom;
    uint8_t* slot;
    bool exists;
    if (index >= 48 && index <= 52) {
        slot = &ic.button_led[index - 48];
        exists = index - 48 < ic.button_leds;
    } else if (index < 44) {
        slot = &ic.area_led[index / 4][index % 4];
        exists = index / 4 < static_cast<uint32_t>(ic.oled_areas - ic.menu);
    } else {
        return true;  // no such LED on any sub-type
    }
    if (*slot == state) return true;
    *slot = state;
    if (ic.addr != 0 && exists && !g_mod_test)
        Mod_SetKeyLed(static_cast<uint8_t>(index), state, ic.addr);
    return true;
}

bool Mod_SetIcomOled(uint32_t area, uint32_t line, const char* text) {
    Guard lock(Mod_Lock());
    ModIntercom& ic = g_mod_icom;
    if (area >= 10 || line >= 2) return false;
    char cut[11];
    CopyCut(cut, sizeof cut, text);
    char* stored = ic.area_text[area][line];
    if (strcmp(cut, stored) == 0) return true;
    const uint8_t y = static_cast<uint8_t>(26 * line + 12);
    const bool shown = ic.addr != 0 && area < static_cast<uint32_t>(ic.oled_areas - ic.menu) &&
                       !g_mod_test && Mod_IsWorking(ic.addr);
    if (!shown) {
        memcpy(stored, cut, sizeof cut);
        return true;
    }
    const uint8_t a = static_cast<uint8_t>(area);
    if (strlen(cut) != strlen(stored)) {
        if (stored[0] != '\0') Mod_SendOledMarker(ic.addr, y, a, 0, 13);
        memcpy(stored, cut, sizeof cut);
        Mod_SendOledText(stored, ic.addr, a, 6, 48, y, false);
    } else {
        Mod_SendOledTextDiff(cut, ic.addr, a, y, stored);
        memcpy(stored, cut, sizeof cut);
    }
    return true;
}

bool Mod_SetIcomMenu(uint8_t selected, const char* const texts[4]) {
    Guard lock(Mod_Lock());
    ModIntercom& ic = g_mod_icom;
    for (int i = 0; i < 4; ++i)
        CopyCut(ic.menu_text.line[i], sizeof ic.menu_text.line[i],
                texts != nullptr ? texts[i] : nullptr);
    ic.menu_text.selected = selected;
    if (ic.addr != 0 && ic.menu && !g_mod_test && Mod_IsWorking(ic.addr)) {
        const uint8_t area = static_cast<uint8_t>(ic.oled_areas - 1);
        Mod_SendOledMarker(ic.addr, 0, area, 0, 64);
        Mod_SendIcomMenu(ic.addr, area, ic.menu_text);
    }
    return true;
}

// ---- GPIO of the CAN interface ----

bool Mod_GetGpioIn(uint8_t byte, uint8_t bit) {
    Guard lock(Mod_Lock());
    if (byte >= 8 || bit >= 8) return false;
    return (g_mod_if.gpio_in[byte] >> bit) & 1;
}

bool Mod_SetGpioOut(uint8_t byte, uint8_t bit, bool on) {
    Guard lock(Mod_Lock());
    if (byte >= 8 || bit >= 8) return false;
    if (on)
        g_mod_if.gpio_out[byte] |= static_cast<uint8_t>(1u << bit);
    else
        g_mod_if.gpio_out[byte] &= static_cast<uint8_t>(~(1u << bit));
    Mod_SendCmd(kModAll, 0xA0, g_mod_if.gpio_out, 8);
    return true;
}

// ---- user and accessory modules ----

bool Mod_UserGetKey(uint8_t m, uint8_t key) {
    Guard lock(Mod_Lock());
    if (m >= 15 || key >= 10) return false;
    const ModUser& u = g_mod_user[m];
    return u.has && key < u.key_count && Mod_IsKeyDown(u.addr, key);
}

bool Mod_UserGetMappedKey(uint8_t m, uint8_t button) {
    Guard lock(Mod_Lock());
    if (m >= 15 || button >= 10) return false;
    const ModAccessory& acc = g_mod_acc[m];
    const uint8_t mapped = acc.key_map[button];
    return acc.has && mapped != 0 && Mod_IsKeyDown(acc.addr, static_cast<uint8_t>(mapped - 1));
}

bool Mod_UserSetKeyLed(uint8_t state, uint8_t m, uint8_t key) {
    Guard lock(Mod_Lock());
    if (m >= 15 || key >= 10) return false;
    ModUser& u = g_mod_user[m];
    if (u.key_led[key] == state) return true;
    u.key_led[key] = state;
    if (u.has && key < u.key_count && !g_mod_test) Mod_SetKeyLed(key, state, u.addr);
    return true;
}

bool Mod_UserSetText(uint8_t m, const char* text, uint32_t flags) {
    Guard lock(Mod_Lock());
    if (m >= 15) return false;
    ModUser& u = g_mod_user[m];
    Mod_SetTextField(text, u.text, flags);
    if (u.has && !g_mod_test) Mod_SendDispTextAt(u.text.shown, 0, u.addr);
    return true;
}

bool Mod_UserSetMode(uint8_t m, uint8_t mode) {
    Guard lock(Mod_Lock());
    if (m >= 15) return false;
    ModUser& u = g_mod_user[m];
    u.disp_setting = mode;
    if (u.has && Live(u.addr)) Mod_SendDispSetting(mode, u.addr);
    return true;
}

bool Mod_UserSetKeyText(uint8_t key, uint8_t m, const char* text) {
    Guard lock(Mod_Lock());
    if (m >= 15 || key >= 10) return false;
    ModUser& u = g_mod_user[m];
    u.label[key] = Mod_ParseKeyLabel(text);
    if (u.has && key < u.key_count && !g_mod_test) Mod_SetKeyText(u.label[key], u.addr, key);
    return true;
}

namespace {

bool UserSetKeyColor(uint8_t key, uint32_t colour, uint8_t m, bool second) {
    Guard lock(Mod_Lock());
    if (m >= 15 || key >= 10) return false;
    ModUser& u = g_mod_user[m];
    uint32_t& slot = second ? u.colour2[key] : u.colour1[key];
    if (slot == colour) return true;
    slot = colour;
    if (u.has && key < u.key_count && !g_mod_test)
        Mod_SetKeyColors(u.addr, key, u.colour1[key], u.colour2[key]);
    return true;
}

bool AccSetKeyColor(uint8_t m, uint32_t colour, uint8_t key, bool second) {
    Guard lock(Mod_Lock());
    if (m >= 15 || key >= 4) return false;
    ModAccessory& acc = g_mod_acc[m];
    uint32_t& slot = second ? acc.colour2[key] : acc.colour1[key];
    if (slot == colour) return true;
    slot = colour;
    if (acc.has && acc.subtype == 1 && !g_mod_test)
        Mod_SetKeyColors(acc.addr, key, acc.colour1[key], acc.colour2[key]);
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
    Guard lock(Mod_Lock());
    if (m >= 15 || button >= 10) return false;
    ModAccessory& acc = g_mod_acc[m];
    if (acc.led[button] == state) return true;
    acc.led[button] = state;
    const uint8_t mapped = acc.key_map[button];
    if (acc.has && mapped != 0 && !g_mod_test)
        Mod_SetKeyLed(static_cast<uint8_t>(mapped - 1), state, acc.addr);
    return true;
}

bool Mod_AccSetText(uint8_t m, const char* text) {
    Guard lock(Mod_Lock());
    if (m >= 15) return false;
    ModAccessory& acc = g_mod_acc[m];
    Mod_SetTextField(text, acc.text, 0);
    if (acc.has && !g_mod_test) Mod_SendDispTextAt(acc.text.shown, 0, acc.addr);
    return true;
}

bool Mod_AccSetKeyText(uint8_t key, uint8_t m, const char* text) {
    Guard lock(Mod_Lock());
    if (m >= 15 || key >= 4) return false;
    ModAccessory& acc = g_mod_acc[m];
    acc.label[key] = Mod_ParseKeyLabel(text);
    if (acc.has && acc.subtype == 1 && !g_mod_test) Mod_SetKeyText(acc.label[key], acc.addr, key);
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

bool AnyFirmwareWriting() {
    for (const ModState& m : g_mod_state) {
        if (m.state == kModFirmware) return true;
    }
    return false;
}

}  // namespace

bool Mod_TestBegin() {
    Guard lock(Mod_Lock());
    if (AnyFirmwareWriting()) return false;
    for (ModState& m : g_mod_state) {
        if (m.state == kModWorking) Mod_LeaveWorking(m);
    }
    // Every address, the reserved ones too, may now sign up: a test bench uses them.
    for (ModState& m : g_mod_state) {
        m.state = kModOffLine;
        m.analog_count = m.encoder_count = m.key_count = 0;
    }
    Mod_SendCmdBytes(kModAll, 0x52, {0});
    g_mod_test = true;
    return true;
}

bool Mod_TestEnd() {
    Guard lock(Mod_Lock());
    if (AnyFirmwareWriting()) return false;
    // Without deactivation: in test mode the modules held no roles, so nothing is unbound.
    for (ModState& m : g_mod_state) {
        if (m.state == kModWorking) m.state = kModOffLine;
    }
    Mod_SendCmdBytes(kModAll, 0x52, {0});
    g_mod_test = false;
    return true;
}

bool Mod_TestSetKeyLed(uint8_t addr, uint8_t key, uint8_t state) {
    Guard lock(Mod_Lock());
    if (g_mod_test) Mod_SetKeyLed(key, state, addr);
    return g_mod_test;
}

bool Mod_TestSetDispText(const char* text, uint8_t addr, uint8_t field) {
    Guard lock(Mod_Lock());
    if (g_mod_test && Mod_IsWorking(addr)) {
        char shown[10] = {};
        for (size_t i = 0; text != nullptr && i < sizeof shown && text[i] != '\0'; ++i)
            shown[i] = text[i];
        Mod_SendDispText(shown, field, addr);
    }
    return g_mod_test;
}

bool Mod_TestSetIcon(uint8_t addr, uint8_t index, uint8_t value, uint32_t flags) {
    Guard lock(Mod_Lock());
    if (g_mod_test) Mod_SetIcon(flags, index, value, addr);
    return g_mod_test;
}

bool Mod_TestSetCBG(uint8_t addr, uint8_t index, uint16_t value) {
    Guard lock(Mod_Lock());
    if (g_mod_test) Mod_SendCbg(value, index, addr);
    return g_mod_test;
}

// ---- version list ----

std::vector<std::string> Mod_ListText(size_t n) {
    std::vector<std::string> lines;
    if (n == 0) return lines;
    Guard lock(Mod_Lock());
    char line[160];
    const ModInterface& itf = g_mod_if;
    const uint64_t now = Sys_GetMs();
    if (itf.boot_loader || (itf.status_seen && now - itf.status_time < 5000)) {
        Str_Format(line, sizeof line, "GPIO\t-\t%d\t%d.%d\t", itf.status[5], itf.status[6],
                   itf.status[7]);
        lines.emplace_back(line);
    }
    for (const ModState& m : g_mod_state) {
        if (lines.size() >= n) break;
        if (m.state != kModWorking && m.state != kModFirmware && m.state != kModFwError) continue;
        Str_Format(line, sizeof line, "%s\t%01X\t%d {%02X}\t%d.%d\t(%02d/%02d/%04d)",
                   Mod_TypeName(m.type), m.id, m.fw.hw_rev, m.fw.variant, m.fw.major, m.fw.minor,
                   m.fw.date_b, m.fw.date_a, m.fw.year);
        lines.emplace_back(line);
    }
    return lines;
}
