// Test support for the module output and input tests: a send sink that records every command
// frame as (address, command, data bytes), and a reset of the module state and surface records
// so that each test builds exactly the modules it needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "host/surface/mod_internal.h"

struct SentCmd {
    uint8_t addr = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
    bool operator==(const SentCmd&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SentCmd& c) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X [0x%02X]", c.addr, c.cmd);
    os << text;
    for (uint8_t b : c.data) {
        std::snprintf(text, sizeof text, " %02X", b);
        os << text;
    }
    return os;
}

inline std::vector<SentCmd>& SentCmds() {
    static std::vector<SentCmd> sent;
    return sent;
}

// Module frames only (the identifier's destination and command); the tests send no others.
inline void RecordSentFrame(const CanFrame& frame) {
    SentCmd c;
    c.addr = uint8_t(frame.identifier >> 18);
    c.cmd = uint8_t(frame.identifier & 0x7F);
    c.data.assign(frame.data, frame.data + frame.length);
    SentCmds().push_back(c);
}

// Takes what was sent since the last call.
inline std::vector<SentCmd> TakeSent() {
    std::vector<SentCmd> out;
    out.swap(SentCmds());
    return out;
}

inline void ResetModuleWorld() {
    for (ModState& m : g_mod_state) m = ModState{};
    for (int a = 0; a < 256; ++a) {
        g_mod_state[a].address = uint8_t(a);
        g_mod_state[a].type = uint8_t(a >> 4);
        g_mod_state[a].id = uint8_t(a & 15);
    }
    for (ModChannelMapEntry& e : g_mod_chmap) e = ModChannelMapEntry{};
    for (uint8_t& u : g_mod_phonemap) u = 0;
    for (ModChannel& ch : g_mod_ch) ch = ModChannel{};
    for (ModUser& u : g_mod_user) u = ModUser{};
    for (ModAccessory& a : g_mod_acc) a = ModAccessory{};
    g_mod_master = ModMaster{};
    g_mod_prod = ModProduction{};
    g_mod_icom = ModIntercom{};
    g_mod_test = false;
    g_mod_capture = false;
    g_mod_fader_offset = 0;
    SentCmds().clear();
}

// A Working module with the given input counts.
inline ModState& MakeWorking(ModAddr addr, uint8_t analog, uint8_t encoders, uint8_t keys,
                             bool motorised = false) {
    ModState& m = g_mod_state[addr];
    m.state = kModWorking;
    m.analog_count = analog;
    m.encoder_count = encoders;
    m.key_count = keys;
    m.motorised = motorised ? 1 : 0;
    return m;
}
