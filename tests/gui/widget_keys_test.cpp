// Keys, faders, knobs, pictures and frames on a small screen of the test's own (Gui_InitWithImage),
// driven through the tree's input entry points the way the host window drives them. Each widget
// sits in a frame whose hook records every notification together with what the screen showed at
// that moment, so a case sees both the values and that the report came before the redraw.
//
// The artwork is drawn here with Draw_FillRect in flat colours (so single pixels can be checked
// by name) and written as PNG files into a scratch folder, from which the image cache loads them
// by path.
//
// Golden images: tests/gui/golden/widget_keys_*.png, one screen of states per widget class.
// After a deliberate change to how a widget draws, run this test with QUENDA_REGEN_GOLDEN=1 in the
// environment: it rewrites the files in the source tree instead of comparing; look at the new
// pictures before committing them. A mismatch leaves <name>.actual.png in the scratch folder.
#include "host/gui/widget_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "host/gui/draw.h"
#include "host/gui/img.h"
#include "tests/gui/golden.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRgb = 0x00FFFFFF;

// ---- artwork ----

// Key grid cells are 12 × 8: a dark rim, a body whose shade is the pointer state, and in row 1 a
// green LED in the middle.
constexpr int32_t kKeyW = 12, kKeyH = 8;
constexpr uint32_t kKeyBody[3] = {0xFF404040, 0xFF707070, 0xFFC0C0C0};
constexpr uint32_t kKeyRim = 0xFF101010, kLed = 0xFF20E020;
// The fader knob: 16 × 40, grey with a white line across its middle.
constexpr int32_t kKnobCapW = 16, kKnobCapH = 40;
constexpr uint32_t kCapBody = 0xFF909098, kCapLine = 0xFFFFFFFF;
// Knob artwork: two 15 × 15 cells, a disc (blue in cell 0, red in cell 1) with a white pointer
// from the centre up; transparent around the disc.
constexpr int32_t kKnobSide = 15;
constexpr uint32_t kDisc[2] = {0xFF3050C0, 0xFFC03030}, kPointer = 0xFFFFFFFF;
// Picture: 3 × 3 cells of 8 × 8, each a colour of its own.
constexpr int32_t kCell = 8;
uint32_t CellColour(int32_t column, int32_t row) {
    return 0xFF000000u | uint32_t(40 + column * 100) << 16 | uint32_t(40 + row * 100) << 8 | 0x80;
}

std::string g_dir;

std::string Artwork(const char* name) {
    return g_dir + "/" + name;
}

void Save(const ImgPtr& img, const char* name) {
    ASSERT_TRUE(img);
    ASSERT_TRUE(Img_WritePng(Artwork(name).c_str(), img.get(), nullptr, nullptr));
}

void MakeArtwork() {
    char pattern[] = "/tmp/widget_keys_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;

    ImgPtr keys(Img_New(3 * kKeyW, 2 * kKeyH, 1));
    for (int32_t row = 0; row < 2; ++row) {
        for (int32_t column = 0; column < 3; ++column) {
            const int32_t x = column * kKeyW, y = row * kKeyH;
            Draw_FillRect(keys.get(), x, y, kKeyW, kKeyH, kKeyRim);
            Draw_FillRect(keys.get(), x + 1, y + 1, kKeyW - 2, kKeyH - 2, kKeyBody[column]);
            if (row == 1) Draw_FillRect(keys.get(), x + 4, y + 3, 4, 2, kLed);
        }
    }
    Save(keys, "keys.png");

    ImgPtr cap(Img_New(kKnobCapW, kKnobCapH, 1));
    Draw_FillRect(cap.get(), 0, 0, kKnobCapW, kKnobCapH, kCapBody);
    Draw_FillRect(cap.get(), 0, kKnobCapH / 2, kKnobCapW, 1, kCapLine);
    Save(cap, "cap.png");

    ImgPtr knob(Img_New(2 * kKnobSide, kKnobSide, 1));
    for (int32_t column = 0; column < 2; ++column) {
        const int32_t x0 = column * kKnobSide;
        for (int32_t y = 0; y < kKnobSide; ++y) {
            for (int32_t x = 0; x < kKnobSide; ++x) {
                const int32_t dx = x - 7, dy = y - 7;
                if (dx * dx + dy * dy <= 49)
                    Draw_FillRect(knob.get(), x0 + x, y, 1, 1, kDisc[column]);
            }
        }
        Draw_FillRect(knob.get(), x0 + 7, 1, 1, 7, kPointer);
    }
    Save(knob, "knob.png");

    ImgPtr cells(Img_New(3 * kCell, 3 * kCell, 1));
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t column = 0; column < 3; ++column)
            Draw_FillRect(cells.get(), column * kCell, row * kCell, kCell, kCell,
                          CellColour(column, row));
    Save(cells, "cells.png");

    // Backgrounds for the frames: a fader track (a slot down the middle of each 24-wide lane) and
    // a checked panel.
    ImgPtr track(Img_New(96, 200, 1));
    Draw_FillRect(track.get(), 0, 0, 96, 200, 0xFF202830);
    for (int32_t lane = 0; lane < 4; ++lane)
        Draw_FillRect(track.get(), lane * 24 + 11, 4, 2, 192, 0xFF000000);
    Save(track, "track.png");

    ImgPtr panel(Img_New(40, 20, 1));
    for (int32_t y = 0; y < 20; y += 4)
        for (int32_t x = 0; x < 40; x += 4)
            Draw_FillRect(panel.get(), x, y, 4, 4, ((x + y) / 4) % 2 ? 0xFF303030 : 0xFF505050);
    Save(panel, "panel.png");
}

// ---- notifications ----

struct Note {
    uint32_t p1, p2;
    uint32_t shown;  // the screen pixel under watch when the hook ran
    bool operator==(const Note&) const = default;
};

std::vector<Note> g_notes;
const Img* g_watch_screen = nullptr;
int32_t g_watch_x = 0, g_watch_y = 0;
GuiHandle g_destroy_in_hook = 0;

void PrintTo(const Note& n, std::ostream* os) {
    *os << std::hex << "{p1 0x" << n.p1 << ", p2 " << std::dec << n.p2 << ", shown 0x" << std::hex
        << n.shown << "}";
}

int32_t Hook(GuiHandle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    if (msg != GuiMsg_Notify) return 0;
    uint32_t shown = 0;
    if (g_watch_screen != nullptr)
        shown = g_watch_screen->pixels[g_watch_y * g_watch_screen->width + g_watch_x] & kRgb;
    g_notes.push_back({p1, p2, shown});
    if (g_destroy_in_hook != 0) {
        Gui_DestroyWnd(g_destroy_in_hook);
        g_destroy_in_hook = 0;
    }
    return 0;
}

void QuietSink(int, const char*) {}

class WidgetKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MakeArtwork(); }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(g_dir, ignored);
    }

    void SetUp() override {
        g_notes.clear();
        g_watch_screen = nullptr;
        g_destroy_in_hook = 0;
        Gui_SetScriptHookProc(&Hook);
        old_sink_ = Log_SetSink(nullptr);
        Log_SetSink(old_sink_);
    }
    // Around calls whose failed look-ups or loads are logged on purpose.
    void Quiet() { Log_SetSink(&QuietSink); }
    void Loud() { Log_SetSink(old_sink_); }
    void TearDown() override {
        // The windows are destroyed here, so each widget gets its Destroy message (the knobs give
        // back the pictures they own) whatever shut-down does.
        // A press still held is ended and the pointer taken away first: the tree reads the
        // captured and the hovered window after freeing the children of a destroyed parent.
        Gui_MouseUp(-1000, -1000, false);
        Gui_TrackPointerAt(-1000, -1000);
        for (GuiHandle h : tops_) Gui_DestroyWnd(h);
        Gui_Shutdown();
        Gui_SetScriptHookProc(nullptr);
        Loud();
    }

    void Screen(int32_t w, int32_t h, uint32_t colour = 0xFF000000) {
        screen_.reset(Img_New(w, h, 0));
        ASSERT_TRUE(screen_);
        Gui_SetBgColor(colour);
        ASSERT_TRUE(Gui_InitWithImage(screen_.get()));
    }
    // A frame covering the screen with the recording hook, optionally with a background.
    GuiHandle Frame(const char* bg = nullptr) {
        const GuiHandle frame =
            Gui_CreateWnd(0, "frame", 0, 0, screen_->width, screen_->height, 0, &GuiFrame_Proc,
                          bg != nullptr ? Img_Get(Artwork(bg).c_str()) : nullptr);
        Gui_SetScriptHook(frame);
        tops_.push_back(frame);
        return frame;
    }
    uint32_t Px(int32_t x, int32_t y) const {
        return screen_->pixels[y * screen_->width + x] & kRgb;
    }
    void Watch(int32_t x, int32_t y) {
        g_watch_screen = screen_.get();
        g_watch_x = x;
        g_watch_y = y;
    }
    static void Click(int32_t x, int32_t y, bool right) {
        Gui_MouseDown(x, y, right);
        Gui_MouseUp(x, y, right);
    }

    void ExpectGolden(const char* name) {
        ExpectMatchesGolden(screen_.get(), std::string("widget_keys_") + name, g_dir);
    }

    ImgPtr screen_;
    std::vector<GuiHandle> tops_;
    LogSink old_sink_ = nullptr;
};

std::string KeysPng() {
    return Artwork("keys.png");
}

// ---- key ----

TEST_F(WidgetKeys, KeyFiveReportsPressReleaseAndRightToggleBeforeRedrawing) {
    Screen(20, 10);
    const GuiHandle frame = Frame();
    const GuiHandle key = GuiKey_New(frame, 4, 1, kKeyW, kKeyH, KeysPng().c_str(), 5);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(Px(6, 3), kKeyBody[0] & kRgb);
    Watch(6, 3);

    Gui_TrackPointerAt(6, 3);
    EXPECT_EQ(Px(6, 3), kKeyBody[1] & kRgb) << "hover";
    Gui_MouseDown(6, 3, false);
    EXPECT_EQ(Px(6, 3), kKeyBody[2] & kRgb) << "pressed";
    Gui_MouseUp(6, 3, false);
    EXPECT_EQ(Px(6, 3), kKeyBody[1] & kRgb) << "released, pointer still over it";
    // A right release on a released key presses it and leaves it shown pressed.
    Click(6, 3, true);
    EXPECT_EQ(Px(6, 3), kKeyBody[2] & kRgb) << "toggled on";
    // The left release of a latched key releases it.
    Click(6, 3, false);

    // Each report carries what the screen showed before the key redrew.
    const std::vector<Note> want = {
        {0x10005, 1, kKeyBody[1] & kRgb},
        {0x10005, 0, kKeyBody[2] & kRgb},
        {0x10005, 1, kKeyBody[1] & kRgb},  // right button: press of a released key
        // Left press of a pressed key says nothing; its release does.
        {0x10005, 0, kKeyBody[2] & kRgb},
    };
    EXPECT_EQ(g_notes, want);

    Gui_TrackPointerAt(19, 9);
    EXPECT_EQ(Px(6, 3), kKeyBody[0] & kRgb) << "pointer left";
}

TEST_F(WidgetKeys, NumberIsCutTo16BitsInTheReport) {
    Screen(20, 10);
    const GuiHandle frame = Frame();
    ASSERT_NE(GuiKey_New(frame, 0, 0, kKeyW, kKeyH, KeysPng().c_str(), 0x12345), 0u);
    Gui_MouseDown(1, 1, false);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].p1, (0x12345u & 0xFFFFu) | 0x10000u);
}

TEST_F(WidgetKeys, NegativeNumberIgnoresThePointerButShowsTheLed) {
    Screen(20, 10);
    const GuiHandle frame = Frame();
    const GuiHandle key = GuiKey_New(frame, 0, 0, kKeyW, kKeyH, KeysPng().c_str(), -1);
    Gui_TrackPointerAt(2, 2);
    Gui_MouseDown(2, 2, false);
    EXPECT_EQ(Px(2, 2), kKeyBody[0] & kRgb);
    Gui_MouseUp(2, 2, false);
    Click(2, 2, true);
    EXPECT_EQ(Px(2, 2), kKeyBody[0] & kRgb);
    EXPECT_TRUE(g_notes.empty());

    Gui_SendMsg(key, GuiMsg_KeyLed, 1, 0, 0);
    EXPECT_EQ(Px(2, 2), kKeyBody[0] & kRgb);
    EXPECT_EQ(Px(5, 3), kLed & kRgb);
    Gui_SendMsg(key, GuiMsg_KeyLed, 0, 0, 0);
    EXPECT_EQ(Px(5, 3), kKeyBody[0] & kRgb);
}

TEST_F(WidgetKeys, LedRedrawsOnlyWhenItChanges) {
    Screen(20, 10);
    const GuiHandle frame = Frame();
    const GuiHandle key = GuiKey_New(frame, 0, 0, kKeyW, kKeyH, KeysPng().c_str(), 1);
    Gui_SendMsg(key, GuiMsg_KeyLed, 7, 0, 0);  // any non-zero is on
    ASSERT_EQ(Px(5, 3), kLed & kRgb);
    // A mark on the screen survives a message that changes nothing.
    screen_->pixels[3 * 20 + 5] = 0xFFABCDEF;
    Gui_SendMsg(key, GuiMsg_KeyLed, 1, 0, 0);
    EXPECT_EQ(Px(5, 3), 0xABCDEFu);
    Gui_SendMsg(key, GuiMsg_KeyLed, 0, 0, 0);
    EXPECT_EQ(Px(5, 3), kKeyBody[0] & kRgb);
}

TEST_F(WidgetKeys, HookMayDestroyTheWidgetItIsTold) {
    Quiet();  // the procedures' look-up of the vanished handle is logged
    Screen(40, 200);
    const GuiHandle frame = Frame();
    const GuiHandle key = GuiKey_New(frame, 0, 0, kKeyW, kKeyH, KeysPng().c_str(), 3);
    g_destroy_in_hook = key;
    Gui_MouseDown(2, 2, false);
    Gui_MouseUp(2, 2, false);
    EXPECT_EQ(g_notes.size(), 1u);

    const GuiHandle fader =
        GuiFader_New(frame, 20, 0, kKnobCapW, 200, Artwork("cap.png").c_str(), 4);
    Gui_MouseDown(25, 170, false);
    g_destroy_in_hook = fader;
    Gui_TrackPointerAt(25, 100);
    Gui_TrackPointerAt(25, 90);
    Gui_MouseUp(25, 90, false);
    EXPECT_EQ(g_notes.size(), 2u);
    Loud();
}

TEST_F(WidgetKeys, KeyStatesMatchGolden) {
    Screen(70, 10, 0xFF102040);
    const GuiHandle frame = Frame();
    const std::string keys = KeysPng();
    GuiKey_New(frame, 1, 1, kKeyW, kKeyH, keys.c_str(), 0);   // normal
    GuiKey_New(frame, 15, 1, kKeyW, kKeyH, keys.c_str(), 1);  // hovered
    GuiKey_New(frame, 29, 1, kKeyW, kKeyH, keys.c_str(), 2);  // pressed
    const GuiHandle led = GuiKey_New(frame, 43, 1, kKeyW, kKeyH, keys.c_str(), 3);
    const GuiHandle both = GuiKey_New(frame, 57, 1, kKeyW, kKeyH, keys.c_str(), 4);
    Gui_TrackPointerAt(16, 2);
    Click(30, 2, true);
    Gui_SendMsg(led, GuiMsg_KeyLed, 1, 0, 0);
    Gui_SendMsg(both, GuiMsg_KeyLed, 1, 0, 0);
    Click(58, 2, true);
    ExpectGolden("key");
    // Painting the whole screen again gives the same picture.
    Gui_RepaintAll();
    ExpectGolden("key");
}

// ---- fader ----

TEST_F(WidgetKeys, FaderTravel160DragArithmetic) {
    Screen(20, 200);
    const GuiHandle frame = Frame();
    const GuiHandle fader =
        GuiFader_New(frame, 2, 0, kKnobCapW, 200, Artwork("cap.png").c_str(), 7);
    ASSERT_NE(fader, 0u);
    // Position 0: the knob lies at the bottom, its line at 160 + 20.
    EXPECT_EQ(Px(5, 180), kCapLine & kRgb);
    EXPECT_EQ(Px(5, 159), 0u);

    // Grab the knob 10 below its top; each move puts the top 10 above the pointer.
    Gui_MouseDown(5, 170, false);
    struct Step {
        int32_t y;
        uint32_t position;
        bool reported;
    };
    const Step steps[] = {
        {90, 32768, true},    // top 80: 65535 - 32767
        {90, 32768, false},   // no change, no report
        {10, 65535, true},    // top 0
        {-50, 65535, false},  // clamped at the top
        {500, 0, true},       // clamped at the bottom (top 160)
        {11, 65126, true},    // top 1: 65535 - 409 (65535 / 160 rounded down)
    };
    size_t reports = 0;
    for (const Step& s : steps) {
        Gui_TrackPointerAt(5, s.y);
        if (s.reported) {
            ++reports;
            ASSERT_EQ(g_notes.size(), reports) << "y " << s.y;
            EXPECT_EQ(g_notes.back().p1, 0x20007u);
            EXPECT_EQ(g_notes.back().p2, s.position) << "y " << s.y;
        } else {
            EXPECT_EQ(g_notes.size(), reports) << "y " << s.y;
        }
    }
    // Knob top 1: its line at 21.
    EXPECT_EQ(Px(5, 21), kCapLine & kRgb);
    EXPECT_EQ(Px(5, 0), 0u);
    Gui_MouseUp(5, 400, false);  // released outside: the drag still ends
    Gui_TrackPointerAt(5, 100);
    EXPECT_EQ(g_notes.size(), reports);
}

TEST_F(WidgetKeys, FaderPressBesideTheKnobDoesNotGrabIt) {
    Screen(20, 200);
    const GuiHandle frame = Frame();
    GuiFader_New(frame, 0, 0, kKnobCapW, 200, Artwork("cap.png").c_str(), 1);
    // Both ends of the knob grab it (160 and 200); 159 does not.
    Gui_MouseDown(5, 159, false);
    Gui_TrackPointerAt(5, 50);
    Gui_MouseUp(5, 50, false);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_EQ(Px(5, 180), kCapLine & kRgb);

    Gui_MouseDown(5, 160, false);
    Gui_TrackPointerAt(5, 0);
    Gui_MouseUp(5, 0, false);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].p2, 65535u);
}

TEST_F(WidgetKeys, FaderSetPosClampsAndNeverReports) {
    Screen(20, 200);
    const GuiHandle frame = Frame();
    const GuiHandle fader =
        GuiFader_New(frame, 0, 0, kKnobCapW, 200, Artwork("cap.png").c_str(), 1);
    struct Case {
        int32_t p1;
        int32_t line_y;  // knob top + 20
    };
    const Case cases[] = {
        {70000, 20},       // 65535: top 0
        {-5, 180},         // 0: top 160
        {32768, 20 + 79},  // (32767 × 160) / 65535 = 79
        {65535, 20},
    };
    for (const Case& c : cases) {
        Gui_SendMsg(fader, GuiMsg_FaderSetPos, static_cast<uint32_t>(c.p1), 0, 0);
        EXPECT_EQ(Px(5, c.line_y), kCapLine & kRgb) << c.p1;
    }
    EXPECT_TRUE(g_notes.empty());
    // The position set is where a drag continues from: top 0 grabbed at 5, moved one down.
    Gui_MouseDown(5, 5, false);
    Gui_TrackPointerAt(5, 6);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].p2, 65535u - 65535u / 160u);
}

TEST_F(WidgetKeys, FaderWithoutTravelOrKnob) {
    Screen(20, 40);
    const GuiHandle frame = Frame();
    // As high as its knob: travel 0, the position stays.
    GuiFader_New(frame, 0, 0, kKnobCapW, kKnobCapH, Artwork("cap.png").c_str(), 1);
    Gui_MouseDown(5, 10, false);
    Gui_TrackPointerAt(5, 0);
    Gui_TrackPointerAt(5, 39);
    Gui_MouseUp(5, 39, false);
    EXPECT_TRUE(g_notes.empty());
    // Shorter than its knob: no travel either, and nothing outside the window's rules breaks.
    GuiFader_New(frame, 0, 0, kKnobCapW, 10, Artwork("cap.png").c_str(), 2);

    Quiet();
    EXPECT_EQ(GuiFader_New(frame, 0, 0, 10, 10, Artwork("none.png").c_str(), 3), 0u);
    Loud();
    // The refused fader left no window behind: the frame's children are the two above.
    int children = 0;
    for (const GuiWnd* c = Gui_GetWnd(frame)->child; c != nullptr; c = c->next) ++children;
    EXPECT_EQ(children, 2);
}

TEST_F(WidgetKeys, FaderPositionsMatchGolden) {
    Screen(96, 200);
    const GuiHandle frame = Frame("track.png");
    const uint32_t positions[] = {0, 65535, 32768, 16384};
    for (int32_t i = 0; i < 4; ++i) {
        const GuiHandle fader =
            GuiFader_New(frame, i * 24 + 4, 0, kKnobCapW, 200, Artwork("cap.png").c_str(), i);
        Gui_SendMsg(fader, GuiMsg_FaderSetPos, positions[i], 0, 0);
    }
    ExpectGolden("fader");
    Gui_RepaintAll();
    ExpectGolden("fader");
}

// ---- knob ----

TEST_F(WidgetKeys, KnobAngleTurnsClockwiseAndRepeatsAreIgnored) {
    Screen(kKnobSide, kKnobSide);
    const GuiHandle frame = Frame();
    const GuiHandle knob =
        GuiKnob_New(frame, 0, 0, kKnobSide, kKnobSide, Artwork("knob.png").c_str());
    ASSERT_NE(knob, 0u);
    EXPECT_EQ(Px(7, 2), kPointer & kRgb) << "pointer up";
    EXPECT_EQ(Px(12, 7), kDisc[0] & kRgb);

    Gui_SendMsg(knob, GuiMsg_KnobAngle, 900, 0, 0);
    EXPECT_EQ(Px(12, 7), kPointer & kRgb) << "pointer to the right";
    EXPECT_EQ(Px(7, 2), kDisc[0] & kRgb);

    screen_->pixels[7 * kKnobSide + 12] = 0xFFABCDEF;
    Gui_SendMsg(knob, GuiMsg_KnobAngle, 900, 0, 0);
    EXPECT_EQ(Px(12, 7), 0xABCDEFu) << "same angle drew again";

    Gui_SendMsg(knob, GuiMsg_KnobAngle, static_cast<uint32_t>(-900), 0, 0);
    EXPECT_EQ(Px(2, 7), kPointer & kRgb) << "negative: anticlockwise";
}

TEST_F(WidgetKeys, KnobCellKeepsNegativeIndices) {
    Screen(kKnobSide, kKnobSide);
    const GuiHandle frame = Frame();
    const GuiHandle knob =
        GuiKnob_New(frame, 0, 0, kKnobSide, kKnobSide, Artwork("knob.png").c_str());
    Gui_SendMsg(knob, GuiMsg_KnobCell, 1, static_cast<uint32_t>(-1), 0);
    EXPECT_EQ(Px(12, 7), kDisc[1] & kRgb);
    screen_->pixels[7 * kKnobSide + 12] = 0xFFABCDEF;
    Gui_SendMsg(knob, GuiMsg_KnobCell, static_cast<uint32_t>(-1), 0, 0);  // (1, 0) again
    EXPECT_EQ(Px(12, 7), 0xABCDEFu);
    Gui_SendMsg(knob, GuiMsg_KnobCell, 0, static_cast<uint32_t>(-1), 0);
    EXPECT_EQ(Px(12, 7), kDisc[0] & kRgb);
    // A cell far outside the artwork (the offset wraps, never overflows) copies nothing.
    Gui_SendMsg(knob, GuiMsg_KnobCell, 0x7FFFFFFF, 0x7FFFFFFF, 0);
    EXPECT_EQ(Px(12, 7), kDisc[0] & kRgb);
}

TEST_F(WidgetKeys, KnobWithoutPicturesDrawsNothing) {
    Screen(20, 20, 0xFF112233);
    const GuiHandle frame = Frame();
    Quiet();
    const GuiHandle missing = GuiKnob_New(frame, 0, 0, 10, 10, Artwork("none.png").c_str());
    Loud();
    const GuiHandle empty = GuiKnob_New(frame, 10, 0, 0, 10, Artwork("knob.png").c_str());
    ASSERT_NE(missing, 0u);
    ASSERT_NE(empty, 0u);
    for (const GuiHandle h : {missing, empty}) {
        Gui_SendMsg(h, GuiMsg_KnobAngle, 450, 0, 0);
        Gui_SendMsg(h, GuiMsg_KnobCell, 1, 0, 0);
    }
    Gui_RepaintAll();
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(Px(x, y), 0x112233u) << x << "," << y;
}

TEST_F(WidgetKeys, KnobStatesMatchGolden) {
    Screen(64, 16, 0xFF203020);
    const GuiHandle frame = Frame();
    const std::string art = Artwork("knob.png");
    const uint32_t angles[] = {0, 450, 900, 1800};
    for (int32_t i = 0; i < 4; ++i) {
        const GuiHandle knob = GuiKnob_New(frame, i * 16, 0, kKnobSide, kKnobSide, art.c_str());
        Gui_SendMsg(knob, GuiMsg_KnobAngle, angles[i], 0, 0);
        if (i == 3) Gui_SendMsg(knob, GuiMsg_KnobCell, 1, 0, 0);
    }
    ExpectGolden("knob");
    Gui_RepaintAll();
    ExpectGolden("knob");
}

// ---- picture and frame ----

TEST_F(WidgetKeys, PictureCellAndImage) {
    Screen(kCell, kCell, 0xFF000000);
    const GuiHandle frame = Frame();
    const GuiHandle picture =
        GuiPicture_New(frame, 0, 0, kCell, kCell, Artwork("cells.png").c_str());
    ASSERT_NE(picture, 0u);
    EXPECT_EQ(Px(3, 3), CellColour(0, 0) & kRgb);
    struct Step {
        int32_t column, row;
        int32_t shown_column, shown_row;
    };
    const Step steps[] = {
        {-1, 2, 0, 2},  // keeps the column
        {1, -1, 1, 2},  // keeps the row
        {2, 0, 2, 0},
    };
    for (const Step& s : steps) {
        Gui_SendMsg(picture, GuiMsg_PicCell, static_cast<uint32_t>(s.column),
                    static_cast<uint32_t>(s.row), 0);
        EXPECT_EQ(Px(3, 3), CellColour(s.shown_column, s.shown_row) & kRgb)
            << s.column << "," << s.row;
        EXPECT_EQ(Gui_GetWnd(picture)->bg_x, s.shown_column * kCell);
        EXPECT_EQ(Gui_GetWnd(picture)->bg_y, s.shown_row * kCell);
    }
    // The null image (the message's only form here) takes the background away.
    Gui_SendMsg(picture, GuiMsg_PicImage, 0, 0, 0);
    EXPECT_EQ(Gui_GetWnd(picture)->bg, nullptr);
    EXPECT_EQ(Px(3, 3), 0u);
    GuiPicture_SetImage(picture, Artwork("cells.png").c_str());
    EXPECT_EQ(Px(3, 3), CellColour(2, 0) & kRgb) << "the cell stays selected";
    // Not a picture: left alone.
    GuiPicture_SetImage(frame, Artwork("cells.png").c_str());
    EXPECT_EQ(Gui_GetWnd(frame)->bg, nullptr);
}

TEST_F(WidgetKeys, FrameWithPicturesMatchesGolden) {
    Screen(40, 20);
    const GuiHandle frame = Frame("panel.png");
    EXPECT_EQ(GuiFrame_Proc(frame, GuiMsg_LeftDown, 1, 1, 0), 0);
    const std::string cells = Artwork("cells.png");
    const GuiHandle a = GuiPicture_New(frame, 2, 2, kCell, kCell, cells.c_str());
    const GuiHandle b = GuiPicture_New(frame, 12, 2, kCell, kCell, cells.c_str());
    Gui_SendMsg(b, GuiMsg_PicCell, 1, 2, 0);
    Quiet();
    GuiPicture_New(frame, 22, 2, kCell, kCell, Artwork("none.png").c_str());  // draws nothing
    Loud();
    // A frame inside the frame, holding a picture.
    const GuiHandle inner = Gui_CreateWnd(frame, "frame", 2, 11, 36, 8, 0, &GuiFrame_Proc, nullptr);
    const GuiHandle c = GuiPicture_New(inner, 30, 0, kCell, 8, cells.c_str());
    Gui_SendMsg(c, GuiMsg_PicCell, 2, 1, 0);
    (void)a;
    ExpectGolden("picture");
    Gui_RepaintAll();
    ExpectGolden("picture");
}

}  // namespace
