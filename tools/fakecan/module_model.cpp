// Decoding of the console's output commands into the visible state of one module. See
// module_model.h; the byte layouts below are those of the module command set (LED pairs 0x30,
// number and icon displays 0x31-0x33, text halves 0x34/0x35, bar graphs 0x36/0x37, brightness
// 0x38, key labels 0x39, LED rows 0x3A, key colours 0x3B, display setting 0x3C, circular bar
// graphs 0x3D, OLED 0x3E, motor target 0x48, motor coefficients 0x4B).
#include "tools/fakecan/module_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/fakecan/can_wire.h"

namespace fakecan {

namespace {

// Two upper-case digits of the low byte only. The fixed width keeps a numeric sort order among
// entries whose keys differ just in this number.
std::string Hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// A zero byte prints as a space and any other byte outside printable ASCII as "?", so text from
// the wire cannot break the one-line output.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += u == 0 ? ' ' : (u < 0x20 || u >= 0x7F) ? '?' : c;
    }
    return out + "\"";
}

// The 3x5 dot font of the number displays: rows of each digit, dots in bits 4-6.
constexpr uint8_t kDigitRows[10][5] = {
    {0x20, 0x50, 0x50, 0x50, 0x20}, {0x20, 0x30, 0x20, 0x20, 0x70}, {0x30, 0x40, 0x60, 0x10, 0x70},
    {0x30, 0x40, 0x70, 0x40, 0x30}, {0x50, 0x50, 0x70, 0x40, 0x40}, {0x70, 0x10, 0x70, 0x40, 0x30},
    {0x70, 0x10, 0x70, 0x50, 0x70}, {0x70, 0x40, 0x20, 0x20, 0x20}, {0x70, 0x50, 0x70, 0x50, 0x70},
    {0x70, 0x50, 0x70, 0x40, 0x70},
};

// The display pattern of n as the number displays show it: one digit centred, two digits side
// by side, and from 100 on the last two digits narrowed with a marker dot in rows 0 and 1.
void NumberRows(int n, uint8_t rows[5]) {
    // The pattern keeps only whether n reached 100, not how often: 250 gives the same dots as 150.
    const bool hundreds = n >= 100;
    const int m = n % 100;
    for (int r = 0; r < 5; ++r) {
        uint8_t v;
        if (m < 10) {
            v = uint8_t(kDigitRows[m][r] >> 2);
        } else if (!hundreds) {
            // Bit 0 is the leftmost dot. The tens move to bits 0-2, the units stay in 4-6 and bit
            // 3 is the gap: row 0 of 42 is 0x05 | 0x30 = 0x35.
            v = uint8_t((kDigitRows[m / 10][r] >> 4) | kDigitRows[m % 10][r]);
        } else {
            // The tens end up in bits 0-2 and the units in 3-5 with no gap, which frees bit 6 for
            // the marker. Row 0 of 142 is (0x0A | 0x30) >> 1 = 0x1D, and 0x5D with the marker.
            v = uint8_t(((kDigitRows[m / 10][r] >> 3) | kDigitRows[m % 10][r]) >> 1);
        }
        if (hundreds && r < 2) v |= 0x40;
        rows[r] = v;
    }
}

}  // namespace

// Works backwards from dots to meaning by comparing with known patterns, first match wins. Rows
// that match nothing come back as hex, so no pattern is lost.
std::string ModuleModel::DescribeRows(const uint8_t rows[5]) {
    static const uint8_t kUp[5] = {0x08, 0x1C, 0x2A, 0x08, 0x08};
    static const uint8_t kDown[5] = {0x08, 0x08, 0x2A, 0x1C, 0x08};
    auto same = [&](const uint8_t* p) {
        for (int i = 0; i < 5; ++i)
            if (rows[i] != p[i]) return false;
        return true;
    };
    if (same(kUp)) return "arrow up";
    if (same(kDown)) return "arrow down";
    uint8_t r[5];
    // Going up to 199 covers each pattern NumberRows can draw, since larger numbers repeat those
    // of 100 to 199.
    for (int n = 0; n < 200; ++n) {
        NumberRows(n, r);
        if (same(r)) return "number " + std::to_string(n);
    }
    bool flat = true;
    for (int i = 1; i < 5; ++i) flat = flat && rows[i] == rows[0];
    if (flat) {
        if (rows[0] == 0) return "dots 0";
        if (rows[0] == 0x7F) return "dots 8";
        // A single dot column repeated in all five rows is a level: 0x04 is bit 2, so "dots 3".
        for (int level = 1; level <= 7; ++level)
            if (rows[0] == (1u << (level - 1))) return "dots " + std::to_string(level);
    }
    return "rows " + HexBytes(rows, 5);
}

// Stores the value and reports it, but stays quiet when the entry already holds it, so a repeated
// command gives no second change. The entry is updated before the callback runs.
void ModuleModel::Set(const std::string& key, const std::string& value, const Change& change) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == value) return;
    entries_[key] = value;
    if (change) change(key, &value);
}

// A null value pointer tells the callback that the entry is gone. Erasing a key that has no entry
// reports nothing.
void ModuleModel::Erase(const std::string& key, const Change& change) {
    if (entries_.erase(key) && change) change(key, nullptr);
}

void ModuleModel::EraseWithPrefix(const std::string& prefix, const Change& change) {
    // The keys are copied first because Erase removes the map node, which would invalidate both
    // the iterator and a key reference into it.
    std::vector<std::string> gone;
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        gone.push_back(it->first);
    for (const auto& k : gone) Erase(k, change);
}

// Drops and reports every entry except the motor targets, which outlast the power-off. "pid" does
// not start with "motor " and goes too.
void ModuleModel::PowerOff(const Change& change) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entries_)
        if (k.compare(0, 6, "motor ") != 0) keys.push_back(k);
    for (const auto& k : keys) Erase(k, change);
    // These buffers hold the raw content that entries are rebuilt from. If they stayed, the next
    // half text or label line would bring old content back.
    text_.clear();
    oled_.clear();
    label_.clear();
}

// Rebuilds the entry from the ten-character buffer, which the caller must have updated first. A
// field of only spaces and zero bytes counts as blank and has no entry.
void ModuleModel::TextChanged(uint8_t field, const Change& change) {
    const std::string& t = text_[field];
    bool blank = true;
    for (char c : t) blank = blank && (c == 0 || c == ' ');
    const std::string key = "text " + Hex2(field);
    if (blank)
        Erase(key, change);
    else
        Set(key, Quoted(t), change);
}

void ModuleModel::OledChanged(uint8_t area, uint8_t y, const Change& change) {
    // Must agree with the character step in Apply's 0x3E case. With different widths, neighbouring
    // characters would no longer join into one run.
    static const auto width = [](uint8_t font) { return font >= 6 ? 9 : font >= 4 ? 8 : 6; };
    char keybuf[32];
    std::snprintf(keybuf, sizeof keybuf, "oled %X y%02u", area, y);
    auto it = oled_.find({area, y});
    // A row can exist but be empty: a text command with no characters creates it through
    // operator[]. It is removed here, along with its entry.
    if (it == oled_.end() || it->second.empty()) {
        if (it != oled_.end()) oled_.erase(it);
        Erase(keybuf, change);
        return;
    }
    // Runs of characters that sit next to each other in one font.
    std::string value;
    // No character has this x, so the first one always opens a run.
    int next_x = -1000;
    uint8_t run_font = 0;
    for (const auto& [x, fc] : it->second) {
        // Needs the characters in ascending x. "AB" in font 4 at x 10 lies at 10 and 18 and gives
        // x10 f4 "AB"; a gap or another font closes the quote and starts a new run.
        if (x != next_x || fc.first != run_font) {
            if (!value.empty()) value += "\" ";
            char head[32];
            std::snprintf(head, sizeof head, "x%d f%u \"", x, unsigned(fc.first));
            value += head;
            run_font = fc.first;
        }
        value += fc.second;
        next_x = x + width(fc.first);
    }
    value += "\"";
    Set(keybuf, value, change);
}

// Decodes one command with n data bytes at d. False means the command is unknown or its data does
// not fit, and in that case no entry has been changed.
bool ModuleModel::Apply(uint8_t cmd, const uint8_t* d, uint8_t n, const Change& change) {
    switch (cmd) {
        case 0x30:  // key LED pairs
            // A trailing byte without a partner is ignored. Value 0 is the power-on state, so it
            // erases the entry.
            for (uint8_t i = 0; i + 1 < n; i += 2) {
                const std::string key = "led " + Hex2(d[i]);
                if (d[i + 1] == 0)
                    Erase(key, change);
                else
                    Set(key, Hex2(d[i + 1]), change);
            }
            return true;
        case 0x31:  // icon or number display off
            if (n < 2) return false;
            // Commands 0x31 to 0x33 share the "disp" key, so the latest one replaces what the
            // display showed before.
            if (d[1] == 0)
                Erase("disp " + Hex2(d[0]), change);
            else
                Set("disp " + Hex2(d[0]), "off " + std::to_string(d[1]), change);
            return true;
        case 0x32:  // icon on
            if (n < 2) return false;
            Set("disp " + Hex2(d[0]), "icon " + std::to_string(d[1]), change);
            return true;
        case 0x33:  // number display dot pattern
            if (n < 6) return false;
            Set("disp " + Hex2(d[0]), DescribeRows(d + 1), change);
            return true;
        case 0x34:  // blank text field (and its bar graph)
            if (n < 1) return false;
            text_[d[0]] = std::string(10, ' ');
            TextChanged(d[0], change);
            Erase("bar " + Hex2(d[0]), change);
            return true;
        case 0x35: {  // half a text field
            if (n < 2 || (d[1] != 0 && d[1] != 5)) return false;
            std::string& t = text_[d[0]];
            // A field seen for the first time is an empty string; without this the writes below
            // would run past its end.
            if (t.size() != 10) t.assign(10, ' ');
            // Characters absent from a short frame become spaces: with d[1] = 5 and n = 4, columns
            // 5 and 6 are set and 7 to 9 blanked.
            for (int i = 0; i < 5; ++i) t[size_t(d[1] + i)] = i + 2 < n ? char(d[i + 2]) : ' ';
            TextChanged(d[0], change);
            return true;
        }
        case 0x36:  // bar graph full
            if (n < 1) return false;
            Set("bar " + Hex2(d[0]), "full", change);
            return true;
        case 0x37: {  // bar graph level: column 0 holds one bit, 3 + the level's step in its group
            if (n < 3) return false;
            // The highest set bit from 3 to 7 wins, and bits 0-2 are ignored. For d[1] = 2 and
            // d[2] = 0x20, r is 2 and the level 2 * 5 + 2 + 1 = 13.
            int r = -1;
            for (int b = 3; b <= 7; ++b)
                if (d[2] & (1u << b)) r = b - 3;
            if (r < 0) return false;
            Set("bar " + Hex2(d[0]), std::to_string(d[1] * 5 + r + 1), change);
            return true;
        }
        case 0x38:  // brightness pairs [item, value]
            for (uint8_t i = 0; i + 1 < n; i += 2)
                Set("bright " + Hex2(d[i]), std::to_string(d[i + 1]), change);
            return true;
        case 0x39: {  // one key label line at height y
            if (n < 2) return false;
            std::string line(reinterpret_cast<const char*>(d + 2), size_t(n - 2));
            label_[d[0]][d[1]] = line;
            std::string value;
            // One frame brings one line, but the entry shows the whole label, so it is put
            // together again from all lines stored for the key.
            for (const auto& [y, text] : label_[d[0]]) {
                if (!value.empty()) value += " ";
                char head[16];
                std::snprintf(head, sizeof head, "y%u ", unsigned(y));
                value += head;
                value += Quoted(text);
            }
            Set("label " + Hex2(d[0]), value, change);
            return true;
        }
        case 0x3A:  // LED row; off also clears the key's label
            if (n < 2) return false;
            if (d[1] == 0xFE) {
                Erase("ledrow " + Hex2(d[0]), change);
                // The stored lines must go with the entry, or the next 0x39 for this key would
                // show them again.
                label_.erase(d[0]);
                Erase("label " + Hex2(d[0]), change);
            } else if (d[1] == 0xFF) {
                // Integer division groups the byte in steps of eight: 0 to 7 gives 1, 20 gives 3
                // and 255 gives 32.
                Set("ledrow " + Hex2(d[0]), n >= 3 ? std::to_string(d[2] / 8 + 1) : "full", change);
            } else {
                return false;
            }
            return true;
        case 0x3B: {  // the two colours of a key
            if (n < 7) return false;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%02X%02X%02X/%02X%02X%02X", d[1], d[2], d[3], d[4],
                          d[5], d[6]);
            Set("colour " + Hex2(d[0]), buf, change);
            return true;
        }
        case 0x3C:
            if (n < 2) return false;
            Set("dispset", std::to_string(d[1]), change);
            return true;
        case 0x3D: {  // circular bar graphs: [k, v] or batched [k, v, (k+2)<<4|(k+1), v, v]
            // The value is big-endian: 0x01 0x2C is 300. Zero is the power-on state and erases the
            // entry.
            auto put = [&](uint8_t index, uint8_t hi, uint8_t lo) {
                const unsigned v = unsigned(hi) << 8 | lo;
                if (v == 0)
                    Erase("cbg " + Hex2(index), change);
                else
                    Set("cbg " + Hex2(index), std::to_string(v), change);
            };
            if (n == 3) {
                put(d[0], d[1], d[2]);
            } else if (n == 8) {
                put(d[0], d[1], d[2]);
                // The low nibble names the second graph and the high nibble the third: 0x32 sends
                // d[4..5] to graph 2 and d[6..7] to graph 3.
                put(d[3] & 15, d[4], d[5]);
                put(d[3] >> 4, d[6], d[7]);
            } else if (n == 6) {
                put(d[0], d[1], d[2]);
                put(d[3], d[4], d[5]);
            } else {
                return false;
            }
            return true;
        }
        case 0x3E: {  // OLED text run or bar
            if (n < 3) return false;
            // The low nibble selects the action: 0 clears, 1 draws a bar, and from 2 on it is the
            // font of a text run.
            const uint8_t area = d[0] >> 4, low = d[0] & 15;
            if (low <= 1) {
                if (n < 5) return false;
                const uint8_t y = d[2], h = d[4];
                if (low == 0) {
                    // A clearing bar: everything drawn in those rows goes.
                    std::vector<uint8_t> rows;
                    // Rows are collected before erasing, which would invalidate the loop's
                    // iterator. The sum y + h is computed as int, so it does not wrap at 256. A
                    // text row counts by its own y alone.
                    for (const auto& [ay, chars] : oled_)
                        if (ay.first == area && ay.second >= y && ay.second < y + h)
                            rows.push_back(ay.second);
                    for (uint8_t row : rows) {
                        oled_.erase({area, row});
                        OledChanged(area, row, change);
                    }
                    char pre[16];
                    std::snprintf(pre, sizeof pre, "oledbar %X ", area);
                    std::vector<std::string> bars;
                    // Bars have no buffer besides their entries, so their height is read back from
                    // the key: in "oledbar 1 y05" the extra 1 skips the "y" and atoi gives 5.
                    for (const auto& [k, v] : entries_) {
                        if (k.compare(0, std::strlen(pre), pre) != 0) continue;
                        const int by = std::atoi(k.c_str() + std::strlen(pre) + 1);
                        if (by >= y && by < y + h) bars.push_back(k);
                    }
                    for (const auto& k : bars) Erase(k, change);
                } else {
                    char key[24];
                    std::snprintf(key, sizeof key, "oledbar %X y%02u", area, y);
                    Set(key, "h" + std::to_string(h), change);
                }
                return true;
            }
            const uint8_t font = low;
            const int w = font >= 6 ? 9 : font >= 4 ? 8 : 6;
            auto& row = oled_[{area, d[2]}];
            int x = d[1];
            // A character replaces the one stored at exactly the same x; others in the row stay.
            // Font 6 at x 100 puts three characters at 100, 109 and 118.
            for (uint8_t i = 3; i < n; ++i, x += w) row[x] = {font, char(d[i])};
            OledChanged(area, d[2], change);
            return true;
        }
        case 0x48: {  // motor fader target
            if (n < 4) return false;
            // The position is big-endian, so 0x02 0x80 with mode byte 1 reads "640 mode 01".
            Set("motor " + Hex2(d[0]),
                std::to_string(unsigned(d[1]) << 8 | d[2]) + " mode " + Hex2(d[3]), change);
            return true;
        }
        case 0x4B: {  // motor control coefficients
            if (n < 8) return false;
            char buf[64];
            // The three gains are big-endian 16-bit values, the last two figures single bytes;
            // together they fill all eight data bytes.
            std::snprintf(buf, sizeof buf, "kp %u ki %u kd %u vlim %u acc %u",
                          unsigned(d[0]) << 8 | d[1], unsigned(d[2]) << 8 | d[3],
                          unsigned(d[4]) << 8 | d[5], d[6], d[7]);
            Set("pid", buf, change);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace fakecan
