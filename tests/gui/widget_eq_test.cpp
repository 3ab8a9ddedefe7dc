// The equaliser curve: the warp table and the band filters by their numbers, then the drawn line
// on small screens of the test's own — where it lies for flat, refused and shelving settings, how
// the axis picks columns with and without the spline, the fading run of rows, the clipping to
// the image whatever the script says, and golden images of two typical curves.
#include "host/gui/widget_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/gui/widget_clock_screen.h"

namespace {

constexpr uint32_t kBg = 0xFF000000;

double ResponseDb(const GuiEqBiquad& q, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
    return 20 * std::log10(std::abs(double(q.b0) + double(q.b1) * z1 + double(q.b2) * z2) /
                           std::abs(1.0 - double(q.a1) * z1 - double(q.a2) * z2));
}

constexpr GuiEqParams kFlat{25, 400, 16000, 0, 0, 0, 0, 0};

TEST(EqDesign, WarpFollowsTheTangentAndClamps) {
    EXPECT_EQ(GuiEq_WarpFreq(-0.5f), 0.0f);
    EXPECT_EQ(GuiEq_WarpFreq(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_FLOAT_EQ(GuiEq_WarpFreq(0.5f), 0.5f * 3.492732f - 0.7411767f);
    EXPECT_FLOAT_EQ(GuiEq_WarpFreq(0.0005f), 0.0005f * 1.588654f - 0.00003356387f);
    EXPECT_FLOAT_EQ(GuiEq_WarpFreq(0.999f), 65.41449737548828f);
    EXPECT_FLOAT_EQ(GuiEq_WarpFreq(2.0f), 65.41449737548828f);  // counts as 0.999
    for (float x = 0.01f; x < 0.95f; x += 0.01f) {
        const double t = std::tan(std::numbers::pi * x / 2);
        EXPECT_NEAR(GuiEq_WarpFreq(x), t, 0.02 * t) << x;
    }
}

TEST(EqDesign, BandsAndTheirRefusal) {
    GuiEqBiquad q[3];
    GuiEq_Filters(kFlat, q);
    for (const GuiEqBiquad& f : q)
        for (double hz : {20.0, 1000.0, 20000.0}) EXPECT_NEAR(ResponseDb(f, hz), 0, 1e-4);

    // +6 dB low shelf at 100 Hz: +6 at the bottom, back to 0 at the top.
    GuiEq_Filters({100, 400, 16000, 6, 0, 0, 1, 0}, q);
    EXPECT_NEAR(ResponseDb(q[0], 5), 6, 0.1);
    EXPECT_NEAR(ResponseDb(q[0], 20000), 0, 0.1);
    // Peaks hit their gain at their frequency; a high shelf reaches its gain at the top.
    GuiEq_Filters({100, 1000, 5000, -9, 8, 5, 0, 1}, q);
    EXPECT_NEAR(ResponseDb(q[0], 100), -9, 0.1);
    EXPECT_NEAR(ResponseDb(q[1], 1000), 8, 0.1);
    EXPECT_NEAR(ResponseDb(q[2], 23990), 5, 0.1);
    EXPECT_NEAR(ResponseDb(q[2], 20), 0, 0.1);

    // Out of range: the band is all zeros.
    const GuiEqParams refused[] = {
        {19, 400, 16000, 0, 0, 0, 0, 0},
        {401, 400, 16000, 0, 0, 0, 0, 0},
        {25, 50, 16000, 0, 0, 0, 0, 0},
        {25, 2001, 16000, 0, 0, 0, 0, 0},
        {25, 400, 999, 0, 0, 0, 0, 0},
        {25, 400, 20001, 0, 0, 0, 0, 0},
        {25, 400, 16000, 0, 31, 0, 0, 0},
        {25, 400, 16000, 0, -51, 0, 0, 0},
        {25, 400, 16000, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0},
    };
    for (const GuiEqParams& p : refused) {
        GuiEq_Filters(p, q);
        int zero_bands = 0;
        for (const GuiEqBiquad& f : q)
            zero_bands += f.a1 == 0 && f.a2 == 0 && f.b0 == 0 && f.b1 == 0 && f.b2 == 0;
        EXPECT_EQ(zero_bands, 1) << p.low_freq << " " << p.mid_freq << " " << p.high_freq;
    }
}

class EqTest : public WidgetScreen {
protected:
    // An axis of n points from 20 Hz to 20 kHz, evenly spaced in log frequency, at columns
    // first, first + spacing, ...
    static std::vector<float> LogAxis(int n, float first, float spacing) {
        std::vector<float> pairs;
        for (int i = 0; i < n; ++i) {
            pairs.push_back(float(20 * std::pow(1000.0, double(i) / (n - 1))));
            pairs.push_back(first + spacing * float(i));
        }
        return pairs;
    }
    // The green byte of the curve colour blended over black with alpha a (weights of 128 and
    // more count one higher, so 255 copies exactly).
    static int Green(int a) { return 0xDE * (a + (a >> 7)) >> 8; }
    // The green bytes of column x, top to bottom.
    std::vector<int> Column(int32_t x) const {
        std::vector<int> out;
        for (int32_t y = 0; y < screen_->height; ++y) out.push_back(int(Px(x, y) >> 8 & 0xFF));
        return out;
    }
    // The rows of column x that differ from the background.
    std::vector<int32_t> Rows(int32_t x) const {
        std::vector<int32_t> out;
        for (int32_t y = 0; y < screen_->height; ++y)
            if (Px(x, y) != (kBg & kRgb)) out.push_back(y);
        return out;
    }
    int32_t Brightest(int32_t x) const {
        int32_t best = -1, row = -1;
        for (int32_t y = 0; y < screen_->height; ++y) {
            const int32_t g = int32_t(Px(x, y) >> 8 & 0xFF);
            if (g > best) best = g, row = y;
        }
        return row;
    }
};

TEST_F(EqTest, NothingBeforeTheAxis) {
    Screen(40, 40, kBg);
    const GuiHandle eq = GuiEq_New(0, 0, 0, 40, 40, nullptr);
    GuiEq_Params(eq, {100, 400, 16000, 6, 0, 0, 1, 0});
    GuiEq_Scale(eq, {0, 40, 2, 20});
    Gui_SendMsg(eq, GuiMsg_EqColor, 0xFFFFFFFF, 0, 0);
    const float one[2] = {100, 5};
    GuiEq_Axis(eq, 1, one);  // fewer than 2 points: no axis
    const float pairs[4] = {100, 5, 200, 6};
    GuiEq_Axis(eq, 2, std::span<const float>(pairs, 3));  // fewer pairs than points
    for (int32_t x = 0; x < 40; ++x) EXPECT_TRUE(Rows(x).empty()) << x;
}

TEST_F(EqTest, FlatCurveLiesOnTheZeroLineWithAFadingRun) {
    Screen(40, 40, kBg);
    const GuiHandle eq = GuiEq_New(0, 0, 0, 40, 40, nullptr);
    GuiEq_Scale(eq, {0, 40, 2, 20.5f});
    const std::vector<float> axis = LogAxis(8, 10, 1);  // columns 10..17, no spline
    GuiEq_Axis(eq, 8, axis);
    // Rows 19, 20, 21 with alphas 127, 254, 130.
    for (int32_t x = 10; x <= 17; ++x) {
        EXPECT_EQ(Column(x)[19], Green(127)) << x;
        EXPECT_EQ(Column(x)[20], Green(254)) << x;
        EXPECT_EQ(Column(x)[21], Green(130)) << x;
        EXPECT_EQ(Rows(x), (std::vector<int32_t>{19, 20, 21})) << x;
    }
    EXPECT_TRUE(Rows(9).empty());
    EXPECT_TRUE(Rows(18).empty());
}

TEST_F(EqTest, RefusedBandFlattensTheWholeCurve) {
    const GuiEqParams refused[] = {
        {100, 50, 16000, 6, 0, 0, 1, 0},    // mid at 50 Hz
        {100, 400, 16000, 6, 31, 0, 1, 0},  // +31 dB
    };
    for (const GuiEqParams& p : refused) {
        Screen(40, 40, kBg);
        const GuiHandle eq = GuiEq_New(0, 0, 0, 40, 40, nullptr);
        GuiEq_Scale(eq, {0, 40, 2, 20.5f});
        GuiEq_Axis(eq, 30, LogAxis(30, 5, 1));
        GuiEq_Params(eq, p);
        for (int32_t x = 5; x < 35; ++x) EXPECT_EQ(Rows(x), (std::vector<int32_t>{19, 20, 21}));
    }
}

TEST_F(EqTest, LowShelfPlusSixStandsSixDbAboveTheZeroLine) {
    // 4 rows per dB, 0 dB at row 40.5: +6 dB is row 16.5.
    Screen(64, 64, kBg);
    const GuiHandle eq = GuiEq_New(0, 0, 0, 64, 64, nullptr);
    GuiEq_Scale(eq, {0, 64, 4, 40.5f});
    GuiEq_Axis(eq, 60, LogAxis(60, 2, 1));
    GuiEq_Params(eq, {100, 400, 16000, 6, 0, 0, 1, 0});
    // 20 Hz, 2.2 octaves below the shelf's corner: within a quarter dB of +6.
    const int32_t low = Brightest(2);
    EXPECT_GE(low, 16);
    EXPECT_LE(low, 17);
    EXPECT_EQ(Brightest(61), 40);  // 20 kHz: 0 dB
    // The curve falls monotonically between.
    for (int32_t x = 3; x <= 61; ++x) EXPECT_GE(Brightest(x), Brightest(x - 1)) << x;
}

TEST_F(EqTest, ColumnsWithAndWithoutTheSpline) {
    // Positions 10, 12, 14 switch the spline on and fill columns 10..14.
    Screen(30, 30, kBg);
    GuiHandle eq = GuiEq_New(0, 0, 0, 30, 30, nullptr);
    GuiEq_Scale(eq, {0, 30, 1, 15.5f});
    const float spaced[6] = {100, 10, 1000, 12, 10000, 14};
    GuiEq_Axis(eq, 3, spaced);
    for (int32_t x = 10; x <= 14; ++x) EXPECT_EQ(Rows(x), (std::vector<int32_t>{14, 15, 16}));
    EXPECT_TRUE(Rows(9).empty());
    EXPECT_TRUE(Rows(15).empty());

    // A fractional position also takes the spline; the curve then covers 3..5.
    const float fractional[4] = {100, 3.5f, 1000, 5.5f};
    GuiEq_Axis(eq, 2, fractional);
    EXPECT_TRUE(Rows(2).empty());
    for (int32_t x = 3; x <= 5; ++x) EXPECT_FALSE(Rows(x).empty()) << x;
    EXPECT_TRUE(Rows(6).empty());
}

TEST_F(EqTest, RisingTenRowsPaintsThirteenFadingRows) {
    // Two points: 20 Hz at column 5 (about +6 dB with the shelf), 20 kHz at column 6 (0 dB).
    // 10 / 6 rows per dB puts them 10 rows apart: rows 30 and 40.
    Screen(20, 50, kBg);
    const GuiHandle eq = GuiEq_New(0, 0, 0, 20, 50, nullptr);
    GuiEq_Scale(eq, {0, 50, 10.0f / 6, 40.5f});
    GuiEq_Params(eq, {100, 400, 16000, 6, 0, 0, 1, 0});
    const float pairs[4] = {20, 5, 20000, 6};
    GuiEq_Axis(eq, 2, pairs);
    EXPECT_EQ(Rows(5), (std::vector<int32_t>{29, 30, 31}));
    std::vector<int32_t> rows;
    for (int32_t y = 29; y <= 41; ++y) rows.push_back(y);
    ASSERT_EQ(Rows(6), rows);
    // step 510 / 14 = 36: 36, 72 … 252 at the middle row (35), then 511 - k × 36 down to 43.
    const int alphas[13] = {36, 72, 108, 144, 180, 216, 252, 223, 187, 151, 115, 79, 43};
    for (int k = 0; k < 13; ++k) EXPECT_EQ(Column(6)[29 + k], Green(alphas[k])) << k;
}

TEST_F(EqTest, NothingIsWrittenOutsideTheImage) {
    // Columns and rows far outside the picture, and values that are not numbers: ASan watches
    // the own image; the screen keeps the background outside the widget.
    Screen(60, 60, kBg);
    const GuiHandle eq = GuiEq_New(0, 10, 10, 40, 40, nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const GuiEqScale scales[] = {
        {-100, 500, 3, 20}, {0, 40, 1e30f, 20}, {0, 40, nan, nan}, {30, 10, 1, 20}};
    const std::vector<std::vector<float>> axes = {
        LogAxis(200, -100, 1),    LogAxis(50, -3e9f, 2e8f), {100, nan, 200, nan, 300, 5},
        {100, 1, 200, 1, 300, 1}, {100, 30, 1000, 2},       LogAxis(3, 38, 1)};
    for (const GuiEqScale& s : scales) {
        GuiEq_Scale(eq, s);
        for (const auto& axis : axes) {
            GuiEq_Axis(eq, uint32_t(axis.size() / 2), axis);
            GuiEq_Params(eq, {100, 1000, 5000, 6, -10, 8, 1, 1});
            for (int32_t i = 0; i < 60; ++i) {
                for (const auto& [x, y] :
                     {std::pair{i, 0}, {i, 9}, {i, 50}, {0, i}, {9, i}, {50, i}, {59, i}})
                    ASSERT_EQ(Px(x, y), kBg & kRgb) << x << "," << y;
            }
        }
    }
}

TEST_F(EqTest, GoldenCurves) {
    Screen(100, 100, kBg);
    // A spline curve: three bands at work, axis points every 3 columns.
    const GuiHandle a = GuiEq_New(0, 2, 2, 96, 48, nullptr);
    GuiEq_Scale(a, {2, 46, 1.5f, 24});
    GuiEq_Params(a, {80, 1000, 8000, 8, -9, 5, 1, 1});
    GuiEq_Axis(a, 31, LogAxis(31, 3, 3));
    // Point by point, peaks only, in another colour.
    const GuiHandle b = GuiEq_New(0, 2, 52, 96, 46, nullptr);
    Gui_SendMsg(b, GuiMsg_EqColor, 0xFF40C0FF, 0, 0);
    GuiEq_Scale(b, {0, 46, 1.5f, 23});
    GuiEq_Axis(b, 90, LogAxis(90, 3, 1));
    GuiEq_Params(b, {200, 700, 6000, -6, 7, -8, 0, 0});
    ExpectGolden("widget_eq_curves");
}

}  // namespace
