// The host window's own logic, on the offscreen back end: the size limits, the pump's contract
// (false before a surface and after the window ended), the dirty rectangles, the placement, and
// the translation of SDL event records into the window tree's input calls, including the drop
// of mouse events that SDL makes up from touch.
//
// This test is built with gui_win.cpp and stand-ins for the window tree's input calls and for
// Img_New/Img_Free (gui_win_fakes below), so each call the back end makes is seen exactly,
// apart from what the tree would then do with it.
#include "host/gui/gui_win.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "host/gui/gui.h"

namespace {

std::vector<std::string> g_calls;
std::mutex g_log_lock;
std::vector<std::string> g_log;

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
    char line[96];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_calls.emplace_back(line);
}

void KeepLog(int, const char* text) {
    std::lock_guard guard(g_log_lock);
    g_log.emplace_back(text);
}

}  // namespace

// Stand-ins for the window tree's input entry points and the image allocator.
void Gui_MouseDown(int32_t x, int32_t y, bool right) {
    Record("down %d,%d %s", x, y, right ? "R" : "L");
}
void Gui_MouseUp(int32_t x, int32_t y, bool right) {
    Record("up %d,%d %s", x, y, right ? "R" : "L");
}
void Gui_MouseWheel(int32_t x, int32_t y, int32_t notches) {
    Record("wheel %d,%d %d", x, y, notches);
}
void Gui_KeyChar(uint32_t character) {
    Record("char %u", character);
}
void Gui_TrackPointer() {
    Record("track %d,%d", GuiWin_PointerX(), GuiWin_PointerY());
}
void Gui_TouchDown(uint32_t id, int32_t x, int32_t y) {
    Record("tdown %u %d,%d", id, x, y);
}
void Gui_TouchMove(uint32_t id, int32_t x, int32_t y) {
    Record("tmove %u %d,%d", id, x, y);
}
void Gui_TouchUp(uint32_t id, int32_t x, int32_t y) {
    Record("tup %u %d,%d", id, x, y);
}

Img* Img_New(int32_t w, int32_t h, uint32_t alpha) {
    const size_t bytes = sizeof(Img) + static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    auto* img = static_cast<Img*>(malloc(bytes));
    if (!img) return nullptr;
    memset(img, 0xA5, bytes);  // not zero: the back end must clear the screen image itself
    img->name[0] = 0;
    img->next = nullptr;
    img->width = w;
    img->height = h;
    img->alpha = alpha;
    img->pixels = reinterpret_cast<uint32_t*>(img + 1);
    return img;
}
void Img_Free(Img* img) {
    free(img);
}

namespace {

class GuiWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        Cfg_SetInt("gui.offscreen", 1);
        Log_SetSink(&KeepLog);
        g_calls.clear();
        std::lock_guard guard(g_log_lock);
        g_log.clear();
    }
    void TearDown() override {
        GuiWin_Shutdown();
        Log_SetSink(nullptr);
    }
    static std::vector<std::string> Log() {
        std::lock_guard guard(g_log_lock);
        return g_log;
    }
    static std::vector<std::string> Calls() { return std::exchange(g_calls, {}); }
};

SDL_Event Button(bool down, uint8_t button, int32_t x, int32_t y, bool from_touch = false) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    e.button.which = from_touch ? SDL_TOUCH_MOUSEID : 0;
    return e;
}
SDL_Event Motion(int32_t x, int32_t y, bool from_touch = false) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.which = from_touch ? SDL_TOUCH_MOUSEID : 0;
    return e;
}
SDL_Event Wheel(int32_t y, int32_t x, int32_t at_x, int32_t at_y, bool flipped = false) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    e.wheel.x = x;
    e.wheel.mouseX = at_x;
    e.wheel.mouseY = at_y;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}
SDL_Event Text(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", text);
    return e;
}
SDL_Event Key(SDL_Keycode sym, uint16_t mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}
SDL_Event Finger(uint32_t type, int64_t finger, float x, float y, bool from_mouse = false) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchId = from_mouse ? SDL_MOUSE_TOUCHID : 1;
    e.tfinger.fingerId = finger;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}
SDL_Event WindowEvent(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
}

void Inject(std::initializer_list<SDL_Event> events) {
    for (const SDL_Event& e : events) GuiWin_InjectEvent(e);
}

TEST_F(GuiWinTest, SizesOutsideOneTo2048AreRefusedWithTheirLogLine) {
    const struct {
        int32_t w, h;
    } refused[] = {{0, 600}, {2049, 600}, {600, 2049}, {-1, 5}, {5, 0}};
    for (const auto& size : refused) {
        g_log.clear();
        EXPECT_EQ(GuiWin_Init(size.w, size.h), nullptr) << size.w << "x" << size.h;
        const auto log = Log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "guiwin: Initializing GUI: [offscreen], " + std::to_string(size.w) + "x" +
                              std::to_string(size.h));
        EXPECT_EQ(log[1], "guiwin: Unsupported GUI size");
        EXPECT_FALSE(GuiWin_Pump());
    }
    for (const int32_t side : {1, 2048}) {
        Img* image = GuiWin_Init(side, side);
        ASSERT_NE(image, nullptr) << side;
        EXPECT_EQ(image->width, side);
        EXPECT_EQ(image->height, side);
        EXPECT_EQ(image->alpha, 0u);
        for (int64_t i = 0; i < int64_t{side} * side; ++i) ASSERT_EQ(image->pixels[i], 0u);
        EXPECT_STREQ(GuiWin_BackendName(), "offscreen");
        GuiWin_Shutdown();
    }
}

TEST_F(GuiWinTest, ResizeRefusesBadSizesAndKeepsTheSurface) {
    Img* first = GuiWin_Init(64, 48);
    ASSERT_NE(first, nullptr);
    g_log.clear();
    EXPECT_EQ(GuiWin_Resize(2049, 48), nullptr);
    EXPECT_EQ(GuiWin_Resize(64, 0), nullptr);
    EXPECT_EQ(Log(), (std::vector<std::string>{"guiwin: Unsupported GUI size",
                                               "guiwin: Unsupported GUI size"}));
    EXPECT_TRUE(GuiWin_Pump());
    GuiWin_Blit(0, 0, 64, 48);

    Img* second = GuiWin_Resize(32, 16);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->width, 32);
    EXPECT_EQ(second->pixels[32 * 16 - 1], 0u);
    // Rectangles of the old image mean nothing in the new one.
    GuiWinRect rect;
    EXPECT_EQ(GuiWin_DirtyRects(&rect, 1), 0u);
    Img_Free(first);  // the caller's, as the tree does
    EXPECT_TRUE(GuiWin_Pump());
    // A second surface is not made while one exists.
    EXPECT_EQ(GuiWin_Init(10, 10), nullptr);
}

TEST_F(GuiWinTest, PumpIsFalseWithoutASurfaceAndAfterEscWhileTheLoopPumpWaitsForOne) {
    EXPECT_FALSE(GuiWin_Pump());
    EXPECT_TRUE(GuiWin_LoopPump());  // deckhost without a surface keeps running
    ASSERT_NE(GuiWin_Init(100, 50), nullptr);
    EXPECT_TRUE(GuiWin_Pump());
    EXPECT_TRUE(GuiWin_LoopPump());

    // Esc first reaches the tree as a character; what comes after it is not handled.
    Inject({Motion(10, 20), Key(SDLK_ESCAPE), Button(true, SDL_BUTTON_LEFT, 1, 1)});
    EXPECT_FALSE(GuiWin_Pump());
    EXPECT_EQ(Calls(), std::vector<std::string>{"char 27"});
    EXPECT_FALSE(GuiWin_Pump());
    EXPECT_FALSE(GuiWin_LoopPump());
    EXPECT_TRUE(Calls().empty());

    g_log.clear();
    GuiWin_Shutdown();
    GuiWin_Shutdown();
    EXPECT_EQ(Log(), std::vector<std::string>{"guiwin: GUI is shut down"});
    EXPECT_FALSE(GuiWin_Pump());
    EXPECT_TRUE(GuiWin_LoopPump());
}

TEST_F(GuiWinTest, TheCloseBoxAndTheQuitEventEndTheWindow) {
    for (const SDL_Event end : {WindowEvent(SDL_WINDOWEVENT_CLOSE), SDL_Event{SDL_QUIT}}) {
        ASSERT_NE(GuiWin_Init(100, 50), nullptr);
        Inject({end, Text("a")});
        EXPECT_FALSE(GuiWin_Pump());
        EXPECT_FALSE(GuiWin_Pump());
        EXPECT_TRUE(Calls().empty());
        GuiWin_Shutdown();
    }
}

TEST_F(GuiWinTest, InputReachesTheTreeAndMouseEventsMadeFromTouchAreDropped) {
    ASSERT_NE(GuiWin_Init(200, 100), nullptr);
    const struct {
        SDL_Event event;
        std::vector<std::string> calls;
    } cases[] = {
        {Button(true, SDL_BUTTON_LEFT, 10, 20), {"down 10,20 L"}},
        {Button(false, SDL_BUTTON_LEFT, -5, 300), {"up -5,300 L"}},
        {Button(true, SDL_BUTTON_RIGHT, 3, 4), {"down 3,4 R"}},
        {Button(false, SDL_BUTTON_RIGHT, 3, 4), {"up 3,4 R"}},
        {Button(true, SDL_BUTTON_MIDDLE, 3, 4), {}},
        {Button(true, SDL_BUTTON_LEFT, 7, 7, true), {}},
        {Button(false, SDL_BUTTON_LEFT, 7, 7, true), {}},
        {Wheel(1, 0, 50, 60), {"wheel 50,60 1"}},
        {Wheel(-2, 0, 50, 60), {"wheel 50,60 -2"}},
        {Wheel(1, 0, 5, 6, true), {"wheel 5,6 -1"}},
        {Wheel(0, 3, 5, 6), {}},  // sideways only
        {Text("a~"), {"char 97", "char 126"}},
        {Text("\xC3\xA9z"), {"char 122"}},  // é has no code 1..127
        {Key(SDLK_RETURN), {"char 13"}},
        {Key(SDLK_BACKSPACE), {"char 8"}},
        {Key(SDLK_TAB), {"char 9"}},
        {Key(SDLK_c, KMOD_LCTRL), {"char 3"}},
        {Key(SDLK_c, KMOD_LCTRL | KMOD_RALT), {}},
        {Key(SDLK_a), {}},  // its character comes as text
        {Finger(SDL_FINGERDOWN, 7, 0.5f, 0.25f), {"tdown 7 100,25", "track -1,-1"}},
        {Finger(SDL_FINGERMOTION, 7, 0.999f, 0.0f), {"tmove 7 199,0"}},
        {Finger(SDL_FINGERUP, 7, 1.5f, 0.5f), {"tup 7 300,50"}},
        {Finger(SDL_FINGERDOWN, 8, 0.5f, 0.5f, true), {}},
    };
    // Each event on its own pump so that pointer tracking shows where it belongs.
    GuiWin_Pump();
    Inject({Motion(1, 1)});
    GuiWin_Pump();
    Calls();
    for (const auto& c : cases) {
        GuiWin_InjectEvent(c.event);
        EXPECT_TRUE(GuiWin_Pump());
        EXPECT_EQ(Calls(), c.calls) << "event type 0x" << std::hex << c.event.type;
    }
}

TEST_F(GuiWinTest, PointerMotionReachesTheTreeOncePerPumpAndOnlyWhenItChanged) {
    ASSERT_NE(GuiWin_Init(200, 100), nullptr);
    EXPECT_EQ(GuiWin_PointerX(), -1);
    EXPECT_TRUE(GuiWin_Pump());
    EXPECT_TRUE(Calls().empty());  // no pointer seen yet

    Inject({Motion(10, 10), Motion(20, 30), Motion(25, 35)});
    GuiWin_Pump();
    EXPECT_EQ(Calls(), std::vector<std::string>{"track 25,35"});
    GuiWin_Pump();
    EXPECT_TRUE(Calls().empty());

    Inject({Motion(40, 40, true)});  // made up from touch
    GuiWin_Pump();
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(GuiWin_PointerX(), 25);

    Inject({Motion(40, 40), WindowEvent(SDL_WINDOWEVENT_LEAVE)});
    GuiWin_Pump();
    EXPECT_EQ(Calls(), std::vector<std::string>{"track -1,-1"});
    EXPECT_EQ(GuiWin_PointerY(), -1);

    // A character goes where the tree finds the pointer; the back end only hands the code on.
    Inject({Motion(5, 6), Text("q")});
    GuiWin_Pump();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"char 113", "track 5,6"}));

    // A drag let go in the same pump as its last moves: the tree hears the last position before
    // the release, once.
    Inject({Button(true, SDL_BUTTON_LEFT, 5, 6), Motion(9, 9), Motion(12, 40),
            Button(false, SDL_BUTTON_LEFT, 12, 40), Motion(12, 40)});
    GuiWin_Pump();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"down 5,6 L", "track 12,40", "up 12,40 L"}));
}

TEST_F(GuiWinTest, DirtyRectanglesAreClippedMergedAndPresentedByThePump) {
    GuiWin_Blit(0, 0, 10, 10);  // before any surface: nothing to show
    GuiWinRect rects[40];
    EXPECT_EQ(GuiWin_DirtyRects(rects, 40), 0u);
    ASSERT_NE(GuiWin_Init(100, 80), nullptr);

    GuiWin_Blit(-10, -10, 30, 20);
    GuiWin_Blit(90, 70, 50, 50);
    GuiWin_Blit(100, 0, 5, 5);                     // just right of the image
    GuiWin_Blit(0, 0, 0, 10);                      // empty
    GuiWin_Blit(5, 5, 5, 5);                       // inside the first
    GuiWin_Blit(INT32_MAX - 1, 0, INT32_MAX, 10);  // no 32-bit wrap into the image
    GuiWin_Blit(-2000000000, 50, 2000000010, 1);
    ASSERT_EQ(GuiWin_DirtyRects(rects, 40), 3u);
    EXPECT_EQ((std::vector<int32_t>{rects[0].x, rects[0].y, rects[0].w, rects[0].h}),
              (std::vector<int32_t>{0, 0, 20, 10}));
    EXPECT_EQ((std::vector<int32_t>{rects[1].x, rects[1].y, rects[1].w, rects[1].h}),
              (std::vector<int32_t>{90, 70, 10, 10}));
    EXPECT_EQ((std::vector<int32_t>{rects[2].x, rects[2].y, rects[2].w, rects[2].h}),
              (std::vector<int32_t>{0, 50, 10, 1}));
    EXPECT_TRUE(GuiWin_Pump());
    EXPECT_EQ(GuiWin_DirtyRects(rects, 40), 0u);

    // Many scattered rectangles become their bounding box.
    for (int32_t i = 0; i < 40; ++i) GuiWin_Blit(i * 2, i, 1, 1);
    ASSERT_EQ(GuiWin_DirtyRects(rects, 40), 8u);
    EXPECT_EQ((std::vector<int32_t>{rects[0].x, rects[0].y, rects[0].w, rects[0].h}),
              (std::vector<int32_t>{0, 0, 65, 33}));
    EXPECT_EQ((std::vector<int32_t>{rects[7].x, rects[7].y}), (std::vector<int32_t>{78, 39}));
}

TEST(GuiWinPlaceTest, CentredAcrossAndAThirdDownNeverAboveTheTop) {
    const struct {
        int32_t screen_w, screen_h, w, h, x, y;
    } cases[] = {
        {1920, 1080, 1280, 800, 320, 93},
        {1920, 1080, 1280, 1200, 320, 0},   // taller than the screen: at the top
        {1024, 768, 1281, 100, -128, 222},  // wider: left of the screen (truncated)
        {0, 0, 640, 480, -320, 0},          // no desktop size known
    };
    for (const auto& c : cases) {
        int32_t x = 0, y = 0;
        GuiWin_Place(c.screen_w, c.screen_h, c.w, c.h, &x, &y);
        EXPECT_EQ(x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(y, c.y) << c.w << "x" << c.h;
    }
}

TEST_F(GuiWinTest, WithoutADisplayTheBackEndIsOffscreenWhateverTheSetting) {
    Cfg_SetInt("gui.offscreen", 0);
    const char* display = getenv("DISPLAY");
    const std::string saved_display = display ? display : "";
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const std::string saved_wayland = wayland ? wayland : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    Img* image = GuiWin_Init(20, 10);
    if (display) setenv("DISPLAY", saved_display.c_str(), 1);
    if (wayland) setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(GuiWin_BackendName(), "offscreen");
    EXPECT_EQ(Log().front(), "guiwin: Initializing GUI: [offscreen], 20x10");
}

}  // namespace
