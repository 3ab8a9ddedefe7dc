// Module input: routing of keys, encoders and faders by module type and role to host messages
// and the fader queue, the two-fader follower logic, pass positions, test and capture mode, and
// the fader law. Messages are read back from the real host queues; motor commands from the send
// sink.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"
#include "tests/modules/mod_output_sink.h"

namespace {

struct Msg {
    uint32_t id, a1, a2, a3, a4;
    bool operator==(const Msg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Msg& m) {
    return os << "{" << m.id << ": " << m.a1 << ", " << m.a2 << ", " << m.a3 << ", "
              << int32_t(m.a4) << "}";
}

std::vector<Msg> TakeMsgs() {
    std::vector<Msg> out;
    HostMsg m;
    while (HostQueue_Take(1, &m)) out.push_back({m.id, m.a1, m.a2, m.a3, m.a4});
    return out;
}

std::vector<FaderEvent> TakeFaders() {
    std::vector<FaderEvent> out;
    FaderEvent e;
    while (Queue_Get(1, HostQueue_Fader(), &e)) out.push_back(e);
    return out;
}

std::vector<std::string>& LogLines() {
    static std::vector<std::string> lines;
    return lines;
}
void CaptureLog(int, const char* text) {
    LogLines().push_back(text);
}

SentCmd Cmd(uint8_t addr, uint8_t cmd, std::vector<uint8_t> data) {
    return SentCmd{addr, cmd, std::move(data)};
}

uint32_t U(int32_t v) {
    return uint32_t(v);
}

class ModInput : public ::testing::Test, public OwnModManager {
protected:
    void SetUp() override {
        Mod_SetSendSink(mm, RecordSentFrame);
        ASSERT_TRUE(HostQueue_Open());
        LogLines().clear();
        previous_sink_ = Log_SetSink(CaptureLog);
    }
    void TearDown() override {
        Log_SetSink(previous_sink_);
        HostQueue_Close();
    }

    // Channel 1: first fader on strip 0 of 0x10, second fader on strip 2 of 0x11, both modules
    // Working with motors.
    ModChannel& TwoFaderChannel() {
        MakeWorking(mm, 0x10, 4, 4, 64, true);
        MakeWorking(mm, 0x11, 4, 4, 64, true);
        mm.chmap[0x10] = {4, {1}};
        mm.chmap[0x11] = {4, {0, 0, 65}};
        ModChannel& ch = mm.ch[0];
        ch.has1 = true, ch.addr1 = 0x10, ch.strip1 = 0;
        ch.has2 = true, ch.addr2 = 0x11, ch.strip2 = 2;
        ch.flags = kChMotor1 | kChMotor2;
        return ch;
    }

    LogSink previous_sink_ = nullptr;
};

TEST(ModFaderLaw, PositionToLevel) {
    EXPECT_EQ(Mod_FaderPosToDb(0, 0), -1000000);
    EXPECT_EQ(Mod_FaderPosToDb(1023, 0), -1000000);
    EXPECT_EQ(Mod_FaderPosToDb(1023, 12), -1000000);  // the offset does not lift "off"
    EXPECT_NEAR(Mod_FaderPosToDb(1024, 0), 29.7629127 * std::log(1024.0) - 322.0586453, 1e-9);
    EXPECT_NEAR(Mod_FaderPosToDb(1024, 0), -115.76, 0.01);
    EXPECT_NEAR(Mod_FaderPosToDb(65535, 0), 8.02, 0.01);
    EXPECT_NEAR(Mod_FaderPosToDb(50051, 0), 0.0, 0.001);
    EXPECT_NEAR(Mod_FaderPosToDb(1024, 5.5), -115.76 + 5.5, 0.01);
}

TEST(ModFaderLaw, LevelToPosition) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double level, offset;
        uint16_t position;
    };
    const Case cases[] = {
        {0, 0, 50051},                                      // 50051.31, cut toward zero
        {6, 6, 50051},                                      // the offset shifts the law
        {8.1, 0, 65535},                                    // above the top
        {100, 0, 65535},  {kInf, 0, 65535}, {-1000, 0, 0},  // far below
        {-1000000, 0, 0}, {-kInf, 0, 0},    {kNan, 0, 0},   // a script's NaN has no position
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mod_DbToFaderPos(c.level, c.offset), c.position)
            << c.level << " dB, offset " << c.offset;
    for (uint16_t p : {1024, 4000, 30000, 50051, 65535})
        EXPECT_NEAR(Mod_DbToFaderPos(Mod_FaderPosToDb(p, -3.5), -3.5), p, 1) << p;
}

TEST_F(ModInput, SharedKeysOfTheTwoStripsOfAChannel) {
    TwoFaderChannel();
    Mod_OnKey(mm, mm.state[0x11], 0x23, true);  // key 3 on the second fader's strip
    EXPECT_TRUE(TakeMsgs().empty());
    Mod_OnKey(mm, mm.state[0x11], 0x2B, true);  // key 11 there passes
    EXPECT_EQ(TakeMsgs(), (std::vector<Msg>{{2, 1, 11, 1, 0}}));
    Mod_OnKey(mm, mm.state[0x10], 0x0B, true);   // held back: held on the second strip
    Mod_OnKey(mm, mm.state[0x11], 0x2B, false);  // held back: held on the first strip
    Mod_OnKey(mm, mm.state[0x11], 0x2B, true);
    EXPECT_TRUE(TakeMsgs().empty());
    Mod_OnKey(mm, mm.state[0x10], 0x0B, false);  // held back: held on the second strip
    EXPECT_TRUE(TakeMsgs().empty());
    Mod_OnKey(mm, mm.state[0x11], 0x2B, false);  // the last one to let go reports it
    Mod_OnKey(mm, mm.state[0x10], 0x03, true);
    Mod_OnKey(mm, mm.state[0x10], 0x05, true);  // touch sense is not a key for the script
    EXPECT_EQ(TakeMsgs(), (std::vector<Msg>{{2, 1, 11, 0, 0}, {2, 1, 3, 1, 0}}));
    EXPECT_TRUE(Mod_IsKeyDown(mm, 0x10, 0x03));
    EXPECT_FALSE(Mod_IsKeyDown(mm, 0x10, 0x0B));
    mm.state[0x10].state = kModSignUp5;
    EXPECT_FALSE(Mod_IsKeyDown(mm, 0x10, 0x03)) << "only Working modules have keys down";
}

TEST_F(ModInput, SecondFaderFollowsFirstAndBack) {
    ModChannel& ch = TwoFaderChannel();
    Mod_OnAnalog(mm, mm.state[0x10], 0, 30000);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x11, 0x48, {2, 0x75, 0x30, 0x7F})});
    EXPECT_EQ(ch.position1, 30000);
    auto faders = TakeFaders();
    ASSERT_EQ(faders.size(), 1u);
    EXPECT_EQ(faders[0].kind, kFaderModuleLevel);
    EXPECT_EQ(faders[0].fader, 1);
    EXPECT_NEAR(faders[0].level, -15.234, 0.001);

    // Its own echo while the motor runs drives nothing; the report ends the run.
    Mod_OnAnalog(mm, mm.state[0x11], 2, 30000);
    Mod_OnFaderReport(mm, mm.state[0x11], 2, 30000);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(ch.flags & kChMoving2, 0);

    // The second fader moved by hand drives the first; its level comes from the first's reports.
    Mod_OnAnalog(mm, mm.state[0x11], 2, 20000);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x10, 0x48, {0, 0x4E, 0x20, 0x7F})});
    EXPECT_TRUE(TakeFaders().empty());
    Mod_OnAnalog(mm, mm.state[0x10], 0, 20000);  // the first on its way: the second stays
    Mod_OnFaderReport(mm, mm.state[0x10], 0, 20000);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(TakeFaders().size(), 2u);
    EXPECT_EQ(ch.flags & kChMoving1, 0);
    EXPECT_TRUE(TakeMsgs().empty());
}

TEST_F(ModInput, TouchedFadersAreNotDriven) {
    ModChannel& ch = TwoFaderChannel();
    Mod_OnKey(mm, mm.state[0x10], 0x05, true);  // operator holds the first fader
    Mod_OnAnalog(mm, mm.state[0x11], 2, 10000);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_TRUE(TakeFaders().empty());

    Mod_OnKey(mm, mm.state[0x11], 0x25, true);   // and the second
    Mod_OnKey(mm, mm.state[0x10], 0x05, false);  // lets go of the first while holding the second
    EXPECT_EQ(ch.flags & (kChTouch1 | kChTouch2 | kChReleasedWhileTouch2),
              kChTouch2 | kChReleasedWhileTouch2);
    Mod_OnAnalog(mm, mm.state[0x10], 0, 25000);
    EXPECT_TRUE(TakeSent().empty()) << "the held second fader is not driven";
    EXPECT_EQ(TakeFaders().size(), 1u);

    // Letting go of the second brings it to where the first is (mode 0: a plain target).
    Mod_OnKey(mm, mm.state[0x11], 0x25, false);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x11, 0x48, {2, 0x61, 0xA8, 0x80})});
    EXPECT_EQ(ch.flags & (kChTouch2 | kChReleasedWhileTouch2), 0);
    EXPECT_NE(ch.flags & kChMoving2, 0);

    // Letting go of the first with a pass position pending drives it there.
    ch.flags = kChMotor1 | kChMotor2;
    ch.pass = 40001;
    Mod_OnKey(mm, mm.state[0x10], 0x05, true);
    Mod_OnKey(mm, mm.state[0x10], 0x05, false);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x10, 0x48, {0, 0x9C, 0x41, 0x80})});
    EXPECT_TRUE(TakeMsgs().empty());
}

TEST_F(ModInput, PassPositionHoldsTheLevelUntilReached) {
    MakeWorking(mm, 0x10, 4, 4, 64, false);
    mm.chmap[0x10] = {4, {0, 2}};
    ModChannel& ch = mm.ch[1];
    ch.has1 = true, ch.addr1 = 0x10, ch.strip1 = 1;
    ch.pass = 40001;  // odd: pick it up from below

    Mod_OnAnalog(mm, mm.state[0x10], 1, 30000);
    Mod_OnAnalog(mm, mm.state[0x10], 1, 40000);
    EXPECT_TRUE(TakeFaders().empty());
    EXPECT_TRUE(TakeSent().empty());
    Mod_OnAnalog(mm, mm.state[0x10], 1, 40001);
    auto faders = TakeFaders();
    ASSERT_EQ(faders.size(), 1u);
    EXPECT_EQ(faders[0].fader, 2);
    EXPECT_DOUBLE_EQ(faders[0].level, Mod_FaderPosToDb(40001, 0));
    EXPECT_EQ(ch.pass, 0);
    // The arrow gives way to the channel number again.
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x10, 0x33, {1, 0x0C, 0x10, 0x18, 0x04, 0x1C})});
    Mod_OnAnalog(mm, mm.state[0x10], 1, 35000);
    EXPECT_EQ(TakeFaders().size(), 1u);

    // Even: from above, and an icon comes back as an icon.
    ch.pass = 20000;
    ch.icon = 7;
    Mod_OnAnalog(mm, mm.state[0x10], 1, 25000);
    EXPECT_TRUE(TakeFaders().empty());
    Mod_OnAnalog(mm, mm.state[0x10], 1, 19000);
    EXPECT_EQ(TakeFaders().size(), 1u);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x10, 0x32, {1, 7})});

    // Targets beyond the ends are reached at the ends; "no icon" switches the display off.
    ch.pass = 0xFFFF;
    ch.icon = 0xFF;
    Mod_OnAnalog(mm, mm.state[0x10], 1, 0xFBFE);
    EXPECT_TRUE(TakeFaders().empty());
    Mod_OnAnalog(mm, mm.state[0x10], 1, 0xFBFF);
    EXPECT_EQ(TakeFaders().size(), 1u);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x10, 0x31, {1, 0})});
    ch.pass = 2;
    Mod_OnAnalog(mm, mm.state[0x10], 1, 1024);
    EXPECT_EQ(TakeFaders().size(), 1u);
}

TEST_F(ModInput, RoutingByModuleType) {
    struct Step {
        ModAddr addr;
        enum { kKey, kEncoder } what;
        uint8_t key_or_index;
        bool down;
        int32_t step;
        uint16_t value;
        std::vector<Msg> expected;
    };
    MakeWorking(mm, 0x40, 0, 4, 64);    // master
    MakeWorking(mm, 0x70, 8, 15, 128);  // Combo: faders too
    mm.chmap[0x70] = {8, {0, 9}};
    mm.ch[8].has1 = true, mm.ch[8].addr1 = 0x70, mm.ch[8].strip1 = 1;
    MakeWorking(mm, 0x60, 0, 4, 64);  // production
    MakeWorking(mm, 0xC0, 0, 4, 64);  // the active Intercom
    MakeWorking(mm, 0xC1, 0, 4, 64);  // another one
    mm.icom.addr = 0xC0;
    mm.icom.key_split = 10;
    MakeWorking(mm, 0x30, 0, 0, 64);  // US phone
    mm.phonemap[0x30] = 3;
    MakeWorking(mm, 0x31, 0, 0, 64);  // US phone without a unit
    MakeWorking(mm, 0x10, 4, 4, 64);
    mm.chmap[0x10] = {4, {1, 0, 0, 70}};
    mm.ch[0].has1 = true, mm.ch[0].addr1 = 0x10;

    const Step steps[] = {
        {0x40, Step::kKey, 0x12, true, 0, 0, {{6, 0, 0x12, 1, 0}}},
        {0x40, Step::kKey, 0x81, true, 0, 0, {{6, 0, 0x81, 1, 0}}},
        {0x40, Step::kEncoder, 2, false, -3, 100, {{7, 0, 2, 100, U(-3)}}},
        {0x70, Step::kKey, 0x25, true, 0, 0, {{6, 0, 0x45, 1, 0}}},
        {0x70, Step::kKey, 0x1B, true, 0, 0, {{2, 9, 11, 1, 0}}},  // a strip key below 0x20
        {0x70, Step::kKey, 0x81, false, 0, 0, {{6, 0, 0x91, 0, 0}}},
        {0x70, Step::kEncoder, 2, false, 1, 5, {{7, 0, 18, 5, 1}}},
        {0x70, Step::kEncoder, 8, false, -1, 6, {{4, 9, 0, 6, U(-1)}}},  // strip 1's knob
        {0x60, Step::kKey, 3, false, 0, 0, {{8, 0, 3, 0, 0}}},
        {0x60, Step::kKey, 0x82, true, 0, 0, {{8, 0, 0x82, 1, 0}}},
        {0x60, Step::kEncoder, 1, false, 2, 300, {{9, 0, 1, 300, 2}}},
        {0xC0, Step::kKey, 3, true, 0, 0, {{11, 0, 3, 1, 0}}},
        {0xC0, Step::kKey, 12, true, 0, 0, {{12, 0, 12, 1, 0}}},
        {0xC0, Step::kKey, 0x80, true, 0, 0, {{12, 0, 0x80, 1, 0}}},
        {0xC0, Step::kEncoder, 0, false, 4, 9, {{13, 0, 0, 9, 4}}},
        {0xC1, Step::kKey, 3, true, 0, 0, {}},
        {0xC1, Step::kEncoder, 0, false, 4, 9, {}},
        {0x30, Step::kKey, 0x25, true, 0, 0, {{5, 3, 5, 1, 0}}},
        {0x31, Step::kKey, 0x25, true, 0, 0, {}},  // no phone unit
        {0x31, Step::kKey, 0x05, true, 0, 0, {}},  // no strips either
        {0x10, Step::kEncoder, 0, false, 1, 50, {{4, 1, 0, 50, 1}}},
        {0x10, Step::kEncoder, 0, false, 0, 51, {}},  // no step, no event
        {0x10, Step::kEncoder, 3, false, 1, 50, {}},  // a second fader's knob
        {0x10, Step::kEncoder, 1, false, 1, 50, {}},  // an unmapped strip
        {0x10, Step::kKey, 0x80, true, 0, 0, {}},     // fader modules' pushes mean nothing
    };
    for (const Step& s : steps) {
        ModState& m = mm.state[s.addr];
        if (s.what == Step::kKey)
            Mod_OnKey(mm, m, s.key_or_index, s.down);
        else
            Mod_OnEncoder(mm, m, s.key_or_index, s.step, s.value);
        EXPECT_EQ(TakeMsgs(), s.expected)
            << std::hex << "module " << int(s.addr) << " key/index " << int(s.key_or_index);
    }
    EXPECT_TRUE(Mod_IsKeyDown(mm, 0x40, 0x81));
    EXPECT_FALSE(Mod_IsKeyDown(mm, 0x70, 0x81));
    EXPECT_EQ(mm.state[0x10].encoder[0] & 0x7FFF, 51);
    EXPECT_TRUE(Mod_IsKeyDown(mm, 0x10, 0x80)) << "the push is kept even when it means nothing";
    EXPECT_FALSE(Mod_IsKeyDown(mm, 0x10, 0x84)) << "beyond the encoder count";
}

TEST_F(ModInput, UserAndAccessoryModulesReachTheirSeam) {
    MakeWorking(mm, 0x52, 0, 0, 10);
    mm.user[2].key_count = 5;
    MakeWorking(mm, 0x5F, 0, 0, 10);  // id 15 has no record
    MakeWorking(mm, 0x93, 0, 4, 10);
    const uint8_t map[10] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    std::copy(map, map + 10, mm.acc[3].key_map);
    MakeWorking(mm, 0x9F, 0, 4, 10);

    Mod_OnKey(mm, mm.state[0x52], 3, true);
    Mod_OnKey(mm, mm.state[0x52], 7, true);  // beyond the user record's key count
    Mod_OnKey(mm, mm.state[0x5F], 3, true);
    Mod_OnKey(mm, mm.state[0x93], 1, true);  // module key 1 is logical button 7
    Mod_OnKey(mm, mm.state[0x93], 5, true);  // not mapped
    Mod_OnKey(mm, mm.state[0x93], 0x81, false);
    Mod_OnEncoder(mm, mm.state[0x93], 2, -2, 40);
    Mod_OnKey(mm, mm.state[0x9F], 1, true);
    Mod_OnEncoder(mm, mm.state[0x9F], 2, -2, 40);
    EXPECT_TRUE(TakeMsgs().empty());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "mman: user module message 0 (3, 2, 1, 0) not delivered",
                              "mman: user module message 1 (7, 3, 1, 0) not delivered",
                              "mman: user module message 2 (1, 3, 0, 0) not delivered",
                              "mman: user module message 3 (2, 3, 40, -2) not delivered",
                          }));
}

TEST_F(ModInput, TestModeReportsRawEvents) {
    TwoFaderChannel();
    mm.test = true;
    Mod_OnKey(mm, mm.state[0x10], 0x07, true);
    Mod_OnKey(mm, mm.state[0x10], 0x80, true);
    Mod_OnAnalog(mm, mm.state[0x10], 1, 1234);
    Mod_OnEncoder(mm, mm.state[0x10], 0, -2, 77);
    Mod_OnFaderReport(mm, mm.state[0x10], 0, 500);
    EXPECT_EQ(TakeMsgs(), (std::vector<Msg>{{17, 0x10, 7, 1, 0},
                                            {17, 0x10, 0x80, 1, 0},
                                            {18, 0x10, 1, 1234, 0},
                                            {19, 0x10, 0, 77, U(-2)}}));
    EXPECT_TRUE(TakeFaders().empty());
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ModInput, CaptureModeSuspendsTheSurface) {
    TwoFaderChannel();
    MakeWorking(mm, 0x40, 0, 4, 64);
    MakeWorking(mm, 0x30, 0, 0, 64);
    mm.phonemap[0x30] = 3;
    mm.capture = true;
    Mod_OnAnalog(mm, mm.state[0x10], 0, 30000);
    Mod_OnFaderReport(mm, mm.state[0x10], 0, 30000);
    Mod_OnKey(mm, mm.state[0x10], 0x03, true);  // not a capture key
    Mod_OnKey(mm, mm.state[0x40], 0x12, true);  // master keys other than the end key
    Mod_OnKey(mm, mm.state[0x30], 0x25, true);  // phone keys other than up and down
    Mod_OnEncoder(mm, mm.state[0x10], 0, 1, 5);
    EXPECT_TRUE(TakeMsgs().empty());
    EXPECT_TRUE(TakeFaders().empty());
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ModInput, OutOfRangeInputIsIgnored) {
    ModState& m = MakeWorking(mm, 0x10, 2, 1, 32);
    mm.chmap[0x10] = {2, {200, 0}};  // an entry that names no channel
    Mod_OnKey(mm, m, 40, true);      // beyond the key count
    EXPECT_FALSE(Mod_KeyBit(m, 40));
    Mod_OnKey(mm, m, 0x81, true);  // beyond the encoder count
    Mod_OnAnalog(mm, m, 2, 999);   // beyond the analog count
    EXPECT_EQ(m.analog[2], 0);
    Mod_OnEncoder(mm, m, 1, 1, 9);
    EXPECT_EQ(m.encoder[1], 0);
    Mod_OnKey(mm, m, 0x03, true);  // strip 0: entry 200
    Mod_OnAnalog(mm, m, 0, 30000);
    Mod_OnFaderReport(mm, m, 0, 30000);
    Mod_OnFaderReport(mm, m, 15, 30000);
    EXPECT_TRUE(TakeMsgs().empty());
    EXPECT_TRUE(TakeFaders().empty());
    Mod_RestoreChannelIndicator(mm, 0);
    Mod_RestoreChannelIndicator(mm, 65);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ModInput, MoveFaderNeedsItsMotor) {
    ModChannel& ch = TwoFaderChannel();
    ch.flags = kChMotor2;
    EXPECT_FALSE(Mod_MoveFaderPrimary(mm, 0, ch, 1000));
    EXPECT_TRUE(Mod_MoveFaderSecondary(mm, 0, ch, 1000));
    EXPECT_EQ(ch.flags, kChMotor2 | kChMoving2);
    mm.state[0x11].state = kModOffLine;  // not sent: the flag stays as it was
    ch.flags = kChMotor2;
    EXPECT_FALSE(Mod_MoveFaderSecondary(mm, 1, ch, 1000));
    EXPECT_EQ(ch.flags, kChMotor2);
    EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x11, 0x48, {2, 0x03, 0xE8, 0x80})});
}

TEST_F(ModInput, FaderLevelUsesTheOffset) {
    mm.fader_offset = 6.5;
    Mod_PostFaderLevel(mm, 50051, 64);
    auto faders = TakeFaders();
    ASSERT_EQ(faders.size(), 1u);
    EXPECT_EQ(faders[0].fader, 64);
    EXPECT_NEAR(faders[0].level, 6.5, 0.001);
}

}  // namespace
