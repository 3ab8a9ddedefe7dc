// What the module manager remembers between runs, and capture mode.
//
// - Brightness items and the fader offset are settings (config/host_cfg.xml); the motor-fader
//   coefficients live in memory only and start from their defaults.
// - config/channels.cfg assigns module strips to channels and US Phone modules to phone units.
//   It is read once at start and written at start and at every capture end, always by a durable
//   replace, so a crash mid-write keeps the old file. Lines that cannot be understood are
//   skipped with a log line; the file as it was is kept as channels.cfg.bad before it is
//   rewritten, since the rewrite would otherwise drop them for good.
// - `usphone#N.srv` holds the login of phone unit N as "user:password@host". The password may
//   itself hold "@" (the host never does), so the split is at the last "@". The password is
//   never logged.
// - Capture mode rebuilds the channel and phone-unit maps from the surface: while it is on, the
//   modules show "Capture", "Slave" or "Inactive" and their number displays name the channel;
//   the master's (or Combo's) end key writes the file and makes every assigned module sign up
//   again with its new role.
//
// Locking: every record here is read and changed under Mod_Lock (recursive: the capture end
// runs inside the manager thread's hold of it and takes it again). Settings are read and
// written through Cfg_*, whose lock may be taken while Mod_Lock is held; the reload hooks run
// with no configuration lock held.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/util/str.h"
#include "host/runtime/config.h"
#include "host/runtime/host_msg.h"
#include "host/modules/mod_internal.h"

namespace {

constexpr ModBrightItem kBright[kModBrightCount] = {
    {"mod.bright_icon", "LED icon brightness", 3, 128, 0, {}},
    {"mod.bright_disp", "LED text display brightness", 2, 2, 8, {0, 6, 13, 20, 27, 40, 53, 100}},
    {"mod.bright_led", "Round button brightness", 0, 255, 0, {}},
    {"mod.bright_lamp", "ON/OFF button brightness", 1, 255, 0, {}},
    {"mod.bright_dispoff",
     "User module LED text display flash off-state brightness",
     4,
     0,
     8,
     {0, 6, 13, 20, 27, 40, 53, 100}},
    {"mod.bright_lcd", "User module button LCD brightness", 5, 255, 0, {}},
    {"mod.bright_lcdctr", "User module button LCD contrast", 7, 128, 0, {}},
    {"mod.bright_cbgraph", "Production module circular bargraph brightness", 8, 128, 0, {}},
    {"mod.bright_oled", "OLED display brightness", 9, 128, 0, {}},
};

uint8_t g_bright[kModBrightCount] = {128, 2, 255, 255, 0, 255, 128, 128, 128};

constexpr double kFaderOffsetLimit = 80.0;

uint8_t ClampBright(size_t i, int32_t v) {
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    const ModBrightItem& item = kBright[i];
    if (item.option_count != 0 && v >= item.option_count) v = item.option_count - 1;
    return static_cast<uint8_t>(v);
}

// ---- channels.cfg ----

// "T:I" with one hex digit each, then at least one blank; the address, and *rest after blanks.
bool ParseAddress(const char* text, ModAddr* addr, const char** rest) {
    const int type = hex_digit_value(static_cast<unsigned char>(text[0]));
    if (type < 0 || text[1] != ':') return false;
    const int id = hex_digit_value(static_cast<unsigned char>(text[2]));
    if (id < 0 || (text[3] != ' ' && text[3] != '\t')) return false;
    const char* p = text + 3;
    while (*p == ' ' || *p == '\t') ++p;
    *addr = static_cast<ModAddr>(type << 4 | id);
    *rest = p;
    return true;
}

// A decimal number of at most three digits (nothing we accept is longer); false when none.
bool ParseSmall(const char** at, int* out) {
    const char* p = *at;
    int v = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 3) return false;
        v = v * 10 + (*p++ - '0');
    }
    if (digits == 0) return false;
    *out = v;
    *at = p;
    return true;
}

bool ParseFaderLine(const char* value) {
    ModAddr addr;
    const char* p;
    if (!ParseAddress(value, &addr, &p)) return false;
    uint8_t entries[16] = {};
    int count = 0;
    for (;;) {
        int n;
        if (!ParseSmall(&p, &n) || n > 128) return false;
        if (count < 16) entries[count++] = static_cast<uint8_t>(n);
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        if (*p != ',') return false;
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
    }
    ModChannelMapEntry& map = g_mod_chmap[addr];
    map = ModChannelMapEntry{};
    map.count = static_cast<uint8_t>(count);
    memcpy(map.entry, entries, sizeof entries);
    return true;
}

bool ParsePhoneLine(const char* value) {
    ModAddr addr;
    const char* p;
    if (!ParseAddress(value, &addr, &p)) return false;
    int n;
    if (!ParseSmall(&p, &n) || n > 16) return false;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return false;
    g_mod_phonemap[addr] = static_cast<uint8_t>(n);
    return true;
}

// Parses the whole file text into the maps; true when every line was understood.
bool ParseChannels(const std::string& text) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(
        fmemopen(const_cast<char*>(text.data()), text.size(), "r"), fclose);
    if (!file) return false;
    bool clean = true;
    char line[512];
    while (Str_ReadConfigLine(sizeof line, file.get(), line) != nullptr) {
        if (line[0] == '\0') continue;
        char key[32], value[256];
        bool ok = Str_ParseKeyValue(line, sizeof key, key, value, sizeof value);
        if (ok) {
            if (Str_ICmp(key, "fader") == 0)
                ok = ParseFaderLine(value);
            else if (Str_ICmp(key, "phone") == 0)
                ok = ParsePhoneLine(value);
        }
        if (!ok) {
            Log_Printf(quenda::kLogWarning, "mman: channels.cfg: skipping malformed line \"%s\"",
                       line);
            clean = false;
        }
    }
    return clean;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// ---- capture mode ----

void Leds(ModAddr a, uint8_t strip, uint8_t state, bool with_cycle_key) {
    const uint8_t k = static_cast<uint8_t>(strip << 4);
    if (with_cycle_key)
        Mod_SendCmdBytes(
            a, 0x30,
            {k, state, static_cast<uint8_t>(k | 1), state, static_cast<uint8_t>(k | 4), state});
    else
        Mod_SendCmdBytes(a, 0x30, {k, state, static_cast<uint8_t>(k | 1), state});
}

void ShowFirst(ModAddr a, uint8_t strip, int c) {
    Mod_SetDispName("Capture", a, strip);
    Leds(a, strip, 0xFF, false);
    Mod_SendNumber(strip, c, a);
}

void ShowSecond(ModAddr a, uint8_t strip, int c) {
    Mod_SetDispName("Slave", a, strip);
    Leds(a, strip, 0xFF, false);
    Mod_SendNumber(strip, c + 100, a);
}

void ShowInactive(ModAddr a, uint8_t strip) {
    Mod_SetDispName("Inactive", a, strip);
    Leds(a, strip, 0, false);
    Mod_SendCmdBytes(a, 0x31, {strip, 0});
}

void SetEntry(ModAddr a, uint8_t strip, uint8_t e) {
    ModChannelMapEntry& map = g_mod_chmap[a];
    map.entry[strip] = e;
    if (map.count <= strip) map.count = static_cast<uint8_t>(strip + 1);
    Mod_CheckChannelMap();
}

// Lowest channel (1-64) that has no first fader; 0 when all have one.
int FreeFirst() {
    for (int c = 1; c <= 64; ++c) {
        if (!g_mod_ch[c - 1].has1) return c;
    }
    return 0;
}

// Lowest channel with a first fader and no second; 0 when none.
int FreeSecond() {
    for (int c = 1; c <= 64; ++c) {
        if (g_mod_ch[c - 1].has1 && !g_mod_ch[c - 1].has2) return c;
    }
    return 0;
}

// The next channel after c in direction dir (cyclically over 64) that pred accepts; 0: none.
template <typename Pred>
int NextChannel(int c, int dir, Pred pred) {
    for (int i = 1; i < 64; ++i) {
        const int n = ((c - 1 + dir * i) % 64 + 64) % 64 + 1;
        if (pred(g_mod_ch[n - 1])) return n;
    }
    return 0;
}

// A strip that has just lost its assignment, or had none, tries to become a second fader.
void TakeSecondOrInactive(const ModState& m, uint8_t strip) {
    const int c = m.motorised ? FreeSecond() : 0;
    if (c != 0) {
        SetEntry(m.address, strip, static_cast<uint8_t>(c + 64));
        ShowSecond(m.address, strip, c);
    } else {
        ShowInactive(m.address, strip);
    }
}

void CaptureCycle(const ModState& m, uint8_t strip) {
    const ModAddr a = m.address;
    const uint8_t e = g_mod_chmap[a].entry[strip];
    if (e == 0) {
        const int c = FreeFirst();
        if (c != 0) {
            SetEntry(a, strip, static_cast<uint8_t>(c));
            ShowFirst(a, strip, c);
        } else {
            TakeSecondOrInactive(m, strip);
        }
    } else if (e <= 64) {
        const ModChannel& ch = g_mod_ch[e - 1];
        if (ch.has2) {
            const ModAddr a2 = ch.addr2;
            const uint8_t s2 = ch.strip2;
            g_mod_chmap[a2].entry[s2] = 0;
            ShowInactive(a2, s2);
        }
        SetEntry(a, strip, 0);
        TakeSecondOrInactive(m, strip);
    } else {
        SetEntry(a, strip, 0);
        ShowInactive(a, strip);
    }
}

void CaptureMove(const ModState& m, uint8_t strip, int dir) {
    const ModAddr a = m.address;
    const uint8_t e = g_mod_chmap[a].entry[strip];
    if (e >= 1 && e <= 64) {
        const int n = NextChannel(e, dir, [](const ModChannel& ch) { return !ch.has1; });
        if (n == 0) return;
        const ModChannel& ch = g_mod_ch[e - 1];
        const bool has2 = ch.has2;
        const ModAddr a2 = ch.addr2;
        const uint8_t s2 = ch.strip2;
        g_mod_chmap[a].entry[strip] = static_cast<uint8_t>(n);
        if (has2) g_mod_chmap[a2].entry[s2] = static_cast<uint8_t>(n + 64);
        Mod_CheckChannelMap();
        Mod_SendNumber(strip, n, a);
        if (has2) Mod_SendNumber(s2, n + 100, a2);
    } else if (e >= 65 && e <= 128) {
        const int n =
            NextChannel(e - 64, dir, [](const ModChannel& ch) { return ch.has1 && !ch.has2; });
        if (n == 0) return;
        SetEntry(a, strip, static_cast<uint8_t>(n + 64));
        Mod_SendNumber(strip, n + 100, a);
    }
}

}  // namespace

// ---- brightness, offset, motor ----

const ModBrightItem& Mod_BrightItem(size_t i) {
    return kBright[i < kModBrightCount ? i : 0];
}

uint8_t Mod_GetBrightness(size_t i) {
    std::lock_guard lock(Mod_Lock());
    return i < kModBrightCount ? g_bright[i] : 0;
}

void Mod_SetBrightness(size_t i, uint8_t value) {
    std::lock_guard lock(Mod_Lock());
    if (i < kModBrightCount) g_bright[i] = ClampBright(i, value);
}

uint8_t Mod_BrightFromPercent(size_t i, int32_t percent) {
    if (i >= kModBrightCount) return 0;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    const ModBrightItem& item = kBright[i];
    if (item.option_count == 0) return static_cast<uint8_t>((percent * 255 + 50) / 100);
    for (uint8_t k = 0; k < item.option_count; ++k) {
        if (item.options[k] >= percent) return k;
    }
    return static_cast<uint8_t>(item.option_count - 1);
}

void Mod_SendBrightness(ModAddr addr) {
    uint8_t pairs[2 * kModBrightCount];
    {
        std::lock_guard lock(Mod_Lock());
        for (size_t i = 0; i < kModBrightCount; ++i) {
            pairs[2 * i] = kBright[i].code;
            pairs[2 * i + 1] = g_bright[i];
        }
    }
    for (size_t at = 0; at < kModBrightCount; at += 4) {
        const size_t n = kModBrightCount - at < 4 ? kModBrightCount - at : 4;
        Mod_SendCmd(addr, 0x38, pairs + 2 * at, static_cast<uint8_t>(2 * n));
    }
}

void Mod_LoadSettings() {
    std::lock_guard lock(Mod_Lock());
    for (size_t i = 0; i < kModBrightCount; ++i)
        g_bright[i] = ClampBright(i, Cfg_GetInt(g_bright[i], kBright[i].key));
    double offset = Cfg_GetNumber(0, "mod.fader_offset");
    if (!std::isfinite(offset)) offset = 0;
    g_mod_fader_offset = std::fmax(-kFaderOffsetLimit, std::fmin(kFaderOffsetLimit, offset));
}

void Mod_StoreBrightness() {
    uint8_t values[kModBrightCount];
    {
        std::lock_guard lock(Mod_Lock());
        memcpy(values, g_bright, sizeof values);
    }
    for (size_t i = 0; i < kModBrightCount; ++i) Cfg_SetInt(kBright[i].key, values[i]);
}

void Mod_OnConfigChange() {
    std::lock_guard lock(Mod_Lock());
    Mod_LoadSettings();
    Mod_SendBrightness(kModAll);
}

bool Mod_SetFaderOffset(double db) {
    // A NaN would reach every fader level sent to the engine; refuse it rather than store it.
    if (std::isnan(db)) return false;
    double rounded = std::floor(db * 10 + 0.5) / 10;
    rounded = std::fmax(-kFaderOffsetLimit, std::fmin(kFaderOffsetLimit, rounded));
    {
        std::lock_guard lock(Mod_Lock());
        g_mod_fader_offset = rounded;
    }
    Cfg_SetNumber(rounded, "mod.fader_offset");
    return true;
}

void Mod_SendMotorPid() {
    ModPid p;
    {
        std::lock_guard lock(Mod_Lock());
        p = g_mod_pid;
    }
    Mod_SendCmdBytes(kModAll, 0x4B,
                     {static_cast<uint8_t>(p.kp >> 8), static_cast<uint8_t>(p.kp),
                      static_cast<uint8_t>(p.ki >> 8), static_cast<uint8_t>(p.ki),
                      static_cast<uint8_t>(p.kd >> 8), static_cast<uint8_t>(p.kd), p.vlim, p.acc});
}

// ---- channel configuration ----

std::string Mod_ChannelsPath() {
    return std::string(Sys_DataFolder()) + "/config/channels.cfg";
}

void Mod_LoadChannels() {
    std::lock_guard lock(Mod_Lock());
    Mod_ClearRecords();
    Mod_ReadChannels();
}

void Mod_ReadChannels() {
    std::lock_guard lock(Mod_Lock());
    Log_Printf(quenda::kLogInfo, "mman: reading channel configuration");
    for (ModChannelMapEntry& map : g_mod_chmap) map = ModChannelMapEntry{};
    memset(g_mod_phonemap, 0, sizeof g_mod_phonemap);
    const std::string path = Mod_ChannelsPath();
    std::string text;
    if (ReadWholeFile(path, &text) && !ParseChannels(text)) {
        const int err = Cfg_ReplaceFile(path + ".bad", text);
        if (err != 0)
            Log_Printf(quenda::kLogError, "mman: cannot keep %s.bad (%s)", path.c_str(),
                       strerror(err));
    }
    Mod_CheckChannelMap();
    Mod_ReadPhoneSettings();
    Mod_SaveChannels();
}

bool Mod_SaveChannels() {
    std::lock_guard lock(Mod_Lock());
    std::string text = "# Quenda module manager channel configuration file\n\n# fader channels\n";
    char line[128];
    for (int id = 0; id < 16; ++id) {
        for (int type = 0; type < 16; ++type) {
            const ModChannelMapEntry& map = g_mod_chmap[type << 4 | id];
            const uint8_t count = map.count < 16 ? map.count : 16;
            bool any = false;
            for (uint8_t i = 0; i < count; ++i) any = any || map.entry[i] != 0;
            if (!any) continue;
            Str_Format(line, sizeof line, "fader='%X:%X ", type, id);
            text += line;
            for (uint8_t i = 0; i < count; ++i) {
                if (i > 0) text += ',';
                text += std::to_string(map.entry[i]);
            }
            text += "'\n";
        }
    }
    text += "\n# phone channels\n";
    for (int id = 0; id < 16; ++id) {
        for (int type = 0; type < 16; ++type) {
            const uint8_t u = g_mod_phonemap[type << 4 | id];
            if (u == 0) continue;
            Str_Format(line, sizeof line, "phone='%X:%X %d'\n", type, id, u);
            text += line;
        }
    }
    text += "\n";
    const std::string path = Mod_ChannelsPath();
    const int err = Cfg_ReplaceFile(path, text);
    if (err != 0)
        Log_Printf(quenda::kLogError, "mman: cannot write channel configuration %s (%s)",
                   path.c_str(), strerror(err));
    g_mod_capture = false;
    Host_PostMsg(1);
    return err == 0;
}

void Mod_ReadPhoneSettings() {
    std::lock_guard lock(Mod_Lock());
    for (int n = 1; n <= 15; ++n) {
        ModPhoneUnit& unit = g_mod_phone[n - 1];
        unit.host[0] = unit.user[0] = unit.password[0] = '\0';
        char name[32], value[256];
        Str_Format(name, sizeof name, "usphone#%d.srv", n);
        Cfg_GetString(value, "", name, sizeof value);
        const char* colon = strchr(value, ':');
        const char* at = colon != nullptr ? strrchr(colon + 1, '@') : nullptr;
        if (at == nullptr) continue;
        const auto cut = [](char* dst, const char* from, const char* to) {
            const size_t len = std::min<size_t>(static_cast<size_t>(to - from), 31);
            memcpy(dst, from, len);
            dst[len] = '\0';
        };
        cut(unit.user, value, colon);
        cut(unit.password, colon + 1, at);
        cut(unit.host, at + 1, at + 1 + strlen(at + 1));
    }
}

void Mod_OnPhoneCfgChange() {
    std::lock_guard lock(Mod_Lock());
    Mod_ReadPhoneSettings();
    Host_PostMsg(1);
}

// ---- capture mode ----

bool Mod_InCapture() {
    std::lock_guard lock(Mod_Lock());
    return g_mod_capture;
}

void Mod_EnterCapture() {
    std::lock_guard lock(Mod_Lock());
    g_mod_capture = true;
    for (ModChannelMapEntry& map : g_mod_chmap) map = ModChannelMapEntry{};
    memset(g_mod_phonemap, 0, sizeof g_mod_phonemap);
    int next_channel = 1;
    int next_unit = 1;
    for (int id = 0; id < 16; ++id) {
        for (int type = 0; type < 16; ++type) {
            const ModAddr a = static_cast<ModAddr>(type << 4 | id);
            const ModState& m = g_mod_state[a];
            if (m.state != kModWorking || m.analog_count == 0) continue;
            Mod_SendCmdBytes(a, 0x52, {3});
            ModChannelMapEntry& map = g_mod_chmap[a];
            for (uint8_t s = 0; s < m.analog_count; ++s) {
                if (s > 15 || next_channel > 64) {
                    Mod_SetDispName("Inactive", a, s);
                    Mod_SendCmdBytes(a, 0x31, {s, 0});
                    continue;
                }
                Mod_SetDispName("Capture", a, s);
                Leds(a, s, 0xFF, true);
                map.entry[s] = static_cast<uint8_t>(next_channel);
                Mod_SendNumber(s, next_channel, a);
                ++next_channel;
            }
            map.count = m.analog_count < 16 ? m.analog_count : 16;
            if (m.type == kModTypeUsPhone && next_unit <= 16) {
                g_mod_phonemap[a] = static_cast<uint8_t>(next_unit);
                Mod_SendNumber(2, next_unit, a);
                ++next_unit;
            }
        }
    }
    Mod_CheckChannelMap();
}

void Mod_CaptureStripKey(ModState& m, uint8_t strip, int action) {
    std::lock_guard lock(Mod_Lock());
    if (!g_mod_capture || strip > 15 || strip >= m.analog_count) return;
    switch (action) {
        case 0:
            CaptureMove(m, strip, -1);
            break;
        case 1:
            CaptureMove(m, strip, +1);
            break;
        case 2:
            CaptureCycle(m, strip);
            break;
        default:
            break;
    }
}

void Mod_CapturePhoneKey(ModState& m, bool up) {
    std::lock_guard lock(Mod_Lock());
    if (!g_mod_capture || m.type != kModTypeUsPhone) return;
    const int cur = g_mod_phonemap[m.address];
    const int dir = up ? 1 : -1;
    // From no unit (or the record-less unit 16) the search starts at the matching end.
    const int base = cur >= 1 && cur <= 15 ? cur : (up ? 0 : 16);
    for (int i = 1; i <= 15; ++i) {
        const int u = ((base - 1 + dir * i) % 15 + 15) % 15 + 1;
        if (u == cur || g_mod_phone[u - 1].has) continue;
        g_mod_phonemap[m.address] = static_cast<uint8_t>(u);
        Mod_CheckChannelMap();
        Mod_SendNumber(2, u, m.address);
        return;
    }
}

void Mod_CaptureSave() {
    std::lock_guard lock(Mod_Lock());
    for (ModState& m : g_mod_state) {
        if (m.state != kModWorking) continue;
        if (m.analog_count == 0 && m.type != kModTypeUsPhone) continue;
        Mod_LeaveWorking(m);
        m.state = kModOffLine;
    }
    Mod_SaveChannels();
}
