// The console logic end to end, in a private network namespace: the engine with its console logic
// (acl_engine: mixlogic plus a fixture that gives channels a source type) started by fake_host,
// fake_engine as the mixing engine on 10.99.0.2, fake_gpio as the logic-port devices on the
// group. Each case drives the host side through fake_host's command lines and checks what the
// mixing engine, the devices and the host saw, in which order and how far apart.
//
// fake_host prints a message only when one of its commands reads it, so every check of the
// host's output comes after an `expect`, `reply` or `none` that reads up to that message.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console_rig.h"
#include "tests/support/scratch.h"

namespace {

using namespace console_rig;

// The lines of text that contain every one of the parts, in order of appearance.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// The monotonic time fake_engine stamped on a received-packet line, in seconds.
double StampOf(const std::string& line) {
    const size_t at = line.rfind(" t=");
    return at == std::string::npos ? -1.0 : std::stod(line.substr(at + 3));
}

class ConsoleTest : public ConsoleRigTest {
protected:
    ConsoleTest() : ConsoleRigTest("console") {}

    void SetUp() override {
        ConsoleRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(StartEngine("ready svsr 10.99.0.2:4002"));
        // The devices listen on the console's own interface: the console's sends to the group
        // loop back to them there.
        ASSERT_NO_FATAL_FAILURE(StartGpio("10.99.0.1"));
        ASSERT_NO_FATAL_FAILURE(StartHost("acl_engine"));
        // Channels 1 and 2 configured (3 is not).
        Configure("11");
    }

    // Gives channel n the source fields of the fixture (SRCT, LPID, ...), e.g. "SRCT=01".
    void Fixture(int n, const std::string& items) {
        char tag[5];
        std::snprintf(tag, sizeof tag, "CH%02d", n);
        host_->Say(std::string("request FIXT{SRTB=00,") + tag + "=INDI{" + items + "}}");
        host_->Say("reply");
        host_->Say("echo fixture " + items);
        ASSERT_TRUE(host_->WaitFor("fixture " + items + "\n")) << host_->Output();
    }
    // Sends a request and reads up to its reply; the reply's line ("" when none came).
    std::string Request(const std::string& msg, int marker) {
        host_->Say("request " + msg);
        host_->Say("reply");
        const std::string mark = "done " + std::to_string(marker);
        host_->Say("echo " + mark);
        EXPECT_TRUE(host_->WaitFor(mark + "\n", 30000)) << host_->Output();
        const std::string out = host_->Output();
        const size_t end = out.find(mark + "\n");
        const size_t at = out.rfind("< ", end);
        if (at == std::string::npos) return "";
        return out.substr(at, out.find('\n', at) - at);
    }
    // Waits until the engine printed what (a packet it received).
    bool EngineSaw(const std::string& what, int ms = 10000) { return engine_->WaitFor(what, ms); }
};

TEST_F(ConsoleTest, ChannelOnReachesTheEngineAfterTheDisplayReadAndIsEchoed) {
    host_->Say("request NEST{CH01=WRIN{ONSW=01}}");
    host_->Say("reply");
    host_->Say("echo on");
    ASSERT_TRUE(host_->WaitFor("on\n", 30000)) << host_->Output();
    const std::string host = host_->Output();
    // The monitors' display texts, the channel's own indication, then the echo.
    EXPECT_NE(host.find("< NEST{CRMO=INDI{DISP="), std::string::npos) << host;
    EXPECT_NE(host.find("< NEST{CH01=INDI{ONSW=01}}"), std::string::npos) << host;
    EXPECT_NE(host.find("NEST{CH01=INDI{ONSW=01}"), host.rfind("< NEST{CH01=INDI{ONSW=01}}"))
        << "the echo is a reply of its own: " << host;
    ASSERT_TRUE(EngineSaw("CH01=WRIN{ONSW=01}"));
    const std::string engine = engine_->Output();
    const size_t crsr = engine.find("DATA=READ{CRSR");
    ASSERT_NE(crsr, std::string::npos) << engine;
    EXPECT_LT(crsr, engine.find("CH01=WRIN{ONSW=01}")) << engine;
}

TEST_F(ConsoleTest, AFaderBurstGivesTheLevelsInOrderAndOneConfirmationOfTheLast) {
    // The whole burst reaches fake_host in one write, so that it goes out without this process
    // being scheduled between two levels: a pause of the console's quiet time (a loaded machine
    // makes one easily) would end the burst early and confirm a level in its middle.
    std::string burst;
    for (int i = 1; i <= 50; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "send WRNI{FA01=%04X}", i);
        if (!burst.empty()) burst += '\n';
        burst += line;
        // A switch on another channel in the middle of the burst is still served.
        if (i == 25) burst += "\nrequest NEST{CH02=WRIN{ONSW=01}}";
    }
    host_->Say(burst);
    // Levels for no channel, out of range and an unconfigured channel go nowhere.
    host_->Say("send WRNI{FA00=0100}");
    host_->Say("send WRNI{FA65=0100}");
    host_->Say("send WRNI{FA03=0100}");
    host_->Say("expect NEST{CH02=INDI{ONSW=01}");
    ASSERT_TRUE(EngineSaw("FA01=0032"));
    // Let a stray second confirmation show itself if there were one.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string engine = engine_->Output();
    // Every level goes out at once, in the order the host sent them. The frames are served on
    // transactions of their own, so a level can be overtaken by the next one before it is
    // served; it is then out of date and never sent (it would move the fader back).
    const auto levels = LinesWith(engine, {"rx conn", "WRNI{", "FA01="});
    ASSERT_FALSE(levels.empty()) << engine;
    int last = 0;
    for (const auto& line : levels) {
        const int level = std::stoi(line.substr(line.find("FA01=") + 5, 4), nullptr, 16);
        EXPECT_GT(level, last) << engine;
        last = level;
    }
    EXPECT_EQ(last, 50) << engine;
    const auto confirmations = LinesWith(engine, {"rx conn", "WRIN{", "FA01="});
    ASSERT_EQ(confirmations.size(), 1u) << engine;
    EXPECT_NE(confirmations[0].find("FA01=0032"), std::string::npos) << confirmations[0];
    EXPECT_TRUE(LinesWith(engine, {"rx conn", "FA00"}).empty()) << engine;
    EXPECT_TRUE(LinesWith(engine, {"rx conn", "FA65"}).empty()) << engine;
    EXPECT_TRUE(LinesWith(engine, {"rx conn", "FA03"}).empty()) << engine;
    EXPECT_NE(engine.find("CH02=WRIN{ONSW=01}"), std::string::npos) << engine;
    // The level now in force is the confirmed one.
    EXPECT_NE(Request("NEST{CH01=READ{FAGN=0000}}", 1).find("FAGN=0032"), std::string::npos)
        << host_->Output();
}

TEST_F(ConsoleTest, MonitorsAreMutedBeforeAMicrophoneOpensAndUnmutedAfterItClosed) {
    Fixture(1, "SRCT=01");
    EXPECT_NE(Request("NEST{CH01=WRIN{ONSW=01}}", 1).find("ONSW=01"), std::string::npos)
        << host_->Output();
    EXPECT_NE(Request("NEST{CH01=WRIN{ONSW=00}}", 2).find("ONSW=00"), std::string::npos)
        << host_->Output();
    ASSERT_TRUE(EngineSaw("CRMO=WRIN{MUTE=01}"));
    const std::string engine = engine_->Output();
    const auto mute = LinesWith(engine, {"rx conn", "CRMO=WRIN{MUTE=00}"});
    const auto on = LinesWith(engine, {"rx conn", "CH01=WRIN{ONSW=01}"});
    const auto off = LinesWith(engine, {"rx conn", "CH01=WRIN{ONSW=00}"});
    const auto unmute = LinesWith(engine, {"rx conn", "CRMO=WRIN{MUTE=01}"});
    ASSERT_EQ(mute.size(), 1u) << engine;
    ASSERT_EQ(on.size(), 1u) << engine;
    ASSERT_EQ(off.size(), 1u) << engine;
    ASSERT_EQ(unmute.size(), 1u) << engine;
    EXPECT_GE(StampOf(on[0]) - StampOf(mute[0]), 0.030) << engine;
    EXPECT_GE(StampOf(unmute[0]) - StampOf(off[0]), 0.030) << engine;
    // The preview follows the CR monitor for a control-room microphone.
    EXPECT_EQ(LinesWith(engine, {"rx conn", "PREV=WRIN{MUTE=00}"}).size(), 1u) << engine;
    const std::string host = host_->Output();
    EXPECT_NE(host.find("CRMO=INDI{MUTE=00"), std::string::npos) << host;
    EXPECT_NE(host.find("WLGT=01"), std::string::npos) << host;
}

TEST_F(ConsoleTest, AnEngineThatDoesNotAnswerIsAskedThreeTimesAndNothingIsEchoed) {
    engine_->Say("silence-next CH01 EQHG 3");
    const auto start = std::chrono::steady_clock::now();
    host_->Say("request NEST{CH01=WRIN{EQHG=0032}}");
    host_->Say("none 7000 NEST{CH01=INDI{EQHG");
    host_->Say("echo silent");
    ASSERT_TRUE(host_->WaitFor("silent\n", 30000)) << host_->Output();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::string engine = engine_->Output();
    const auto tries = LinesWith(engine, {"rx conn", "CH01=WRIN{EQHG=0032}"});
    ASSERT_EQ(tries.size(), 3u) << engine;
    EXPECT_NEAR(StampOf(tries[1]) - StampOf(tries[0]), 2.0, 0.5);
    EXPECT_NEAR(StampOf(tries[2]) - StampOf(tries[1]), 2.0, 0.5);
    EXPECT_EQ(Count(host_->Output(), "LOGW=\"acl timeout: WRIN(CH01.EQHG)\""), 3u)
        << host_->Output();

    // Answering the second try: one time-out line and the echo.
    engine_->Say("silence-next CH01 EQHG 1");
    EXPECT_NE(Request("NEST{CH01=WRIN{EQHG=0014}}", 1).find("NEST{CH01=INDI{EQHG=0014}"),
              std::string::npos)
        << host_->Output();
    EXPECT_EQ(Count(host_->Output(), "LOGW=\"acl timeout: WRIN(CH01.EQHG)\""), 4u)
        << host_->Output();

    // An echo of another value is no success: nothing is echoed to the host.
    engine_->Say("wrong-echo-next CH01 EQHG 1");
    host_->Say("request NEST{CH01=WRIN{EQHG=000A}}");
    host_->Say("none 3000 NEST{CH01=INDI{EQHG");
    host_->Say("echo wrong");
    ASSERT_TRUE(host_->WaitFor("wrong\n", 30000)) << host_->Output();
    engine = engine_->Output();
    EXPECT_EQ(LinesWith(engine, {"rx conn", "CH01=WRIN{EQHG=000A}"}).size(), 1u) << engine;
}

TEST_F(ConsoleTest, OutOfRangeValuesAreIgnoredAndClampedOnesClamped) {
    const std::string echo =
        Request("NEST{CH01=WRIN{A1GN=FDA7,A2GN=0064,EQHF=4E21,EQHF=4E20,COMO=03}}", 1);
    // A1GN -601, COMO 3 and EQHF 20001 are out of range; A2GN 100 and EQHF 20000 are taken.
    EXPECT_EQ(echo.find("A1GN"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("EQHF=4E21"), std::string::npos) << echo;
    EXPECT_NE(echo.find("EQHF=4E20"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("COMO"), std::string::npos) << echo;
    EXPECT_NE(echo.find("A2GN=0064"), std::string::npos) << echo;
    // A monitor's mute gain below -85 dB is clamped to -85 dB.
    EXPECT_NE(Request("NEST{CRMO=WRIN{MUGN=FC7C}}", 2).find("MUGN=FCAE"), std::string::npos)
        << host_->Output();
    const std::string engine = engine_->Output();
    EXPECT_TRUE(LinesWith(engine, {"rx conn", "A1GN"}).empty()) << engine;
    EXPECT_TRUE(LinesWith(engine, {"rx conn", "COMO"}).empty()) << engine;
    EXPECT_EQ(LinesWith(engine, {"rx conn", "CRMO=WRIN{MUGN=FCAE}"}).size(), 1u) << engine;
}

TEST_F(ConsoleTest, AHostLogicPortWriteReachesTheDevicesTwiceUnacknowledged) {
    host_->Say("send NEST{GPIO=WRNI{LPID=00000003,PINN=[07,08],VALL=[C0,80]}}");
    ASSERT_TRUE(gpio_->WaitFor("write lpid=3 pin=8 value=0x80")) << gpio_->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string gpio = gpio_->Output();
    EXPECT_EQ(Count(gpio, "write lpid=3 pin=7 value=0xC0"), 2u) << gpio;
    EXPECT_EQ(Count(gpio, "write lpid=3 pin=8 value=0x80"), 2u) << gpio;
    EXPECT_EQ(Count(gpio, "ack=yes"), 0u) << gpio;
    // Pin and value lists of different lengths write nothing.
    host_->Say("send NEST{GPIO=WRNI{LPID=00000004,PINN=[07,08],VALL=[C0]}}");
    host_->Say("send NEST{GPIO=WRNI{LPID=00000005,PINN=[06],VALL=[C0]}}");
    ASSERT_TRUE(gpio_->WaitFor("write lpid=5 pin=6")) << gpio_->Output();
    gpio = gpio_->Output();
    EXPECT_EQ(gpio.find("lpid=4"), std::string::npos) << gpio;
}

}  // namespace
