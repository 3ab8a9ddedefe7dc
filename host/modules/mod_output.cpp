// Module output: the encoders that turn "show this" into the bytes of module commands, and the
// 10-character display text fields that scroll or page on the 250 ms tick.
//
// The callers (surface back ends, activation, input handling) decide what a module should show
// and keep it in the surface records; this file only decides the bytes. Two kinds of sender live
// here: the ones that check that the module is Working before they send (icons, key LEDs, LED
// pairs, key labels and colours, circular bar graph, motor target, Mod_SendDispTextAt), and the
// plain encoders that send whatever the module state is (their callers check, or they are sent
// to a module that is just being activated).
//
// A TextField owns its text: a scrolling field keeps a copy of the whole text, a paged field a
// buffer of 10-character pages (page 0 blank), a static field nothing but what it shows. Every
// page of that buffer is exactly 10 characters, padded with blanks when the given text was
// shorter than its slot table promised, so advancing a field never reads past what it owns.
//
// Locking: everything here reads or changes module state and surface records, so callers hold
// the module lock (recursive); Mod_RefreshDisplays takes it itself. The display tick counter (the
// manager's display_tick) is only touched under that lock. Sending needs no lock (Mod_SendCmd only
// queues).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <string_view>

#include "host/modules/mod_manager.h"

namespace {

// Rows 0-4 of each digit; bits 4-6 hold the three dots of a row.
constexpr uint8_t kDigitRows[10][5] = {
    {0x20, 0x50, 0x50, 0x50, 0x20}, {0x20, 0x30, 0x20, 0x20, 0x70}, {0x30, 0x40, 0x60, 0x10, 0x70},
    {0x30, 0x40, 0x70, 0x40, 0x30}, {0x50, 0x50, 0x70, 0x40, 0x40}, {0x70, 0x10, 0x70, 0x40, 0x30},
    {0x70, 0x10, 0x70, 0x50, 0x70}, {0x70, 0x40, 0x20, 0x20, 0x20}, {0x70, 0x50, 0x70, 0x50, 0x70},
    {0x70, 0x50, 0x70, 0x40, 0x70},
};

constexpr uint8_t kCmdKeyLed = 0x30, kCmdIconOff = 0x31, kCmdIconOn = 0x32, kCmdDots = 0x33,
                  kCmdTextBlank = 0x34, kCmdTextHalf = 0x35, kCmdBarFull = 0x36, kCmdBar = 0x37,
                  kCmdKeyLine = 0x39, kCmdLedRow = 0x3A, kCmdKeyColours = 0x3B,
                  kCmdDispSetting = 0x3C, kCmdCbg = 0x3D, kCmdOled = 0x3E, kCmdFaderTarget = 0x48;

constexpr size_t kTextWidth = 10;
constexpr size_t kSlots = 16;
constexpr int kOledRun = 5;  // characters per OLED text frame
constexpr uint8_t kMenuFontSelected = 7, kMenuFont = 6;

// Counts the 250 ms ticks that advanced the displays; paged fields pick their slot from it.
uint32_t g_display_tick = 0;

uint8_t ReverseBits(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i)) r |= uint8_t(0x80u >> i);
    return r;
}

void SendDots(ModManager& mm, uint8_t field, ModAddr addr, const uint8_t rows[5]) {
    Mod_SendCmdBytes(mm, addr, kCmdDots, {field, rows[0], rows[1], rows[2], rows[3], rows[4]});
}

// Glyph width in pixels by OLED font 0-7; 0: no such font.
constexpr int kOledGlyphWidths[8] = {0, 0, 6, 6, 8, 8, 9, 9};
int OledGlyphWidth(uint8_t font) {
    return font < 8 ? kOledGlyphWidths[font] : 0;
}

void SendOledRun(ModManager& mm, ModAddr addr, uint8_t head, int32_t x, uint8_t y,
                 std::string_view chars) {
    uint8_t data[8] = {head, uint8_t(x), y};
    const size_t n = std::min(chars.size(), size_t(kOledRun));
    std::memcpy(data + 3, chars.data(), n);
    Mod_SendCmd(mm, addr, kCmdOled, data, uint8_t(3 + n));
}

// The text drawn in runs of at most five characters, blanks skipped (the module draws on a
// cleared area, so a blank needs no frame of its own).
void SendOledString(ModManager& mm, std::string_view text, ModAddr addr, uint8_t area, uint8_t font,
                    int32_t x, uint8_t y, bool no_centre) {
    const int width = OledGlyphWidth(font);
    if (width == 0) return;
    if (!no_centre) x -= int32_t(width * text.size() / 2);
    const uint8_t head = uint8_t(font | area << 4);
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            x += width;
            continue;
        }
        const std::string_view run = text.substr(i, kOledRun);
        SendOledRun(mm, addr, head, x, y, run);
        x += int32_t(width * run.size());
        i += run.size();
    }
}

std::string_view Bounded(const char* text, size_t max) {
    return text ? std::string_view(text, strnlen(text, max)) : std::string_view("");
}

void ClearField(TextField& field) {
    field.mode = 0;
    field.text.clear();
    field.text.shrink_to_fit();
    field.size = 0;
    field.position = 0;
    std::memset(field.slots, 0, sizeof field.slots);
    std::memset(field.shown, 0, sizeof field.shown);
}

void ShowPage(TextField& field, uint8_t page) {
    // The buffer always holds (size + 1) whole pages; a slot never names a page beyond size.
    std::memcpy(field.shown, field.text.data() + size_t(page) * kTextWidth, kTextWidth);
}

// The paged form: "ddddddddddddddddd:" (16 slot characters, then ":") and the pages after it.
bool SetPaged(std::string_view text, TextField& field) {
    if (text.size() <= kSlots || text[kSlots] != ':') return false;
    uint8_t size = 0;
    for (size_t i = 0; i < kSlots; ++i) {
        const char c = text[i];
        field.slots[i] = (c >= '0' && c <= '9') ? uint8_t(c - '0' + 1) : 0;
        size = std::max(size, field.slots[i]);
    }
    const std::string_view pages = text.substr(kSlots + 1);
    // Page 0 blank, then pages 1..size; a text shorter than its slots promise leaves blanks.
    field.text.assign((size_t(size) + 1) * kTextWidth, ' ');
    pages.copy(field.text.data() + kTextWidth, size_t(size) * kTextWidth);
    field.mode = 2;
    field.size = size;
    field.position = 0;
    ShowPage(field, field.slots[0]);
    return true;
}

void SendShown(ModManager& mm, const TextField& field, uint8_t index, ModAddr addr) {
    Mod_SendDispTextAt(mm, field.shown, index, addr);
}

}  // namespace

bool Mod_IsWorking(ModManager& mm, ModAddr addr) {
    return mm.state[addr].state == kModWorking;
}

void Mod_SendDispText(ModManager& mm, const char shown[10], uint8_t field, ModAddr addr) {
    bool blank = true;
    for (size_t i = 0; i < kTextWidth; ++i)
        if (shown[i] != '\0' && shown[i] != ' ') blank = false;
    if (blank) {
        Mod_SendCmdBytes(mm, addr, kCmdTextBlank, {field});
        return;
    }
    for (uint8_t offset = 0; offset < kTextWidth; offset += 5) {
        uint8_t data[7] = {field, offset};
        std::memcpy(data + 2, shown + offset, 5);
        Mod_SendCmd(mm, addr, kCmdTextHalf, data, sizeof data);
    }
}

void Mod_SendDispTextAt(ModManager& mm, const char shown[10], uint8_t field, ModAddr addr) {
    if (Mod_IsWorking(mm, addr)) Mod_SendDispText(mm, shown, field, addr);
}

void Mod_SetDispName(ModManager& mm, const char* name, ModAddr addr, uint8_t field) {
    char shown[kTextWidth] = {};
    const std::string_view text = name ? std::string_view(name) : std::string_view("");
    if (text.size() <= kTextWidth)
        std::memcpy(shown + (kTextWidth - text.size()) / 2, text.data(), text.size());
    else
        std::memcpy(shown, text.data() + (text.size() - kTextWidth) / 2, kTextWidth);
    Mod_SendDispText(mm, shown, field, addr);
}

void Mod_SendNumber(ModManager& mm, uint8_t field, int32_t n, ModAddr addr) {
    // -1 switches the display off; so does any other negative number, which has no digits.
    if (n < 0) {
        Mod_SendCmdBytes(mm, addr, kCmdIconOff, {field, 0});
        return;
    }
    const bool narrow = n >= 100;
    n %= 100;
    const uint8_t* units = kDigitRows[n % 10];
    const uint8_t* tens = kDigitRows[n / 10];
    uint8_t rows[5];
    for (int r = 0; r < 5; ++r) {
        if (n < 10)
            rows[r] = uint8_t(units[r] >> 2);
        else if (!narrow)
            rows[r] = uint8_t(tens[r] >> 4 | units[r]);
        else
            rows[r] = uint8_t((tens[r] >> 3 | units[r]) >> 1);
    }
    if (narrow) {
        rows[0] |= 0x40;
        rows[1] |= 0x40;
    }
    SendDots(mm, field, addr, rows);
}

void Mod_SendDotLevel(ModManager& mm, int32_t level, uint8_t field, ModAddr addr) {
    uint8_t p = 0;
    if (level > 7)
        p = 0x7F;
    else if (level >= 1)
        p = uint8_t(1u << (level - 1));
    const uint8_t rows[5] = {p, p, p, p, p};
    SendDots(mm, field, addr, rows);
}

void Mod_SendBarGraph(ModManager& mm, uint8_t field, ModAddr addr, int32_t level) {
    if (level > 50) {
        Mod_SendCmdBytes(mm, addr, kCmdBarFull, {field, 0xA0, 0x1B});
        return;
    }
    Mod_SendCmdBytes(mm, addr, kCmdTextBlank, {field});
    if (level <= 0) return;
    const int r = (level - 1) % 5;
    uint8_t data[7] = {field, uint8_t((level - 1) / 5)};
    for (int i = 0; i < 5; ++i) data[2 + i] = ReverseBits(uint8_t((1u << (4 - r)) | (i << 5)));
    Mod_SendCmd(mm, addr, kCmdBar, data, sizeof data);
}

void Mod_SendLedRow(ModManager& mm, int32_t n, ModAddr addr, uint8_t field) {
    if (n > 32) {
        Mod_SendCmdBytes(mm, addr, kCmdLedRow, {field, 0xFF});
        return;
    }
    Mod_SendCmdBytes(mm, addr, kCmdLedRow, {field, 0xFE});
    if (n >= 1) Mod_SendCmdBytes(mm, addr, kCmdLedRow, {field, 0xFF, uint8_t((n - 1) * 8)});
}

void Mod_SetIcon(ModManager& mm, uint32_t flags, uint8_t index, uint8_t value, ModAddr addr) {
    if (!Mod_IsWorking(mm, addr)) return;
    if (flags & 0x100)
        Mod_SendNumber(mm, index, value, addr);
    else if (flags & 0x200)
        Mod_SendDotLevel(mm, value, index, addr);
    else if (flags & 0x400) {
        if (index < 16) Mod_SendLedRow(mm, value, addr, index);
    } else if (flags & 0x800)
        Mod_SendBarGraph(mm, index, addr, value);
    else
        Mod_SendCmdBytes(mm, addr, (flags & 1) ? kCmdIconOn : kCmdIconOff, {index, value});
}

void Mod_SetKeyLed(ModManager& mm, uint8_t key, uint8_t state, ModAddr addr) {
    if (key < 0x80 && Mod_IsWorking(mm, addr)) Mod_SendCmdBytes(mm, addr, kCmdKeyLed, {key, state});
}

void Mod_SendKeyLeds(ModManager& mm, const ModKeyLed* pairs, ModAddr addr, size_t count) {
    if (!pairs || !Mod_IsWorking(mm, addr)) return;
    // A frame carries one to four pairs; no pairs, no frame.
    while (count > 0) {
        const size_t n = std::min<size_t>(count, 4);
        uint8_t data[8];
        for (size_t i = 0; i < n; ++i) {
            data[2 * i] = pairs[i].key;
            data[2 * i + 1] = pairs[i].state;
        }
        Mod_SendCmd(mm, addr, kCmdKeyLed, data, uint8_t(2 * n));
        pairs += n;
        count -= n;
    }
}

void Mod_SendLedPair(ModManager& mm, ModAddr addr, uint8_t key, uint8_t flags) {
    if (!Mod_IsWorking(mm, addr)) return;
    Mod_SendCmdBytes(mm, addr, kCmdKeyLed,
                     {uint8_t(2 * key), uint8_t((flags & 1) ? 0xFF : 0), uint8_t(2 * key + 1),
                      uint8_t((flags & 2) ? 0xFF : 0)});
}

void Mod_SetKeyText(ModManager& mm, const KeyLabel& label, ModAddr addr, uint8_t key) {
    if (!Mod_IsWorking(mm, addr)) return;
    const int lines = std::min<int>(label.lines, 3);
    // Fewer than three lines do not overwrite the whole label area: clear it first.
    if (lines < 3) Mod_SendCmdBytes(mm, addr, kCmdLedRow, {key, 0xFE});
    for (int i = 0; i < lines; ++i) {
        const std::string_view line = Bounded(label.line[i], 6);
        uint8_t data[8] = {key, uint8_t(((3 - lines + 2 * i) * 8) | 4)};
        std::memcpy(data + 2, line.data(), line.size());
        Mod_SendCmd(mm, addr, kCmdKeyLine, data, uint8_t(2 + line.size()));
    }
}

KeyLabel Mod_ParseKeyLabel(const char* text) {
    KeyLabel label;
    if (!text || !*text) return label;
    int line = 0;
    size_t length = 0;
    for (const char* p = text; *p; ++p) {
        const bool feed = *p == '\n';
        if (feed || length == 6) {
            if (line == 2) break;  // beyond the third line
            ++line;
            length = 0;
            if (feed) continue;
        }
        label.line[line][length++] = *p;
    }
    label.lines = uint8_t(line + 1);
    return label;
}

void Mod_SetKeyColors(ModManager& mm, ModAddr addr, uint8_t key, uint32_t colour1,
                      uint32_t colour2) {
    if (!Mod_IsWorking(mm, addr)) return;
    Mod_SendCmdBytes(mm, addr, kCmdKeyColours,
                     {key, uint8_t(colour1 >> 16), uint8_t(colour1 >> 8), uint8_t(colour1),
                      uint8_t(colour2 >> 16), uint8_t(colour2 >> 8), uint8_t(colour2)});
}

void Mod_SendDispSetting(ModManager& mm, uint8_t mode, ModAddr addr) {
    Mod_SendCmdBytes(mm, addr, kCmdDispSetting, {0, mode});
}

void Mod_SendCbg(ModManager& mm, uint16_t value, uint8_t index, ModAddr addr) {
    if (index >= 16 || !Mod_IsWorking(mm, addr)) return;
    Mod_SendCmdBytes(mm, addr, kCmdCbg, {index, uint8_t(value >> 8), uint8_t(value)});
}

bool Mod_SendFaderTarget(ModManager& mm, uint16_t position, uint8_t fader, ModAddr addr,
                         int mode_flag) {
    const ModState& m = mm.state[addr];
    if (m.state != kModWorking || fader >= m.analog_count || !m.motorised) return false;
    Mod_SendCmdBytes(
        mm, addr, kCmdFaderTarget,
        {fader, uint8_t(position >> 8), uint8_t(position), uint8_t(mode_flag == 0 ? 0x80 : 0x7F)});
    return true;
}

void Mod_SendOledText(ModManager& mm, const char* text, ModAddr addr, uint8_t area, uint8_t font,
                      int32_t x, uint8_t y, bool no_centre) {
    if (!text) return;
    SendOledString(mm, text, addr, area, font, x, y, no_centre);
}

void Mod_SendOledTextDiff(ModManager& mm, const char* text, ModAddr addr, uint8_t area, uint8_t y,
                          const char* old_text) {
    if (!text) return;
    constexpr uint8_t kFont = 6;
    constexpr int kWidth = 9;
    const std::string_view now(text);
    const std::string_view old = old_text ? std::string_view(old_text) : std::string_view("");
    const uint8_t head = uint8_t(kFont | area << 4);
    int32_t x = 48 - int32_t(kWidth * now.size() / 2);
    size_t i = 0;
    while (i < now.size()) {
        if (i < old.size() && now[i] == old[i]) {
            ++i;
            x += kWidth;
            continue;
        }
        const std::string_view run = now.substr(i, kOledRun);
        SendOledRun(mm, addr, head, x, y, run);
        x += int32_t(kWidth * run.size());
        i += run.size();
    }
}

void Mod_SendOledMarker(ModManager& mm, ModAddr addr, uint8_t y, uint8_t area, uint8_t kind,
                        uint8_t height) {
    Mod_SendCmdBytes(mm, addr, kCmdOled, {uint8_t(area << 4 | kind), 0, y, 0x60, height});
}

void Mod_SendIcomMenu(ModManager& mm, ModAddr addr, uint8_t area, const IcomMenu& menu) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t y = uint8_t(15 * i + 3);
        const bool selected = menu.selected == i + 1;
        if (selected) Mod_SendOledMarker(mm, addr, uint8_t(15 * i + 2), area, 1, 15);
        SendOledString(mm, Bounded(menu.line[i], sizeof menu.line[i]), addr, area,
                       selected ? kMenuFontSelected : kMenuFont, 3, y, true);
    }
}

void Mod_SetTextField(const char* text, TextField& field, uint32_t flags) {
    ClearField(field);
    const std::string_view t = text ? std::string_view(text) : std::string_view("");
    if ((flags & kTextBlink) && SetPaged(t, field)) return;
    if ((flags & kTextScroll) && t.size() > kTextWidth) {
        field.mode = 1;
        field.text.assign(t);
        field.size = int32_t(t.size());
        field.position = 0;
        std::memcpy(field.shown, t.data(), kTextWidth);
        return;
    }
    size_t from = 0, place = 0;
    if (flags & kTextRight) {
        if (t.size() <= kTextWidth)
            place = kTextWidth - t.size();
        else
            from = t.size() - kTextWidth;
    } else if (flags & kTextCenter) {
        if (t.size() <= kTextWidth)
            place = (kTextWidth - t.size()) / 2;
        else
            from = (t.size() - kTextWidth) / 2;
    }
    const size_t n = std::min(t.size() - from, kTextWidth - place);
    if (n > 0) std::memcpy(field.shown + place, t.data() + from, n);
}

bool Mod_ScrollTextField(TextField& field, uint32_t tick) {
    if (field.mode == 1) {
        std::memset(field.shown, 0, sizeof field.shown);
        const int32_t length = int32_t(field.text.size());
        int32_t p = field.position;
        if (p >= 0) {
            for (int32_t i = 0; i < int32_t(kTextWidth) && p + i < length; ++i)
                field.shown[i] = field.text[size_t(p + i)];
        } else {
            // Re-entering from the right: the first p + 10 characters at place -p.
            for (int32_t j = 0; j < p + int32_t(kTextWidth) && j < length; ++j)
                field.shown[-p + j] = field.text[size_t(j)];
        }
        ++p;
        if (p >= field.size) p = -(int32_t(kTextWidth) - 1);
        field.position = p;
        return true;
    }
    if (field.mode == 2) {
        const uint32_t slot = tick % kSlots;
        const uint32_t previous = uint32_t(field.position) % kSlots;
        field.position = int32_t(slot);
        if (field.slots[slot] == field.slots[previous]) return false;
        ShowPage(field, field.slots[slot]);
        return true;
    }
    return false;
}

// Manager thread.
void Mod_RefreshDisplays(ModManager& mm) {
    assert(mm.OnManagerThread());
    std::lock_guard lock(mm.Lock());
    if (mm.test || mm.capture) return;
    const uint32_t tick = ++g_display_tick;
    for (ModChannel& ch : mm.ch) {
        if (!ch.has1 || !Mod_ScrollTextField(ch.text, tick)) continue;
        SendShown(mm, ch.text, ch.strip1, ch.addr1);
        if (ch.has2) SendShown(mm, ch.text, ch.strip2, ch.addr2);
    }
    for (ModUser& user : mm.user)
        if (Mod_ScrollTextField(user.text, tick) && user.has)
            SendShown(mm, user.text, 0, user.addr);
    for (ModAccessory& acc : mm.acc)
        if (Mod_ScrollTextField(acc.text, tick) && acc.has) SendShown(mm, acc.text, 0, acc.addr);
    if (Mod_ScrollTextField(mm.prod.text, tick) && mm.prod.has)
        SendShown(mm, mm.prod.text, 0, mm.prod.addr);
}

void Mod_SendPassArrow(ModManager& mm, uint8_t field, ModAddr addr, bool up) {
    static constexpr uint8_t kUp[5] = {0x08, 0x1C, 0x2A, 0x08, 0x08};
    static constexpr uint8_t kDown[5] = {0x08, 0x08, 0x2A, 0x1C, 0x08};
    SendDots(mm, field, addr, up ? kUp : kDown);
}
