// The console configuration: which of the 64 channels this console has, its 16 phone lines
// (three texts each) and whether it mixes in surround. The host sends it inside CONF
// (CMSK, PHON, SURR); the supervisor (svsr.h) owns the one object of the engine, applies what
// arrives and hands it to whoever reads it. Readers get copies, never references into the tables.
//
// Threads: written on the transaction that serves the host's CONF, read from any transaction.
// Locking: one mutex guards the tables, the masks and the configured flag; it is a leaf (nothing
// is called while it is held) and comes after the supervisor's layer mutex and engine lock. The
// surround flag is an atomic of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class CMsg2;

// One phone line of the console configuration: three texts of up to 31 characters.
struct svsr_phone_entry {
    uint8_t used = 0;
    char field[3][32] = {};
};

class c_console_conf {
public:
    // CMSK: character i of the text ('1' or not) says whether channel i + 1 is present; channels
    // past the text's end are absent.
    void set_channels(const char* mask_text);
    // PHON{CH01..CH16 = "a,b,c"}: a line with a text gets up to three comma-separated fields (a
    // text with fewer keeps the rest as they were); a line without one is unused.
    void set_phones(CMsg2* phon);
    void set_surround(bool on) { m_surround = on ? 1 : 0; }
    // After channels or phones changed: the masks follow the tables and the console counts as
    // configured from now on.
    void commit();

    // Copies for other layers.
    std::array<uint8_t, 64> channel_present() const;
    std::array<svsr_phone_entry, 16> phone_module_tbl() const;
    bool surround_enabled() const { return m_surround.load() != 0; }
    // The channel mask (bit i: channel i + 1) and phone mask (bit k: entry k + 1) last committed.
    uint64_t channel_mask() const;
    uint16_t phone_mask() const;
    // A CMSK or PHON has been committed since the start.
    bool configured() const;

private:
    mutable std::mutex m_lock;  // guards everything below but the surround flag
    std::array<uint8_t, 64> m_channels{};
    std::array<svsr_phone_entry, 16> m_phones{};
    uint64_t m_channel_mask = 0;
    uint16_t m_phone_mask = 0;
    bool m_configured = false;
    std::atomic<uint8_t> m_surround{0};
};
