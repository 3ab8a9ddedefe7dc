// Tests of the drawing primitives: the pixel rules of blend, compose and bilinear sampling as
// tables of exact values, the clipping of every routine against a per-pixel model ("a pixel is
// drawn exactly when both of its points lie inside their pictures") over sweeps of positions and
// sizes, tiling and rotation against hand-worked cases and one golden picture.
//
// Golden file: tests/gui/golden/draw_rotate30.txt holds the 30-degree rotation of the
// pattern below, one row of hex pixels per line. Regenerate it after a deliberate change with
//   QUENDA_REGEN_GOLDEN=1 <build>/bin/draw_test --gtest_filter='*Golden*'
// and review the diff by eye before committing.
#include "host/gui/draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/gui/gui.h"
#include "tests/support/golden_switch.h"

namespace {

// A picture with its pixels in a vector, so the tests do not depend on the image loaders.
struct Pic : Img {
    std::vector<uint32_t> px;
    Pic(int32_t w, int32_t h, uint32_t fill = 0) : Img{}, px(size_t(w) * size_t(h), fill) {
        width = w;
        height = h;
        alpha = 1;
        pixels = px.data();
    }
    Pic(const Pic&) = delete;
    Pic& operator=(const Pic&) = delete;
    uint32_t& at(int32_t x, int32_t y) { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// Every pixel distinct, so a pixel taken from the wrong place shows.
void Pattern(Pic& p, uint32_t tag) {
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            p.at(x, y) = tag << 24 | uint32_t(y) << 12 | uint32_t(x);
}

bool Inside(const Img& p, int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < p.width && y < p.height;
}

uint32_t Channel(uint32_t px, int shift) {
    return (px >> shift) & 0xFF;
}

// ---- pixel rules -------------------------------------------------------------------------------

struct BlendCase {
    uint32_t src, dst, want;
};

TEST(DrawBlend, PixelRuleTable) {
    const BlendCase cases[] = {
        {0xFFC86432u, 0x7F000000u, 0x7FC86432u},  // opaque source: colour copied, alpha kept
        {0x80C8C8C8u, 0xFF000000u, 0xFF646464u},  // 128 over black: 200 × 129 >> 8 = 100
        {0x80C8C8C8u, 0x00000000u, 0x00646464u},  // destination alpha 0 stays 0
        {0x00FFFFFFu, 0x12345678u, 0x12345678u},  // transparent source changes nothing
        {0x7FFF0000u, 0xFF0000FFu, 0xFF7E0080u},  // 127 counts as 127: 255×127>>8, 255×129>>8
        {0x80000000u, 0xFFFFFFFFu, 0xFF7E7E7Eu},  // 255 × 127 >> 8 = 126
    };
    // Seven copies in a row run both the four-pixel path and the single-pixel tail.
    for (const BlendCase& c : cases) {
        std::vector<uint32_t> src(7, c.src), dst(7, c.dst);
        Draw_BlendRow(dst.data(), src.data(), dst.size());
        for (size_t i = 0; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], c.want) << std::hex << c.src << " over " << c.dst << " at " << i;
    }
}

TEST(DrawBlend, EveryAlphaAndByteMatchesTheRule) {
    // All 256 alphas × 256 source bytes × 256 destination bytes, the three colour channels
    // carrying different byte pairs so that a lane mix-up shows.
    std::vector<uint32_t> src(65536), dst(65536);
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t i = 0; i < 65536; ++i) {
            const uint32_t s = i >> 8, d = i & 0xFF;
            src[i] = a << 24 | s << 16 | d << 8 | (s ^ 0x5A);
            dst[i] = (255 - a) << 24 | d << 16 | s << 8 | (d ^ 0xA5);
        }
        std::vector<uint32_t> orig = dst;
        Draw_BlendRow(dst.data(), src.data(), dst.size());
        const uint32_t w = a + (a >> 7);
        for (uint32_t i = 0; i < 65536; ++i) {
            uint32_t want = orig[i] & 0xFF000000u;
            for (int sh = 0; sh < 24; sh += 8)
                want |= ((Channel(src[i], sh) * w + Channel(orig[i], sh) * (256 - w)) >> 8) << sh;
            ASSERT_EQ(dst[i], want) << "alpha " << a << " index " << i;
        }
    }
}

// Every blend path (AVX2, SSE2, one by one) against the pixel rule written out here, over runs
// that start at every offset within a vector register and end at every offset after it, so that
// each path's head, body and tail all meet the edge alphas (0, 1, 254, 255) next to random ones.
// Runs of one alpha make whole eight-pixel groups of opaque or transparent pixels, the blocks
// that take the short cuts; a single other pixel in such a group must turn the short cut off.
TEST(DrawBlend, EveryPathMatchesTheRuleOnRandomAndEdgePixels) {
    const auto rule = [](uint32_t s, uint32_t d) {
        const uint32_t a = s >> 24, w = a + (a >> 7);
        uint32_t out = d & 0xFF000000u;
        for (int sh = 0; sh < 24; sh += 8)
            out |= ((Channel(s, sh) * w + Channel(d, sh) * (256 - w)) >> 8) << sh;
        return out;
    };
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    constexpr uint32_t kEdgeAlphas[] = {0, 255, 1, 254};
    constexpr size_t kLen = 256;
    std::vector<uint32_t> src(kLen), dst(kLen);
    for (int pattern = 0; pattern < 6; ++pattern) {
        for (size_t i = 0; i < kLen; ++i) {
            uint32_t a = next() >> 24;
            if (pattern == 1) a = kEdgeAlphas[next() % 4];                // edges only
            if (pattern == 2) a = (i / 24) % 2 ? 255 : 0;                 // long runs
            if (pattern == 3) a = i % 37 == 5 ? 254 : 255;                // opaque, one miss
            if (pattern == 4) a = i % 29 == 3 ? 1 : 0;                    // clear, one miss
            if (pattern == 5 && next() % 2) a = kEdgeAlphas[next() % 4];  // mixed
            src[i] = a << 24 | (next() & 0xFFFFFFu);
            dst[i] = next();
        }
        for (DrawIsa isa : {DrawIsa::Avx2, DrawIsa::Sse2, DrawIsa::Scalar}) {
            for (size_t start = 0; start < 9; ++start) {
                for (size_t n :
                     {size_t(0), size_t(1), size_t(3), size_t(7), size_t(8), size_t(9), size_t(15),
                      size_t(17), size_t(31), size_t(33), size_t(kLen - 9)}) {
                    std::vector<uint32_t> out = dst;
                    Draw_BlendRowOn(isa, out.data() + start, src.data() + start, n);
                    for (size_t i = 0; i < kLen; ++i) {
                        const bool in = i >= start && i < start + n;
                        ASSERT_EQ(out[i], in ? rule(src[i], dst[i]) : dst[i])
                            << "path " << int(isa) << " pattern " << pattern << " start " << start
                            << " length " << n << " pixel " << i << std::hex << " src " << src[i]
                            << " dst " << dst[i];
                    }
                }
            }
        }
    }
    // Say which paths this machine really ran: a path the CPU lacks falls back to the next.
    RecordProperty("best_path", int(Draw_BestIsa()));
}

struct ComposeCase {
    uint32_t src, dst, want;
    const char* why;
};

TEST(DrawCompose, PixelRuleTable) {
    const ComposeCase cases[] = {
        {0x00FFFFFFu, 0x80102030u, 0x80102030u, "source alpha 0 keeps the destination"},
        {0x40C86432u, 0x00FFFFFFu, 0x40C86432u, "destination alpha 0 takes the source"},
        {0xFFC86432u, 0x80FFFFFFu, 0xFFC86432u, "opaque source is copied"},
        // da = 255: d + ((s − d) × sa >> 8), arithmetic shift. 100 + (100×128>>8) = 150;
        // 200 + ((−200)×128>>8) = 100; 10 + ((−9)×128>>8) = 10 − 5 = 5 (rounds down).
        {0x80C80001u, 0xFF64C80Au, 0xFF966405u, "opaque destination, integer rule"},
        // Both 128: alpha (fs + fd − fs·fd) × 255 = 191.7 → 191. Colour 200 over 100:
        // (200/255·fs + 100/255·fd·(1 − fs)) / 0.75196 × 255 = 166.8 → 166; 0 over 255 → 84.6.
        {0x80C80000u, 0x806400FFu, 0xBFA60054u, "two partial alphas, floating point"},
    };
    for (const ComposeCase& c : cases) {
        uint32_t d = c.dst;
        Draw_ComposeRow(&d, &c.src, 1);
        EXPECT_EQ(d, c.want) << std::hex << c.why << ": got " << d;
    }
}

TEST(DrawBilinear, SampleTable) {
    struct Case {
        uint32_t p00, p10, p01, p11;
        double fx, fy;
        uint32_t want;
    } cases[] = {
        {0x00000000u, 0xFFFFFFFFu, 0x00000000u, 0xFFFFFFFFu, 0.5, 0.5, 0x7F7F7F7Fu},  // 127.5
        {0x10203040u, 0x50607080u, 0x90A0B0C0u, 0xD0E0F000u, 0.0, 0.0, 0x10203040u},
        {0x10203040u, 0x50607080u, 0x90A0B0C0u, 0xD0E0F000u, 1.0, 1.0, 0xD0E0F000u},
        // fx 0.25 along the top only: 0x10 + 0.25 × 0x40 = 0x20, 0x40 + 0.25 × 0x40 = 0x50.
        {0x10203040u, 0x50607080u, 0x90A0B0C0u, 0xD0E0F000u, 0.25, 0.0, 0x20304050u},
        // fy 0.75 down the left only: 0x40 + 0.75 × 0x80 = 0xA0.
        {0x10203040u, 0x50607080u, 0x90A0B0C0u, 0xD0E0F000u, 0.0, 0.75, 0x708090A0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Draw_Bilinear(c.p00, c.p10, c.p01, c.p11, c.fx, c.fy), c.want)
            << std::hex << c.fx << "," << c.fy;
}

// ---- the cases spelt out for copy, blend, compose and tiling ------------------------------------

TEST(DrawCopy, NegativeSourceOriginShiftsTheDestinationAndShortensTheRun) {
    Pic src(20, 1), dst(40, 1, 0xEEEEEEEEu);
    Pattern(src, 0xAA);
    Draw_Copy(&dst, 10, 0, &src, -5, 0, 12, 1);
    for (int32_t x = 0; x < 40; ++x) {
        const uint32_t want = x >= 15 && x < 22 ? src.at(x - 15, 0) : 0xEEEEEEEEu;
        EXPECT_EQ(dst.at(x, 0), want) << "column " << x;
    }
}

TEST(DrawCopy, NegativeDestinationOriginSkipsSourceColumns) {
    Pic src(20, 2), dst(10, 2, 0xEEEEEEEEu);
    Pattern(src, 0xAA);
    Draw_Copy(&dst, -3, 0, &src, 4, 0, 8, 2);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 10; ++x)
            EXPECT_EQ(dst.at(x, y), x < 5 ? src.at(x + 7, y) : 0xEEEEEEEEu) << x << "," << y;
}

TEST(DrawCompose, HalfOverHalfGivesAlpha191OnAPicture) {
    Pic src(3, 3, 0x80C80000u), dst(5, 5, 0x806400FFu);
    Draw_Compose(&dst, 1, 1, &src, 3, 3);
    EXPECT_EQ(dst.at(2, 2), 0xBFA60054u);
    EXPECT_EQ(dst.at(0, 0), 0x806400FFu);
    EXPECT_EQ(dst.at(4, 4), 0x806400FFu);
}

TEST(DrawTile, RectangleAcrossFourTilesStartsAtTheBackgroundPoint) {
    Pic bg(100, 100), screen(300, 250, 0xEEEEEEEEu);
    Pattern(bg, 0xBB);
    Draw_TileFrom(&screen, &bg, 150, 50, 100, 100);
    EXPECT_EQ(screen.at(150, 50), bg.at(50, 50));   // first tile, from (50, 50)
    EXPECT_EQ(screen.at(200, 50), bg.at(0, 50));    // tile to the right
    EXPECT_EQ(screen.at(150, 100), bg.at(50, 0));   // tile below
    EXPECT_EQ(screen.at(249, 149), bg.at(49, 49));  // last pixel, fourth tile
    for (int32_t y = 0; y < 250; ++y)
        for (int32_t x = 0; x < 300; ++x) {
            const bool in = x >= 150 && x < 250 && y >= 50 && y < 150;
            ASSERT_EQ(screen.at(x, y), in ? bg.at(x % 100, y % 100) : 0xEEEEEEEEu) << x << "," << y;
        }
}

TEST(DrawTile, TilesTheSurfaceScreenFromItsBackgroundAndNeedsBoth) {
    Pic screen(40, 30, 0xEEEEEEEEu), bg(16, 16);
    Pattern(bg, 0xBB);
    Draw_TileBg(0, 0, 40, 30);  // no surface yet: nothing happens
    ASSERT_TRUE(Gui_InitWithImage(&screen));
    Gui_SetBgImage(nullptr);
    Draw_FillRect(&screen, 0, 0, 40, 30, 0xEEEEEEEEu);
    Draw_TileBg(0, 0, 40, 30);  // no background picture: nothing happens
    for (uint32_t p : screen.px) EXPECT_EQ(p, 0xEEEEEEEEu);
    Gui_SetBgImage(&bg);
    Draw_TileBg(-4, 10, 30, 100);
    Gui_Shutdown();
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x)
            ASSERT_EQ(screen.at(x, y), x < 26 && y >= 10 ? bg.at(x % 16, y % 16) : 0xEEEEEEEEu)
                << x << "," << y;
    Pic other(4, 4, 2);
    Draw_TileFrom(nullptr, &bg, 0, 0, 8, 8);
    Draw_TileFrom(&other, nullptr, 0, 0, 8, 8);
    for (uint32_t p : other.px) EXPECT_EQ(p, 2u);
}

// ---- clipping against the per-pixel model -------------------------------------------------------

// The model for copy and blend: pixel (i, j) of the rectangle is drawn exactly when its source
// point and its destination point both lie inside their pictures. It walks the destination, so
// rectangles of any size cost the same.
template <class Op, class Rule>
void CheckPairClip(Op op, Rule rule, int64_t dx, int64_t dy, int64_t sx, int64_t sy, int64_t w,
                   int64_t h) {
    Pic src(6, 4), dst(7, 5);
    Pattern(src, 0x80);
    Pattern(dst, 0xFF);
    std::vector<uint32_t> want = dst.px;
    for (int64_t y = 0; y < 5; ++y)
        for (int64_t x = 0; x < 7; ++x) {
            const int64_t i = x - dx, j = y - dy;
            if (i >= 0 && j >= 0 && i < w && j < h && Inside(src, sx + i, sy + j)) {
                uint32_t& d = want[size_t(y * 7 + x)];
                d = rule(src.at(int32_t(sx + i), int32_t(sy + j)), d);
            }
        }
    op(&dst, int32_t(dx), int32_t(dy), &src, int32_t(sx), int32_t(sy), int32_t(w), int32_t(h));
    ASSERT_EQ(dst.px, want) << "dst (" << dx << "," << dy << ") src (" << sx << "," << sy
                            << ") size " << w << "x" << h;
}

uint32_t CopyRule(uint32_t s, uint32_t) {
    return s;
}
uint32_t BlendRule(uint32_t s, uint32_t d) {
    uint32_t out = d;
    Draw_BlendRow(&out, &s, 1);
    return out;
}

TEST(DrawClip, CopyAndBlendMatchThePerPixelModel) {
    for (auto [op, rule] : {std::pair{&Draw_Copy, &CopyRule}, std::pair{&Draw_Blend, &BlendRule}}) {
        // Horizontal sweep: every relation of both left and right edges, zero and negative sizes.
        for (int d = -9; d <= 9; ++d)
            for (int s = -8; s <= 8; ++s)
                for (int w = -2; w <= 10; ++w) CheckPairClip(op, rule, d, 1, s, 1, w, 2);
        // Vertical sweep.
        for (int d = -7; d <= 7; ++d)
            for (int s = -6; s <= 6; ++s)
                for (int h = -2; h <= 8; ++h) CheckPairClip(op, rule, 1, d, 2, s, 3, h);
        // Diagonal corners and whole-row spans.
        for (int d = -8; d <= 8; ++d) CheckPairClip(op, rule, d, d, -d, -d, 8, 6);
        CheckPairClip(op, rule, 0, 0, 0, 0, 6, 4);
        // Values at the limits of the argument type cannot wrap into a visible rectangle.
        constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
        constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
        const int64_t limits[][6] = {
            {kMin, 0, 0, 0, kMax, 4},       {0, 0, kMin, 0, kMax, 4},
            {kMax, 0, 0, 0, kMax, 4},       {0, kMax, 0, 0, 6, kMax},
            {0, 0, kMin, kMin, kMax, kMax}, {kMin, kMin, kMin, kMin, kMax, kMax},
            {0, 0, 0, 0, kMax, kMax},       {2, 1, 0, 0, kMin, 3},
        };
        for (const auto& l : limits) CheckPairClip(op, rule, l[0], l[1], l[2], l[3], l[4], l[5]);
    }
}

TEST(DrawClip, ComposeMatchesThePerPixelModel) {
    for (int dx = -8; dx <= 9; ++dx)
        for (int dy = -6; dy <= 7; ++dy)
            for (int w : {-1, 0, 1, 3, 6, 9})
                for (int h : {-1, 0, 2, 4, 7}) {
                    Pic src(6, 4), dst(7, 5);
                    Pattern(src, 0x80);
                    Pattern(dst, 0x40);
                    std::vector<uint32_t> want = dst.px;
                    for (int j = 0; j < h; ++j)
                        for (int i = 0; i < w; ++i)
                            if (Inside(src, i, j) && Inside(dst, dx + i, dy + j))
                                Draw_ComposeRow(&want[size_t((dy + j) * 7 + dx + i)], &src.at(i, j),
                                                1);
                    Draw_Compose(&dst, dx, dy, &src, w, h);
                    ASSERT_EQ(dst.px, want) << dx << "," << dy << " " << w << "x" << h;
                }
}

TEST(DrawClip, FillMatchesThePerPixelModel) {
    for (int x = -8; x <= 8; ++x)
        for (int y = -6; y <= 6; ++y)
            for (int w : {-3, 0, 1, 4, 7, 9, std::numeric_limits<int32_t>::max()})
                for (int h : {-1, 0, 1, 5, 8}) {
                    Pic p(7, 5, 0x11111111u);
                    std::vector<uint32_t> want = p.px;
                    for (int64_t py = 0; py < 5; ++py)
                        for (int64_t px = 0; px < 7; ++px)
                            if (px >= x && py >= y && px - x < w && py - y < h)
                                want[size_t(py * 7 + px)] = 0x80FF0000u;
                    Draw_FillRect(&p, x, y, w, h, 0x80FF0000u);
                    ASSERT_EQ(p.px, want) << x << "," << y << " " << w << "x" << h;
                }
}

TEST(DrawClip, TileMatchesTheRepeatedBackground) {
    Pic bg(3, 2);
    Pattern(bg, 0x90);
    for (int x = -5; x <= 11; x += 2)
        for (int y = -4; y <= 8; ++y)
            for (int w : {-1, 0, 1, 2, 4, 9, 20})
                for (int h : {0, 1, 3, 5, std::numeric_limits<int32_t>::max()}) {
                    Pic screen(10, 7, 0xEEEEEEEEu);
                    std::vector<uint32_t> want = screen.px;
                    for (int32_t py = 0; py < 7; ++py)
                        for (int32_t px = 0; px < 10; ++px)
                            if (px >= x && py >= y && px - x < w && int64_t(py) - y < h)
                                want[size_t(py * 10 + px)] = bg.at(px % 3, py % 2);
                    Draw_TileFrom(&screen, &bg, x, y, w, h);
                    ASSERT_EQ(screen.px, want) << x << "," << y << " " << w << "x" << h;
                }
}

TEST(DrawClip, MissingOrEmptyPicturesDrawNothing) {
    Pic a(4, 4, 0x01020304u), b(4, 4, 0x80FFFFFFu);
    Img no_pixels = static_cast<const Img&>(a);
    no_pixels.pixels = nullptr;
    Img zero = static_cast<const Img&>(a);
    zero.width = 0;
    Draw_FillRect(nullptr, 0, 0, 4, 4, 0);
    Draw_FillRect(&no_pixels, 0, 0, 4, 4, 0);
    Draw_FillRect(&zero, 0, 0, 4, 4, 0);
    for (Img* dst : {static_cast<Img*>(nullptr), &no_pixels, &zero}) {
        Draw_Copy(dst, 0, 0, &b, 0, 0, 4, 4);
        Draw_Blend(dst, 0, 0, &b, 0, 0, 4, 4);
        Draw_Compose(dst, 0, 0, &b, 4, 4);
        Draw_Image(&b, dst, 0, 0);
        Draw_Rotate(&b, dst, 10);
    }
    for (const Img* src : {static_cast<const Img*>(nullptr), static_cast<const Img*>(&no_pixels),
                           static_cast<const Img*>(&zero)}) {
        Draw_Copy(&a, 0, 0, src, 0, 0, 4, 4);
        Draw_Blend(&a, 0, 0, src, 0, 0, 4, 4);
        Draw_Compose(&a, 0, 0, src, 4, 4);
        Draw_Image(src, &a, 0, 0);
        Draw_Rotate(src, &a, 10);
    }
    for (uint32_t p : a.px) EXPECT_EQ(p, 0x01020304u);
}

TEST(DrawCopy, ImageIsCopiedWholeAndClipped) {
    Pic src(3, 2), dst(5, 4, 0xEEEEEEEEu);
    Pattern(src, 0x7F);
    Draw_Image(&src, &dst, 3, 3);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            EXPECT_EQ(dst.at(x, y), x >= 3 && y == 3 ? src.at(x - 3, 0) : 0xEEEEEEEEu)
                << x << "," << y;
}

TEST(DrawCopy, OverlappingCopyWithinOnePictureMovesTheOriginalPixels) {
    // Shifts in every direction, for an inner rectangle (row by row) and for full rows (one
    // span): the result must be the pixels as they were before the copy.
    const int shifts[][2] = {{1, 1}, {-1, -1}, {2, 0}, {-2, 0}, {0, 2}, {0, -2}, {1, -1}};
    const int rects[][4] = {{1, 1, 3, 3}, {0, 1, 6, 3}};
    for (const auto& s : shifts)
        for (const auto& r : rects) {
            Pic p(6, 5);
            Pattern(p, 0x33);
            const std::vector<uint32_t> before = p.px;
            std::vector<uint32_t> want = before;
            for (int j = 0; j < r[3]; ++j)
                for (int i = 0; i < r[2]; ++i) {
                    const int x = r[0] + i + s[0], y = r[1] + j + s[1];
                    if (Inside(p, x, y))
                        want[size_t(y * 6 + x)] = before[size_t((r[1] + j) * 6 + r[0] + i)];
                }
            Draw_Copy(&p, r[0] + s[0], r[1] + s[1], &p, r[0], r[1], r[2], r[3]);
            ASSERT_EQ(p.px, want) << "shift " << s[0] << "," << s[1] << " width " << r[2];
        }
}

// ---- rotation ----------------------------------------------------------------------------------

TEST(DrawRotate, ZeroDegreesReproducesTheSourceExactly) {
    Pic src(9, 7), dst(9, 7);
    Pattern(src, 0xC0);
    Draw_Rotate(&src, &dst, 0);
    EXPECT_EQ(dst.px, src.px);
}

TEST(DrawRotate, NinetyDegreesTurnsClockwise) {
    Pic src(9, 9, 0xFF000000u), dst(9, 9, 0x12345678u);
    src.at(6, 4) = 0xFFFF0000u;  // two right of the centre (4, 4)
    src.at(4, 1) = 0xFF00FF00u;  // three above it
    Draw_Rotate(&src, &dst, 90);
    EXPECT_EQ(dst.at(4, 6), 0xFFFF0000u);  // now two below the centre
    EXPECT_EQ(dst.at(7, 4), 0xFF00FF00u);  // and three right of it
    EXPECT_EQ(dst.at(4, 4), 0xFF000000u);
    // Every pixel: D(x, y) = S(y, 8 − x), exactly; at 90° no sample falls between pixels.
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 9; ++x) {
            const uint32_t want = src.at(y, 8 - x);
            EXPECT_EQ(dst.at(x, y), want) << x << "," << y;
        }
}

TEST(DrawRotate, PointsOutsideTheSourceKeepTheDestinationAndOnlyTheTopLeftIsWritten) {
    Pic src(8, 8, 0xFF00FF00u), dst(12, 5, 0xEEEEEEEEu);
    Draw_Rotate(&src, &dst, 45);
    // Corners of the source area map outside the source at 45°; the area right of column 8 is
    // never written; the destination's 5 rows cut the 8 of the source.
    EXPECT_EQ(dst.at(0, 0), 0xEEEEEEEEu);
    EXPECT_EQ(dst.at(4, 4), 0xFF00FF00u);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 8; x < 12; ++x) EXPECT_EQ(dst.at(x, y), 0xEEEEEEEEu);
    Pic untouched(8, 8, 0xEEEEEEEEu);
    Draw_Rotate(&src, &untouched, std::numeric_limits<double>::infinity());
    Draw_Rotate(&src, &untouched, std::nan(""));
    for (uint32_t p : untouched.px) EXPECT_EQ(p, 0xEEEEEEEEu);
}

std::string Hex(const Pic& p) {
    std::ostringstream out;
    char buf[12];
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            std::snprintf(buf, sizeof buf, x ? " %08X" : "%08X", p.px[size_t(y * p.width + x)]);
            out << buf;
        }
        out << '\n';
    }
    return out.str();
}

TEST(DrawRotate, ThirtyDegreesMatchesTheGoldenPicture) {
    // Channels that vary smoothly and differently, so interpolation errors in any byte show; the
    // destination starts in a colour the source does not have, showing the untouched corners.
    Pic src(12, 10), dst(12, 10, 0x00000000u);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 12; ++x)
            src.at(x, y) = uint32_t(255 - 9 * x) << 24 | uint32_t(20 * x) << 16 |
                           uint32_t(25 * y) << 8 | uint32_t((x * y * 7) & 0xFF);
    Draw_Rotate(&src, &dst, 30);
    const std::string path =
        std::string(QUENDA_SOURCE_DIR) + "/tests/gui/golden/draw_rotate30.txt";
    const std::string got = Hex(dst);
    if (quenda_test::RegenerateGolden()) {
        std::ofstream(path, std::ios::binary) << got;
        GTEST_SKIP() << "rewrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::ostringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
}

}  // namespace
