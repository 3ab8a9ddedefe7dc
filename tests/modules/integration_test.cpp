// deckhost and its control modules end to end: the real deckhost program runs in a scratch data
// folder (settings that put the CAN port on 127.0.0.1:20602, config/channels.cfg, a test script
// listed in scripts/scripts.def), fakecan plays the CAN interface with its modules, and a
// stand-in engine records every frame deckhost sends over the engine link. The test drives the
// modules through fakecan's control lines and reads fakecan's model, deckhost's log files and
// the recorded engine frames. Each case runs in a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deckhost_child.h"
#include "tests/support/peer_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scratch.h"

namespace {

using namespace std::chrono_literals;
using peertest::Child;
using Clock = std::chrono::steady_clock;

const std::string kBin = QUENDA_TEST_BIN_DIR;
constexpr uint16_t kCanPort = 20602;

const char* const kScript = R"(
function initGUI() {
    host.connect("engine:");
    mod.setChnText(2, "ABCDEFGHIJKL", mod.SCROLL);
    mod.setChnText(3, "STATIC", mod.CENTER);
    mod.setChnIcon(3, 7, 1);
    mod.setChnKeyLed(3, 4, 0x11);
    log.info("test script ready");
}
function onChnKeyDown(ch, key) {
    log.info("onChnKeyDown " + ch + " " + key);
    if (key == 3) mod.setChnFader(3, -10);
    else if (key == 6) mod.enterCapture();
    else if (key == 7) log.info("verinfo " + host.getVerInfo().join("|"));
    else mod.setChnKeyLed(ch, key, 0xFF);
}
)";

// Strips 0 and 1 of 1:0 are channels 1 and 2, strip 0 of the motorised 1:1 is channel 3; the
// line for 1:2 holds a number out of range and is dropped.
const char* const kChannels =
    "fader='1:0 1,2,0,0'\n"
    "fader='1:1 3,0,0,0'\n"
    "fader='1:2 7,300'\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A TCP client of the CAN port.
class RawClient : public LoopbackClient {
public:
    RawClient() : LoopbackClient(kCanPort) {}
    // True when the server closed this connection within timeout_ms.
    bool ClosedWithin(int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t n = recv(fd(), buf, sizeof buf, 0);
            if (n <= 0) return true;  // frames of the bus (n > 0) are read and dropped
        }
        return false;
    }
    void SendBytes(size_t n) {
        std::vector<uint8_t> b(n, 0x11);
        (void)!send(fd(), b.data(), b.size(), MSG_NOSIGNAL);
    }
};

class SurfaceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.str();
        WriteFile(dir_ + "/config/host_cfg.xml",
                  "<?xml version=\"1.0\"?>\n<config version=\"1\">\n"
                  "\t<variable name=\"tcpcan.port\" value=\"" +
                      std::to_string(kCanPort) +
                      "\" />\n"
                      "\t<variable name=\"tcpcan.bindIP\" value=\"127.0.0.1\" />\n"
                      "</config>\n");
        WriteFile(dir_ + "/config/channels.cfg", kChannels);
        WriteFile(dir_ + "/scripts/scripts.def", "source = test.js\n");
        WriteFile(dir_ + "/scripts/test.js", kScript);

        ASSERT_TRUE(deckhost_.StartWithEngine(dir_, kBin + "/engine_recorder"));

        can_ = std::make_unique<Child>(
            std::vector<std::string>{kBin + "/fakecan", "--port", std::to_string(kCanPort)});
        ASSERT_TRUE(can_->started());
        can_->Send("add fader:0");
        can_->Send("add fader:1 motor=1");
        can_->Send("add master:0");
        ASSERT_TRUE(can_->WaitFor("connected 127.0.0.1:", 15000)) << Logs();
        connected_ = Clock::now();
    }
    void TearDown() override {
        can_.reset();
        deckhost_.Signal(SIGTERM);
        deckhost_.WaitExit();
    }

    std::string Logs() { return deckhost_test::Logs(dir_); }
    bool WaitForLog(const std::string& text, int timeout_ms) {
        return deckhost_test::WaitForLog(dir_, text, timeout_ms);
    }
    size_t CountInLog(const std::string& text) {
        const std::string all = Logs();
        size_t n = 0;
        for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
        return n;
    }
    // Both fader modules and the master Working, and the script loaded.
    void WaitWorking() {
        std::vector<std::string> need = {"working 1:0", "working 1:1", "working 4:0"};
        const auto end = connected_ + 5s;
        while (!need.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            auto line = can_->ReadLine(int(std::max<int64_t>(left.count(), 1)));
            ASSERT_TRUE(line) << "not Working within 5 s; missing " << need[0] << "\n" << Logs();
            for (size_t i = 0; i < need.size(); ++i)
                if (*line == need[i]) need.erase(need.begin() + long(i));
        }
        ASSERT_TRUE(WaitForLog("test script ready", 5000)) << Logs();
    }
    std::vector<std::string> Dump(const std::string& addr) {
        can_->Send("dump " + addr);
        std::vector<std::string> model;
        while (auto line = can_->ReadLine(3000)) {
            if (*line == "end dump") break;
            if (line->rfind("model ", 0) == 0) model.push_back(line->substr(6));
        }
        return model;
    }
    // The model of addr once it has stopped changing (two dumps 300 ms apart equal).
    std::vector<std::string> SettledDump(const std::string& addr) {
        auto last = Dump(addr);
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(300ms);
            auto now = Dump(addr);
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    ScratchDir scratch_{"surface_e2e"};
    std::string dir_;
    deckhost_test::DeckhostChild deckhost_;
    std::unique_ptr<Child> can_;
    Clock::time_point connected_;
};

TEST_F(SurfaceEndToEnd, ModulesSignUpAndASilentOneIsResetAndSignsUpAgain) {
    WaitWorking();
    EXPECT_TRUE(WaitForLog("tcpcan: Client connected", 1000)) << Logs();
    can_->Send("silent 1:1 on");
    EXPECT_TRUE(WaitForLog("mman: module 1:1: not responding", 8000)) << Logs();
    EXPECT_TRUE(can_->WaitFor("reset 1:1", 3000));
    can_->Send("silent 1:1 off");
    EXPECT_TRUE(can_->WaitFor("working 1:1", 8000)) << Logs();
    // The other module never left Working.
    EXPECT_EQ(CountInLog("mman: module 1:0: activated"), 1u) << Logs();
}

TEST_F(SurfaceEndToEnd, SlotsStandardFramesAndTheNinthClient) {
    WaitWorking();
    // fakecan holds one slot; seven more fill the eight.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 7; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(WaitForLog("Client connected", 2000));
    RawClient ninth;
    ASSERT_TRUE(ninth.connected());
    EXPECT_TRUE(ninth.ClosedWithin(3000));
    EXPECT_TRUE(WaitForLog("tcpcan: cann't accept connection, MAX_CLIENTS reached", 3000))
        << Logs();
    // 13 bytes and a close: no frame, and the slot is free again.
    const size_t disconnects = CountInLog("tcpcan: Client disconnected");
    clients[0]->SendBytes(13);
    clients[0].reset();
    const auto end = Clock::now() + 3s;
    while (CountInLog("tcpcan: Client disconnected") == disconnects && Clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(CountInLog("tcpcan: Client disconnected"), disconnects);
    // The server's own line for the new connection is the marker: it took the freed slot, and
    // it did not refuse it.
    const size_t connected = CountInLog("tcpcan: Client connected");
    const size_t refused = CountInLog("tcpcan: cann't accept connection, MAX_CLIENTS reached");
    RawClient again;
    ASSERT_TRUE(again.connected());
    const auto until = Clock::now() + 3s;
    while (CountInLog("tcpcan: Client connected") == connected && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(CountInLog("tcpcan: Client connected"), connected) << "the freed slot was not taken";
    EXPECT_EQ(CountInLog("tcpcan: cann't accept connection, MAX_CLIENTS reached"), refused)
        << Logs();

    // A key-down of 1:0 (strip 1, key 2) as a standard frame is dropped; as an extended one it
    // reaches the script. The extended one follows on the same connection and is the marker:
    // once it reached the script, the standard one before it would have too.
    const uint32_t id = 0xE0u << 18 | 0x10u << 7 | 0x40;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", id);
    can_->Send(std::string("frame ") + hex + " 0 1 12");
    can_->Send(std::string("frame ") + hex + " 1 1 12");
    EXPECT_TRUE(WaitForLog("onChnKeyDown 2 2", 3000)) << Logs();
    EXPECT_EQ(CountInLog("onChnKeyDown 2 2"), 1u) << Logs();
}

TEST_F(SurfaceEndToEnd, KeysReachTheScriptAndItsLampsTextsAndFadersReachTheModules) {
    WaitWorking();
    // Key 2 of strip 1 on 1:0 is key 2 of channel 2; the script lights it.
    can_->Send("key 1:0 0x12 down");
    EXPECT_TRUE(WaitForLog("onChnKeyDown 2 2", 3000)) << Logs();
    EXPECT_TRUE(can_->WaitFor("set 1:0 led 12 FF", 3000));

    // The 12-character scrolling text of channel 2 on field 1 of 1:0 advances by one character
    // at a time, every 250 ms. Each step is two half-field frames, so the model passes through
    // a mixed state in between: only whole windows of the text count.
    const std::string full = "ABCDEFGHIJKL";
    const std::string ring = full + std::string(9, ' ') + full;
    const size_t period = full.size() + 9;
    std::vector<std::pair<Clock::time_point, size_t>> shown;  // time, window offset
    const auto end = Clock::now() + 8s;
    while (shown.size() < 12 && Clock::now() < end) {
        auto line = can_->ReadLine(1000);
        if (!line || line->rfind("set 1:0 text 01 \"", 0) != 0) continue;
        const size_t p = ring.find(line->substr(17, 10));
        if (p != std::string::npos) shown.emplace_back(Clock::now(), p % period);
    }
    ASSERT_GE(shown.size(), 12u);
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_EQ(shown[i].second, (shown[i - 1].second + 1) % period)
            << "step " << i << ": \"" << ring.substr(shown[i - 1].second, 10) << "\" then \""
            << ring.substr(shown[i].second, 10) << "\"";
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(shown.back().first -
                                                                            shown.front().first);
    // 11 steps of 250 ms; generous bounds only.
    EXPECT_GT(span.count(), 11 * 150);
    EXPECT_LT(span.count(), 11 * 600);

    // A fader move on channel 1 reaches the engine as WRNI FA01 with the level in tenths of dB.
    can_->Send("fader 1:0 0 40000");
    const double db = 29.7629127 * std::log(40000.0) - 322.0586453;
    const int tenths = int(std::lround(db * 10));
    const std::string head = "57524E4900014641303108";  // WRNI, 1 item, FA01, type u16
    std::string code;
    for (int i = 0; i < 60 && code.empty(); ++i) {
        std::istringstream log(ReadFile(dir_ + "/log/mixlogic.log"));
        for (std::string line; std::getline(log, line);) {
            const size_t p = line.find(head);
            if (p != std::string::npos && line.size() >= p + head.size() + 4)
                code = line.substr(p + head.size(), 4);
        }
        if (code.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(code.empty()) << ReadFile(dir_ + "/log/mixlogic.log");
    const int got = int(int16_t(std::stoul(code, nullptr, 16)));
    EXPECT_NEAR(got, tenths, 1) << code;

    // setChnFader on the motorised first fader of channel 3 sends the motor target.
    const unsigned target = unsigned(std::exp((-10 + 322.0586453) / 29.7629127));
    can_->Send("key 1:0 0x03 down");
    auto motor = can_->WaitFor("set 1:1 motor 00 ", 3000);
    ASSERT_TRUE(motor) << Logs();
    EXPECT_EQ(*motor, "set 1:1 motor 00 " + std::to_string(target) + " mode 80");

    // host.getVerInfo lists the modules.
    can_->Send("key 1:0 0x07 down");
    ASSERT_TRUE(WaitForLog("verinfo ", 3000));
    const std::string logs = Logs();
    const std::string ver = logs.substr(logs.find("verinfo "));
    EXPECT_NE(ver.find("4-fader\t0\t"), std::string::npos) << ver;
    EXPECT_NE(ver.find("Master\t0\t"), std::string::npos) << ver;
}

TEST_F(SurfaceEndToEnd, UnplugAndReplugReplaysTheWholeModel) {
    WaitWorking();
    const auto before = SettledDump("1:1");
    // What the script set for channel 3 is part of it.
    auto has = [&](const std::string& entry) {
        return std::find(before.begin(), before.end(), entry) != before.end();
    };
    EXPECT_TRUE(has("1:1 text 00 \"  STATIC  \"")) << ::testing::PrintToString(before);
    EXPECT_TRUE(has("1:1 disp 00 icon 7")) << ::testing::PrintToString(before);
    EXPECT_TRUE(has("1:1 led 04 11")) << ::testing::PrintToString(before);
    can_->Send("unplug 1:1");
    ASSERT_TRUE(WaitForLog("mman: module 1:1: not responding", 8000)) << Logs();
    EXPECT_EQ(Dump("1:1").size(), 0u);
    can_->Send("plug 1:1");
    ASSERT_TRUE(can_->WaitFor("working 1:1", 8000)) << Logs();
    EXPECT_EQ(SettledDump("1:1"), before);
}

TEST_F(SurfaceEndToEnd, CaptureModeRoundTripRewritesTheChannelConfiguration) {
    WaitWorking();
    // At start the file was read and written again: the out-of-range line is gone.
    const std::string start = ReadFile(dir_ + "/config/channels.cfg");
    EXPECT_NE(start.find("fader='1:0 1,2,0,0'"), std::string::npos) << start;
    EXPECT_NE(start.find("fader='1:1 3,0,0,0'"), std::string::npos) << start;
    EXPECT_EQ(start.find("1:2"), std::string::npos) << start;

    // Key 6 of channel 1: the script enters capture mode; every strip is offered a channel in
    // id-major order (1:0 strips 0-3 are 1-4, 1:1's are 5-8).
    can_->Send("key 1:0 0x06 down");
    ASSERT_TRUE(can_->WaitFor("set 1:1 text 03 \" Capture", 5000)) << Logs();
    // The master's key 0x2F ends it: the file is rewritten and the modules sign up again.
    can_->Send("key 4:0 0x2F down");
    ASSERT_TRUE(can_->WaitFor("working 1:1", 10000)) << Logs();
    const std::string after = ReadFile(dir_ + "/config/channels.cfg");
    EXPECT_NE(after.find("# Quenda module manager channel configuration file"), std::string::npos)
        << after;
    EXPECT_NE(after.find("fader='1:0 1,2,3,4'"), std::string::npos) << after;
    EXPECT_NE(after.find("fader='1:1 5,6,7,8'"), std::string::npos) << after;
    EXPECT_LT(after.find("fader='1:0"), after.find("fader='1:1")) << after;
}

}  // namespace
