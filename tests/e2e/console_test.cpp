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
//
// The on-screen road (ConsoleOnScreen) runs deckhost with its real SDL window on a private X
// server (Xvfb, started inside the namespace) and plays the operator with xdotool: a click on a
// strip's ON key is the same channel write as the module key, with the same answer rule for the
// lamps; a drag of a strip's fader reaches the mixing engine as the level its position gives by
// the modules' fader law, and drives the motorised module fader of the channel there. Those cases
// skip where Xvfb or xdotool is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/gui/font.h"
#include "host/gui/img.h"
#include "tests/support/child_process.h"
#include "tests/support/console_folder.h"
#include "tests/support/console_rig.h"
#include "tests/support/deckhost_child.h"
#include "tests/support/peer_process.h"
#include "tests/support/xserver.h"
#include "tests/web/http_client.h"

namespace {

using test_x::OnPath;
using test_x::Shell;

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
// Strip slots side by side, 80 px apart; channel n sits in slot n - 1 on the first page.
constexpr int kStripW = 80;
// A strip's fader window (in the track at the strip's y 120) and its knob, images/fader_knob.png:
// the knob's top runs from 0 (position 65535) to the travel (position 0).
constexpr int kFaderX = 14, kFaderY = 120, kFaderW = 44, kFaderH = 300, kKnobH = 22;
constexpr int kTravel = kFaderH - kKnobH;
// The modules' fader law, as the surface and deckhost use it.
constexpr double kLawA = 29.7629127, kLawB = 322.0586453;
// A strip's level readout under its fader (sans10, centred), and the monitor section's gain
// readouts (sansbold18, centred) between their step keys, left key at the row's x; the panel
// text colour of both.
constexpr int kLevelX = 2, kLevelY = 426, kLevelW = 76, kLevelH = 18;
constexpr int kGainX = 1010, kGainW = 220, kGainH = 28, kCrmgY = 120, kCrhgY = 184;
constexpr int kStepKeyX = 970, kStepKeyW = 36, kStepUpX = kStepKeyX + 264;
constexpr uint32_t kPanelText = 0xFFDCDEE2;
// What a readout shows for a level that is off.
const char* const kOffLevel = "-inf dB";

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Runs `deckhost --set-password admin` in dir with the password on its standard input.
bool SetAdminPassword(const std::string& dir) {
    const std::string input = dir + "/password.txt";
    WriteFile(input, std::string(kPassword) + "\n");
    quenda_test::ChildSpec spec;
    spec.argv = {kBin + "/deckhost", "--set-password", "admin"};
    spec.dir = dir;
    spec.stdin_path = input;
    spec.output_path = dir + "/password.out";
    quenda_test::ChildProcess child;
    const bool started = child.Start(spec);
    fs::remove(input);
    return started && child.WaitExit(std::chrono::seconds(60)) == 0;
}

// A hexadecimal field of fake_engine's text form that follows `head` on a line, or nothing.
std::optional<std::string> FieldAfter(const std::string& text, const std::string& head,
                                      size_t digits) {
    const size_t at = text.rfind(head);
    if (at == std::string::npos || at + head.size() + digits > text.size()) return std::nullopt;
    return text.substr(at + head.size(), digits);
}

// Every fader level code (signed tenths of a dB) that follows `head` in text, in order.
std::vector<int> LevelsAfter(const std::string& text, const std::string& head) {
    std::vector<int> levels;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at + head.size() + 4 > text.size()) break;
        levels.push_back(int(int16_t(std::stoul(text.substr(at + head.size(), 4), nullptr, 16))));
    }
    return levels;
}

// The level code the modules' fader law gives a position: tenths of a dB cut toward zero.
int LevelCodeOf(double position) {
    return int(std::trunc((kLawA * std::log(position) - kLawB) * 10));
}

class ConsoleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!console_rig::InsideNamespace())
            GTEST_SKIP() << "needs the private network of tools/netns-run";
        if (on_screen_)
            for (const char* tool : {"Xvfb", "xdotool"})
                if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(console_rig::PreparePeerNet());
        dir_ = scratch_.path().string();
        if (on_screen_) {
            x_ = std::make_unique<test_x::XServer>();
            ASSERT_FALSE(x_->display().empty()) << "no Xvfb display could be started";
        }

        // The working folder as bin/ holds it, the CAN and web ports, the channels on the module.
        console_folder::Layout layout{kCanPort, kHttpPort, kChannels};
        layout.offscreen = !on_screen_;
        ASSERT_EQ(console_folder::Lay(dir_, kBin, layout), "");
        ASSERT_TRUE(SetAdminPassword(dir_)) << console_rig::ReadFile(dir_ + "/password.out");

        engine_ = std::make_unique<console_rig::Child>(
            std::vector<std::string>{kBin + "/fake_engine", "--bind", "10.99.0.2"},
            dir_ + "/engine.out", console_rig::Environment(dir_));
        ASSERT_TRUE(engine_->ok());
        ASSERT_TRUE(engine_->WaitFor("ready svsr")) << engine_->Output();

        ASSERT_TRUE(deckhost_.Start(dir_, DeckhostEnv()));
        deckhost_started_ = true;
        can_ = std::make_unique<peertest::Child>(
            std::vector<std::string>{kBin + "/fakecan", "--port", std::to_string(kCanPort)});
        ASSERT_TRUE(can_->started());
        // On screen, the module's faders have motors, so that an on-screen fader can move them.
        can_->Send(on_screen_ ? "add fader:0 motor=1" : "add fader:0");
        ASSERT_TRUE(can_->WaitFor("working 1:0", 30000)) << Logs();
        ASSERT_TRUE(WaitForLog("console: surface ready, 4 channels", 30000)) << Logs();
        // The mixing engine is ready for this console, and the surface has learned channel 1's
        // state: the OFF lamp is lit from the engine's answer.
        ASSERT_TRUE(engine_->WaitFor("state 9", 30000)) << engine_->Output() << Logs();
        ASSERT_TRUE(WaitForModel("1:0 led 01 FF", 10000)) << ModelText() << Logs();
        if (on_screen_) {
            ASSERT_TRUE(WaitForLog("guiwin: Initializing GUI: [sdl], 1280x800", 10000)) << Logs();
            const std::string ids =
                X("timeout 20 xdotool search --sync --onlyvisible --name '^Quenda '");
            window_ = ids.substr(0, ids.find('\n'));
            ASSERT_FALSE(window_.empty()) << Logs();
            ASSERT_NE(X("xdotool getwindowgeometry " + window_).find("Geometry: 1280x800"),
                      std::string::npos);
        }
    }

    void TearDown() override {
        can_.reset();
        if (deckhost_started_) {
            deckhost_.Signal(SIGTERM);
            EXPECT_NE(deckhost_.WaitExit(), -1);
        }
        if (engine_) engine_->Say("quit");
        engine_.reset();
        // The X server goes after deckhost, whose window lives on it.
        x_.reset();
        if (!deckhost_started_) return;
        // The scripts ran without an error (a failing script is logged at level 3, "[x]").
        const std::string logs = Logs();
        EXPECT_EQ(logs.find("[x]"), std::string::npos) << logs;
        for (const std::string& file : {dir_ + "/deckhost.out", dir_ + "/log/mixlogic.log"}) {
            const std::string text = console_rig::ReadFile(file);
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << file << "\n" << text;
            EXPECT_EQ(text.find("runtime error:"), std::string::npos) << file << "\n" << text;
        }
    }

    // This process's environment without engine settings of its own, mixlogic from the build;
    // on screen, the private X server's display.
    char* const* DeckhostEnv() {
        env_text_ = console_folder::DeckhostEnvironment(kBin, x_ ? x_->display() : std::string());
        if (x_) {
            // With a window, leaks are the window system's (test_x::WindowAsanOptions).
            auto asan = std::find_if(env_text_.begin(), env_text_.end(), [](const std::string& e) {
                return e.rfind("ASAN_OPTIONS=", 0) == 0;
            });
            const char* current = nullptr;
            if (asan == env_text_.end())
                asan = env_text_.insert(env_text_.end(), std::string());
            else
                current = asan->c_str() + sizeof "ASAN_OPTIONS=" - 1;
            *asan = "ASAN_OPTIONS=" + test_x::WindowAsanOptions(current);
            env_text_.push_back(test_x::kWindowRasterThreads);
        }
        env_.clear();
        for (std::string& entry : env_text_) env_.push_back(entry.data());
        env_.push_back(nullptr);
        return env_.data();
    }

    std::string Logs() { return deckhost_test::Logs(dir_); }
    bool WaitForLog(const std::string& text, int ms, size_t times = 1) {
        return deckhost_test::WaitForLog(dir_, text, ms, times);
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
    // Waits until fakecan's model holds entry (present) or no longer holds it (!present). The
    // lamps of one strip change in separate module commands, so one can be seen before another.
    bool WaitForModel(const std::string& entry, int ms, bool present = true) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if ((ModelText().find(entry + "\n") != std::string::npos) == present) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The screen as /screenshot serves it: the PNG file, or empty.
    std::string ScreenshotPng() {
        const std::string answer =
            http_test::Request(kHttpPort, "GET /screenshot HTTP/1.0\r\n" +
                                              http_test::AuthLine("admin", kPassword) + "\r\n");
        if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
            ADD_FAILURE() << answer.substr(0, 200);
            return std::string();
        }
        return http_test::Body(answer);
    }
    ImgPtr Screenshot() {
        const std::string body = ScreenshotPng();
        if (body.empty()) return nullptr;
        return ImgPtr(Img_LoadPngMem(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }

    // Whether the label at (x, y, w, h) of the screen shows text in font, in colour (centred, or
    // with align kFontRight or 0 for left, always centred vertically):
    // the pixels the text covers whole are in its colour, and no other pixel of the label is.
    // (Partly covered edge pixels are blends of the background and are not compared.)
    bool LabelShows(int x, int y, int w, int h, const char* font_name, const std::string& text,
                    uint32_t colour, uint32_t align = kFontCenter) {
        ImgPtr shot = Screenshot();
        if (!shot || x + w > shot->width || y + h > shot->height) return false;
        // Fonts are read from font/ of the working folder.
        const fs::path was = fs::current_path();
        fs::current_path(dir_);
        FontPtr font = Font_Load(font_name);
        fs::current_path(was);
        if (!font) {
            ADD_FAILURE() << "no font " << font_name;
            return false;
        }
        ImgPtr ink(Img_New(w, h, 0));
        if (!ink) return false;
        Font_DrawText(ink.get(), nullptr, font.get(), text.c_str(), colour, 0,
                      align | kFontVCenter | kFontMultiLine | kFontMask);
        int inked = 0;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                const bool whole = ink->pixels[size_t(row) * w + col] >> 24 == 0xFF;
                const uint32_t screen =
                    shot->pixels[size_t(y + row) * shot->width + size_t(x + col)];
                if (whole != ((screen & 0xFFFFFF) == (colour & 0xFFFFFF))) return false;
                inked += whole;
            }
        return inked > 0;
    }
    bool WaitForLabel(int x, int y, int w, int h, const char* font, const std::string& text,
                      int ms, uint32_t align = kFontCenter) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (LabelShows(x, y, w, h, font, text, kPanelText, align)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool WaitForGain(int row_y, const std::string& text, int ms) {
        return WaitForLabel(kGainX, row_y, kGainW, kGainH, "sansbold18", text, ms);
    }
    // Keeps the screen as a PNG file where QUENDA_SURFACE_SHOT names one, for a person to look
    // at the default surface.
    void KeepScreenshot() {
        const char* path = std::getenv("QUENDA_SURFACE_SHOT");
        if (path == nullptr || *path == '\0') return;
        std::ofstream(path, std::ios::binary) << ScreenshotPng();
    }
    // Whether every opaque pixel of the w x h cell at (cell_y, 0) of art, outside the rows
    // skip_top..skip_bottom, is on the screenshot at (x, y) as it is in the cell.
    static bool ArtShows(const Img* shot, const Img* art, int cell_y, int w, int h, int x, int y,
                         int skip_top = -1, int skip_bottom = -1) {
        if (x < 0 || y < 0 || x + w > shot->width || y + h > shot->height || w > art->width ||
            cell_y + h > art->height)
            return false;
        int compared = 0;
        for (int row = 0; row < h; ++row) {
            if (row >= skip_top && row <= skip_bottom) continue;
            for (int col = 0; col < w; ++col) {
                const uint32_t cell = art->pixels[size_t(cell_y + row) * art->width + col];
                if (cell >> 24 != 0xFF) continue;
                const uint32_t screen =
                    shot->pixels[size_t(y + row) * shot->width + size_t(x + col)];
                if ((screen & 0xFFFFFF) != (cell & 0xFFFFFF)) return false;
                ++compared;
            }
        }
        return compared > 0;
    }
    // Whether the ON key of strip slot `slot` shows its LED as `lit` on screen (at rest: the
    // pointer is not over it): the key's artwork cell outside the caption band is on the screen.
    bool OnKeyShows(bool lit, int slot = 0) {
        ImgPtr shot = Screenshot();
        ImgPtr art(Img_LoadPngFile((kBin + "/images/key_on.png").c_str()));
        if (!shot || !art || shot->width < 1280 || shot->height < 800 || art->width < kKeyW ||
            art->height < 2 * kKeyH) {
            ADD_FAILURE() << "no screenshot or no key artwork";
            return false;
        }
        return ArtShows(shot.get(), art.get(), lit ? kKeyH : 0, kKeyW, kKeyH,
                        slot * kStripW + kOnKeyX, kOnKeyY, kCaptionTop, kCaptionBottom);
    }
    bool WaitForOnKey(bool lit, int ms, int slot = 0) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (OnKeyShows(lit, slot)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Where the fader knob of strip slot `slot` stands on screen: its top in the fader window
    // (0 .. kTravel), or -1 when the knob is nowhere on the fader's travel.
    int KnobTop(int slot) {
        ImgPtr shot = Screenshot();
        ImgPtr art(Img_LoadPngFile((kBin + "/images/fader_knob.png").c_str()));
        if (!shot || !art || shot->width < 1280 || shot->height < 800) {
            ADD_FAILURE() << "no screenshot or no knob artwork";
            return -1;
        }
        for (int top = 0; top <= kTravel; ++top)
            if (ArtShows(shot.get(), art.get(), 0, kFaderW, kKnobH, slot * kStripW + kFaderX,
                         kFaderY + top))
                return top;
        return -1;
    }

    // A command run with the private X server as its display; its stdout.
    std::string X(const std::string& command) {
        return Shell("DISPLAY=" + x_->display() + " " + command);
    }
    // xdotool with the pointer in deckhost's window coordinates (the screen image's).
    void Pointer(const std::string& action, int x, int y) {
        X("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
          std::to_string(y) + (action.empty() ? "" : " " + action));
    }

    // Set by a fixture that runs deckhost with its real window (before SetUp).
    bool on_screen_ = false;
    ScratchDir scratch_{"console_e2e"};
    std::string dir_;
    // Declared before deckhost_, so that deckhost is gone before its X server.
    std::unique_ptr<test_x::XServer> x_;
    std::string window_;  // deckhost's window on x_
    bool deckhost_started_ = false;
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
    EXPECT_TRUE(WaitForModel("1:0 led 01 FF", 10000, false)) << ModelText();
    EXPECT_TRUE(WaitForOnKey(true, 10000)) << Logs();

    // The OFF key switches it off again the same way.
    can_->Send("key 1:0 0x01 down");
    EXPECT_TRUE(engine_->WaitFor("CH01=WRIN{ONSW=00}", 15000)) << engine_->Output();
    EXPECT_TRUE(WaitForModel("1:0 led 01 FF", 10000)) << ModelText();
    EXPECT_TRUE(WaitForOnKey(false, 10000));
}

TEST_F(ConsoleEndToEnd, ReadoutsOfLevelsThatAreOffShowMinusInfinity) {
    // Every module fader stands at its off end, and the engine holds both monitor gains off.
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_TRUE(WaitForLabel(slot * kStripW + kLevelX, kLevelY, kLevelW, kLevelH, "sans10",
                                 kOffLevel, 10000))
            << "slot " << slot;
    EXPECT_TRUE(WaitForGain(kCrmgY, kOffLevel, 10000));
    EXPECT_TRUE(WaitForGain(kCrhgY, kOffLevel, 10000));
    KeepScreenshot();

    // A fader that leaves the off end reads its level.
    can_->Send("fader 1:0 0 40000");
    const double db = kLawA * std::log(40000.0) - kLawB;
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dB", db);
    EXPECT_TRUE(WaitForLabel(kLevelX, kLevelY, kLevelW, kLevelH, "sans10", text, 10000)) << text;
}

TEST_F(ConsoleEndToEnd, AKeyTheEngineCannotTakeSendsNothingAndTheStatusLineSaysWhy) {
    // The mixing engine stops answering; mixlogic reports it to the surface. The surface logged
    // state 0 once already while the engine started, so the new line is awaited by its count.
    const size_t before = deckhost_test::CountLog(dir_, "console: engine state 0");
    engine_->Say("state 0");
    ASSERT_TRUE(engine_->WaitFor("state 0", 5000)) << engine_->Output();
    ASSERT_TRUE(WaitForLog("console: engine state 0", 15000, before + 1)) << Logs();
    const size_t from = engine_->Output().size();
    can_->Send("key 1:0 0x00 down");
    ASSERT_TRUE(WaitForLog("console: key ignored: engine not answering", 15000)) << Logs();
    // The status line (sans12, left-aligned along the bottom) says where the address is set.
    EXPECT_TRUE(WaitForLabel(0, 776, 1280, 24, "sans12",
                             "  engine not answering: key ignored (engine address: "
                             "general/engine_addr)   |   no show loaded",
                             10000, 0))
        << Logs();
    // The key after it went through the same path: nothing of the first reached the engine.
    engine_->Say("echo marker");
    ASSERT_TRUE(engine_->WaitFor("marker", 5000));
    EXPECT_EQ(engine_->Output().find("CH01=WRIN{ONSW=01}", from), std::string::npos)
        << engine_->Output().substr(from);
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

// The console with deckhost's real window on a private X server, the operator at its mouse.
class ConsoleOnScreen : public ConsoleEndToEnd {
protected:
    ConsoleOnScreen() { on_screen_ = true; }

    // Clicks the ON key of strip slot `slot`, then takes the pointer to an empty part of the
    // screen (a free slot) so that the key is drawn at rest: under the pointer it shows its
    // highlighted cell, whatever its LED.
    void ClickOnKey(int slot) {
        Pointer("click 1", slot * kStripW + kOnKeyX + kKeyW / 2, kOnKeyY + kKeyH / 2);
        Pointer("", 8 * kStripW + kStripW / 2, 500);
    }
    bool WaitForKnob(int slot, int top, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (KnobTop(slot) == top) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_F(ConsoleOnScreen, AClickOnTheOnKeyLightsItFromTheEnginesAnswer) {
    // Channel 2, in the second slot: off on the module (lamp 0x10 ON, 0x11 OFF) and on screen.
    ASSERT_TRUE(WaitForModel("1:0 led 11 FF", 10000)) << ModelText();
    EXPECT_EQ(ModelText().find("1:0 led 10 FF\n"), std::string::npos);
    ASSERT_TRUE(WaitForOnKey(false, 10000, 1)) << Logs();

    ClickOnKey(1);
    // The click is the same channel write as the module key, and the engine echoed it.
    EXPECT_TRUE(engine_->WaitFor("NEST{CH02=WRIN{ONSW=01}", 15000)) << engine_->Output();
    EXPECT_TRUE(engine_->WaitFor("CH02=INDI{ONSW=01}", 5000)) << engine_->Output();
    // From the answer: the module's ON lamp lit and its OFF lamp dark, the key lit on screen.
    EXPECT_TRUE(WaitForModel("1:0 led 10 FF", 10000)) << ModelText() << Logs();
    EXPECT_TRUE(WaitForModel("1:0 led 11 FF", 10000, false)) << ModelText();
    EXPECT_TRUE(WaitForOnKey(true, 10000, 1)) << Logs();
    // Only channel 2 was switched.
    EXPECT_EQ(engine_->Output().find("CH01=WRIN{ONSW=01}"), std::string::npos);
    EXPECT_TRUE(OnKeyShows(false, 0));
}

TEST_F(ConsoleOnScreen, MonitorStepKeysGoFromOffToTheLowestLevelAndBack) {
    // The engine holds both monitor gains off (-32768).
    ASSERT_TRUE(WaitForGain(kCrmgY, kOffLevel, 10000)) << Logs();
    ASSERT_TRUE(WaitForGain(kCrhgY, kOffLevel, 10000)) << Logs();
    auto click = [&](int x, int row_y) {
        Pointer("click 1", x + kStepKeyW / 2, row_y + kGainH / 2);
        Pointer("", 8 * kStripW + kStripW / 2, 500);
    };

    // Up from off asks for the lowest level, -60.0 dB (0xFDA8), and shows it once echoed.
    click(kStepUpX, kCrmgY);
    EXPECT_TRUE(engine_->WaitFor("WRIN{CRMG=FDA8,", 15000)) << engine_->Output();
    EXPECT_TRUE(WaitForGain(kCrmgY, "-60.0 dB", 10000)) << Logs();
    // One more step up is a plain step.
    click(kStepUpX, kCrmgY);
    EXPECT_TRUE(engine_->WaitFor("WRIN{CRMG=FDB2,", 15000)) << engine_->Output();
    EXPECT_TRUE(WaitForGain(kCrmgY, "-59.0 dB", 10000)) << Logs();
    click(kStepKeyX, kCrmgY);
    EXPECT_TRUE(WaitForGain(kCrmgY, "-60.0 dB", 10000)) << Logs();
    // Down from the lowest level asks for off.
    const size_t from = engine_->Output().size();
    click(kStepKeyX, kCrmgY);
    EXPECT_TRUE(engine_->WaitFor("WRIN{CRMG=8000,", 15000)) << engine_->Output().substr(from);
    EXPECT_TRUE(WaitForGain(kCrmgY, kOffLevel, 10000)) << Logs();

    // The headphones the same way; the control room stays off.
    click(kStepUpX, kCrhgY);
    EXPECT_TRUE(engine_->WaitFor("WRIN{CRHG=FDA8,", 15000)) << engine_->Output();
    EXPECT_TRUE(WaitForGain(kCrhgY, "-60.0 dB", 10000)) << Logs();
    EXPECT_TRUE(LabelShows(kGainX, kCrmgY, kGainW, kGainH, "sansbold18", kOffLevel, kPanelText));
    KeepScreenshot();
}

TEST_F(ConsoleOnScreen, AClickTheEngineRefusesLeavesTheKeyAndTheLampDark) {
    ASSERT_TRUE(WaitForOnKey(false, 10000, 1)) << Logs();
    engine_->Say("wrong-echo-next CH02 ONSW 1");
    ClickOnKey(1);
    ASSERT_TRUE(engine_->WaitFor("NEST{CH02=WRIN{ONSW=01}", 15000)) << engine_->Output();
    ASSERT_TRUE(engine_->WaitFor("CH02=INDI{ONSW=02}", 5000)) << engine_->Output();
    // Give the answer every chance to come back wrongly before looking.
    std::this_thread::sleep_for(1500ms);
    const std::string model = ModelText();
    EXPECT_EQ(model.find("1:0 led 10 FF\n"), std::string::npos) << model;
    EXPECT_NE(model.find("1:0 led 11 FF\n"), std::string::npos) << model;
    EXPECT_TRUE(OnKeyShows(false, 1));

    // The same click once the engine takes the write: now both light.
    ClickOnKey(1);
    EXPECT_TRUE(WaitForModel("1:0 led 10 FF", 15000)) << ModelText() << engine_->Output();
    EXPECT_TRUE(WaitForOnKey(true, 10000, 1)) << Logs();
}

TEST_F(ConsoleOnScreen, DraggingAFaderSendsItsLevelAndDrivesTheModuleFader) {
    constexpr int kSlot = 2;  // channel 3
    const int x = kSlot * kStripW + kFaderX + kFaderW / 2;
    // The module's fader stands at the bottom (off), and the one on screen shows it there.
    ASSERT_TRUE(WaitForKnob(kSlot, kTravel, 10000)) << "knob at " << KnobTop(kSlot);
    const size_t from = engine_->Output().size();

    // Grab the knob a little below its top and drag it up in steps, to a knob top of 100.
    constexpr int kGrab = 11, kTop = 100;
    Pointer("mousedown 1", x, kFaderY + kTravel + kGrab);
    for (int top = kTravel - 40; top > kTop; top -= 40) {
        Pointer("", x, kFaderY + top + kGrab);
        std::this_thread::sleep_for(100ms);
    }
    Pointer("", x, kFaderY + kTop + kGrab);
    // The widget's position of that top, and its level by the fader law.
    const int position = 65535 - (kTop * 65535) / kTravel;
    const int want = LevelCodeOf(position);
    // Let go only once the engine has the final level: a release in the same batch of window
    // events as the last move would end the drag before that move.
    std::vector<int> levels;
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
        levels = LevelsAfter(engine_->Output().substr(from), "WRNI{FA03=");
        if (std::find(levels.begin(), levels.end(), want) != levels.end()) break;
        std::this_thread::sleep_for(100ms);
    }
    Pointer("mouseup 1", x, kFaderY + kTop + kGrab);
    ASSERT_NE(std::find(levels.begin(), levels.end(), want), levels.end())
        << want << "\n"
        << engine_->Output().substr(from);
    // An upward drag only ever raises the level (the motor's report of a level may land a tenth
    // of a dB below the level it was sent for).
    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_GE(levels[i], levels[i - 1] - 1) << testing::PrintToString(levels);
    EXPECT_GT(levels.size(), 1u) << "one level for a drag in steps";

    // Settled (the strips look at the module faders every 200 ms): the motorised module fader
    // was driven to the same position, the engine's last level is the knob's, and the knob on
    // screen stays where it was let go.
    std::this_thread::sleep_for(1500ms);
    const std::string model = ModelText();
    const size_t motor = model.find("1:0 motor 02 ");
    ASSERT_NE(motor, std::string::npos) << model;
    const int driven = std::stoi(model.substr(motor + 13));
    EXPECT_NEAR(driven, position, 1) << model;
    EXPECT_NE(model.find("mode 80", motor), std::string::npos) << model;
    levels = LevelsAfter(engine_->Output().substr(from), "WRNI{FA03=");
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels.back(), want, 1) << testing::PrintToString(levels);
    EXPECT_NEAR(KnobTop(kSlot), kTop, 1);
}

}  // namespace
