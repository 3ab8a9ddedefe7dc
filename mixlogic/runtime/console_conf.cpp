// The console configuration (console_conf.h).
#include "mixlogic/runtime/console_conf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/cmsg/cmsg2.h"

// Turns the host's channel and phone texts into tables and derives bit masks from them in a
// separate step. The setters change only the tables, so a reader between a setter and commit()
// sees new entries beside the old masks. Each getter copies under the lock, but two getter calls
// may straddle an update.
void c_console_conf::set_channels(const char* mask_text) {
    if (!mask_text) return;
    std::lock_guard lock(m_lock);
    const size_t len = std::strlen(mask_text);
    for (size_t i = 0; i < m_channels.size(); ++i)
        m_channels[i] = (i < len && mask_text[i] == '1') ? 1 : 0;
}

void c_console_conf::set_phones(CMsg2* phon) {
    std::lock_guard lock(m_lock);
    // A null phon skips the loop and leaves every line as it was.
    for (unsigned k = 0; phon && k < m_phones.size(); ++k) {
        char tag_text[5];
        std::snprintf(tag_text, sizeof tag_text, "CH%02u", k + 1);
        const uint32_t tag = FCC({tag_text[0], tag_text[1], tag_text[2], tag_text[3], 0});
        const CMsg2Item* item = phon->Find(tag);
        const char* text = item && item->type == kMsgString ? phon->GetString(tag) : nullptr;
        svsr_phone_entry& e = m_phones[k];
        // A line without text loses only this flag; its old fields stay in the table, so readers
        // must check used.
        e.used = text ? 1 : 0;
        if (!text) continue;
        std::string_view rest(text);
        for (int f = 0; f < 3; ++f) {
            if (rest.data() == nullptr) break;  // fewer fields: the rest keep their text
            const size_t comma = rest.find(',');
            std::string_view field = rest.substr(0, comma);
            // Cuts a field to 31 bytes, leaving room for the terminator.
            const size_t n = std::min(field.size(), sizeof e.field[f] - 1);
            std::memcpy(e.field[f], field.data(), n);
            e.field[f][n] = 0;
            if (comma == std::string_view::npos) break;
            // After "a," the remainder is empty but still counts: field 1 is cleared, field 2
            // keeps its text.
            rest = rest.substr(comma + 1);
        }
    }
}

void c_console_conf::commit() {
    std::lock_guard lock(m_lock);
    uint64_t mask = 0;
    // The one must be 64 bits wide for shifts up to 63; channels 1 and 3 alone give 5.
    for (size_t i = 0; i < m_channels.size(); ++i)
        if (m_channels[i]) mask |= uint64_t(1) << i;
    uint16_t phones = 0;
    for (size_t k = 0; k < m_phones.size(); ++k)
        if (m_phones[k].used) phones = uint16_t(phones | (1u << k));
    m_channel_mask = mask;
    m_phone_mask = phones;
    m_configured = true;
}

std::array<uint8_t, 64> c_console_conf::channel_present() const {
    std::lock_guard lock(m_lock);
    return m_channels;
}

std::array<svsr_phone_entry, 16> c_console_conf::phone_module_tbl() const {
    std::lock_guard lock(m_lock);
    return m_phones;
}

uint64_t c_console_conf::channel_mask() const {
    std::lock_guard lock(m_lock);
    return m_channel_mask;
}

uint16_t c_console_conf::phone_mask() const {
    std::lock_guard lock(m_lock);
    return m_phone_mask;
}

bool c_console_conf::configured() const {
    std::lock_guard lock(m_lock);
    return m_configured;
}
