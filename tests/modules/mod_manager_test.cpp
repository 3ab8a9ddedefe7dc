// The module manager driven by hand: the step functions take the time, the commands go to the
// send sink, host messages to a real host queue, log lines to a kept list. Covers the sign-up
// machine, the alive exchange with its 7-bit sequence and time-outs, the tick schedule, the
// interface frames (status, GPIO, boot loader) and the leaving of Working; last, the threads
// started by Mod_Init against a loopback CAN interface. Each test drives a manager of its own.
#include "host/modules/mod_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"
#include "tests/support/scratch.h"

namespace {

std::mutex g_lock;
std::vector<CanFrame> g_sent;
std::vector<std::string> g_log;

void Capture(const CanFrame& f) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_sent.push_back(f);
}
void KeepLog(int, const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.emplace_back(text);
}

// A command as the sink saw it.
struct Cmd {
    uint32_t id;
    std::vector<uint8_t> data;
    bool operator==(const Cmd& o) const { return id == o.id && data == o.data; }
};
std::ostream& operator<<(std::ostream& os, const Cmd& c) {
    os << std::hex << "0x" << c.id << " [";
    for (uint8_t b : c.data) os << " " << int(b);
    return os << " ]" << std::dec;
}
Cmd To(ModAddr a, uint8_t cmd, std::initializer_list<uint8_t> data = {}) {
    return Cmd{Mod_FrameId(a, cmd), data};
}

class ModManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_sent.clear();
            g_log.clear();
        }
        Log_SetSink(&KeepLog);
        Mod_SetSendSink(mm, &Capture);
        ASSERT_TRUE(HostQueue_Open());
        Mod_ManagerStart(mm, now_);
    }
    void TearDown() override {
        HostQueue_Close();
        Log_SetSink(nullptr);
    }

    // Every command sent since the last call.
    std::vector<Cmd> Sent() {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<Cmd> out;
        for (const CanFrame& f : g_sent) out.push_back({f.identifier, {f.data, f.data + f.length}});
        g_sent.clear();
        return out;
    }
    // The commands sent to one module since the last call (others are dropped).
    std::vector<Cmd> SentTo(ModAddr a) {
        std::vector<Cmd> out;
        for (const Cmd& c : Sent())
            if ((c.id & 0x1C000000) == 0 && (c.id >> 18) == a) out.push_back(c);
        return out;
    }
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const std::string& l : g_log)
            if (l == line) return true;
        return false;
    }
    size_t CountLogged(const std::string& line) {
        std::lock_guard<std::mutex> guard(g_lock);
        size_t n = 0;
        for (const std::string& l : g_log) n += l == line;
        return n;
    }

    void Tick() {
        now_ += 250;
        Mod_ManagerTick(mm, now_);
    }
    // Runs ticks until one sends an alive request; returns its sequence. Keeps the other
    // commands of that tick for Sent().
    uint8_t NextAlive() {
        for (int i = 0; i < 4; ++i) {
            size_t from;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                from = g_sent.size();
            }
            Tick();
            std::lock_guard<std::mutex> guard(g_lock);
            for (size_t j = from; j < g_sent.size(); ++j)
                if (g_sent[j].identifier == Mod_FrameId(kModAll, 0x53)) return g_sent[j].data[0];
        }
        ADD_FAILURE() << "no alive request in four ticks";
        return 0;
    }
    void Msg(ModAddr src, uint8_t cmd, std::initializer_list<uint8_t> data = {}) {
        ModMsg m;
        m.cmd = cmd;
        m.src = src;
        m.type = ModType(src);
        m.id = ModId(src);
        m.length = uint8_t(data.size());
        std::copy(data.begin(), data.end(), m.data);
        m.time = now_ + 5;
        Mod_ManagerOnMsg(mm, m);
    }
    void Special(uint8_t cmd, std::initializer_list<uint8_t> data) {
        ModMsg m;
        m.cmd = cmd;
        m.src = 0xFF;
        m.type = 0xFF;
        m.length = uint8_t(data.size());
        std::copy(data.begin(), data.end(), m.data);
        m.time = now_;
        Mod_ManagerOnMsg(mm, m);
    }
    void Alive(ModAddr a, uint8_t seq, bool configured) {
        Msg(a, 0x54, {uint8_t(seq | (configured ? 0x80 : 0))});
    }
    ModState& State(ModAddr a) { return mm.state[a]; }

    // The whole sign-up, to Working.
    void SignUp(ModAddr a, uint8_t variant = 0x10, uint8_t keys0 = 0) {
        Alive(a, NextAlive(), false);
        Alive(a, NextAlive(), true);
        Msg(a, 0x56);
        Msg(a, 0x59, {variant, 0x12, 0x03, 0x45, 0x28, 0x02, 0x20, 0x24});
        Msg(a, 0x10, {keys0, 0, 0, 0, 0, 0, 0, 0});
        Msg(a, 0x11, {0x10, 0x00, 0x20, 0x00});
        Msg(a, 0x15, {0x00, 0x05});
        Msg(a, 0x57);
        ASSERT_EQ(State(a).state, kModWorking);
        Sent();
    }

    // The test's own manager: its steps run on the test's thread, as no manager thread runs.
    std::unique_ptr<ModManager> owned_ = std::make_unique<ModManager>();
    ModManager& mm = *owned_;
    uint64_t now_ = 100000;
};

TEST_F(ModManagerTest, StartFrames) {
    // SetUp ran Mod_ManagerStart.
    Sent();
    mm.itf.gpio_out[2] = 0x40;
    Mod_ManagerStart(mm, now_);
    EXPECT_EQ(Sent(),
              (std::vector<Cmd>{To(0xFF, 0x52, {0}), To(0xFF, 0xA0, {0, 0, 0x40, 0, 0, 0, 0, 0}),
                                To(0xFF, 0xB0, {0, 0, 0, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(Mod_AliveSeq(mm), 0);
}

TEST_F(ModManagerTest, TickSchedule) {
    Sent();
    Tick();  // L 0: alive request 1
    EXPECT_EQ(Sent(), (std::vector<Cmd>{To(0xFF, 0x53, {1})}));
    Tick();  // L 1: nothing but the displays
    EXPECT_TRUE(Sent().empty());
    Tick();  // L 2: bus clock, low 32 bits of the ms clock, big-endian
    const uint32_t t = uint32_t(now_);
    EXPECT_EQ(Sent(),
              (std::vector<Cmd>{To(
                  0xFF, 0x50, {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)})}));
    Tick();
    Tick();  // L 4: alive request 2
    EXPECT_EQ(Sent(), (std::vector<Cmd>{To(0xFF, 0x53, {2})}));
    Tick();
    Tick();  // L 6: time of day, then the interface status request
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, Mod_FrameId(0xFF, 0x51));
    ASSERT_EQ(sent[0].data.size(), 5u);
    EXPECT_LT(sent[0].data[0], 24);
    EXPECT_LT(sent[0].data[1], 60);
    EXPECT_LT((sent[0].data[3] << 8 | sent[0].data[4]), 1000);
    EXPECT_EQ(sent[1], To(0xFF, 0x90, {0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1].id, 0x4007010u);
}

TEST_F(ModManagerTest, SignUpCommandByCommand) {
    const ModAddr a = 0x12;
    Sent();
    Alive(a, NextAlive(), false);
    EXPECT_EQ(State(a).state, kModAlive);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x52, {2})}));
    Alive(a, NextAlive(), true);
    EXPECT_EQ(State(a).state, kModSignUp1);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x55)}));
    EXPECT_GE(State(a).ping, 0);
    Msg(a, 0x56);
    EXPECT_EQ(State(a).state, kModSignUp1a);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x58)}));
    Msg(a, 0x59, {0x17, 0x12, 0x03, 0x45, 0x28, 0x02, 0x20, 0x24});
    EXPECT_EQ(State(a).state, kModSignUp2);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x00)}));
    const ModFirmware& fw = State(a).fw;
    EXPECT_EQ(fw.variant, 0x17);
    EXPECT_EQ(fw.hw_rev, 12);
    EXPECT_EQ(fw.major, 3);
    EXPECT_EQ(fw.minor, 45);
    EXPECT_EQ(fw.date_a, 28);
    EXPECT_EQ(fw.date_b, 2);
    EXPECT_EQ(fw.year, 2024);
    Msg(a, 0x10, {0x08, 0, 0, 0, 0, 0, 0, 0x80});
    EXPECT_EQ(State(a).state, kModSignUp3);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x01)}));
    EXPECT_EQ(State(a).key_count, 64);
    EXPECT_TRUE(Mod_KeyBit(State(a), 3));
    EXPECT_TRUE(Mod_KeyBit(State(a), 63));
    Msg(a, 0x11, {0x12, 0x34, 0x56, 0x78, 0x9A});  // odd length: the last word is cut
    EXPECT_EQ(State(a).state, kModSignUp4);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x02)}));
    EXPECT_EQ(State(a).analog_count, 3);
    EXPECT_EQ(State(a).analog[0], 0x1234);
    EXPECT_EQ(State(a).analog[1], 0x5678);
    EXPECT_EQ(State(a).analog[2], 0x9A00);
    Msg(a, 0x15, {0x80, 0x07, 0x00, 0x09});
    EXPECT_EQ(State(a).state, kModSignUp5);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x52, {3})}));
    EXPECT_EQ(State(a).encoder_count, 2);
    EXPECT_EQ(State(a).encoder[0], 0x8007);
    EXPECT_EQ(State(a).last_step, now_ + 5);
    Msg(a, 0x57);
    EXPECT_EQ(State(a).state, kModWorking);
    EXPECT_EQ(State(a).motorised, 1u);  // variant bit 4, analog inputs present
    EXPECT_TRUE(Logged("mman: module 1:2: activated"));

    // Input counts only while Working.
    EXPECT_EQ(State(a).msg_count, 0u);
    now_ += 40;
    Msg(a, 0x40, {3});
    EXPECT_EQ(State(a).msg_count, 1u);
    EXPECT_EQ(State(a).last_msg, now_ + 5);
}

TEST_F(ModManagerTest, StepsOutOfOrderAreIgnored) {
    const ModAddr a = 0x34;
    Alive(a, NextAlive(), false);
    Sent();
    // Alive: sign-up replies, a version and the done message change nothing.
    Msg(a, 0x56);
    Msg(a, 0x57);
    Msg(a, 0x59, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(State(a).state, kModAlive);
    EXPECT_EQ(State(a).fw.variant, 0);
    EXPECT_TRUE(SentTo(a).empty());
    // The host's own command codes echoed by a module are ignored.
    for (uint8_t c : {0x00, 0x01, 0x02, 0x50, 0x51, 0x52, 0x53, 0x55, 0x58}) Msg(a, c, {0});
    EXPECT_EQ(State(a).state, kModAlive);
    // A configured alive in OffLine is told to reset, not signed up.
    const ModAddr b = 0x35;
    Alive(b, NextAlive(), true);
    EXPECT_EQ(State(b).state, kModOffLine);
    EXPECT_EQ(SentTo(b), (std::vector<Cmd>{To(b, 0x52, {0})}));
    // Alive of the wrong length, and from an address that can never hold a module.
    Msg(b, 0x54, {1, 2});
    Alive(0xE1, Mod_AliveSeq(mm), false);
    Alive(0x1F, Mod_AliveSeq(mm), false);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ModManagerTest, ReportsStoredInEveryStateVersionOnlyInSignUp1a) {
    const ModAddr a = 0x56;
    for (uint32_t st : {kModOffLine, kModAlive, kModSignUp1, kModSignUp1a, kModSignUp2, kModSignUp3,
                        kModSignUp4, kModSignUp5, kModWorking, kModFwError}) {
        SCOPED_TRACE(Mod_StateName(st));
        ModState& m = State(a);
        m.state = st;
        m.analog_count = m.encoder_count = m.key_count = 0;
        m.fw = ModFirmware{};
        Msg(a, 0x19, {0xFF, 0, 0, 0, 0, 0, 0, 1});
        Msg(a, 0x13, {0xAB, 0xCD});
        Msg(a, 0x18, {0x01, 0x02, 0x03, 0x04});
        EXPECT_TRUE(Mod_KeyBit(m, 64));
        EXPECT_TRUE(Mod_KeyBit(m, 120));
        EXPECT_EQ(m.key_count, 128);
        EXPECT_EQ(m.analog[8], 0xABCD);
        EXPECT_EQ(m.analog_count, 9);
        EXPECT_EQ(m.encoder[12], 0x0102);
        EXPECT_EQ(m.encoder[13], 0x0304);
        EXPECT_EQ(m.encoder_count, 14);
        EXPECT_EQ(m.state, st);
        Msg(a, 0x59, {0x20, 0x11, 1, 2, 3, 4, 0x19, 0x99});
        if (st == kModSignUp1a) {
            EXPECT_EQ(m.fw.year, 1999);
            EXPECT_EQ(m.state, kModSignUp2);
        } else {
            EXPECT_EQ(m.fw.variant, 0);
            EXPECT_EQ(m.state, st);
        }
        Sent();
    }
}

// Unconfigured answers keep a module in Alive with 0x52 [2] each second; four of them and the
// next check drops it.
TEST_F(ModManagerTest, UnconfiguredModuleHangsUpDuringSignUp) {
    const ModAddr a = 0x21;
    Sent();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const uint8_t seq = NextAlive();
        if (round > 0) {
            EXPECT_EQ(State(a).state, kModAlive);
        }
        Alive(a, seq, false);
        EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x52, {2})}));
        EXPECT_FALSE(Logged("mman: module 2:1: hang up during signup"));
    }
    NextAlive();
    EXPECT_TRUE(Logged("mman: module 2:1: hang up during signup"));
    EXPECT_EQ(State(a).state, kModOffLine);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x52, {0})}));
}

TEST_F(ModManagerTest, StaleAliveWarnsAndDoesNotRefresh) {
    const ModAddr a = 0x12;
    SignUp(a);
    const uint8_t s1 = NextAlive();
    Alive(a, s1, true);
    const uint8_t s2 = NextAlive();
    const uint64_t last = State(a).last_alive;
    Alive(a, s1, true);
    EXPECT_TRUE(Logged("mman: module 1:2: old conf_alive Rx=" + std::to_string(s1) +
                       " cur=" + std::to_string(s2)));
    EXPECT_EQ(State(a).last_seq, s1);
    EXPECT_EQ(State(a).last_alive, last);
    // A duplicate of the current answer is ignored too.
    Alive(a, s2, true);
    const uint64_t answered = State(a).last_alive;
    now_ += 10;
    Alive(a, s2, true);
    EXPECT_EQ(State(a).last_alive, answered);
}

TEST_F(ModManagerTest, SequenceWrapsAndThreeMissedDropTheModule) {
    const ModAddr a = 0x12;
    SignUp(a);
    uint8_t seq = 0;
    while ((seq = NextAlive()) != 126) Alive(a, seq, true);
    Alive(a, seq, true);
    EXPECT_EQ(NextAlive(), 127);  // not answered
    EXPECT_EQ(NextAlive(), 0);    // checked with 127: 1 behind
    EXPECT_EQ(State(a).state, kModWorking);
    EXPECT_EQ(NextAlive(), 1);  // checked with 0: 2 behind across the wrap, kept
    EXPECT_EQ(State(a).state, kModWorking);
    Sent();
    NextAlive();  // checked with 1: 3 behind
    EXPECT_TRUE(Logged("mman: module 1:2: not responding (1, 126; 3)"));
    EXPECT_TRUE(Logged("mman: module 1:2: disconnected"));
    EXPECT_EQ(State(a).state, kModOffLine);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x52, {0})}));
    EXPECT_EQ(State(a).analog_count, 0);
    EXPECT_EQ(State(a).signup_seq, 0xFF);
}

TEST_F(ModManagerTest, WorkingModuleResetByItself) {
    const ModAddr a = 0x12;
    SignUp(a);
    Alive(a, NextAlive(), false);
    EXPECT_TRUE(Logged("mman: module 1:2: independently reset"));
    EXPECT_TRUE(Logged("mman: module 1:2: disconnected"));
    EXPECT_EQ(State(a).state, kModOffLine);
    EXPECT_EQ(SentTo(a), (std::vector<Cmd>{To(a, 0x52, {0})}));
    // It can sign up again from there.
    SignUp(a);
    EXPECT_EQ(CountLogged("mman: module 1:2: activated"), 2u);
}

// Keys held while a module signs up reach the script as presses on activation, and as releases
// when it leaves Working (a Master module: its keys post host message 6).
TEST_F(ModManagerTest, HeldKeysReplayedOnEnteringAndLeavingWorking) {
    const ModAddr a = 0x40;
    SignUp(a, 0x00, 0x09);  // keys 0 and 3 held
    HostMsg m;
    std::vector<std::pair<uint32_t, uint32_t>> events;  // (key, down)
    while (HostQueue_Take(20, &m))
        if (m.id == 6) events.push_back({m.a2, m.a3});
    EXPECT_EQ(events, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {3, 1}}));

    Alive(a, NextAlive(), false);  // independently reset
    events.clear();
    while (HostQueue_Take(20, &m))
        if (m.id == 6) events.push_back({m.a2, m.a3});
    EXPECT_EQ(events, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {3, 0}}));
    EXPECT_TRUE(Logged("mman: module 4:0: disconnected"));
}

TEST_F(ModManagerTest, BootLoaderReportLeavesWorkingThroughDeactivation) {
    const ModAddr a = 0x12;
    SignUp(a);
    const uint8_t seq = NextAlive();
    Alive(a, seq, true);
    Msg(a, 0x63, {0x00});  // not the boot loader's "no firmware"
    EXPECT_EQ(State(a).state, kModWorking);
    Msg(a, 0x63, {0xFF});
    EXPECT_EQ(State(a).state, kModFwError);
    EXPECT_EQ(State(a).last_seq, seq);
    EXPECT_TRUE(Logged("mman: module 1:2: disconnected"));
    // A silent F/W error module goes OffLine without a message or command.
    Sent();
    for (int i = 0; i < 4; ++i) NextAlive();
    EXPECT_EQ(State(a).state, kModOffLine);
    EXPECT_TRUE(SentTo(a).empty());
    EXPECT_FALSE(Logged("mman: module 1:2: not responding (" + std::to_string(seq + 3) + ", " +
                        std::to_string(seq) + "; 3)"));

    // From a sign-up state: no deactivation.
    const ModAddr b = 0x13;
    Alive(b, NextAlive(), false);
    Msg(b, 0x63, {0xFF});
    EXPECT_EQ(State(b).state, kModFwError);
    EXPECT_FALSE(Logged("mman: module 1:3: disconnected"));
}

TEST_F(ModManagerTest, InputOnlyWhileWorking) {
    const ModAddr a = 0x12;
    Alive(a, NextAlive(), false);
    Msg(a, 0x11, {0, 1, 0, 2});
    Msg(a, 0x4A, {1, 0x40, 0x00});
    EXPECT_EQ(State(a).msg_count, 0u);
    EXPECT_EQ(State(a).analog[1], 2);
    Mod_ResetModule(mm, State(a));
    SignUp(a);  // two analog inputs
    Msg(a, 0x4A, {1, 0x40, 0x00});
    EXPECT_EQ(State(a).analog[1], 0x4000);
    Msg(a, 0x4A, {2, 0x40, 0x00});  // beyond the analog count
    EXPECT_EQ(State(a).analog[2], 0);
    Msg(a, 0x7E, {});  // unknown input code: counted, nothing else
    EXPECT_EQ(State(a).msg_count, 3u);
}

TEST_F(ModManagerTest, GpioInputs) {
    Special(0xC0, {13});
    EXPECT_EQ(mm.itf.gpio_in[1], 0x20);
    HostMsg m;
    ASSERT_TRUE(HostQueue_Take(100, &m));
    EXPECT_EQ(m.id, 14u);
    EXPECT_EQ(m.a1, 1u);
    EXPECT_EQ(m.a2, 5u);
    EXPECT_EQ(m.a3, 1u);
    Special(0xC1, {13});
    EXPECT_EQ(mm.itf.gpio_in[1], 0);
    ASSERT_TRUE(HostQueue_Take(100, &m));
    EXPECT_EQ(m.id, 14u);
    EXPECT_EQ(m.a3, 0u);
    Special(0xC0, {63});
    EXPECT_EQ(mm.itf.gpio_in[7], 0x80);
    ASSERT_TRUE(HostQueue_Take(100, &m));
    EXPECT_EQ(m.a1, 7u);
    EXPECT_EQ(m.a2, 7u);

    // Bits past the 64 inputs are refused with a warning and post nothing.
    uint8_t before[8];
    memcpy(before, mm.itf.gpio_in, 8);
    Special(0xC0, {64});
    Special(0xC1, {255});
    EXPECT_TRUE(Logged("mman: GPIO input bit 64 out of range, ignored"));
    EXPECT_TRUE(Logged("mman: GPIO input bit 255 out of range, ignored"));
    EXPECT_EQ(0, memcmp(before, mm.itf.gpio_in, 8));
    // A valid input after them is the marker: it is the next message.
    Special(0xC0, {0});
    ASSERT_TRUE(HostQueue_Take(100, &m));
    EXPECT_EQ(m.id, 14u);
    EXPECT_EQ(m.a1, 0u);
    EXPECT_EQ(m.a2, 0u);
    EXPECT_EQ(m.a3, 1u);

    // A GPIO state frame replaces the inputs and is answered with the outputs.
    mm.itf.gpio_out[0] = 0x81;
    Sent();
    Special(0xB1, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(mm.itf.gpio_in[7], 8);
    EXPECT_EQ(Sent(), (std::vector<Cmd>{To(0xFF, 0xA0, {0x81, 0, 0, 0, 0, 0, 0, 0})}));
}

TEST_F(ModManagerTest, InterfaceStatusAndBootLoader) {
    mm.itf.boot_loader = 1;
    Special(0x91, {0x80, 0, 0, 0, 0, 1, 2, 3});
    EXPECT_EQ(mm.itf.boot_loader, 0u);
    EXPECT_TRUE(mm.itf.status_seen);
    EXPECT_EQ(mm.itf.status_time, now_);
    EXPECT_EQ(mm.itf.status[7], 3);
    EXPECT_EQ(CountLogged("mman: RxQOVERFLOW detected\n"), 1u);
    Special(0x91, {0x81, 0, 0, 0, 0, 1, 2, 3});  // Rx still on: only Tx is new
    EXPECT_EQ(CountLogged("mman: RxQOVERFLOW detected\n"), 1u);
    EXPECT_EQ(CountLogged("mman: TxQOVERFLOW detected\n"), 1u);
    Special(0x91, {0x00, 0, 0, 0, 0, 1, 2, 3});
    Special(0x91, {0x80, 0, 0, 0, 0, 1, 2, 3});
    EXPECT_EQ(CountLogged("mman: RxQOVERFLOW detected\n"), 2u);

    Special(0xE3, {0x00});
    EXPECT_EQ(mm.itf.boot_loader, 0u);
    Special(0xE3, {0xFF});
    EXPECT_EQ(mm.itf.boot_loader, 1u);
}

TEST_F(ModManagerTest, AddressTableAndNames) {
    struct Case {
        unsigned addr;
        uint32_t state;
    };
    for (const Case& c :
         {Case{0x00, kModInvalid}, Case{0x0F, kModInvalid}, Case{0x10, kModOffLine},
          Case{0x1F, kModInvalid}, Case{0x9E, kModOffLine}, Case{0xDE, kModOffLine},
          Case{0xDF, kModInvalid}, Case{0xE0, kModInvalid}, Case{0xFF, kModInvalid}}) {
        EXPECT_EQ(mm.state[c.addr].state, c.state) << std::hex << c.addr;
        EXPECT_EQ(mm.state[c.addr].type, c.addr >> 4);
        EXPECT_EQ(mm.state[c.addr].id, c.addr & 15);
        EXPECT_EQ(mm.state[c.addr].ping, -1);
    }
    EXPECT_STREQ(Mod_TypeName(0), "FN Broadcast");
    EXPECT_STREQ(Mod_TypeName(8), "Lumo Overbridge");
    EXPECT_STREQ(Mod_TypeName(15), "Broadcast");
    EXPECT_STREQ(Mod_TypeName(16), "<unknown>");
    EXPECT_STREQ(Mod_StateName(3), "SignUp 1a");
    EXPECT_STREQ(Mod_StateName(12), "F/W error");
    EXPECT_STREQ(Mod_StateName(255), "<invalid>");
    EXPECT_STREQ(Mod_StateName(13), "<unknown>");
}

// ---- the threads ----

class ScratchFolder : public ScratchWorkDir {
public:
    ScratchFolder() : ScratchWorkDir("mod_manager_test") {
        std::filesystem::create_directories("config");
    }
};

TEST(ModManagerThreads, InitSendsStartFramesAndShutdownStops) {
    ScratchFolder folder;
    // One manager, installed for Mod_Init and Mod_Shutdown, started twice.
    const auto owned = std::make_unique<ModManager>();
    ModManager& mm = *owned;
    const ModInstallation installed(mm);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint16_t port = TcpCan_InitOn(INADDR_LOOPBACK, 0);
        ASSERT_NE(port, 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        for (int i = 0; i < 500 && TcpCan_ClientCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(Mod_Init());
        EXPECT_TRUE(Mod_Init());  // already running

        // Read frames until the first alive request: the start frames come before it.
        std::vector<uint32_t> ids;
        uint8_t w[14];
        size_t got = 0;
        while (ids.size() < 20) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            const ssize_t n = recv(fd, w + got, 14 - got, 0);
            ASSERT_GT(n, 0);
            got += size_t(n);
            if (got < 14) continue;
            got = 0;
            const uint32_t id = uint32_t(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3];
            ids.push_back(id);
            if (id == 0x3FC7053) break;
        }
        ASSERT_GE(ids.size(), 4u);
        EXPECT_EQ(ids[0], 0x3FC7052u);
        EXPECT_EQ(ids[1], 0x4007020u);
        EXPECT_EQ(ids[2], 0x4007030u);
        EXPECT_EQ(ids.back(), 0x3FC7053u);

        // A module's alive answer reaches the manager through both threads.
        const uint8_t seq = w[6];
        const uint32_t id = 0xE0u << 18 | 0x12u << 7 | 0x54;
        const uint8_t alive[14] = {uint8_t(id >> 24),
                                   uint8_t(id >> 16),
                                   uint8_t(id >> 8),
                                   uint8_t(id),
                                   1,
                                   1,
                                   seq,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
        ASSERT_EQ(send(fd, alive, 14, MSG_NOSIGNAL), 14);
        bool alive_state = false;
        for (int i = 0; i < 500 && !alive_state; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::recursive_mutex> guard(Mod_Lock());
            alive_state = mm.state[0x12].state == kModAlive;
        }
        EXPECT_TRUE(alive_state);

        const auto t0 = std::chrono::steady_clock::now();
        Mod_Shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        TcpCan_Shutdown();
        close(fd);
    }
}

}  // namespace
