// The window tree driven without a host window: a small screen image of the test's own is made
// the surface (Gui_InitWithImage), input goes straight into the Gui_* entry points, and every
// message a hook or a procedure receives is recorded in order, so a case can compare the exact
// sequence the tree delivered. Pixels are checked on screens a few pixels wide, with opaque
// colours, so each expected value can be worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "host/gui/gui.h"

namespace {

// ---- message recorder ----

struct Rec {
    char via;  // 'h' hook, 'p' procedure
    GuiHandle handle;
    uint32_t msg;
    int32_t p1, p2;
    bool operator==(const Rec&) const = default;
};

std::vector<Rec> g_recs;
bool g_record_paint = false;
// A window to destroy from inside a hook or procedure, and when.
GuiHandle g_destroy_on = 0;
uint32_t g_destroy_msg = 0;
int32_t g_hook_result = 0;

void PrintTo(const Rec& r, std::ostream* os) {
    *os << r.via << " " << std::hex << r.handle << std::dec << " m" << r.msg << " (" << r.p1 << ","
        << r.p2 << ")";
}

int32_t Proc(GuiHandle h, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    if (msg != GuiMsg_Paint || g_record_paint)
        g_recs.push_back({'p', h, msg, int32_t(p1), int32_t(p2)});
    if (h == g_destroy_on && msg == g_destroy_msg) Gui_DestroyWnd(h);
    return 0;
}

int32_t Hook(GuiHandle h, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    g_recs.push_back({'h', h, msg, int32_t(p1), int32_t(p2)});
    return g_hook_result;
}

// ---- log capture ----

std::vector<std::string> g_log;
void Sink(int, const char* text) {
    g_log.push_back(text);
}
size_t Logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : g_log) n += line == text;
    return n;
}

// ---- pictures ----

constexpr uint32_t kRgb = 0x00FFFFFF;

ImgPtr Solid(int32_t w, int32_t h, uint32_t colour) {
    ImgPtr img(Img_New(w, h, 1));
    for (int32_t i = 0; i < w * h; ++i) img->pixels[i] = colour;
    return img;
}

class GuiTree : public ::testing::Test {
protected:
    void SetUp() override {
        g_recs.clear();
        g_log.clear();
        g_record_paint = false;
        g_destroy_on = 0;
        g_hook_result = 0;
        old_sink_ = Log_SetSink(&Sink);
        Gui_SetScriptHookProc(&Hook);
    }
    void TearDown() override {
        Gui_Shutdown();
        Gui_SetScriptHookProc(nullptr);
        Log_SetSink(old_sink_);
    }

    // A w × h screen with the given background colour, painted once.
    void Screen(int32_t w, int32_t h, uint32_t colour = 0xFF000000) {
        screen_.reset(Img_New(w, h, 0));
        ASSERT_TRUE(screen_);
        Gui_SetBgColor(colour);
        ASSERT_TRUE(Gui_InitWithImage(screen_.get()));
    }
    uint32_t Px(int32_t x, int32_t y) const {
        return screen_->pixels[y * screen_->width + x] & kRgb;
    }
    // The screen as rows of characters, one per pixel, through a legend of colours.
    std::vector<std::string> Picture(const std::vector<std::pair<uint32_t, char>>& legend) const {
        std::vector<std::string> rows;
        for (int32_t y = 0; y < screen_->height; ++y) {
            std::string row;
            for (int32_t x = 0; x < screen_->width; ++x) {
                char c = '?';
                for (const auto& [colour, ch] : legend)
                    if ((colour & kRgb) == Px(x, y)) c = ch;
                row += c;
            }
            rows.push_back(row);
        }
        return rows;
    }

    // An input window with the recording hook.
    static GuiHandle Input(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h) {
        const GuiHandle handle = Gui_CreateWnd(parent, "t", x, y, w, h, 0, &Proc, nullptr);
        Gui_SetInput(handle, true);
        Gui_SetScriptHook(handle);
        return handle;
    }

    ImgPtr screen_;
    LogSink old_sink_ = nullptr;
};

// Both deliveries of one hook-then-procedure message.
void Both(std::vector<Rec>& out, GuiHandle h, uint32_t msg, int32_t p1 = 0, int32_t p2 = 0) {
    out.push_back({'h', h, msg, p1, p2});
    out.push_back({'p', h, msg, p1, p2});
}

std::string Hex(uint32_t v) {
    char text[32];
    snprintf(text, sizeof text, "gui: invalid handle 0x%08X", v);
    return text;
}

TEST_F(GuiTree, HandlesComeFromTheCursorAndInvalidOnesAreLogged) {
    const GuiHandle a = Gui_CreateWnd(0, "a", 0, 0, 1, 1, 0, &Proc, nullptr);
    const GuiHandle b = Gui_CreateWnd(0, "b", 0, 0, 1, 1, 0, &Proc, nullptr);
    EXPECT_EQ(a, 0xFACE0000u);
    EXPECT_EQ(b, 0xFACE0002u);
    Gui_DestroyWnd(a);
    // The cursor goes on: slot 0 is free but not taken again until the cursor comes round.
    EXPECT_EQ(Gui_CreateWnd(0, "c", 0, 0, 1, 1, 0, &Proc, nullptr), 0xFACE0004u);

    g_log.clear();
    struct Case {
        GuiHandle handle;
        bool logged;
    };
    const Case cases[] = {
        {0, false},           // no window, no line
        {a, true},            // destroyed
        {b + 1, true},        // odd: slot of b, but not b's handle
        {0xFACD0002u, true},  // wrong base
        {0xFACE4002u, true},  // slot bits wrap onto b's slot, handle differs
        {0xFACE0006u, true},  // free slot
    };
    for (const Case& c : cases) {
        g_log.clear();
        EXPECT_EQ(Gui_GetWnd(c.handle), nullptr) << std::hex << c.handle;
        EXPECT_EQ(Gui_GetWndData(c.handle), nullptr);
        EXPECT_EQ(Logged(Hex(c.handle)), c.logged ? 2u : 0u) << std::hex << c.handle;
    }
    EXPECT_NE(Gui_GetWnd(b), nullptr);
    EXPECT_EQ(Gui_CreateWnd(0, "x", 0, 0, 1, 1, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(Gui_CreateWnd(a, "x", 0, 0, 1, 1, 0, &Proc, nullptr), 0u);
}

TEST_F(GuiTree, TheTableHolds8192WindowsAndRefusesThe8193rd) {
    std::vector<GuiHandle> handles;
    for (uint32_t i = 0; i < kGuiHandleSlots; ++i) {
        handles.push_back(Gui_CreateWnd(0, "w", 0, 0, 1, 1, 4, &Proc, nullptr));
        ASSERT_EQ(handles.back(), kGuiHandleBase + 2 * i);
    }
    GuiWnd* last = Gui_GetWnd(handles.back());
    EXPECT_EQ(Gui_CreateWnd(0, "over", 0, 0, 1, 1, 4, &Proc, nullptr), 0u);
    EXPECT_EQ(Logged("gui: no free handles"), 1u);
    EXPECT_EQ(last->next, nullptr) << "the refused window stayed linked";

    // After a full round the cursor is back at 0: the next free slot after it is taken.
    Gui_DestroyWnd(handles[100]);
    Gui_DestroyWnd(handles[7]);
    EXPECT_EQ(Gui_CreateWnd(0, "again", 0, 0, 1, 1, 0, &Proc, nullptr), handles[7]);
    EXPECT_EQ(Gui_CreateWnd(0, "again", 0, 0, 1, 1, 0, &Proc, nullptr), handles[100]);
}

TEST_F(GuiTree, RecordHeaderAndClassData) {
    const GuiHandle parent = Gui_CreateWnd(0, "frame", 10, 20, 100, 50, 0, &Proc, nullptr);
    const GuiHandle child =
        Gui_CreateWnd(parent, "a-class-name-longer-than-15", -5, 7, 30, 40, 64, &Proc, nullptr);
    const GuiWnd* w = Gui_GetWnd(child);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->class_name, "a-class-name-lo");
    EXPECT_EQ(w->flags, kGuiVisible);
    EXPECT_EQ(w->left, 5);
    EXPECT_EQ(w->top, 27);
    EXPECT_EQ(w->right, 35);
    EXPECT_EQ(w->bottom, 67);
    EXPECT_EQ(Gui_GetParent(child), parent);
    EXPECT_EQ(Gui_GetParent(parent), 0u);
    EXPECT_EQ(Gui_GetWndData(child), static_cast<const void*>(w + 1));
    memset(Gui_GetWndData(child), 0xAB, 64);  // the whole class data area is usable
    *Gui_GetUserSlot(child) = &g_recs;
    EXPECT_EQ(Gui_GetWnd(child)->user, &g_recs);
    EXPECT_STREQ(Gui_GetWnd(Gui_CreateWnd(0, nullptr, 0, 0, 1, 1, 0, &Proc, nullptr))->class_name,
                 "");
    EXPECT_TRUE(g_recs.empty()) << "no message at creation";

    // Moving the parent carries the subtree's absolute rectangles along.
    Gui_MoveWnd(parent, 0, 0);
    EXPECT_EQ(w->left, -5);
    EXPECT_EQ(w->top, 7);
    EXPECT_EQ(w->bottom, 47);
}

TEST_F(GuiTree, DestroySendsDestroyDepthFirstAndInvalidatesTheSubtree) {
    const GuiHandle p = Input(0, 0, 0, 10, 10);
    const GuiHandle a = Input(p, 0, 0, 5, 5);
    const GuiHandle a1 = Input(a, 0, 0, 2, 2);
    const GuiHandle b = Input(p, 5, 5, 5, 5);
    const GuiHandle other = Input(0, 20, 20, 5, 5);
    Gui_DestroyWnd(p);
    std::vector<Rec> want;
    Both(want, p, GuiMsg_Destroy);
    Both(want, a, GuiMsg_Destroy);
    Both(want, a1, GuiMsg_Destroy);
    Both(want, b, GuiMsg_Destroy);
    EXPECT_EQ(g_recs, want);
    for (GuiHandle h : {p, a, a1, b}) EXPECT_EQ(Gui_GetWnd(h), nullptr);
    EXPECT_NE(Gui_GetWnd(other), nullptr);
}

TEST_F(GuiTree, DispatchGoesToTheHookFirstAndStopsOnANonZeroResult) {
    const GuiHandle w = Input(0, 0, 0, 10, 10);
    EXPECT_EQ(Gui_Dispatch(w, GuiMsg_Move, 1, 2), 0);
    g_hook_result = 5;
    EXPECT_EQ(Gui_Dispatch(w, GuiMsg_Move, 3, 4), 5);
    EXPECT_EQ(Gui_QueryHook(w, 7, 8), 5);
    EXPECT_EQ(Gui_SendMsg(w, 0xFF10, 9, 9, 9), 0);  // procedure only
    const std::vector<Rec> want = {{'h', w, GuiMsg_Move, 1, 2},
                                   {'p', w, GuiMsg_Move, 1, 2},
                                   {'h', w, GuiMsg_Move, 3, 4},
                                   {'h', w, GuiMsg_Notify, 7, 8},
                                   {'p', w, 0xFF10, 9, 9}};
    EXPECT_EQ(g_recs, want);
}

// A press on A, a drag out of it and a release over B, in pump-sized steps.
TEST_F(GuiTree, DragOutOfOneWindowAndReleaseOverAnother) {
    Screen(200, 100);
    const GuiHandle a = Input(0, 0, 0, 50, 50);
    const GuiHandle b = Input(0, 100, 0, 50, 50);
    Gui_TrackPointerAt(10, 10);
    Gui_MouseDown(10, 10, false);
    Gui_TrackPointerAt(20, 20);
    Gui_TrackPointerAt(60, 10);
    Gui_TrackPointerAt(110, 12);
    Gui_MouseDown(110, 12, true);  // the right button goes to the captured window
    Gui_MouseUp(110, 12, true);
    Gui_MouseUp(110, 12, false);
    Gui_TrackPointerAt(111, 12);  // no capture: B is not the hover window, so Enter again
    std::vector<Rec> want;
    Both(want, a, GuiMsg_Enter, 10, 10);
    Both(want, a, GuiMsg_Move, 10, 10);
    Both(want, a, GuiMsg_LeftDown, 10, 10);
    Both(want, a, GuiMsg_Move, 20, 20);
    Both(want, a, GuiMsg_Leave);
    Both(want, a, GuiMsg_Move, 60, 10);
    Both(want, a, GuiMsg_Move, 110, 12);
    Both(want, a, GuiMsg_RightDown, 110, 12);
    Both(want, a, GuiMsg_RightUp, 110, 12);
    Both(want, a, GuiMsg_LeftUp, 110, 12);
    Both(want, b, GuiMsg_Enter, 10, 12);
    Both(want, b, GuiMsg_Enter, 11, 12);
    Both(want, b, GuiMsg_Move, 11, 12);
    EXPECT_EQ(g_recs, want);

    // Press on B, drag into A, release there: B keeps every message until the release.
    g_recs.clear();
    Gui_MouseDown(111, 12, false);
    Gui_TrackPointerAt(40, 12);
    Gui_TrackPointerAt(41, 12);
    Gui_MouseUp(41, 12, false);
    want.clear();
    Both(want, b, GuiMsg_LeftDown, 11, 12);
    Both(want, b, GuiMsg_Leave);
    Both(want, b, GuiMsg_Move, -60, 12);
    Both(want, b, GuiMsg_Move, -59, 12);
    Both(want, b, GuiMsg_LeftUp, -59, 12);
    Both(want, a, GuiMsg_Enter, 41, 12);
    EXPECT_EQ(g_recs, want);
}

TEST_F(GuiTree, HitTestingFollowsCreationOrderAndTheInputBit) {
    Screen(100, 100);
    const GuiHandle first = Input(0, 0, 0, 40, 40);
    const GuiHandle second = Input(0, 20, 20, 40, 40);  // painted over first
    const GuiHandle plain = Gui_CreateWnd(second, "plain", 25, 25, 10, 10, 0, &Proc, nullptr);
    const GuiHandle lone = Gui_CreateWnd(0, "lone", 70, 70, 10, 10, 0, &Proc, nullptr);
    Gui_SetScriptHook(lone);
    const GuiHandle hidden_parent = Input(0, 80, 0, 20, 20);
    const GuiHandle hidden_child = Input(hidden_parent, 0, 0, 20, 20);
    Gui_HideWnd(hidden_parent);

    struct Case {
        int32_t x, y;
        GuiHandle want;  // receiver of LeftDown, 0 for none
        int32_t rx, ry;
    };
    const Case cases[] = {
        {30, 30, first, 30, 30},   // overlap: the earlier sibling
        {50, 50, second, 30, 30},  // second only
        {48, 48, second, 28, 28},  // on plain, which takes no input: its parent
        {75, 75, 0, 0, 0},         // window without input, no ancestor with it
        {90, 10, 0, 0, 0},         // hidden subtree never matches
        {99, 99, 0, 0, 0},         // nothing there
        {40, 10, 0, 0, 0},         // right edge of first is outside it
    };
    for (const Case& c : cases) {
        g_recs.clear();
        Gui_MouseDown(c.x, c.y, false);
        Gui_MouseUp(c.x, c.y, false);
        std::vector<Rec> want;
        if (c.want != 0) {
            Both(want, c.want, GuiMsg_LeftDown, c.rx, c.ry);
            Both(want, c.want, GuiMsg_LeftUp, c.rx, c.ry);
        }
        EXPECT_EQ(g_recs, want) << c.x << "," << c.y;
    }
    (void)plain;
    (void)hidden_child;

    // A press on nothing clears the capture: the wheel then goes to the window at its point.
    Gui_MouseDown(10, 10, false);
    Gui_MouseDown(99, 99, false);
    g_recs.clear();
    Gui_MouseWheel(50, 50, -2);
    Gui_KeyCharAt('q', 50, 50);
    std::vector<Rec> want;
    Both(want, second, GuiMsg_Wheel, (30 << 16) | 30, -2);
    Both(want, second, GuiMsg_Char, (30 << 16) | 30, 'q');
    EXPECT_EQ(g_recs, want);

    // With a capture, wheel and characters go to it, the position packed as signed 16-bit.
    Gui_MouseDown(50, 50, false);
    g_recs.clear();
    Gui_MouseWheel(5, 6, 3);
    Gui_KeyCharAt(27, 5, 6);
    want.clear();
    Both(want, second, GuiMsg_Wheel, int32_t((0xFFF2u << 16) | 0xFFF1u), 3);
    Both(want, second, GuiMsg_Char, int32_t((0xFFF2u << 16) | 0xFFF1u), 27);
    EXPECT_EQ(g_recs, want);
    Gui_MouseUp(50, 50, false);
}

TEST_F(GuiTree, HoverFollowsThePointerWithoutCapture) {
    Screen(100, 20);
    const GuiHandle a = Input(0, 0, 0, 30, 20);
    const GuiHandle b = Input(0, 30, 0, 30, 20);
    const GuiHandle inner = Gui_CreateWnd(b, "inner", 5, 5, 5, 5, 0, &Proc, nullptr);
    Gui_TrackPointerAt(1, 1);
    Gui_TrackPointerAt(31, 1);
    Gui_TrackPointerAt(36, 6);  // on b's child without input: still b
    Gui_TrackPointerAt(90, 1);  // nothing
    std::vector<Rec> want;
    Both(want, a, GuiMsg_Enter, 1, 1);
    Both(want, a, GuiMsg_Move, 1, 1);
    Both(want, a, GuiMsg_Leave);
    Both(want, b, GuiMsg_Enter, 1, 1);
    Both(want, b, GuiMsg_Move, 1, 1);
    Both(want, b, GuiMsg_Move, 6, 6);
    Both(want, b, GuiMsg_Leave);
    EXPECT_EQ(g_recs, want);
    (void)inner;

    // Destroying the hover window clears it: no Leave to a dead window later.
    Gui_TrackPointerAt(1, 1);
    Gui_DestroyWnd(a);
    g_recs.clear();
    g_log.clear();
    Gui_TrackPointerAt(31, 1);
    want.clear();
    Both(want, b, GuiMsg_Enter, 1, 1);
    Both(want, b, GuiMsg_Move, 1, 1);
    EXPECT_EQ(g_recs, want);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(GuiTree, AWindowMayDestroyItselfWhileItIsServed) {
    Screen(50, 50);
    const GuiHandle w = Input(0, 0, 0, 20, 20);
    g_destroy_on = w;
    g_destroy_msg = GuiMsg_LeftDown;
    Gui_MouseDown(5, 5, false);
    EXPECT_EQ(Gui_GetWnd(w), nullptr);
    g_log.clear();
    Gui_TrackPointerAt(6, 6);
    Gui_MouseUp(6, 6, false);
    EXPECT_TRUE(g_log.empty()) << "the destroyed capture was still used";

    const GuiHandle v = Input(0, 0, 0, 20, 20);
    const GuiHandle vc = Input(v, 0, 0, 5, 5);
    g_destroy_on = v;
    g_destroy_msg = GuiMsg_Destroy;
    g_recs.clear();
    Gui_DestroyWnd(v);
    std::vector<Rec> want;
    Both(want, v, GuiMsg_Destroy);
    Both(want, vc, GuiMsg_Destroy);
    EXPECT_EQ(g_recs, want);
    EXPECT_EQ(Gui_GetWnd(v), nullptr);
}

TEST_F(GuiTree, DestroyingAParentWhoseChildHoldsTheCaptureAndTheHover) {
    Screen(50, 50);
    const GuiHandle frame = Input(0, 0, 0, 40, 40);
    const GuiHandle child = Input(frame, 5, 5, 10, 10);
    Gui_TrackPointerAt(8, 8);    // hover on the child
    Gui_MouseDown(8, 8, false);  // capture on the child
    Gui_DestroyWnd(frame);       // under ASan: no use of the freed child
    EXPECT_EQ(Gui_GetWnd(child), nullptr);
    g_log.clear();
    Gui_TrackPointerAt(9, 9);
    Gui_MouseUp(9, 9, false);
    EXPECT_TRUE(g_log.empty()) << "the destroyed child was still the capture or the hover";
}

TEST_F(GuiTree, TouchContactsUseTheirOwnSlots) {
    Screen(100, 100);
    const GuiHandle a = Input(0, 0, 0, 50, 50);
    const GuiHandle b = Input(0, 50, 0, 50, 50);
    Gui_TouchDown(1, 10, 10);
    Gui_TouchDown(2, 60, 10);
    Gui_TouchMove(1, 70, 20);  // anywhere: the window of the contact
    Gui_TouchMove(9, 10, 10);  // unknown contact
    Gui_TouchDown(3, 10, 90);  // on no window: not tracked
    Gui_TouchMove(3, 10, 10);
    Gui_TouchUp(3, 10, 10);
    Gui_TouchUp(2, 55, 5);
    Gui_TouchMove(2, 55, 5);  // slot was freed
    std::vector<Rec> want;
    Both(want, a, GuiMsg_LeftDown, 10, 10);
    Both(want, b, GuiMsg_LeftDown, 10, 10);
    Both(want, a, GuiMsg_Move, 70, 20);
    Both(want, b, GuiMsg_LeftUp, 5, 5);
    EXPECT_EQ(g_recs, want);

    // Ten slots: with contact 1 still down, nine more fit and the eleventh is dropped.
    g_recs.clear();
    for (uint32_t id = 100; id < 110; ++id) Gui_TouchDown(id, 1, 1);
    EXPECT_EQ(g_recs.size(), 2u * 9);
    // A contact that comes down again keeps its slot.
    g_recs.clear();
    Gui_TouchDown(1, 60, 40);
    want.clear();
    Both(want, b, GuiMsg_LeftDown, 10, 40);
    EXPECT_EQ(g_recs, want);

    // The window of a contact goes away: the next move frees the slot with the handle line.
    Gui_DestroyWnd(b);
    g_recs.clear();
    g_log.clear();
    Gui_TouchMove(1, 5, 5);
    EXPECT_TRUE(g_recs.empty());
    EXPECT_EQ(Logged(Hex(b)), 1u);
    Gui_TouchDown(200, 2, 2);  // the freed slot takes a new contact
    want.clear();
    Both(want, a, GuiMsg_LeftDown, 2, 2);
    EXPECT_EQ(g_recs, want);
    // Capture and hover are not touched by touch input.
    g_recs.clear();
    Gui_TrackPointerAt(60, 60);
    EXPECT_TRUE(g_recs.empty());
}

// ---- painting ----

constexpr uint32_t kBack = 0xFF101010, kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF,
                   kWhite = 0xFFFFFFFF;

// Paints its class data's colour over its whole rectangle, as a widget would.
int32_t FillProc(GuiHandle h, uint32_t msg, uint32_t, uint32_t, uint32_t) {
    if (msg == GuiMsg_Paint) {
        g_recs.push_back({'p', h, msg, 0, 0});
        const GuiWnd* w = Gui_GetWnd(h);
        const uint32_t colour = *static_cast<uint32_t*>(Gui_GetWndData(h));
        ImgPtr fill(Img_New(w->w, w->h, 0));
        for (int32_t i = 0; i < w->w * w->h; ++i) fill->pixels[i] = colour;
        Gui_DrawImage(h, fill.get(), 0, 0, 0, 0, w->w, w->h, 0);
    }
    return 0;
}

GuiHandle Filled(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour,
                 Img* bg = nullptr) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "fill", x, y, w, h, sizeof colour, &FillProc, bg);
    *static_cast<uint32_t*>(Gui_GetWndData(handle)) = colour;
    return handle;
}

size_t Paints(GuiHandle h) {
    size_t n = 0;
    for (const Rec& r : g_recs) n += r.handle == h && r.msg == GuiMsg_Paint;
    return n;
}

const std::vector<std::pair<uint32_t, char>> kLegend = {
    {kBack, '.'}, {kRed, 'R'}, {kGreen, 'G'}, {kBlue, 'B'}, {kWhite, 'W'}};

TEST_F(GuiTree, RepaintAllPaintsInListOrderChildrenOverParents) {
    Screen(8, 4, kBack);
    const GuiHandle r = Filled(0, 0, 0, 4, 4, kRed);
    const GuiHandle g = Filled(0, 2, 1, 4, 2, kGreen);  // later sibling: over r
    Filled(r, 1, 1, 1, 1, kBlue);                       // child of r, under g
    Filled(g, 3, 0, 4, 1, kWhite);                      // not clipped to g, clipped to screen
    const GuiHandle hidden = Filled(0, 0, 3, 8, 1, kBlue);
    Gui_HideWnd(hidden);
    Gui_RepaintAll();
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{
                                    "RRRR....",
                                    "RBGGGWWW",
                                    "RRGGGG..",
                                    "RRRR....",
                                }));
    EXPECT_EQ(Paints(hidden), 0u);
}

TEST_F(GuiTree, ChangesRestoreOnlyTheirRectangleFromTheBackgroundsBehind) {
    Screen(8, 4, kBack);
    ImgPtr parent_bg = Solid(8, 4, kGreen);
    // The parent's background is drawn at creation (its ancestors are all visible).
    const GuiHandle parent = Gui_CreateWnd(0, "bg", 0, 0, 8, 4, 0, &Proc, parent_bg.get());
    EXPECT_EQ(Px(7, 3), kGreen & kRgb);
    const GuiHandle r = Filled(parent, 0, 0, 3, 3, kRed);
    const GuiHandle b = Filled(parent, 2, 1, 3, 3, kBlue);
    Gui_RepaintAll();
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{
                                    "RRRGGGGG",
                                    "RRBBBGGG",
                                    "RRBBBGGG",
                                    "GGBBBGGG",
                                }));

    // Hiding b restores its rectangle from the parent's background only: r's corner under b
    // stays missing until r is repainted.
    g_recs.clear();
    g_record_paint = true;
    Gui_HideWnd(b);
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{
                                    "RRRGGGGG",
                                    "RRGGGGGG",
                                    "RRGGGGGG",
                                    "GGGGGGGG",
                                }));
    EXPECT_TRUE(g_recs.empty());
    Gui_RefreshWnd(r);
    EXPECT_EQ(Px(2, 2), kRed & kRgb);
    Gui_ShowWnd(b);
    Gui_ShowWnd(b);  // already shown: nothing
    EXPECT_EQ(Paints(b), 1u);

    // Moving b repaints b alone, over its new place, after restoring the old one.
    g_recs.clear();
    Gui_MoveWnd(b, 5, 0);
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{
                                    "RRRGGBBB",
                                    "RRGGGBBB",
                                    "RRGGGBBB",
                                    "GGGGGGGG",
                                }));
    EXPECT_EQ(Paints(b), 1u);
    EXPECT_EQ(Paints(r), 0u);
    EXPECT_EQ(Paints(parent), 0u);

    // A hidden ancestor stops drawing, invalidation and repainting below it.
    Gui_HideWnd(parent);
    const auto before = Picture(kLegend);
    ImgPtr white = Solid(2, 2, kWhite);
    g_recs.clear();
    Gui_DrawImage(r, white.get(), 0, 0, 0, 0, 2, 2, 0);
    Gui_InvalidateRect(r, 0, 0, 3, 3);
    Gui_RefreshWnd(b);
    Gui_MoveWnd(b, 0, 0);
    EXPECT_EQ(Picture(kLegend)[1], before[1]);
    EXPECT_TRUE(g_recs.empty());
    // Hiding the parent restored its rectangle from the screen background.
    EXPECT_EQ(before, std::vector<std::string>(4, "........"));
}

TEST_F(GuiTree, DrawImageRestoresFromBehindAndTheWindowsOwnBackground) {
    Screen(6, 3, kBack);
    ImgPtr top_bg = Solid(6, 3, kGreen);
    for (int32_t x = 0; x < 6; ++x) top_bg->pixels[x] = kWhite;  // first row white
    const GuiHandle top = Gui_CreateWnd(0, "top", 0, 0, 6, 3, 0, &Proc, top_bg.get());
    ImgPtr own_bg = Solid(4, 2, kBlue);
    own_bg->pixels[0] = kRed;
    const GuiHandle w = Gui_CreateWnd(top, "w", 1, 1, 4, 2, 0, &Proc, own_bg.get());
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{
                                    "WWWWWW",
                                    "GRBBBG",
                                    "GBBBBG",
                                }));
    // Offsetting the background shifts which image point is drawn at the corner.
    // The picture ends one column early then: the restored background shows there.
    Gui_SetBgOffset(w, 1, 0);
    EXPECT_EQ(Picture(kLegend)[1], "GBBBGG");
    // With bit 0 the window's rectangle is restored before the image goes on: no build-up.
    ImgPtr red_dot = Solid(1, 1, kRed);
    ImgPtr clear(Img_New(2, 1, 1));
    clear->pixels[0] = clear->pixels[1] = 0x00FFFFFF;  // fully transparent
    Gui_DrawImage(w, red_dot.get(), 0, 0, 0, 0, 1, 1, 0);
    EXPECT_EQ(Picture(kLegend)[1], "GRBBGG");
    Gui_DrawImage(w, clear.get(), 0, 0, 0, 0, 2, 1, 1 | 2);  // restored, then nothing shows
    EXPECT_EQ(Picture(kLegend)[1], "GBBBGG");
    Gui_SetBg(w, nullptr);
    EXPECT_EQ(Picture(kLegend)[1], "GGGGGG");
    // Off the screen's edge: clipped, nothing outside it.
    Gui_MoveWnd(w, 4, 2);
    ImgPtr red = Solid(4, 2, kRed);
    Gui_DrawImage(w, red.get(), 0, 0, 0, 0, 4, 2, 0);
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{
                                    "WWWWWW",
                                    "GGGGGG",
                                    "GGGGRR",
                                }));
}

TEST_F(GuiTree, TheScreenBackgroundImageIsTiledFromTheOrigin) {
    ImgPtr tile = Solid(2, 1, kRed);
    tile->pixels[1] = kBlue;
    Gui_SetBgImage(tile.get());
    Screen(5, 2, kBack);
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{"RBRBR", "RBRBR"}));
    const GuiHandle w = Filled(0, 1, 0, 3, 2, kWhite);
    Gui_RepaintAll();
    EXPECT_EQ(Picture(kLegend)[0], "RWWWR");
    Gui_HideWnd(w);
    EXPECT_EQ(Picture(kLegend), (std::vector<std::string>{"RBRBR", "RBRBR"}));
    Gui_SetBgImage(nullptr);
}

}  // namespace
