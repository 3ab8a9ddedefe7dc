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
// Locking: every record here is read and changed under the module lock (recursive: the capture end
// runs inside the manager thread's hold of it and takes it again). Settings are read and
// written through Cfg_*, whose lock may be taken while the module lock is held; the reload hooks
// run with no configuration lock held.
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
#include "host/modules/mod_manager.h"
#include "host/runtime/config.h"
#include "host/runtime/host_msg.h"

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

bool ParseFaderLine(ModManager& mm, const char* value) {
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
    ModChannelMapEntry& map = mm.chmap[addr];
    map = ModChannelMapEntry{};
    map.count = static_cast<uint8_t>(count);
    memcpy(map.entry, entries, sizeof entries);
    return true;
}

bool ParsePhoneLine(ModManager& mm, const char* value) {
    ModAddr addr;
    const char* p;
    if (!ParseAddress(value, &addr, &p)) return false;
    int n;
    if (!ParseSmall(&p, &n) || n > 16) return false;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return false;
    mm.phonemap[addr] = static_cast<uint8_t>(n);
    return true;
}

// Parses the whole file text into the maps; true when every line was understood.
bool ParseChannels(ModManager& mm, const std::string& text) {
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
                ok = ParseFaderLine(mm, value);
            else if (Str_ICmp(key, "phone") == 0)
                ok = ParsePhoneLine(mm, value);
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

void Leds(ModManager& mm, ModAddr a, uint8_t strip, uint8_t state, bool with_cycle_key) {
    const uint8_t k = static_cast<uint8_t>(strip << 4);
    if (with_cycle_key)
        Mod_SendCmdBytes(
            mm, a, 0x30,
            {k, state, static_cast<uint8_t>(k | 1), state, static_cast<uint8_t>(k | 4), state});
    else
        Mod_SendCmdBytes(mm, a, 0x30, {k, state, static_cast<uint8_t>(k | 1), state});
}

void ShowFirst(ModManager& mm, ModAddr a, uint8_t strip, int c) {
    Mod_SetDispName(mm, "Capture", a, strip);
    Leds(mm, a, strip, 0xFF, false);
    Mod_SendNumber(mm, strip, c, a);
}

void ShowSecond(ModManager& mm, ModAddr a, uint8_t strip, int c) {
    Mod_SetDispName(mm, "Slave", a, strip);
    Leds(mm, a, strip, 0xFF, false);
    Mod_SendNumber(mm, strip, c + 100, a);
}

void ShowInactive(ModManager& mm, ModAddr a, uint8_t strip) {
    Mod_SetDispName(mm, "Inactive", a, strip);
    Leds(mm, a, strip, 0, false);
    Mod_SendCmdBytes(mm, a, 0x31, {strip, 0});
}

void SetEntry(ModManager& mm, ModAddr a, uint8_t strip, uint8_t e) {
    ModChannelMapEntry& map = mm.chmap[a];
    map.entry[strip] = e;
    if (map.count <= strip) map.count = static_cast<uint8_t>(strip + 1);
    Mod_CheckChannelMap(mm);
}

// Lowest channel (1-64) that has no first fader; 0 when all have one.
int FreeFirst(ModManager& mm) {
    for (int c = 1; c <= 64; ++c) {
        if (!mm.ch[c - 1].has1) return c;
    }
    return 0;
}

// Lowest channel with a first fader and no second; 0 when none.
int FreeSecond(ModManager& mm) {
    for (int c = 1; c <= 64; ++c) {
        if (mm.ch[c - 1].has1 && !mm.ch[c - 1].has2) return c;
    }
    return 0;
}

// The next channel after c in direction dir (cyclically over 64) that pred accepts; 0: none.
template <typename Pred>
int NextChannel(ModManager& mm, int c, int dir, Pred pred) {
    for (int i = 1; i < 64; ++i) {
        const int n = ((c - 1 + dir * i) % 64 + 64) % 64 + 1;
        if (pred(mm.ch[n - 1])) return n;
    }
    return 0;
}

// A strip that has just lost its assignment, or had none, tries to become a second fader.
void TakeSecondOrInactive(ModManager& mm, const ModState& m, uint8_t strip) {
    const int c = m.motorised ? FreeSecond(mm) : 0;
    if (c != 0) {
        SetEntry(mm, m.address, strip, static_cast<uint8_t>(c + 64));
        ShowSecond(mm, m.address, strip, c);
    } else {
        ShowInactive(mm, m.address, strip);
    }
}

void CaptureCycle(ModManager& mm, const ModState& m, uint8_t strip) {
    const ModAddr a = m.address;
    const uint8_t e = mm.chmap[a].entry[strip];
    if (e == 0) {
        const int c = FreeFirst(mm);
        if (c != 0) {
            SetEntry(mm, a, strip, static_cast<uint8_t>(c));
            ShowFirst(mm, a, strip, c);
        } else {
            TakeSecondOrInactive(mm, m, strip);
        }
    } else if (e <= 64) {
        const ModChannel& ch = mm.ch[e - 1];
        if (ch.has2) {
            const ModAddr a2 = ch.addr2;
            const uint8_t s2 = ch.strip2;
            mm.chmap[a2].entry[s2] = 0;
            ShowInactive(mm, a2, s2);
        }
        SetEntry(mm, a, strip, 0);
        TakeSecondOrInactive(mm, m, strip);
    } else {
        SetEntry(mm, a, strip, 0);
        ShowInactive(mm, a, strip);
    }
}

void CaptureMove(ModManager& mm, const ModState& m, uint8_t strip, int dir) {
    const ModAddr a = m.address;
    const uint8_t e = mm.chmap[a].entry[strip];
    if (e >= 1 && e <= 64) {
        const int n = NextChannel(mm, e, dir, [](const ModChannel& ch) { return !ch.has1; });
        if (n == 0) return;
        const ModChannel& ch = mm.ch[e - 1];
        const bool has2 = ch.has2;
        const ModAddr a2 = ch.addr2;
        const uint8_t s2 = ch.strip2;
        mm.chmap[a].entry[strip] = static_cast<uint8_t>(n);
        if (has2) mm.chmap[a2].entry[s2] = static_cast<uint8_t>(n + 64);
        Mod_CheckChannelMap(mm);
        Mod_SendNumber(mm, strip, n, a);
        if (has2) Mod_SendNumber(mm, s2, n + 100, a2);
    } else if (e >= 65 && e <= 128) {
        const int n =
            NextChannel(mm, e - 64, dir, [](const ModChannel& ch) { return ch.has1 && !ch.has2; });
        if (n == 0) return;
        SetEntry(mm, a, strip, static_cast<uint8_t>(n + 64));
        Mod_SendNumber(mm, strip, n + 100, a);
    }
}

}  // namespace

// ---- brightness, offset, motor ----

const ModBrightItem& Mod_BrightItem(size_t i) {
    return kBright[i < kModBrightCount ? i : 0];
}

uint8_t Mod_GetBrightness(ModManager& mm, size_t i) {
    std::lock_guard lock(mm.Lock());
    return i < kModBrightCount ? mm.bright[i] : 0;
}

void Mod_SetBrightness(ModManager& mm, size_t i, uint8_t value) {
    std::lock_guard lock(mm.Lock());
    if (i < kModBrightCount) mm.bright[i] = ClampBright(i, value);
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

void Mod_SendBrightness(ModManager& mm, ModAddr addr) {
    uint8_t pairs[2 * kModBrightCount];
    {
        std::lock_guard lock(mm.Lock());
        for (size_t i = 0; i < kModBrightCount; ++i) {
            pairs[2 * i] = kBright[i].code;
            pairs[2 * i + 1] = mm.bright[i];
        }
    }
    for (size_t at = 0; at < kModBrightCount; at += 4) {
        const size_t n = kModBrightCount - at < 4 ? kModBrightCount - at : 4;
        Mod_SendCmd(mm, addr, 0x38, pairs + 2 * at, static_cast<uint8_t>(2 * n));
    }
}

void Mod_LoadSettings(ModManager& mm) {
    std::lock_guard lock(mm.Lock());
    for (size_t i = 0; i < kModBrightCount; ++i)
        mm.bright[i] = ClampBright(i, Cfg_GetInt(mm.bright[i], kBright[i].key));
    double offset = Cfg_GetNumber(0, "mod.fader_offset");
    if (!std::isfinite(offset)) offset = 0;
    mm.fader_offset = std::fmax(-kFaderOffsetLimit, std::fmin(kFaderOffsetLimit, offset));
}

void Mod_StoreBrightness(ModManager& mm) {
    uint8_t values[kModBrightCount];
    {
        std::lock_guard lock(mm.Lock());
        memcpy(values, mm.bright, sizeof values);
    }
    for (size_t i = 0; i < kModBrightCount; ++i) Cfg_SetInt(kBright[i].key, values[i]);
}

void Mod_OnConfigChange() {
    ModManager& mm = Mod_Current();
    std::lock_guard lock(mm.Lock());
    Mod_LoadSettings(mm);
    Mod_SendBrightness(mm, kModAll);
}

bool Mod_SetFaderOffset(double db) {
    ModManager& mm = Mod_Current();
    // A NaN would reach every fader level sent to the engine; refuse it rather than store it.
    if (std::isnan(db)) return false;
    double rounded = std::floor(db * 10 + 0.5) / 10;
    rounded = std::fmax(-kFaderOffsetLimit, std::fmin(kFaderOffsetLimit, rounded));
    {
        std::lock_guard lock(mm.Lock());
        mm.fader_offset = rounded;
    }
    Cfg_SetNumber(rounded, "mod.fader_offset");
    return true;
}

void Mod_SendMotorPid(ModManager& mm) {
    ModPid p;
    {
        std::lock_guard lock(mm.Lock());
        p = mm.pid;
    }
    Mod_SendCmdBytes(mm, kModAll, 0x4B,
                     {static_cast<uint8_t>(p.kp >> 8), static_cast<uint8_t>(p.kp),
                      static_cast<uint8_t>(p.ki >> 8), static_cast<uint8_t>(p.ki),
                      static_cast<uint8_t>(p.kd >> 8), static_cast<uint8_t>(p.kd), p.vlim, p.acc});
}

// ---- channel configuration ----

std::string Mod_ChannelsPath() {
    return std::string(Sys_DataFolder()) + "/config/channels.cfg";
}

void Mod_LoadChannels(ModManager& mm) {
    std::lock_guard lock(mm.Lock());
    Mod_ClearRecords(mm);
    Mod_ReadChannels(mm);
}

void Mod_ReadChannels(ModManager& mm) {
    std::lock_guard lock(mm.Lock());
    Log_Printf(quenda::kLogInfo, "mman: reading channel configuration");
    for (ModChannelMapEntry& map : mm.chmap) map = ModChannelMapEntry{};
    memset(mm.phonemap, 0, sizeof mm.phonemap);
    const std::string path = Mod_ChannelsPath();
    std::string text;
    if (ReadWholeFile(path, &text) && !ParseChannels(mm, text)) {
        const int err = Cfg_ReplaceFile(path + ".bad", text);
        if (err != 0)
            Log_Printf(quenda::kLogError, "mman: cannot keep %s.bad (%s)", path.c_str(),
                       strerror(err));
    }
    Mod_CheckChannelMap(mm);
    Mod_ReadPhoneSettings(mm);
    Mod_SaveChannels(mm);
}

bool Mod_SaveChannels(ModManager& mm) {
    std::lock_guard lock(mm.Lock());
    std::string text = "# Quenda module manager channel configuration file\n\n# fader channels\n";
    char line[128];
    for (int id = 0; id < 16; ++id) {
        for (int type = 0; type < 16; ++type) {
            const ModChannelMapEntry& map = mm.chmap[type << 4 | id];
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
            const uint8_t u = mm.phonemap[type << 4 | id];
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
    mm.capture = false;
    Host_PostMsg(kHostMsgConfigChange);
    return err == 0;
}

void Mod_ReadPhoneSettings(ModManager& mm) {
    std::lock_guard lock(mm.Lock());
    for (int n = 1; n <= 15; ++n) {
        ModPhoneUnit& unit = mm.phone[n - 1];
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
    ModManager& mm = Mod_Current();
    std::lock_guard lock(mm.Lock());
    Mod_ReadPhoneSettings(mm);
    Host_PostMsg(kHostMsgConfigChange);
}

// ---- capture mode ----

bool Mod_InCapture() {
    ModManager& mm = Mod_Current();
    std::lock_guard lock(mm.Lock());
    return mm.capture;
}

void Mod_EnterCapture() {
    ModManager& mm = Mod_Current();
    std::lock_guard lock(mm.Lock());
    mm.capture = true;
    for (ModChannelMapEntry& map : mm.chmap) map = ModChannelMapEntry{};
    memset(mm.phonemap, 0, sizeof mm.phonemap);
    int next_channel = 1;
    int next_unit = 1;
    for (int id = 0; id < 16; ++id) {
        for (int type = 0; type < 16; ++type) {
            const ModAddr a = static_cast<ModAddr>(type << 4 | id);
            const ModState& m = mm.state[a];
            if (m.state != kModWorking || m.analog_count == 0) continue;
            Mod_SendCmdBytes(mm, a, 0x52, {3});
            ModChannelMapEntry& map = mm.chmap[a];
            for (uint8_t s = 0; s < m.analog_count; ++s) {
                if (s > 15 || next_channel > 64) {
                    Mod_SetDispName(mm, "Inactive", a, s);
                    Mod_SendCmdBytes(mm, a, 0x31, {s, 0});
                    continue;
                }
                Mod_SetDispName(mm, "Capture", a, s);
                Leds(mm, a, s, 0xFF, true);
                map.entry[s] = static_cast<uint8_t>(next_channel);
                Mod_SendNumber(mm, s, next_channel, a);
                ++next_channel;
            }
            map.count = m.analog_count < 16 ? m.analog_count : 16;
            if (m.type == kModTypeUsPhone && next_unit <= 16) {
                mm.phonemap[a] = static_cast<uint8_t>(next_unit);
                Mod_SendNumber(mm, 2, next_unit, a);
                ++next_unit;
            }
        }
    }
    Mod_CheckChannelMap(mm);
}

void Mod_CaptureStripKey(ModManager& mm, ModState& m, uint8_t strip, int action) {
    std::lock_guard lock(mm.Lock());
    if (!mm.capture || strip > 15 || strip >= m.analog_count) return;
    switch (action) {
        case 0:
            CaptureMove(mm, m, strip, -1);
            break;
        case 1:
            CaptureMove(mm, m, strip, +1);
            break;
        case 2:
            CaptureCycle(mm, m, strip);
            break;
        default:
            break;
    }
}

void Mod_CapturePhoneKey(ModManager& mm, ModState& m, bool up) {
    std::lock_guard lock(mm.Lock());
    if (!mm.capture || m.type != kModTypeUsPhone) return;
    const int cur = mm.phonemap[m.address];
    const int dir = up ? 1 : -1;
    // From no unit (or the record-less unit 16) the search starts at the matching end.
    const int base = cur >= 1 && cur <= 15 ? cur : (up ? 0 : 16);
    for (int i = 1; i <= 15; ++i) {
        const int u = ((base - 1 + dir * i) % 15 + 15) % 15 + 1;
        if (u == cur || mm.phone[u - 1].has) continue;
        mm.phonemap[m.address] = static_cast<uint8_t>(u);
        Mod_CheckChannelMap(mm);
        Mod_SendNumber(mm, 2, u, m.address);
        return;
    }
}

void Mod_CaptureSave(ModManager& mm) {
    std::lock_guard lock(mm.Lock());
    for (ModState& m : mm.state) {
        if (m.state != kModWorking) continue;
        if (m.analog_count == 0 && m.type != kModTypeUsPhone) continue;
        Mod_LeaveWorking(mm, m);
        m.state = kModOffLine;
    }
    Mod_SaveChannels(mm);
}
