// The analogue clock and the pan widget on small screens of the test's own. Hands and ring come
// from cairo, so their pixels are checked by golden images and by the colour at points the
// geometry fixes (the ring's colour on its radius at three, six and nine o'clock); the pan dot's
// corner is plain arithmetic and is checked pixel by pixel.
#include "host/gui/widget_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "host/gui/draw.h"
#include "tests/gui/widget_clock_screen.h"

namespace {

constexpr uint32_t kBg = 0xFF204030;
constexpr uint32_t kRing = 0x00970F00;  // (151, 15, 0)

class ClockTest : public WidgetScreen {};

// Whether the widget's rectangle on the screen is identical in two places.
bool SameArea(const Img* s, int32_t ax, int32_t bx, int32_t y0, int32_t w, int32_t h) {
    for (int32_t y = y0; y < y0 + h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (s->pixels[y * s->width + ax + x] != s->pixels[y * s->width + bx + x]) return false;
    return true;
}

TEST_F(ClockTest, TooSmallClockMakesNoWindow) {
    Screen(8, 8, kBg);
    EXPECT_EQ(GuiClock_New(0, 0, 0, 1, 10, nullptr), 0u);
    EXPECT_EQ(GuiClock_New(0, 0, 0, 10, 1, nullptr), 0u);
    // No slot was taken: the next window gets the first handle.
    EXPECT_EQ(GuiClock_New(0, 0, 0, 2, 2, nullptr), kGuiHandleBase);
}

TEST_F(ClockTest, TimeFieldsAreCutToTheirRanges) {
    // Pairs of clocks side by side; each pair must look the same.
    struct Case {
        uint32_t sent, shown;
    } const cases[] = {
        {0x0D1E0000, 0x0B1E0000},  // 13:30 shows 11:30
        {0xFF000000, 0x0B000000},
        {0x03FFFFFF, 0x033B3B63},  // every field at its top
        {0x03003B63, 0x03003B63},
    };
    Screen(64, 32 * 4, kBg);
    int32_t y = 0;
    for (const Case& c : cases) {
        const GuiHandle a = GuiClock_New(0, 0, y, 32, 32, nullptr);
        const GuiHandle b = GuiClock_New(0, 32, y, 32, 32, nullptr);
        Gui_SendMsg(a, GuiMsg_ClockTime, c.sent, 0, 0);
        Gui_SendMsg(b, GuiMsg_ClockTime, c.shown, 0, 0);
        EXPECT_TRUE(SameArea(screen_.get(), 0, 32, y, 32, 32)) << std::hex << c.sent;
        y += 32;
    }
    // And a different time does look different (the comparison can fail).
    const GuiHandle a = GuiClock_New(0, 0, 0, 32, 32, nullptr);
    Gui_SendMsg(a, GuiMsg_ClockTime, 0x06000000, 0, 0);
    EXPECT_FALSE(SameArea(screen_.get(), 0, 32, 0, 32, 32));
}

TEST_F(ClockTest, SameTimeOrRingTwiceDrawsOnce) {
    Screen(40, 40, kBg);
    const GuiHandle clock = GuiClock_New(0, 0, 0, 40, 40, nullptr);
    Gui_SendMsg(clock, GuiMsg_ClockTime, 0x02030405, 0, 0);
    Gui_SendMsg(clock, GuiMsg_ClockRing, 10, 0, 0);
    SetPx(1, 1, 0xFFFFFFFF);  // a mark that only a redraw removes
    Gui_SendMsg(clock, GuiMsg_ClockTime, 0x02030405, 0, 0);
    Gui_SendMsg(clock, GuiMsg_ClockRing, 0x10A, 0, 0);  // low 8 bits: still 10
    EXPECT_EQ(Px(1, 1), 0xFFFFFFu);
    Gui_SendMsg(clock, GuiMsg_ClockTime, 0x02030406, 0, 0);
    EXPECT_EQ(Px(1, 1), kBg & kRgb);
}

TEST_F(ClockTest, RingRunsClockwiseFromTwelve) {
    // d = 100: ring radius 28.7, hands of 0:00 point up (all three).
    Screen(100, 100, kBg);
    const GuiHandle clock = GuiClock_New(0, 0, 0, 100, 100, nullptr);
    Gui_SendMsg(clock, GuiMsg_ClockRing, 15, 0, 0);
    const int32_t c = 50, r = 29;               // the stroke is 11 wide around 28.7
    EXPECT_EQ(Px(c + r, c), kRing);             // three o'clock
    EXPECT_EQ(Px(c, c + r), kRing);             // six
    EXPECT_EQ(Px(c - r + 3, c + 3), kRing);     // just before nine
    EXPECT_EQ(Px(c - 20, c - 20), kBg & kRgb);  // between nine and twelve: no ring
    EXPECT_EQ(Px(c - r, c - 8), kBg & kRgb);

    // Ring 60 is a whole turn that cairo draws as nothing, like ring 0.
    Screen(100, 200, kBg);
    const GuiHandle none = GuiClock_New(0, 0, 0, 100, 100, nullptr);
    const GuiHandle full = GuiClock_New(0, 0, 100, 100, 100, nullptr);
    Gui_SendMsg(full, GuiMsg_ClockRing, 60, 0, 0);
    (void)none;
    int differences = 0;
    for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 0; x < 100; ++x) differences += Px(x, y) != Px(x, y + 100);
    EXPECT_EQ(differences, 0);
}

TEST_F(ClockTest, FacelessClockForgetsEarlierHands) {
    Screen(60, 60, kBg);
    const GuiHandle clock = GuiClock_New(0, 0, 0, 60, 60, nullptr);
    // 0:00:00: minute and second hands straight up, 27 and 25 long; at 0:30:30 both point down.
    EXPECT_NE(Px(30, 10), kBg & kRgb);
    Gui_SendMsg(clock, GuiMsg_ClockTime, 0x001E1E00, 0, 0);
    EXPECT_EQ(Px(30, 10), kBg & kRgb);
    EXPECT_NE(Px(30, 50), kBg & kRgb);
}

TEST_F(ClockTest, GoldenFacelessWithRing) {
    Screen(64, 64, kBg);
    const GuiHandle clock = GuiClock_New(0, 2, 2, 60, 60, nullptr);
    Gui_SendMsg(clock, GuiMsg_ClockTime, 0x03003B63, 0, 0);  // 3:00:59.99
    Gui_SendMsg(clock, GuiMsg_ClockRing, 15, 0, 0);
    ExpectGolden("widget_clock_ring");
}

TEST_F(ClockTest, GoldenOverFace) {
    // A face: a light disc-like square with a transparent border, so the screen shows around it.
    ImgPtr face(Img_New(64, 64, 1));
    Draw_FillRect(face.get(), 4, 4, 56, 56, 0xFFE8E4D8);
    Draw_FillRect(face.get(), 31, 5, 2, 6, 0xFF303030);
    Draw_FillRect(face.get(), 31, 53, 2, 6, 0xFF303030);
    Draw_FillRect(face.get(), 5, 31, 6, 2, 0xFF303030);
    Draw_FillRect(face.get(), 53, 31, 6, 2, 0xFF303030);
    const std::string name = PngFile("clock_face", face.get());
    Screen(64, 64, kBg);
    const GuiHandle clock = GuiClock_New(0, 0, 0, 64, 64, name.c_str());
    Gui_SendMsg(clock, GuiMsg_ClockTime, 0x0A0A1E32, 0, 0);  // 10:10:30.50
    EXPECT_EQ(Px(1, 1), kBg & kRgb);
    ExpectGolden("widget_clock_face");
    // A repaint of the whole screen gives the same picture.
    Gui_RepaintAll();
    ExpectGolden("widget_clock_face");
}

class PanTest : public WidgetScreen {
protected:
    static std::string Dot(const char* name, uint32_t colour) {
        ImgPtr dot(Img_New(10, 10, 1));
        Draw_FillRect(dot.get(), 0, 0, 10, 10, colour);
        return PngFile(name, dot.get());
    }
    // The bounding box of pixels that differ from the background.
    struct Box {
        int32_t x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    };
    Box Drawn() const {
        Box b;
        for (int32_t y = 0; y < screen_->height; ++y)
            for (int32_t x = 0; x < screen_->width; ++x)
                if (Px(x, y) != (kBg & kRgb)) {
                    b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                    b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
                }
        return b;
    }
};

TEST_F(PanTest, DotCornerFollowsRadiusAndAngle) {
    const std::string dot = Dot("pan_dot", 0xFFFF0000);
    Screen(100, 100, kBg);
    const GuiHandle pan = GuiPan_New(0, 0, 0, 100, 100, nullptr);
    GuiPan_Setup(pan, 50, 50, dot.c_str());
    struct Case {
        float radius, angle;
        int32_t x, y;
    } const cases[] = {
        {20, 0, 45, 25},    // straight above
        {20, 90, 65, 45},   // to the right
        {20, 180, 45, 65},  // below
        {0, 0, 45, 45},     // on the centre
        {30, -90, 15, 45},  // to the left
    };
    for (const Case& c : cases) {
        const float values[4] = {c.radius, -1, c.angle, 0};
        GuiPan_Values(pan, values);
        const Box b = Drawn();
        EXPECT_EQ(b.x0, c.x) << c.radius << " " << c.angle;
        EXPECT_EQ(b.y0, c.y) << c.radius << " " << c.angle;
        EXPECT_EQ(b.x1, c.x + 9);
        EXPECT_EQ(b.y1, c.y + 9);
    }
}

TEST_F(PanTest, NegativeOrUnusableRadiusHidesItsDot) {
    const std::string dot = Dot("pan_dot2", 0xFF00FF00);
    Screen(60, 60, kBg);
    const GuiHandle pan = GuiPan_New(0, 0, 0, 60, 60, nullptr);
    GuiPan_Setup(pan, 30, 30, dot.c_str());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float hidden[][4] = {{-1, -1, 0, 0},
                               {-0.5f, -3, 45, 45},
                               {nan, nan, 0, 0},
                               {inf, 1e30f, 0, 0},
                               {10, 10, nan, inf}};
    for (const auto& values : hidden) {
        GuiPan_Values(pan, values);
        EXPECT_EQ(Drawn().x1, -1) << values[0] << " " << values[2];
    }
    // Null values change nothing; a dot shows again once a radius is 0 or more.
    const float shown[4] = {-1, 5, 0, 90};
    GuiPan_Values(pan, shown);
    GuiPan_Values(pan, nullptr);
    EXPECT_EQ(Drawn().x0, 30);
    // Without a dot image nothing is placed.
    GuiPan_Setup(pan, 30, 30, "");
    EXPECT_EQ(Drawn().x1, -1);
}

TEST_F(PanTest, GoldenTwoDotsOverBackground) {
    // A translucent dot so the second one composes over the first where they meet.
    ImgPtr dot(Img_New(10, 10, 1));
    Draw_FillRect(dot.get(), 2, 0, 6, 10, 0xA0F0C020);
    Draw_FillRect(dot.get(), 0, 2, 10, 6, 0xA0F0C020);
    const std::string dot_name = PngFile("pan_soft", dot.get());
    ImgPtr bg(Img_New(48, 48, 1));
    Draw_FillRect(bg.get(), 0, 0, 48, 48, 0xFF101828);
    Draw_FillRect(bg.get(), 23, 4, 2, 40, 0xFF506070);
    const std::string bg_name = PngFile("pan_bg", bg.get());
    Screen(48, 48, kBg);
    const GuiHandle pan = GuiPan_New(0, 0, 0, 48, 48, bg_name.c_str());
    GuiPan_Setup(pan, 24, 24, dot_name.c_str());
    const float values[4] = {12, 9, -30, 0};
    GuiPan_Values(pan, values);
    ExpectGolden("widget_pan_two_dots");
}

TEST_F(PanTest, MessagesForOtherWidgetsAreIgnored) {
    Screen(20, 20, kBg);
    const GuiHandle clock = GuiClock_New(0, 0, 0, 20, 20, nullptr);
    Gui_RepaintAll();
    const std::vector<uint32_t> before(screen_->pixels, screen_->pixels + 20 * 20);
    const float values[4] = {1, 1, 0, 0};
    GuiPan_Values(clock, values);  // not a pan: nothing happens
    GuiPan_Setup(0, 1, 1, nullptr);
    GuiPan_Values(0xFACE0002u, values);
    Gui_RepaintAll();
    // The clock is still a clock: not a pixel of it changed, and it still takes its own messages.
    EXPECT_EQ(std::vector<uint32_t>(screen_->pixels, screen_->pixels + 20 * 20), before);
    EXPECT_NE(Gui_GetWnd(clock), nullptr);
}

}  // namespace
