// Test support for the module tests: a send sink that records every command frame as (address,
// command, data bytes), and a module manager of each test's own so that each test builds exactly
// the modules it needs. The surface-record tests (mod_records_support.h) build on
// the same command form, frame decoding and manager.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "host/modules/mod_manager.h"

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

// A module manager of the test's own, installed for the `Mod_*` back ends while the test runs:
// each test starts from the records of a new manager instead of resetting shared ones.
class OwnModManager {
protected:
    OwnModManager() { SentCmds().clear(); }

    std::unique_ptr<ModManager> owned_manager_ = std::make_unique<ModManager>();
    ModManager& mm = *owned_manager_;
    ModInstallation installed_{mm};
};

// A Working module with the given input counts.
inline ModState& MakeWorking(ModManager& mm, ModAddr addr, uint8_t analog, uint8_t encoders,
                             uint8_t keys, bool motorised = false) {
    ModState& m = mm.state[addr];
    m.state = kModWorking;
    m.analog_count = analog;
    m.encoder_count = encoders;
    m.key_count = keys;
    m.motorised = motorised ? 1 : 0;
    return m;
}
