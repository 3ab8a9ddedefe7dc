// The two level meters driven on a screen image of the test's own (Gui_InitWithImage). Their
// images are made here with Draw_FillRect-style loops and written as PNG files into a scratch
// folder that is the working directory, so the widgets load them through the image cache by name.
// Every row (or column) of a bar image has its own colour, so a pixel shows which source row it
// came from and a wrong source offset cannot pass.
//
// Which pixels an update touches is counted by "poisoning": the whole screen is filled with a
// colour no widget or background uses, the update runs, and every pixel that is no longer the
// poison was written by it (restoring writes the background colour, drawing the image's).
//
// Golden images: tests/gui/golden/widget_meter_meter.png and widget_meter_meterex.png. After a
// deliberate change to how meters look, run this test with QUENDA_REGEN_GOLDEN=1 in the
// environment: it rewrites the files in the source tree and skips; look at them before keeping.
#include "host/gui/widget_meter.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "host/gui/draw.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"
#include "tests/support/scratch.h"
#include "tests/gui/golden.h"

namespace {

constexpr uint32_t kBg = 0xFF101820;
constexpr uint32_t kPoison = 0xFFDEAD01;
constexpr int32_t kScreenW = 240, kScreenH = 220;

// Lit look of a bar image: a colour per row (vertical) or column (horizontal), green to red.
uint32_t LitAt(int32_t i) {
    return 0xFF000000u | uint32_t(i & 0xFF) << 16 | uint32_t(255 - (i & 0xFF)) << 8 | 0x30u;
}
// Peak look: light, still one colour per row or column.
uint32_t PeakAt(int32_t i) {
    return 0xFFF0F000u | uint32_t(i & 0xFF);
}
// Segment cells: off, lit below the centre, lit from the centre on, peak; a dark last row in each
// cell so segments read as separate blocks.
constexpr uint32_t kCell[4] = {0xFF303438, 0xFF20D040, 0xFFF0C020, 0xFFFFFFFF};
constexpr uint32_t kGap = 0xFF000000;

template <class F>
void WriteImage(const char* name, int32_t w, int32_t h, F colour) {
    ImgPtr img(Img_New(w, h, 1));
    ASSERT_TRUE(img);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            img->pixels[size_t(y) * size_t(w) + size_t(x)] = colour(x, y);
    ASSERT_TRUE(Img_WritePng(name, img.get(), nullptr, nullptr));
}

void WriteImages() {
    // Vertical bar 10 × 200 with its peak half below: 10 × 400.
    WriteImage("wm_vbar.png", 10, 400,
               [](int32_t, int32_t y) { return y < 200 ? LitAt(y) : PeakAt(y - 200); });
    // The same without a peak half.
    WriteImage("wm_vbar_nopeak.png", 10, 200, [](int32_t, int32_t y) { return LitAt(y); });
    // Horizontal bar 200 × 10, peak half beside it; 20 rows high so the peak half counts.
    WriteImage("wm_hbar.png", 400, 20,
               [](int32_t x, int32_t) { return x < 200 ? LitAt(x) : PeakAt(x - 200); });
    // Segment strip: four cells of 10 rows, 12 wide.
    WriteImage("wm_seg.png", 12, 40,
               [](int32_t, int32_t y) { return y % 10 == 9 ? kGap : kCell[y / 10]; });
    WriteImage("wm_tiny.png", 4, 3, [](int32_t, int32_t) { return kCell[1]; });
}

class MeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteImages();
        screen_.reset(Img_New(kScreenW, kScreenH, 1));
        Gui_SetBgColor(kBg);
        ASSERT_TRUE(Gui_InitWithImage(screen_.get()));
    }
    void TearDown() override {
        for (GuiHandle h : made_) Gui_DestroyWnd(h);  // frees the scales
        Gui_Shutdown();
    }

    GuiHandle Meter(int32_t x, int32_t y, int32_t w, int32_t h, const char* image) {
        const GuiHandle handle = GuiMeter_New(0, x, y, w, h, image);
        made_.push_back(handle);
        return handle;
    }
    GuiHandle MeterEx(int32_t x, int32_t y, int32_t w, int32_t h, const char* image) {
        const GuiHandle handle = GuiMeterEx_New(0, x, y, w, h, image);
        made_.push_back(handle);
        return handle;
    }

    uint32_t& At(int32_t x, int32_t y) { return screen_->pixels[size_t(y) * kScreenW + size_t(x)]; }

    void Poison() { Draw_FillRect(screen_.get(), 0, 0, kScreenW, kScreenH, kPoison); }
    // Pixels written since Poison(), and how many of them lie outside (x, y, w, h).
    int Touched(int32_t x = 0, int32_t y = 0, int32_t w = 0, int32_t h = 0,
                int* outside = nullptr) {
        int n = 0, out = 0;
        for (int32_t py = 0; py < kScreenH; ++py) {
            for (int32_t px = 0; px < kScreenW; ++px) {
                if (At(px, py) == kPoison) continue;
                ++n;
                out += !(px >= x && px < x + w && py >= y && py < y + h);
            }
        }
        if (outside != nullptr) *outside = out;
        return n;
    }

    std::vector<uint32_t> Snapshot() const {
        return {screen_->pixels, screen_->pixels + size_t(kScreenW) * kScreenH};
    }

    void CompareGolden(const char* name) {
        ExpectMatchesGolden(screen_.get(), name, "", kGoldenArgb);
    }

    ScratchWorkDir dir_{"widget_meter"};
    ImgPtr screen_;
    std::vector<GuiHandle> made_;
};

void Points(GuiHandle h, std::vector<GuiMeterPoint> points) {
    ASSERT_TRUE(GuiMeter_SetPoints(h, points));
}
void Value(GuiHandle h, int32_t level, int32_t peak) {
    Gui_SendMsg(h, GuiMsg_MeterValue, uint32_t(level), uint32_t(peak), 0);
}
void Send(GuiHandle h, uint32_t msg, int32_t p1) {
    Gui_SendMsg(h, msg, uint32_t(p1), 0, 0);
}

// ---- the scale ----

TEST(MeterScale, MapsPiecewiseLinearlyWithTruncation) {
    const std::vector<GuiMeterPoint> two{{-600, 0}, {0, 20}};
    const std::vector<GuiMeterPoint> three{{-600, 0}, {-200, 10}, {0, 30}};
    const std::vector<GuiMeterPoint> big{{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
    struct Case {
        const std::vector<GuiMeterPoint>* points;
        int32_t unit, x, want;
    } cases[] = {
        {&two, 20, -300, 10},
        {&two, 20, -601, 0},
        {&two, 20, -600, 0},
        {&two, 20, 0, 20},
        {&two, 20, 500, 20},
        {&two, 20, -100, 16},  // 16.67 → 16
        {&two, 0, -300, 0},    // no length unit
        {&three, 10, -400, 5},
        {&three, 10, -200, 10},
        {&three, 10, -100, 20},
        {&three, 10, -599, 0},  // 0.025 → 0
        {&big, 5, 0, 0},        // (2^32 − 1) × 2^31 needs 64 bits: exact midpoint
        {&big, 5, INT32_MAX - 1, INT32_MAX - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GuiMeter_Map(*c.points, c.unit, c.x), c.want) << "x " << c.x;
    EXPECT_EQ(GuiMeter_Map({}, 20, -300), 0);
    // Negative rise truncates toward zero, not down.
    const std::vector<GuiMeterPoint> falling{{0, 0}, {3, -2}};
    EXPECT_EQ(GuiMeter_Map(falling, 4, 1), 0);   // −2/3 → 0
    EXPECT_EQ(GuiMeter_Map(falling, 4, 2), -1);  // −4/3 → −1
}

// ---- continuous meter ----

// Meter 10 × 200 at (5, 5), bottom-up, 20 bars, scale (−600, 0), (0, 20).
class VMeter : public MeterTest {
protected:
    void SetUp() override {
        MeterTest::SetUp();
        meter_ = Meter(kX, kY, 10, 200, "wm_vbar.png");
        Send(meter_, GuiMsg_MeterBars, 20);
        Points(meter_, {{-600, 0}, {0, 20}});
    }
    // Rows of the window that show the lit look, the peak look and the background.
    void ExpectRows(int32_t lit_from, int32_t peak_from = -1) {
        for (int32_t y = 0; y < 200; ++y) {
            const bool peak = peak_from >= 0 && y >= peak_from && y < peak_from + 10;
            const uint32_t want = peak ? PeakAt(y) : y >= lit_from ? LitAt(y) : kBg;
            for (int32_t x = 0; x < 10; ++x)
                ASSERT_EQ(At(kX + x, kY + y), want) << "row " << y << " column " << x;
        }
    }
    static constexpr int32_t kX = 5, kY = 5;
    GuiHandle meter_ = 0;
};

TEST_F(VMeter, LevelLightsBarsFromTheBottom) {
    ExpectRows(200);
    Value(meter_, -300, -400);  // peak below the level: no peak
    ExpectRows(100);
    Value(meter_, -600, -700);
    ExpectRows(200);
    Value(meter_, 0, -1);
    ExpectRows(0);
    Value(meter_, 900, 0);  // above the top: still all 20
    ExpectRows(0);
    Value(meter_, -900, -1000);
    ExpectRows(200);
}

TEST_F(VMeter, PeakEqualToTheLevelSitsOnTheTopLitBar) {
    Value(meter_, -300, -300);
    ExpectRows(100, 100);
    Value(meter_, -300, -120);  // peak 16 bars: rows 40..49
    ExpectRows(100, 40);
    Value(meter_, -300, -400);  // below the level again: gone, the bar intact
    ExpectRows(100);
}

// Each update from the state before it, with the number of pixels it may write: the bar's span
// plus at most two peak bars; an unchanged level writes nothing.
TEST_F(VMeter, UpdateTouchesOnlyTheSpanPixels) {
    struct Step {
        int32_t level, peak;
        int touched;
        const char* what;
    } steps[] = {
        // The first update also restores the top bar: the peak distance starts at 0 (no bars at
        // creation) and moves to the far end, so the old "peak" bar is restored.
        {-300, -400, (100 + 10) * 10, "10 bars lit from nothing"},
        {-300, -400, 0, "unchanged"},
        {-210, -400, 30 * 10, "3 more bars"},
        {-210, -400, 0, "unchanged again"},
        {-270, -400, 20 * 10, "2 bars restored"},
        {-270, -60, 10 * 10, "peak appears above the bar: one bar"},
        {-270, -30, 2 * 10 * 10, "peak moves up: old restored, new drawn"},
        {-60, -30, 70 * 10, "bar grows to just under the peak"},
        {-30, -30, 10 * 10, "bar reaches the peak bar: drawn lit, then the peak over it"},
        {-300, -240, 90 * 10, "bar falls past the new peak: the peak lies inside the restore"},
        {-420, -450, (40 + 10) * 10, "bar falls under the peak, peak hidden: old peak restored"},
        {-420, -420, 10 * 10, "peak on the top lit bar"},
        {-150, -420, (90 + 10) * 10, "bar grows, peak hidden: the old peak bar relit"},
    };
    for (const Step& s : steps) {
        Poison();
        Value(meter_, s.level, s.peak);
        int outside = 0;
        EXPECT_EQ(Touched(kX, kY, 10, 200, &outside), s.touched) << s.what;
        EXPECT_EQ(outside, 0) << s.what;
    }
}

TEST_F(VMeter, RepaintLooksLikeTheUpdatesThatLedToIt) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 8) % 800) - 700;  // −700 .. 99
    };
    for (int i = 0; i < 200; ++i) {
        const int32_t level = next();
        const int32_t peak = i % 5 == 0 ? level - 50 : std::max(level, next());
        Value(meter_, level, peak);
        const auto updated = Snapshot();
        Gui_RepaintAll();
        ASSERT_EQ(Snapshot(), updated) << "step " << i << " level " << level << " peak " << peak;
    }
}

TEST_F(VMeter, SilenceShowsThePeakOnTheFirstBarAlsoAfterARepaint) {
    Value(meter_, -300, -300);
    Value(meter_, -700, -700);  // no bar lit, peak clamped to bar 1
    ExpectRows(200, 190);
    Gui_RepaintAll();
    ExpectRows(200, 190);
}

TEST_F(VMeter, LayoutChangesWaitForTheNextLevel) {
    Value(meter_, -300, -400);
    Poison();
    Send(meter_, GuiMsg_MeterBars, 10);  // s = 20
    Send(meter_, GuiMsg_MeterDir, 0);
    EXPECT_EQ(Touched(), 0);
    Gui_RepaintAll();
    ExpectRows(0);              // 10 bars lit of 10: the paint uses the new size
    Value(meter_, -450, -500);  // the scale still counts 20: 5 of 10, the upper 100 rows restored
    ExpectRows(100);
}

// A bar count lowered under the lit count, or a peak left from an older layout, must not make an
// update write outside the window (the arithmetic alone would reach before its far end).
TEST_F(VMeter, UpdatesAfterALayoutChangeStayInsideTheWindow) {
    Value(meter_, 0, 0);                // 20 of 20 lit, peak on bar 20
    Send(meter_, GuiMsg_MeterBars, 5);  // s = 40; 20 lit bars would put m at −600
    Poison();
    Value(meter_, -540, -510);  // 2 of 5, peak bar 3
    int outside = 0;
    EXPECT_EQ(Touched(kX, kY, 10, 200, &outside), 120 * 10);  // rows 0..119 restored
    EXPECT_EQ(outside, 0);
    Send(meter_, GuiMsg_MeterBars, 7);  // s = 28: 4 rows of remainder at the bottom
    Poison();
    // Nothing lit: rows 140..195 restored (m 140 → 196); the old peak (rows 80..107) restored;
    // the peak, clamped to bar 7, drawn on rows 0..27.
    Value(meter_, -600, -100);
    EXPECT_EQ(Touched(kX, kY, 10, 200, &outside), (56 + 28 + 28) * 10);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(At(kX, kY), PeakAt(0));
}

TEST_F(MeterTest, DirectionsPlaceTheBar) {
    struct Case {
        int32_t dir, w, h;
        const char* image;
        int32_t lx, ly, lw, lh;  // lit rectangle for 10 of 20 bars
        int32_t px, py;          // where the peak bar (bar 10) starts; 10 pixels deep
    } cases[] = {
        {1, 10, 200, "wm_vbar.png", 0, 0, 10, 100, 0, 90},
        {2, 200, 10, "wm_hbar.png", 0, 0, 100, 10, 90, 0},
        {3, 200, 10, "wm_hbar.png", 100, 0, 100, 10, 100, 0},
        {7, 10, 200, "wm_vbar.png", 0, 100, 10, 100, 0, 100},  // outside 0..3: bottom-up
    };
    for (const Case& c : cases) {
        const GuiHandle m = Meter(20, 5, c.w, c.h, c.image);
        Send(m, GuiMsg_MeterDir, c.dir);
        Send(m, GuiMsg_MeterBars, 20);
        Points(m, {{-600, 0}, {0, 20}});
        Value(m, -300, -300);
        const bool vertical = c.w == 10;
        for (int32_t y = 0; y < c.h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                const int32_t i = vertical ? y : x;
                const bool lit = x >= c.lx && x < c.lx + c.lw && y >= c.ly && y < c.ly + c.lh;
                const bool peak =
                    vertical ? y >= c.py && y < c.py + 10 : x >= c.px && x < c.px + 10;
                const uint32_t want = peak ? PeakAt(i) : lit ? LitAt(i) : kBg;
                ASSERT_EQ(At(20 + x, 5 + y), want) << "dir " << c.dir << " at " << x << "," << y;
            }
        }
        Gui_DestroyWnd(m);
        made_.pop_back();
    }
}

TEST_F(MeterTest, WithoutAPeakHalfNoPeakIsDrawn) {
    const GuiHandle m = Meter(5, 5, 10, 200, "wm_vbar_nopeak.png");
    Send(m, GuiMsg_MeterBars, 20);
    Points(m, {{-600, 0}, {0, 20}});
    Poison();
    Value(m, -300, -60);
    EXPECT_EQ(Touched(), 100 * 10);  // the bar only
    EXPECT_EQ(At(5, 5 + 10), kPoison);
}

TEST_F(MeterTest, ScaleAndOptionsAreCheckedOnTheWay) {
    const GuiHandle m = Meter(5, 5, 10, 200, "wm_vbar.png");
    Send(m, GuiMsg_MeterBars, -4);  // counts as 0: nothing can light
    Points(m, {{-600, 0}, {0, 20}});
    Poison();
    Value(m, 0, 0);
    EXPECT_EQ(Touched(), 0);
    Send(m, GuiMsg_MeterBars, 20);
    // One point, or none, keeps the old scale.
    const GuiMeterPoint one[] = {{-600, 20}};
    EXPECT_FALSE(GuiMeter_SetPoints(m, one));
    EXPECT_FALSE(GuiMeter_SetPoints(m, {}));
    Value(m, -300, -400);
    EXPECT_EQ(At(5, 5 + 100), LitAt(100));
    EXPECT_EQ(At(5, 5 + 99), kPoison);
    // A new scale replaces it and draws nothing until the next level.
    Poison();
    Points(m, {{-600, 0}, {-300, 20}});
    EXPECT_EQ(Touched(), 0);
    Value(m, -300, -400);
    EXPECT_EQ(At(5, 5), LitAt(0));
    // Not a meter: refused.
    const GuiHandle other = Gui_CreateWnd(
        0, "plain", 0, 0, 1, 1, 0,
        [](GuiHandle, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }, nullptr);
    EXPECT_FALSE(GuiMeter_SetPoints(other, one));
    const GuiMeterPoint two[] = {{0, 0}, {1, 1}};
    EXPECT_FALSE(GuiMeter_SetPoints(other, two));
}

// ---- segment meter ----

TEST_F(MeterTest, SegmentMeterStartsOffWithThePeakOnTheBottomSegment) {
    const GuiHandle m = MeterEx(5, 5, 12, 100, "wm_seg.png");
    ASSERT_NE(m, 0u);
    for (int32_t seg = 0; seg < 10; ++seg) {
        const int32_t top = 5 + (9 - seg) * 10;
        EXPECT_EQ(At(5, top), kCell[seg == 0 ? 3 : 0]) << seg;
        EXPECT_EQ(At(16, top + 9), kGap) << seg;
    }
}

TEST_F(MeterTest, SegmentMeterSplitsTheLitRunAtTheCentre) {
    const GuiHandle m = MeterEx(5, 5, 12, 100, "wm_seg.png");
    Points(m, {{-600, 0}, {0, 10}});
    Send(m, GuiMsg_MeterCentre, 7);
    Value(m, 0, -100);  // all 10, peak below: none
    for (int32_t seg = 0; seg < 10; ++seg)
        EXPECT_EQ(At(5, 5 + (9 - seg) * 10), kCell[seg < 7 ? 1 : 2]) << seg;
    Send(m, GuiMsg_MeterCentre, -3);  // 0: everything in the upper look
    EXPECT_EQ(At(5, 5 + 90), kCell[2]);
    Send(m, GuiMsg_MeterCentre, 99);  // n: everything in the lower look
    EXPECT_EQ(At(5, 5), kCell[1]);
}

TEST_F(MeterTest, SegmentMeterUpdateTouchesOnlyItsSegments) {
    const GuiHandle m = MeterEx(5, 5, 12, 100, "wm_seg.png");
    Points(m, {{-600, 0}, {0, 10}});
    constexpr int kSeg = 12 * 10;
    struct Step {
        int32_t level, peak;
        int segments;
        const char* what;
    } steps[] = {
        {-300, -300, 5, "5 lit, the peak on the top one (the old peak on 0 among them)"},
        {-300, -300, 0, "unchanged"},
        {-180, -180, 3, "2 more lit, the old peak segment 4 relit, the peak on 6"},
        {-180, -60, 2, "peak up to segment 8: the old one relit"},
        {-240, -60, 1, "one segment off, the peak above left alone"},
    };
    for (const Step& s : steps) {
        Poison();
        Value(m, s.level, s.peak);
        int outside = 0;
        EXPECT_EQ(Touched(5, 5, 12, 100, &outside), s.segments * kSeg) << s.what;
        EXPECT_EQ(outside, 0) << s.what;
    }
}

TEST_F(MeterTest, SegmentMeterRepaintLooksLikeItsUpdates) {
    const GuiHandle m = MeterEx(5, 5, 12, 100, "wm_seg.png");
    Points(m, {{-600, 0}, {-200, 8}, {0, 10}});
    Send(m, GuiMsg_MeterCentre, 6);
    uint32_t seed = 777;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 8) % 800) - 700;
    };
    for (int i = 0; i < 200; ++i) {
        const int32_t level = next();
        const int32_t peak = i % 4 == 0 ? level - 30 : std::max(level, next());
        Value(m, level, peak);
        const auto updated = Snapshot();
        Gui_RepaintAll();
        ASSERT_EQ(Snapshot(), updated) << "step " << i;
    }
}

TEST_F(MeterTest, SegmentMeterWithoutAnImageIsOneSegmentTheWindowsHeight) {
    const GuiHandle m = MeterEx(5, 5, 12, 100, "wm_missing.png");
    Points(m, {{0, 0}, {10, 10}});
    Poison();
    Value(m, 5, 0);  // clamped to the single segment; drawn as a restore without an image
    int outside = 0;
    EXPECT_EQ(Touched(5, 5, 12, 100, &outside), 12 * 100);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(At(5, 5), kBg);
}

TEST_F(MeterTest, SegmentMeterWithAnImageUnderFourRowsHasNoSegments) {
    const GuiHandle m = MeterEx(5, 5, 12, 100, "wm_tiny.png");
    Points(m, {{0, 0}, {10, 10}});
    Poison();
    Value(m, 5, 7);
    Send(m, GuiMsg_MeterCentre, 3);
    Gui_RefreshWnd(m);
    int outside = 0;
    Touched(5, 5, 12, 100, &outside);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(At(5, 5), kBg);  // the refresh restored; nothing was drawn over it
}

// ---- golden images ----

TEST_F(MeterTest, MetersMatchGoldenImage) {
    const std::vector<GuiMeterPoint> scale{{-600, 0}, {-200, 15}, {0, 20}};
    struct M {
        int32_t x, y, w, h, dir;
        const char* image;
        int32_t level, peak;
    } meters[] = {
        {4, 4, 10, 200, 0, "wm_vbar.png", -300, -150},
        {18, 4, 10, 200, 1, "wm_vbar.png", -100, -100},
        {32, 4, 10, 200, 0, "wm_vbar_nopeak.png", -450, -100},
        {32 + 14, 4, 10, 200, 0, "wm_vbar.png", -700, -700},
        {36 + 24, 4, 170, 10, 2, "wm_hbar.png", -250, -60},
        {36 + 24, 18, 170, 10, 3, "wm_hbar.png", -500, -300},
        {36 + 24, 32, 170, 10, 2, "wm_hbar.png", 0, -600},
    };
    for (const M& c : meters) {
        const GuiHandle m = Meter(c.x, c.y, c.w, c.h, c.image);
        Send(m, GuiMsg_MeterDir, c.dir);
        Send(m, GuiMsg_MeterBars, 17);  // 200/17 = 11, 170/17 = 10
        Points(m, scale);
        Value(m, c.level, c.peak);
    }
    CompareGolden("widget_meter_meter");
}

TEST_F(MeterTest, SegmentMetersMatchGoldenImage) {
    const int32_t levels[][3] = {
        // level, peak, centre
        {-700, -700, 10}, {-300, -300, 7}, {-150, -20, 7},
        {0, 0, 7},        {-400, -100, 0}, {-250, -600, 4},
    };
    int32_t x = 4;
    for (const auto& l : levels) {
        const GuiHandle m = MeterEx(x, 4, 12, 100, "wm_seg.png");
        Points(m, {{-600, 0}, {0, 10}});
        Send(m, GuiMsg_MeterCentre, l[2]);
        Value(m, l[0], l[1]);
        x += 16;
    }
    CompareGolden("widget_meter_meterex");
}

}  // namespace
