// The whole console from a key to a lamp: the real deckhost runs the default surface scripts
// from a working folder laid out as bin/ is (scripts/, font/, images/), the real mixlogic runs as
// its engine on the pipe, fakecan plays the CAN interface with one four-strip fader module, and
// fake_engine plays the mixing engine on 10.99.0.2. Everything runs in a private network
// namespace (tools/netns-run), so the fixed ports of mixlogic and the engine meet nothing else.
//
// What the cases show, each end to end through the real programs:
// - a key press on the module is a channel write that reaches the mixing engine, and the ON lamp
//   on the module and the ON key on screen light only from the engine's answer that came back;
// - a module fader move reaches the mixing engine as the converted fader level;
// - with the mixing engine refusing the write, the lamp and the on-screen key stay dark.
// The screen is read as deckhost serves it at /screenshot (PNG), logged in as admin.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/surface/img.h"
#include "tests/host/deckhost_child.h"
#include "tests/host/http_client.h"
#include "tests/peers/peer_process.h"
#include "tests/support/console_folder.h"
#include "tests/support/console_rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kBin = QUENDA_TEST_BIN_DIR;
constexpr uint16_t kCanPort = 20612;
constexpr uint16_t kHttpPort = 8090;
const char* const kPassword = "e2e-Console-7";

// Channels 1 to 4 on the four strips of fader module 1:0.
const char* const kChannels = "fader='1:0 1,2,3,4'\n";

// The surface's layout (scripts/config.js): the ON key of the first strip slot, a 64 x 28 cell of
// images/key_on.png (row 0 LED off, row 1 LED on; column 0 the key at rest) with its caption
// drawn over rows 9 to 25.
constexpr int kOnKeyX = 8, kOnKeyY = 660, kKeyW = 64, kKeyH = 28;
constexpr int kCaptionTop = 9, kCaptionBottom = 25;

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Runs `deckhost --set-password admin` in dir with the password on its standard input.
bool SetAdminPassword(const std::string& dir) {
    const std::string input = dir + "/password.txt";
    WriteFile(input, std::string(kPassword) + "\n");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/password.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string program = kBin + "/deckhost";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--set-password"),
                    const_cast<char*>("admin"), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    fs::remove(input);
    if (err != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A hexadecimal field of fake_engine's text form that follows `head` on a line, or nothing.
std::optional<std::string> FieldAfter(const std::string& text, const std::string& head,
                                      size_t digits) {
    const size_t at = text.rfind(head);
    if (at == std::string::npos || at + head.size() + digits > text.size()) return std::nullopt;
    return text.substr(at + head.size(), digits);
}

class ConsoleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!console_rig::InsideNamespace())
            GTEST_SKIP() << "needs the private network of tools/netns-run";
        ASSERT_TRUE(console_rig::PreparePeerNet());
        dir_ = scratch_.path().string();

        // The working folder as bin/ holds it, the CAN and web ports, the channels on the module.
        ASSERT_EQ(console_folder::Lay(dir_, kBin, {kCanPort, kHttpPort, kChannels}), "");
        ASSERT_TRUE(SetAdminPassword(dir_)) << console_rig::ReadFile(dir_ + "/password.out");

        engine_ = std::make_unique<console_rig::Child>(
            std::vector<std::string>{kBin + "/fake_engine", "--bind", "10.99.0.2"},
            dir_ + "/engine.out", console_rig::Environment(dir_));
        ASSERT_TRUE(engine_->ok());
        ASSERT_TRUE(engine_->WaitFor("ready svsr")) << engine_->Output();

        ASSERT_TRUE(deckhost_.Start(dir_, DeckhostEnv()));
        can_ = std::make_unique<peertest::Child>(
            std::vector<std::string>{kBin + "/fakecan", "--port", std::to_string(kCanPort)});
        ASSERT_TRUE(can_->started());
        can_->Send("add fader:0");
        ASSERT_TRUE(can_->WaitFor("working 1:0", 30000)) << Logs();
        ASSERT_TRUE(WaitForLog("console: surface ready, 4 channels", 30000)) << Logs();
        // The mixing engine is ready for this console, and the surface has learned channel 1's
        // state: the OFF lamp is lit from the engine's answer.
        ASSERT_TRUE(engine_->WaitFor("state 9", 30000)) << engine_->Output() << Logs();
        ASSERT_TRUE(WaitForModel("1:0 led 01 FF", 10000)) << ModelText() << Logs();
    }

    void TearDown() override {
        can_.reset();
        deckhost_.Signal(SIGTERM);
        EXPECT_NE(deckhost_.WaitExit(), -1);
        if (engine_) engine_->Say("quit");
        engine_.reset();
        if (dir_.empty()) return;
        // The scripts ran without an error (a failing script is logged at level 3, "[x]").
        const std::string logs = Logs();
        EXPECT_EQ(logs.find("[x]"), std::string::npos) << logs;
        for (const std::string& file : {dir_ + "/deckhost.out", dir_ + "/log/mixlogic.log"}) {
            const std::string text = console_rig::ReadFile(file);
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << file << "\n" << text;
            EXPECT_EQ(text.find("runtime error:"), std::string::npos) << file << "\n" << text;
        }
    }

    // This process's environment without engine settings of its own, mixlogic from the build.
    char* const* DeckhostEnv() {
        env_text_ = console_folder::DeckhostEnvironment(kBin);
        env_.clear();
        for (std::string& entry : env_text_) env_.push_back(entry.data());
        env_.push_back(nullptr);
        return env_.data();
    }

    std::string Logs() { return deckhost_test::Logs(dir_); }
    bool WaitForLog(const std::string& text, int ms) {
        return deckhost_test::WaitForLog(dir_, text, ms);
    }

    // fakecan's model of module 1:0, one entry a line.
    std::string ModelText() {
        can_->Send("dump 1:0");
        std::string model;
        while (auto line = can_->ReadLine(3000)) {
            if (*line == "end dump") break;
            if (line->rfind("model ", 0) == 0) model += line->substr(6) + "\n";
        }
        return model;
    }
    bool WaitForModel(const std::string& entry, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (ModelText().find(entry + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The screen as /screenshot serves it.
    ImgPtr Screenshot() {
        const std::string answer =
            http_test::Request(kHttpPort, "GET /screenshot HTTP/1.0\r\n" +
                                              http_test::AuthLine("admin", kPassword) + "\r\n");
        if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
            ADD_FAILURE() << answer.substr(0, 200);
            return nullptr;
        }
        const std::string body = http_test::Body(answer);
        return ImgPtr(Img_LoadPngMem(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    // Whether the first strip's ON key shows its LED as `lit` on screen: every opaque pixel of
    // the key's artwork cell outside the caption band is on the screen as it is in the cell.
    bool OnKeyShows(bool lit) {
        ImgPtr shot = Screenshot();
        ImgPtr art(Img_LoadPngFile((kBin + "/images/key_on.png").c_str()));
        if (!shot || !art || shot->width < 1280 || shot->height < 800 || art->width < kKeyW ||
            art->height < 2 * kKeyH) {
            ADD_FAILURE() << "no screenshot or no key artwork";
            return false;
        }
        int compared = 0;
        for (int y = 0; y < kKeyH; ++y) {
            if (y >= kCaptionTop && y <= kCaptionBottom) continue;
            for (int x = 0; x < kKeyW; ++x) {
                const uint32_t cell = art->pixels[size_t(y + (lit ? kKeyH : 0)) * art->width + x];
                if (cell >> 24 != 0xFF) continue;
                const uint32_t screen =
                    shot->pixels[size_t(kOnKeyY + y) * shot->width + size_t(kOnKeyX + x)];
                if ((screen & 0xFFFFFF) != (cell & 0xFFFFFF)) return false;
                ++compared;
            }
        }
        return compared > 0;
    }
    bool WaitForOnKey(bool lit, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (OnKeyShows(lit)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    ScratchDir scratch_{"console_e2e"};
    std::string dir_;
    std::vector<std::string> env_text_;
    std::vector<char*> env_;
    std::unique_ptr<console_rig::Child> engine_;
    deckhost_test::DeckhostChild deckhost_;
    std::unique_ptr<peertest::Child> can_;
};

TEST_F(ConsoleEndToEnd, AKeyPressLightsTheOnLampFromTheEnginesAnswer) {
    // Before: channel 1 off on the module and on screen.
    EXPECT_EQ(ModelText().find("1:0 led 00 FF\n"), std::string::npos);
    ASSERT_TRUE(WaitForOnKey(false, 10000)) << Logs();

    // Strip 0, key 0 of 1:0: the ON key of channel 1.
    can_->Send("key 1:0 0x00 down");
    can_->Send("key 1:0 0x00 up");
    // mixlogic asked the mixing engine to switch the channel on, and the engine echoed it.
    EXPECT_TRUE(engine_->WaitFor("CH01=WRIN{ONSW=01}", 15000)) << engine_->Output();
    EXPECT_TRUE(engine_->WaitFor("CH01=INDI{ONSW=01}", 5000)) << engine_->Output();
    // The indication came back: the ON lamp lit, the OFF lamp dark, the on-screen key lit.
    EXPECT_TRUE(WaitForModel("1:0 led 00 FF", 10000)) << ModelText() << Logs();
    EXPECT_EQ(ModelText().find("1:0 led 01 FF\n"), std::string::npos) << ModelText();
    EXPECT_TRUE(WaitForOnKey(true, 10000)) << Logs();

    // The OFF key switches it off again the same way.
    can_->Send("key 1:0 0x01 down");
    EXPECT_TRUE(engine_->WaitFor("CH01=WRIN{ONSW=00}", 15000)) << engine_->Output();
    EXPECT_TRUE(WaitForModel("1:0 led 01 FF", 10000)) << ModelText();
    EXPECT_TRUE(WaitForOnKey(false, 10000));
}

TEST_F(ConsoleEndToEnd, AModuleFaderMoveReachesTheEngineAsTheConvertedLevel) {
    // Only what comes after the move counts (the module reports its fader at sign-up too).
    const size_t from = engine_->Output().size();
    can_->Send("fader 1:0 0 40000");
    // The module's fader law, then tenths of a dB cut toward zero.
    const int want = int(std::trunc((29.7629127 * std::log(40000.0) - 322.0586453) * 10));
    std::optional<std::string> code;
    const auto end = Clock::now() + 15s;
    while (!code && Clock::now() < end) {
        code = FieldAfter(engine_->Output().substr(from), "WRNI{FA01=", 4);
        if (!code) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(code) << engine_->Output();
    EXPECT_EQ(int(int16_t(std::stoul(*code, nullptr, 16))), want) << *code;
}

TEST_F(ConsoleEndToEnd, AWriteTheEngineRefusesLeavesTheLampDark) {
    // The mixing engine puts a different value in force and echoes that: the console's write
    // did not take effect.
    engine_->Say("wrong-echo-next CH01 ONSW 1");
    can_->Send("key 1:0 0x00 down");
    ASSERT_TRUE(engine_->WaitFor("CH01=WRIN{ONSW=01}", 15000)) << engine_->Output();
    ASSERT_TRUE(engine_->WaitFor("CH01=INDI{ONSW=02}", 5000)) << engine_->Output();
    // Give the answer every chance to come back wrongly before looking.
    std::this_thread::sleep_for(1500ms);
    const std::string model = ModelText();
    EXPECT_EQ(model.find("1:0 led 00 FF\n"), std::string::npos) << model;
    EXPECT_NE(model.find("1:0 led 01 FF\n"), std::string::npos) << model;
    EXPECT_TRUE(OnKeyShows(false));

    // The same key once the engine takes the write: now it lights.
    can_->Send("key 1:0 0x00 down");
    EXPECT_TRUE(WaitForModel("1:0 led 00 FF", 15000)) << ModelText() << engine_->Output();
}

}  // namespace
