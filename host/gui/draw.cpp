// Drawing primitives: every pixel of the surface comes from these rectangle operations on
// pictures (32-bit pixels 0xAARRGGBB, rows top-down, row length width × 4 bytes).
//
// Invariants:
// - Nothing is read or written outside a picture. Every routine clips against both pictures
//   before touching a pixel; the clipping runs in 64-bit arithmetic so that extreme caller values
//   (a width near INT32_MAX, an origin of INT32_MIN) cannot overflow into a wrong rectangle.
// - A missing picture, one without pixels or one of zero size draws nothing.
// - Nothing allocates; these run on the window thread for every repaint, 10 ms apart at most.
//
// Pixel rules: fill and copy take all four bytes. Blend weighs the source colour by its alpha,
// with 255 counted as 256 so that an opaque pixel copies exactly and alpha 0 changes nothing; the
// destination's alpha byte stays. Compose is "source over destination" with both alphas: exact
// integer shortcuts for the transparent and opaque ends, floating point only for two partial
// alphas. Rotation samples the source bilinearly about its centre.
//
// Speed: full-width rectangles run as one span. Blending works on 16-bit lanes, which is exact
// because a colour byte times a weight of at most 256 fits 16 bits, and so does the sum of the
// two weighted bytes. It runs eight pixels per step with AVX2 where the CPU has it (checked at
// run time; only that function is built for it), else four with SSE2, else one by one; every
// path gives the same bytes as BlendPixel.
#include "host/gui/draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "host/gui/gui.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

bool Usable(const Img* p) {
    return p && p->pixels && p->width > 0 && p->height > 0;
}

uint32_t* At(Img* p, int64_t x, int64_t y) {
    return p->pixels + y * p->width + x;
}
const uint32_t* At(const Img* p, int64_t x, int64_t y) {
    return p->pixels + y * p->width + x;
}

// A rectangle cut to fit both pictures: (dx, dy) in the destination, (sx, sy) in the source.
struct Cut {
    int64_t dx, dy, sx, sy, w, h;
};

// The cut shared by copy and blend. False when nothing is left to draw.
bool CutPair(const Img* dst, const Img* src, Cut& r) {
    if (!Usable(dst) || !Usable(src)) return false;
    if (r.sx >= src->width || r.sy >= src->height || r.w <= 0 || r.h <= 0) return false;
    if (r.sx < 0) {
        r.w += r.sx;
        r.dx -= r.sx;
        r.sx = 0;
    }
    if (r.sy < 0) {
        r.h += r.sy;
        r.dy -= r.sy;
        r.sy = 0;
    }
    r.w = std::min<int64_t>(r.w, src->width - r.sx);
    r.h = std::min<int64_t>(r.h, src->height - r.sy);
    if (r.dx < 0) {
        r.w += r.dx;
        r.sx -= r.dx;
        r.dx = 0;
    }
    if (r.dy < 0) {
        r.h += r.dy;
        r.sy -= r.dy;
        r.dy = 0;
    }
    r.w = std::min<int64_t>(r.w, dst->width - r.dx);
    r.h = std::min<int64_t>(r.h, dst->height - r.dy);
    return r.w > 0 && r.h > 0;
}

// The rectangle is one contiguous span in both pictures.
bool WholeRows(const Img* dst, const Img* src, const Cut& r) {
    return dst->width == src->width && r.w == dst->width;
}

uint32_t BlendPixel(uint32_t s, uint32_t d) {
    const uint32_t a = s >> 24;
    const uint32_t ws = a + (a >> 7);
    const uint32_t wd = 256 - ws;
    // Red and blue side by side: each weighted sum stays below 2^16, so they cannot carry into
    // each other.
    const uint32_t rb = (((s & 0xFF00FFu) * ws + (d & 0xFF00FFu) * wd) >> 8) & 0xFF00FFu;
    const uint32_t g = (((s & 0xFF00u) * ws + (d & 0xFF00u) * wd) >> 8) & 0xFF00u;
    return (d & 0xFF000000u) | rb | g;
}

uint32_t ComposePixel(uint32_t s, uint32_t d) {
    const uint32_t sa = s >> 24;
    const uint32_t da = d >> 24;
    if (sa == 0) return d;
    if (da == 0 || sa == 255) return s;
    if (da == 255) {
        uint32_t out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const int32_t sc = int32_t((s >> shift) & 0xFF);
            const int32_t dc = int32_t((d >> shift) & 0xFF);
            // Arithmetic shift: a darker source rounds toward it, never past it.
            const int32_t c = dc + (((sc - dc) * int32_t(sa)) >> 8);
            out |= uint32_t(c) << shift;
        }
        return out;
    }
    const float fs = float(sa) / 255.0f;
    const float fd = float(da) / 255.0f;
    const float fa = fs + fd - fs * fd;
    const auto byte = [](float v) { return uint32_t(std::clamp(v, 0.0f, 1.0f) * 255.0f); };
    uint32_t out = byte(fa) << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        const float sc = float((s >> shift) & 0xFF) / 255.0f;
        const float dc = float((d >> shift) & 0xFF) / 255.0f;
        out |= byte((sc * fs + dc * fd * (1.0f - fs)) / fa) << shift;
    }
    return out;
}

}  // namespace

void Draw_FillRect(Img* picture, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
    if (!Usable(picture)) return;
    int64_t x0 = x, y0 = y, cw = w, ch = h;
    if (x0 < 0) {
        cw += x0;
        x0 = 0;
    }
    if (y0 < 0) {
        ch += y0;
        y0 = 0;
    }
    cw = std::min<int64_t>(cw, picture->width - x0);
    ch = std::min<int64_t>(ch, picture->height - y0);
    if (cw <= 0 || ch <= 0) return;
    if (cw == picture->width) {
        std::fill_n(At(picture, 0, y0), size_t(cw * ch), colour);
        return;
    }
    for (int64_t row = 0; row < ch; ++row)
        std::fill_n(At(picture, x0, y0 + row), size_t(cw), colour);
}

void Draw_Copy(Img* dst, int32_t dx, int32_t dy, const Img* src, int32_t sx, int32_t sy, int32_t w,
               int32_t h) {
    Cut r{dx, dy, sx, sy, w, h};
    if (!CutPair(dst, src, r)) return;
    // memmove, not memcpy: a picture may be copied onto itself (scrolling a region).
    if (WholeRows(dst, src, r)) {
        std::memmove(At(dst, 0, r.dy), At(src, 0, r.sy), size_t(r.w * r.h) * 4);
        return;
    }
    // Within one picture, a copy downward must run bottom-up or it reads rows it already wrote.
    const bool bottom_up = src == dst && r.dy > r.sy;
    for (int64_t i = 0; i < r.h; ++i) {
        const int64_t row = bottom_up ? r.h - 1 - i : i;
        std::memmove(At(dst, r.dx, r.dy + row), At(src, r.sx, r.sy + row), size_t(r.w) * 4);
    }
}

namespace {

void BlendRowScalar(uint32_t* dst, const uint32_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = BlendPixel(src[i], dst[i]);
}

#if defined(__SSE2__)
void BlendRowSse2(uint32_t* dst, const uint32_t* src, size_t n) {
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i k256 = _mm_set1_epi16(256);
    const __m128i keep_alpha = _mm_set1_epi32(int32_t(0xFF000000u));
    // Each source pixel's alpha spread over its four 16-bit lanes.
    const auto weights = [&](__m128i s16) {
        __m128i a = _mm_shufflelo_epi16(s16, _MM_SHUFFLE(3, 3, 3, 3));
        a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
        return _mm_add_epi16(a, _mm_srli_epi16(a, 7));
    };
    const auto mix = [&](__m128i s16, __m128i d16) {
        const __m128i ws = weights(s16);
        const __m128i wd = _mm_sub_epi16(k256, ws);
        const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(s16, ws), _mm_mullo_epi16(d16, wd));
        return _mm_srli_epi16(sum, 8);
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        const __m128i lo = mix(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
        const __m128i hi = mix(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
        const __m128i colour = _mm_andnot_si128(keep_alpha, _mm_packus_epi16(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_or_si128(colour, _mm_and_si128(d, keep_alpha)));
    }
    BlendRowScalar(dst + i, src + i, n - i);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Eight pixels per step without widening: a pixel's 32 bits are read as two 16-bit lanes, blue
// with red (mask 0x00FF00FF) and green with alpha (shift right by 8), one colour byte per lane.
// The rule's (s × w + d × (256 − w)) >> 8 is computed as d + ((s − d) × w >> 8), the same value
// because the shift floors both; (s − d) << 7 times 2w fits signed 16 bits, so one high-half
// multiply gives the shifted product. The green lanes' partner is the alpha byte, whose weight
// is 0 so that the destination's alpha comes through unchanged. Groups of eight fully opaque or
// fully transparent source pixels (icons, text, window frames) skip the arithmetic: one copies
// the colour, the other writes nothing. One group of eight pixels is inlined into the row loop,
// which keeps the constants in registers.
__attribute__((target("avx2"), always_inline)) inline void BlendEightAvx2(uint32_t* dst,
                                                                          const uint32_t* src) {
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xFF000000u));
    const __m256i low_lane = _mm256_set1_epi32(0x0000FFFF);
    // Byte 3 of each pixel into bytes 0 and 2 (the low byte of both of its lanes), 0x80 clears.
    const __m256i spread = _mm256_setr_epi8(3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128,
                                            15, -128, 15, -128, 3, -128, 3, -128, 7, -128, 7, -128,
                                            11, -128, 11, -128, 15, -128, 15, -128);
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    if (_mm256_testz_si256(s, alpha)) return;
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst));
    if (_mm256_testc_si256(s, alpha)) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_blendv_epi8(s, d, alpha));
        return;
    }
    const __m256i a = _mm256_shuffle_epi8(s, spread);
    const __m256i w2 = _mm256_slli_epi16(_mm256_add_epi16(a, _mm256_srli_epi16(a, 7)), 1);
    const __m256i d_rb = _mm256_and_si256(d, low_bytes);
    const __m256i d_ga = _mm256_srli_epi16(d, 8);
    const __m256i diff_rb = _mm256_sub_epi16(_mm256_and_si256(s, low_bytes), d_rb);
    const __m256i diff_ga = _mm256_sub_epi16(_mm256_srli_epi16(s, 8), d_ga);
    const __m256i rb =
        _mm256_add_epi16(d_rb, _mm256_mulhi_epi16(_mm256_slli_epi16(diff_rb, 7), w2));
    const __m256i ga = _mm256_add_epi16(
        d_ga, _mm256_mulhi_epi16(_mm256_slli_epi16(diff_ga, 7), _mm256_and_si256(w2, low_lane)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_or_si256(rb, _mm256_slli_epi16(ga, 8)));
}

__attribute__((target("avx2"))) void BlendRowAvx2(uint32_t* dst, const uint32_t* src, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        BlendEightAvx2(dst + i, src + i);
        BlendEightAvx2(dst + i + 8, src + i + 8);
    }
    if (i + 8 <= n) {
        BlendEightAvx2(dst + i, src + i);
        i += 8;
    }
#if defined(__SSE2__)
    BlendRowSse2(dst + i, src + i, n - i);
#else
    BlendRowScalar(dst + i, src + i, n - i);
#endif
}

bool CpuHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#else
bool CpuHasAvx2() {
    return false;
}
#endif

}  // namespace

DrawIsa Draw_BestIsa() {
    if (CpuHasAvx2()) return DrawIsa::Avx2;
#if defined(__SSE2__)
    return DrawIsa::Sse2;
#else
    return DrawIsa::Scalar;
#endif
}

void Draw_BlendRowOn(DrawIsa isa, uint32_t* dst, const uint32_t* src, size_t n) {
    switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
        case DrawIsa::Avx2:
            if (CpuHasAvx2()) return BlendRowAvx2(dst, src, n);
            [[fallthrough]];
#endif
#if defined(__SSE2__)
        case DrawIsa::Sse2:
            return BlendRowSse2(dst, src, n);
#endif
        default:
            return BlendRowScalar(dst, src, n);
    }
}

void Draw_BlendRow(uint32_t* dst, const uint32_t* src, size_t n) {
    // Chosen once: a repaint blends thousands of short runs.
    static const DrawIsa best = Draw_BestIsa();
    Draw_BlendRowOn(best, dst, src, n);
}

void Draw_Blend(Img* dst, int32_t dx, int32_t dy, const Img* src, int32_t sx, int32_t sy, int32_t w,
                int32_t h) {
    Cut r{dx, dy, sx, sy, w, h};
    if (!CutPair(dst, src, r)) return;
    if (WholeRows(dst, src, r)) {
        Draw_BlendRow(At(dst, 0, r.dy), At(src, 0, r.sy), size_t(r.w * r.h));
        return;
    }
    for (int64_t row = 0; row < r.h; ++row)
        Draw_BlendRow(At(dst, r.dx, r.dy + row), At(src, r.sx, r.sy + row), size_t(r.w));
}

void Draw_ComposeRow(uint32_t* dst, const uint32_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = ComposePixel(src[i], dst[i]);
}

void Draw_Compose(Img* dst, int32_t dx, int32_t dy, const Img* src, int32_t w, int32_t h) {
    if (!Usable(dst) || !Usable(src) || w <= 0 || h <= 0) return;
    int64_t x = dx, y = dy, sx = 0, sy = 0;
    int64_t cw = std::min<int64_t>(w, src->width), ch = std::min<int64_t>(h, src->height);
    if (x < 0) {
        sx = -x;
        cw += x;
        x = 0;
    }
    if (y < 0) {
        sy = -y;
        ch += y;
        y = 0;
    }
    cw = std::min<int64_t>(cw, dst->width - x);
    ch = std::min<int64_t>(ch, dst->height - y);
    if (cw <= 0 || ch <= 0) return;
    for (int64_t row = 0; row < ch; ++row)
        Draw_ComposeRow(At(dst, x, y + row), At(src, sx, sy + row), size_t(cw));
}

void Draw_TileFrom(Img* dst, const Img* bg, int32_t x, int32_t y, int32_t w, int32_t h) {
    if (!Usable(dst) || !Usable(bg)) return;
    int64_t x0 = x, y0 = y, cw = w, ch = h;
    if (x0 < 0) {
        cw += x0;
        x0 = 0;
    }
    if (y0 < 0) {
        ch += y0;
        y0 = 0;
    }
    // Nothing past the screen's far edges is drawn anyway; cutting here first keeps the tile
    // walk bounded by the screen, whatever the caller asked for.
    cw = std::min<int64_t>(cw, dst->width - x0);
    ch = std::min<int64_t>(ch, dst->height - y0);
    if (cw <= 0 || ch <= 0) return;
    const int64_t bw = bg->width, bh = bg->height;
    if (x0 + cw <= bw && y0 + ch <= bh) {
        Draw_Copy(dst, int32_t(x0), int32_t(y0), bg, int32_t(x0), int32_t(y0), int32_t(cw),
                  int32_t(ch));
        return;
    }
    // Row by row: a screen row inside the rectangle is its background row repeated from the
    // tile column that contains x0. Once one background height of rows is drawn, every further
    // row equals the row one background height above it, which is a single copy.
    for (int64_t row = 0; row < ch; ++row) {
        const int64_t sy = y0 + row;
        uint32_t* out = At(dst, x0, sy);
        if (row >= bh) {
            std::memcpy(out, At(dst, x0, sy - bh), size_t(cw) * 4);
            continue;
        }
        const uint32_t* line = At(bg, 0, sy % bh);
        int64_t done = 0;
        int64_t bx = x0 % bw;
        while (done < cw) {
            const int64_t n = std::min(bw - bx, cw - done);
            std::memcpy(out + done, line + bx, size_t(n) * 4);
            done += n;
            bx = 0;
        }
    }
}

void Draw_TileBg(int32_t x, int32_t y, int32_t w, int32_t h) {
    Draw_TileFrom(Gui_ScreenImage(), Gui_BgImage(), x, y, w, h);
}

void Draw_Image(const Img* src, Img* dst, int32_t x, int32_t y) {
    if (!Usable(src)) return;
    Draw_Copy(dst, x, y, src, 0, 0, src->width, src->height);
}

uint32_t Draw_Bilinear(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, double fx,
                       double fy) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const double a = (p00 >> shift) & 0xFF, b = (p10 >> shift) & 0xFF;
        const double c = (p01 >> shift) & 0xFF, d = (p11 >> shift) & 0xFF;
        const double top = a * (1 - fx) + b * fx;
        const double bottom = c * (1 - fx) + d * fx;
        out |= uint32_t(top * (1 - fy) + bottom * fy) << shift;
    }
    return out;
}

void Draw_Rotate(const Img* src, Img* dst, double degrees) {
    if (!Usable(src) || !Usable(dst)) return;
    const double rad = degrees * std::numbers::pi / 180.0;
    const double c = std::cos(rad), s = std::sin(rad);
    const int32_t w = src->width, h = src->height;
    const int32_t cx = w / 2, cy = h / 2;
    const int32_t out_w = std::min(w, dst->width), out_h = std::min(h, dst->height);
    for (int32_t y = 0; y < out_h; ++y) {
        uint32_t* out = At(dst, 0, y);
        const double dy = y - cy;
        for (int32_t x = 0; x < out_w; ++x) {
            const double dx = x - cx;
            const double px = dx * c + dy * s + cx;
            const double py = dy * c - dx * s + cy;
            // Written so that a NaN (an infinite angle) also counts as outside.
            if (!(px >= 0 && py >= 0 && px < w && py < h)) continue;
            const int32_t ix = int32_t(px), iy = int32_t(py);
            const double fx = px - ix, fy = py - iy;
            const uint32_t* p = At(src, ix, iy);
            if (ix == w - 1 || iy == h - 1 || fx == 0 || fy == 0) {
                out[x] = *p;
                continue;
            }
            out[x] = Draw_Bilinear(p[0], p[1], p[w], p[w + 1], fx, fy);
        }
    }
}
