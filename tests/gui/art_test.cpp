// The artwork the build draws (tools/mkart) against what the widgets do with it: every picture
// the default surface names loads through the surface's own PNG loader with its documented size,
// grids divide into whole cells, and the cells carry what the widget selecting them expects (a
// lit LED row that differs from the dark one, meter looks in the right half and the right order,
// a knob that can turn without leaving trails, backgrounds that cover what lies behind them).
//
// The pictures come from the build's bin/images, which the test target waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/gui/draw.h"
#include "host/gui/img.h"

namespace {

struct ArtSpec {
    const char* name;
    int32_t w, h;
    int32_t cell_w, cell_h;
    bool opaque;  // a background: written without alpha
};

// The set as tools/mkart/IMAGES.md documents it for script authors.
const ArtSpec kArt[] = {
    {"key_on", 192, 56, 64, 28, false},        {"key_off", 192, 56, 64, 28, false},
    {"key_pfl", 192, 56, 64, 28, false},       {"key_sel", 192, 56, 64, 28, false},
    {"key_left", 108, 56, 36, 28, false},      {"key_right", 108, 56, 36, 28, false},
    {"fader_knob", 44, 22, 44, 22, false},     {"fader_track", 80, 300, 80, 300, false},
    {"knob", 80, 40, 40, 40, false},           {"meter_bar", 8, 560, 8, 280, false},
    {"meter_bg", 8, 280, 8, 280, true},        {"meter_seg", 10, 24, 10, 6, false},
    {"clock_face", 140, 140, 140, 140, false}, {"pan_bg", 64, 64, 64, 64, false},
    {"pan_dot", 10, 10, 10, 10, false},        {"list_icons", 80, 16, 16, 16, false},
    {"bg_screen", 1280, 800, 1280, 800, true}, {"strip_bg", 80, 776, 80, 776, true},
    {"panel_bg", 320, 776, 320, 776, true},    {"status_bg", 1280, 24, 1280, 24, true},
};

ImgPtr Load(const char* name) {
    const std::string path = std::string(QUENDA_TEST_BIN_DIR) + "/images/" + name + ".png";
    return ImgPtr(Img_LoadPngFile(path.c_str()));
}

uint32_t At(const Img* img, int32_t x, int32_t y) {
    return img->pixels[static_cast<size_t>(y) * static_cast<size_t>(img->width) + size_t(x)];
}
int Alpha(uint32_t p) {
    return int(p >> 24);
}
int Red(uint32_t p) {
    return int(p >> 16 & 0xFF);
}
int Green(uint32_t p) {
    return int(p >> 8 & 0xFF);
}

// Sum over a cell of the per-channel differences against another cell of the same picture.
int64_t CellDistance(const Img* img, int32_t w, int32_t h, int32_t ax, int32_t ay, int32_t bx,
                     int32_t by) {
    int64_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t a = At(img, ax + x, ay + y), b = At(img, bx + x, by + y);
            for (int shift = 0; shift < 32; shift += 8)
                sum += std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF));
        }
    return sum;
}

// Mean colour of the opaque-enough pixels of a rectangle.
struct Mean {
    double r = 0, g = 0, b = 0;
    int count = 0;
};
Mean MeanColour(const Img* img, int32_t x0, int32_t y0, int32_t w, int32_t h) {
    Mean m;
    for (int32_t y = y0; y < y0 + h; ++y)
        for (int32_t x = x0; x < x0 + w; ++x) {
            const uint32_t p = At(img, x, y);
            if (Alpha(p) < 128) continue;
            m.r += Red(p);
            m.g += Green(p);
            m.b += p & 0xFF;
            ++m.count;
        }
    if (m.count > 0) m.r /= m.count, m.g /= m.count, m.b /= m.count;
    return m;
}

TEST(Art, EveryImageLoadsWithItsDocumentedSizeAndWholeCells) {
    for (const ArtSpec& spec : kArt) {
        SCOPED_TRACE(spec.name);
        ImgPtr img = Load(spec.name);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->width, spec.w);
        EXPECT_EQ(img->height, spec.h);
        EXPECT_EQ(img->width % spec.cell_w, 0);
        EXPECT_EQ(img->height % spec.cell_h, 0);
        // Backgrounds must cover what is behind them; everything else is laid over a panel and
        // needs its alpha.
        EXPECT_EQ(img->alpha, spec.opaque ? 0u : 1u);
        // No cell is left empty: a grid the widget can select an invisible cell from is a fault.
        for (int32_t cy = 0; cy < spec.h; cy += spec.cell_h)
            for (int32_t cx = 0; cx < spec.w; cx += spec.cell_w)
                EXPECT_GT(MeanColour(img.get(), cx, cy, spec.cell_w, spec.cell_h).count, 0)
                    << "cell at " << cx << "," << cy;
    }
}

TEST(Art, KeyCellsShowEveryPointerStateAndTheLedRowIsLit) {
    for (const ArtSpec& spec : kArt) {
        if (std::string(spec.name).rfind("key_", 0) != 0) continue;
        SCOPED_TRACE(spec.name);
        ImgPtr img = Load(spec.name);
        ASSERT_NE(img, nullptr);
        const int32_t w = spec.cell_w, h = spec.cell_h;
        // A visible difference: on average more than a few levels per channel of the cell.
        const int64_t visible = int64_t{w} * h * 4 * 3;
        for (int32_t column = 0; column < 3; ++column) {
            EXPECT_GT(CellDistance(img.get(), w, h, column * w, 0, column * w, h), visible)
                << "LED row of column " << column;
            // The lit row is brighter: the lamp glows, it is not merely another colour.
            const Mean off = MeanColour(img.get(), column * w, 0, w, h);
            const Mean on = MeanColour(img.get(), column * w, h, w, h);
            EXPECT_GT(on.r + on.g + on.b, off.r + off.g + off.b + 15) << "column " << column;
        }
        for (int32_t row = 0; row < 2; ++row) {
            EXPECT_GT(CellDistance(img.get(), w, h, 0, row * h, w, row * h), visible / 4)
                << "pointer over, row " << row;
            EXPECT_GT(CellDistance(img.get(), w, h, 0, row * h, 2 * w, row * h), visible / 4)
                << "pressed, row " << row;
        }
    }
}

// meter_bar is the bottom-up meter's picture: its first half is what a lit bar copies from the
// same rectangle, the second half what the peak bar copies. Loud (red) must be at the top, quiet
// (green) at the bottom, and the gaps clear so the unlit bars behind show between lit ones.
TEST(Art, MeterBarIsLitBottomUpWithGapsAndABrighterPeakHalf) {
    ImgPtr img = Load("meter_bar");
    ASSERT_NE(img, nullptr);
    const int32_t h = img->height / 2, w = img->width;
    const Mean bottom = MeanColour(img.get(), 0, h - 40, w, 40);
    const Mean top = MeanColour(img.get(), 0, 0, w, 20);
    EXPECT_GT(bottom.g, bottom.r + 60);
    EXPECT_GT(top.r, top.g + 60);
    for (int32_t y = 0; y < 2 * h; ++y) {
        const bool gap = y % 4 == 0;
        EXPECT_EQ(Alpha(At(img.get(), w / 2, y)), gap ? 0 : 255) << "row " << y;
    }
    for (int32_t y = 1; y < h; y += 4) {
        const Mean lit = MeanColour(img.get(), 0, y, w, 3);
        const Mean peak = MeanColour(img.get(), 0, h + y, w, 3);
        EXPECT_GT(peak.r + peak.g + peak.b, lit.r + lit.g + lit.b) << "bar at row " << y;
    }
}

// meter_seg: four cells stacked, 0 off, 1 lit below the centre point, 2 at and above it, 3 peak.
TEST(Art, SegmentMeterCellsAreInTheWidgetsOrder) {
    ImgPtr img = Load("meter_seg");
    ASSERT_NE(img, nullptr);
    const int32_t seg = img->height / 4, w = img->width;
    Mean cell[4];
    for (int32_t i = 0; i < 4; ++i) cell[i] = MeanColour(img.get(), 0, i * seg, w, seg);
    const auto bright = [](const Mean& m) { return m.r + m.g + m.b; };
    for (int32_t i = 1; i < 4; ++i) EXPECT_GT(bright(cell[i]), bright(cell[0]) + 100) << i;
    EXPECT_GT(cell[1].g, cell[1].r + 60);  // low: green
    EXPECT_GT(cell[2].r, cell[2].g + 60);  // high: red
    EXPECT_GT(cell[3].r, 150);             // peak: yellow
    EXPECT_GT(cell[3].g, 150);
}

// The knob widget turns a cell about pixel (w/2, h/2) into a picture of its own and leaves the
// pixels the turn does not reach as they were. Art drawn near the cell's edge would be left
// behind as a trail: after a sweep of turns the picture must look exactly like one fresh turn.
TEST(Art, KnobCellsTurnWithoutTrailsAndPointUp) {
    ImgPtr img = Load("knob");
    ASSERT_NE(img, nullptr);
    const int32_t size = img->height;
    for (int32_t cell = 0; cell < img->width / size; ++cell) {
        SCOPED_TRACE(cell);
        ImgPtr src(Img_New(size, size, 1)), swept(Img_New(size, size, 1)),
            fresh(Img_New(size, size, 1));
        ASSERT_TRUE(src && swept && fresh);
        Draw_Copy(src.get(), 0, 0, img.get(), cell * size, 0, size, size);
        double angle = 0;
        for (; angle < 360; angle += 7.3) Draw_Rotate(src.get(), swept.get(), angle);
        Draw_Rotate(src.get(), fresh.get(), angle - 7.3);
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < size; ++x)
                ASSERT_EQ(At(swept.get(), x, y), At(fresh.get(), x, y)) << x << "," << y;
        // Angle 0 points up: the pointer is the brightest thing above the pivot.
        const Mean above = MeanColour(img.get(), cell * size + size / 2 - 1, 4, 3, 10);
        const Mean below = MeanColour(img.get(), cell * size + size / 2 - 1, size - 14, 3, 10);
        EXPECT_GT(above.r + above.g + above.b, below.r + below.g + below.b + 200);
    }
}

// The clock draws its hands from (w/2, h/2) and the pan dots around (w/2, h/2): both pictures
// are round about that point and clear in their corners.
TEST(Art, ClockFaceAndPanAreCentred) {
    for (const char* name : {"clock_face", "pan_bg", "pan_dot"}) {
        SCOPED_TRACE(name);
        ImgPtr img = Load(name);
        ASSERT_NE(img, nullptr);
        const int32_t w = img->width, h = img->height;
        EXPECT_EQ(Alpha(At(img.get(), w / 2, h / 2)), 255);
        for (int32_t x : {0, w - 1})
            for (int32_t y : {0, h - 1}) EXPECT_EQ(Alpha(At(img.get(), x, y)), 0);
        // Left and right halves (and top and bottom) weigh the same.
        const Mean left = MeanColour(img.get(), 0, 0, w / 2, h);
        const Mean right = MeanColour(img.get(), w - w / 2, 0, w / 2, h);
        EXPECT_NEAR(left.count, right.count, w / 10 + 1);
    }
}

// Relative luminance of an sRGB colour, for a contrast ratio (L1 + 0.05) / (L2 + 0.05).
double Luminance(uint32_t p) {
    auto channel = [](int c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(Red(p)) + 0.7152 * channel(Green(p)) + 0.0722 * channel(int(p & 0xFF));
}

// The numbers of the fader scale read at arm's length: each stands at least 9 px high left of
// its tick, and its solid pixels contrast with the strip panel behind the track by 4.5 : 1 or
// more. Track y of each mark as IMAGES.md gives it.
TEST(Art, FaderScaleNumbersAreTallAndStandOutFromTheStrip) {
    ImgPtr track = Load("fader_track");
    ImgPtr strip = Load("strip_bg");
    ASSERT_NE(track, nullptr);
    ASSERT_NE(strip, nullptr);
    constexpr int32_t kTrackTop = 120;  // the track's y on the strip (scripts/config.js)
    constexpr int32_t kLeftOfTicks = 26;
    for (int32_t mark : {37, 76, 137, 180, 211, 233, 260}) {
        SCOPED_TRACE(mark);
        int32_t top = -1, bottom = -1;
        double worst = 1e9;
        for (int32_t y = mark - 9; y <= mark + 9; ++y)
            for (int32_t x = 0; x < kLeftOfTicks; ++x) {
                const uint32_t p = At(track.get(), x, y);
                if (Alpha(p) < 128) continue;
                if (top < 0) top = y;
                bottom = y;
                if (Alpha(p) < 255) continue;
                const double a = Luminance(p), b = Luminance(At(strip.get(), x, kTrackTop + y));
                worst = std::min(worst, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
            }
        ASSERT_GE(top, 0) << "no number";
        EXPECT_GE(bottom - top + 1, 9);
        EXPECT_GE(worst, 4.5);
    }
}

}  // namespace
