// Test support for the module tests: a send sink that records every command frame as (address,
// command, data bytes), and a reset of the module state and surface records so that each test
// builds exactly the modules it needs. The surface-record tests (mod_records_support.h) build on
// the same command form, frame decoding and module reset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "host/modules/mod_internal.h"

struct SentCmd {
    uint8_t addr = 0;
    uint8_t cmd = 0;  // bit 7 set for interface commands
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

// A module frame as the identifier's destination and command; an interface frame (identifier
// bit 26) as address 0xFF and its command with bit 7 set.
inline SentCmd DecodeSentFrame(const CanFrame& frame) {
    SentCmd c;
    if (frame.identifier & 0x4000000) {
        c.addr = 0xFF;
        c.cmd = static_cast<uint8_t>(0x80 | (frame.identifier & 0x7F));
    } else {
        c.addr = static_cast<uint8_t>(frame.identifier >> 18);
        c.cmd = static_cast<uint8_t>(frame.identifier & 0x7F);
    }
    c.data.assign(frame.data, frame.data + frame.length);
    return c;
}

inline void RecordSentFrame(const CanFrame& frame) {
    SentCmds().push_back(DecodeSentFrame(frame));
}

// Takes what was sent since the last call.
inline std::vector<SentCmd> TakeSent() {
    std::vector<SentCmd> out;
    out.swap(SentCmds());
    return out;
}

// Every module back to its power-on state (knowing its own address), no channel or phone map,
// and test mode, capture mode and the fader offset off. The surface records are left alone.
inline void ResetModuleStates() {
    for (int a = 0; a < 256; ++a) {
        ModState& m = g_mod_state[a];
        m = ModState{};
        m.address = static_cast<uint8_t>(a);
        m.type = static_cast<uint8_t>(a >> 4);
        m.id = static_cast<uint8_t>(a & 15);
    }
    for (ModChannelMapEntry& e : g_mod_chmap) e = ModChannelMapEntry{};
    for (uint8_t& u : g_mod_phonemap) u = 0;
    g_mod_test = false;
    g_mod_capture = false;
    g_mod_fader_offset = 0;
}

inline void ResetModuleWorld() {
    ResetModuleStates();
    for (ModChannel& ch : g_mod_ch) ch = ModChannel{};
    for (ModUser& u : g_mod_user) u = ModUser{};
    for (ModAccessory& a : g_mod_acc) a = ModAccessory{};
    g_mod_master = ModMaster{};
    g_mod_prod = ModProduction{};
    g_mod_icom = ModIntercom{};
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
