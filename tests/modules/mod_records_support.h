// Test support for the surface-record, settings and back-end tests: every command frame is
// captured through the send sink as (address, command, bytes) instead of going to a bus; host
// messages, fader events and log lines are captured too; and each test starts from a module
// manager of its own in which it sets up by hand exactly the modules it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "common/platform/ring_queue.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"
#include "tests/modules/mod_output_sink.h"

namespace records_test {

using Cmd = SentCmd;

inline std::mutex g_lock;
inline std::vector<Cmd> g_sent;
inline std::vector<std::string> g_log;

inline void Sink(const CanFrame& frame) {
    Cmd c = DecodeSentFrame(frame);
    std::lock_guard guard(g_lock);
    g_sent.push_back(std::move(c));
}

inline void CaptureLog(int, const char* text) {
    std::lock_guard guard(g_lock);
    g_log.emplace_back(text);
}

// What was sent since the last call.
inline std::vector<Cmd> Take() {
    std::lock_guard guard(g_lock);
    std::vector<Cmd> out;
    out.swap(g_sent);
    return out;
}

inline std::vector<Cmd> Only(const std::vector<Cmd>& cmds, uint8_t cmd) {
    std::vector<Cmd> out;
    for (const Cmd& c : cmds) {
        if (c.cmd == cmd) out.push_back(c);
    }
    return out;
}

inline bool Has(const std::vector<Cmd>& cmds, const Cmd& wanted) {
    for (const Cmd& c : cmds) {
        if (c == wanted) return true;
    }
    return false;
}

// The text a module shows in a 10-character field after the 0x34/0x35 commands in cmds.
inline std::string FieldText(const std::vector<Cmd>& cmds, uint8_t addr, uint8_t field) {
    std::string shown(10, ' ');
    bool seen = false;
    for (const Cmd& c : cmds) {
        if (c.addr != addr || c.data.empty() || c.data[0] != field) continue;
        if (c.cmd == 0x34) {
            shown.assign(10, ' ');
            seen = true;
        } else if (c.cmd == 0x35 && c.data.size() == 7) {
            for (size_t i = 0; i < 5; ++i)
                shown[c.data[1] + i] = c.data[2 + i] ? char(c.data[2 + i]) : ' ';
            seen = true;
        }
    }
    if (!seen) return "<none>";
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    while (!shown.empty() && shown.front() == ' ') shown.erase(shown.begin());
    return shown;
}

// The key LED states sent to addr (0x30 pairs), last one wins; -1 when never sent.
inline int LedState(const std::vector<Cmd>& cmds, uint8_t addr, uint8_t key) {
    int state = -1;
    for (const Cmd& c : cmds) {
        if (c.addr != addr || c.cmd != 0x30) continue;
        for (size_t i = 0; i + 1 < c.data.size(); i += 2) {
            if (c.data[i] == key) state = c.data[i + 1];
        }
    }
    return state;
}

// Whether a channel record has both faders, the first on strip1 of addr1 and the second on
// strip2 of addr2; on failure the record as it is.
inline ::testing::AssertionResult HasFaders(const ModChannel& ch, ModAddr addr1, uint8_t strip1,
                                            ModAddr addr2, uint8_t strip2) {
    if (ch.has1 && ch.addr1 == addr1 && ch.strip1 == strip1 && ch.has2 && ch.addr2 == addr2 &&
        ch.strip2 == strip2)
        return ::testing::AssertionSuccess();
    char text[96];
    std::snprintf(text, sizeof text, "first %s %02X strip %d, second %s %02X strip %d",
                  ch.has1 ? "on" : "none", ch.addr1, ch.strip1, ch.has2 ? "on" : "none", ch.addr2,
                  ch.strip2);
    return ::testing::AssertionFailure() << text;
}

inline bool Logged(const std::string& part) {
    std::lock_guard guard(g_lock);
    for (const std::string& line : g_log) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

// A module manager of the test's own (every record, map and module state empty); the queues
// open so posts can be read.
class RecordsTest : public ::testing::Test, public OwnModManager {
protected:
    void SetUp() override {
        {
            std::lock_guard guard(g_lock);
            g_sent.clear();
            g_log.clear();
        }
        Log_SetSink(CaptureLog);
        Mod_SetSendSink(mm, Sink);
        queues_open_ = HostQueue_Open();
        ASSERT_TRUE(queues_open_);
    }
    void TearDown() override {
        Log_SetSink(nullptr);
        if (queues_open_) HostQueue_Close();
    }

    // A Working module with the given counts and variant code (bit 4: motorised faders).
    ModState& Working(ModAddr addr, uint8_t analog, uint8_t variant = 0, uint8_t encoders = 0) {
        ModState& m = mm.state[addr];
        m.state = kModWorking;
        m.analog_count = analog;
        m.encoder_count = encoders;
        m.key_count = 128;
        m.fw.variant = variant;
        m.motorised = analog > 0 && (variant & 0x10) ? 1 : 0;
        return m;
    }

    // Assigns strips of addr to channel-map entries and derives the records.
    void Map(ModAddr addr, std::initializer_list<uint8_t> entries) {
        ModChannelMapEntry& map = mm.chmap[addr];
        map = ModChannelMapEntry{};
        for (uint8_t e : entries) map.entry[map.count++] = e;
        Mod_CheckChannelMap(mm);
    }

    static std::vector<HostMsg> TakeMsgs() {
        std::vector<HostMsg> out;
        HostMsg msg;
        while (HostQueue_Take(1, &msg)) out.push_back(msg);
        return out;
    }

    static std::vector<FaderEvent> TakeFaderEvents() {
        std::vector<FaderEvent> out;
        FaderEvent event;
        while (Queue_Get(1, HostQueue_Fader(), &event)) out.push_back(event);
        return out;
    }

    bool queues_open_ = false;
};

}  // namespace records_test
