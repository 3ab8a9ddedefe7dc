// A whole surface the way deckhost makes one: the test's script host started in a scratch working
// folder, whose scripts.def loads tests/scripting/fixtures/gui_screen.js; initGUI there
// starts the offscreen surface with gui.init and builds one widget of each kind through the gui
// object. Input then goes in as SDL event records through the host window's own interface
// (GuiWin_InjectEvent, then the pump), so a press takes the path a real click or touch takes:
// back end, window tree, script hook, script thread, handler.
//
// The artwork is flat colours written as PNG files into the scratch folder; the script names it
// relative to that folder.
#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/runtime/config.h"
#include "host/gui/draw.h"
#include "host/gui/gui.h"
#include "host/gui/gui_win.h"
#include "host/gui/img.h"
#include "tests/scripting/gui_test_art.h"
#include "tests/scripting/js_host_support.h"

namespace {

using js_host_test::JsHostFixture;
using namespace gui_test_art;

// Where the script puts things (screen coordinates; every widget sits in a frame at 0, 0).
constexpr int32_t kKeyX = 100, kKeyY = 150;                    // 12 × 8, number 7
constexpr int32_t kFaderX = 40, kFaderY = 100, kFaderH = 100;  // number 3, knob kCapH high

SDL_Event Button(bool down, int32_t x, int32_t y) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event Motion(int32_t x, int32_t y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

SDL_Event Finger(uint32_t type, int64_t id, int32_t x, int32_t y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchId = 1;
    e.tfinger.fingerId = id;
    // The centre of the pixel, so the back end's scaling lands on it exactly.
    e.tfinger.x = (float(x) + 0.5f) / 320.0f;
    e.tfinger.y = (float(y) + 0.5f) / 240.0f;
    return e;
}

class GuiScreen : public JsHostFixture {
protected:
    GuiScreen() {
        Cfg_SetInt("gui.offscreen", 1);
        gui_test_art::WriteAll();
        std::ifstream in(std::string(QUENDA_SOURCE_DIR) +
                         "/tests/scripting/fixtures/gui_screen.js");
        std::stringstream text;
        text << in.rdbuf();
        script_ = text.str();
    }
    ~GuiScreen() override {
        // The surface goes while the host runs, so every object hears its window go; then the
        // host ends (the base class).
        Gui_Shutdown();
        Gui_SetBgImage(nullptr);
    }

    // The script's events since the last look, joined by ";".
    std::string Events() {
        const std::string events = Eval("events.join(';')");
        Eval("events = []");
        return events;
    }

    static void Inject(const SDL_Event& event) {
        GuiWin_InjectEvent(event);
        ASSERT_TRUE(GuiWin_Pump());
    }

    uint32_t Pixel(int32_t x, int32_t y) const {
        const Img* screen = Gui_ScreenImage();
        return screen->pixels[size_t(y) * size_t(screen->width) + size_t(x)];
    }

    // Log lines at warning level or worse: script errors, invalid handles.
    size_t Complaints() const {
        size_t n = 0;
        for (const auto& [level, line] : log_.all())
            if (level <= quenda::kLogWarning) ++n;
        return n;
    }

    std::string script_;
};

TEST_F(GuiScreen, AScriptBuildsEveryWidgetAndHearsKeysAndFaders) {
    ASSERT_FALSE(script_.empty());
    WriteScripts({{"gui_screen.js", script_}});
    ASSERT_TRUE(host_.Start());
    ASSERT_TRUE(Call("initGUI"));
    EXPECT_STREQ(GuiWin_BackendName(), "offscreen");
    ASSERT_NE(Gui_ScreenImage(), nullptr);
    EXPECT_EQ(Gui_ScreenImage()->width, 320);
    EXPECT_EQ(Gui_ScreenImage()->height, 240);
    EXPECT_EQ(Eval("made.join()"),
              "frame,picture,label,list,meter,meterEx,knob,clock,eq,pan,fader,key");
    EXPECT_EQ(Eval("lst.count + ' ' + lst.goFirst() + ' ' + lst.text"), "2 true one");
    EXPECT_EQ(Complaints(), 0u) << AllLines();
    // The key's LED was switched on by the script.
    EXPECT_EQ(Pixel(kKeyX + 5, kKeyY + 3), kLed);

    // A press on the key: the key's own handler with the position inside the key, then the
    // parent's onCNotify with the key's number, kind 1 and value 1; the release likewise.
    Inject(Motion(kKeyX + 5, kKeyY + 3));
    Inject(Button(true, kKeyX + 5, kKeyY + 3));
    EXPECT_EQ(Events(), "key down 5,3;notify 7,1,1");
    EXPECT_EQ(Pixel(kKeyX + 1, kKeyY + 1), kKeyBody[2]);
    Inject(Button(false, kKeyX + 5, kKeyY + 3));
    EXPECT_EQ(Events(), "key up 5,3;notify 7,1,0");

    // The same through touch: a finger is a left button to the tree.
    Inject(Finger(SDL_FINGERDOWN, 11, kKeyX + 2, kKeyY + 6));
    Inject(Finger(SDL_FINGERUP, 11, kKeyX + 2, kKeyY + 6));
    EXPECT_EQ(Events(), "key down 2,6;notify 7,1,1;key up 2,6;notify 7,1,0");

    // A fader drag. The knob (20 high in 100) starts at the bottom: travel 80, knob top 80. Each
    // move sets top = y - offset (clamped to 0..travel) and position 65535 - top * 65535 / 80,
    // reported to the parent as (number, 2, position).
    const int32_t travel = kFaderH - kCapH;
    auto position = [&](int32_t top) { return 65535 - top * 65535 / travel; };
    const int32_t press_y = kFaderY + travel + 10;  // 10 below the knob's top edge
    Inject(Motion(kFaderX + 8, press_y));
    Inject(Button(true, kFaderX + 8, press_y));
    EXPECT_EQ(Events(), "");
    Inject(Motion(kFaderX + 8, kFaderY + 50));  // top 40
    Inject(Motion(kFaderX + 8, kFaderY + 31));  // top 21
    Inject(Motion(kFaderX + 8, kFaderY - 40));  // above the track: top 0
    Inject(Motion(kFaderX + 8, kFaderY - 60));  // still 0: no change, no report
    Inject(Button(false, kFaderX + 8, kFaderY - 60));
    EXPECT_EQ(Events(), "notify 3,2," + std::to_string(position(40)) + ";notify 3,2," +
                            std::to_string(position(21)) + ";notify 3,2,65535");
    EXPECT_EQ(position(40), 32768);
    // The script's own setPosition moves the knob without a report.
    EXPECT_EQ(Eval("fader.setPosition(0)"), "undefined");
    EXPECT_EQ(Events(), "");
    EXPECT_EQ(Complaints(), 0u) << AllLines();
}

TEST_F(GuiScreen, InitMakesResizesOrRefusesTheSurface) {
    Start("");
    EXPECT_EQ(Eval("gui.init(0, 10)"), "false");
    EXPECT_EQ(Gui_ScreenImage(), nullptr);
    EXPECT_EQ(Eval("gui.init(100, 80)"), "true");
    const Img* first = Gui_ScreenImage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Eval("gui.init(100, 80)"), "true");
    EXPECT_EQ(Gui_ScreenImage(), first);  // the same size changes nothing
    EXPECT_EQ(Eval("gui.init(5000, 80)"), "false");
    EXPECT_EQ(Gui_ScreenImage(), first);  // a refused size keeps the surface
    EXPECT_EQ(Eval("gui.init(120, 90) && gui.setTitle('Resized')"), "true");
    ASSERT_NE(Gui_ScreenImage(), nullptr);
    EXPECT_EQ(Gui_ScreenImage()->width, 120);
    EXPECT_EQ(Eval("gui.init('wide', 90)"), "<error: Error: can't convert NaN to an integer>");
}

}  // namespace
