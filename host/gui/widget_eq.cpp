// The equaliser curve widget (see widget_eq.h for the concept).
//
// The class data is a C++ object constructed in place right after the window is made and
// destroyed on GuiMsg_Destroy. The axis lives in one vector of points; the per-point unit-circle
// terms e^-jw and e^-2jw are computed once per axis, so a parameter change costs three filter
// designs and three complex evaluations per point.
//
// Columns and rows are worked out in floating point from script values; every conversion to an
// integer goes through a clamp first (a position or value that is not a number, or far off the
// image, cannot overflow), and only the columns that can touch the image are walked.
#include "host/gui/widget_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "host/gui/img.h"

namespace {

constexpr uint32_t kRestoreBlend = 3;

struct Point {
    float freq;
    float pos;
    std::complex<double> e1, e2;  // e^-jw, e^-2jw
    float value;                  // dB once computed
    float y2, u;                  // spline work
};

struct Eq {
    ImgPtr own;  // null when w < 1
    int32_t w = 0, h = 0;
    uint32_t colour = 0xFFFEDE58;
    int32_t first = 0, last = 0;
    int32_t top = 0, bottom = 0;
    float zero = 0, scale = 0;
    GuiEqParams params{25, 400, 16000, 0, 0, 0, 0, 0};
    std::vector<Point> axis;  // empty: no axis
    bool spline = false;
};

int32_t EqProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);

Eq* EqOf(GuiHandle handle) {
    const GuiWnd* wnd = Gui_GetWnd(handle);
    if (wnd == nullptr || wnd->proc != &EqProc) return nullptr;
    return static_cast<Eq*>(Gui_GetWndData(handle));
}

// A float truncated toward zero into [lo, hi]; not a number gives nan_value.
int64_t TruncClamp(double v, int64_t lo, int64_t hi, int64_t nan_value) {
    if (std::isnan(v)) return nan_value;
    if (v <= double(lo)) return lo;
    if (v >= double(hi)) return hi;
    return int64_t(v);
}

constexpr int64_t kFar = int64_t{1} << 30;

// ---- filter design ----

struct WarpSegment {
    float start, end, slope, offset;
};

constexpr WarpSegment kWarp[20] = {
    {0.0f, 0.001f, 1.588654f, -0.00003356387f},
    {0.001f, 0.1594489f, 1.588654f, -0.00003356387f},
    {0.1594489f, 0.32525f, 1.819421f, -0.03682913f},
    {0.32525f, 0.4706537f, 2.391639f, -0.2229432f},
    {0.4706537f, 0.5911775f, 3.492732f, -0.7411767f},
    {0.5911775f, 0.6874267f, 5.485747f, -1.919402f},
    {0.6874267f, 0.762489f, 9.027898f, -4.354371f},
    {0.762489f, 0.8201877f, 15.28725f, -9.127059f},
    {0.8201877f, 0.864161f, 26.3279f, -18.18247f},
    {0.864161f, 0.8975072f, 45.79065f, -35.00141f},
    {0.8975072f, 0.9227221f, 80.09357f, -65.78853f},
    {0.9227221f, 0.9417572f, 140.5485f, -121.5716f},
    {0.9417572f, 0.9561137f, 247.0911f, -221.9089f},
    {0.9561137f, 0.9669357f, 434.8551f, -401.4327f},
    {0.9669357f, 0.9757f, 784.9397f, -739.9419f},
    {0.9757f, 0.981897f, 1433.231f, -1372.479f},
    {0.981897f, 0.9864228f, 2668.318f, -2585.208f},
    {0.9864228f, 0.9909485f, 5180.748f, -5063.526f},
    {0.9909485f, 0.9954743f, 15541.2f, -15330.2f},
    {0.9954743f, 1.0f, 3.037792e17f, -3.024043e17f},
};

constexpr GuiEqBiquad kZero{0, 0, 0, 0, 0};

bool GainFactor(float db, float* g) {
    *g = std::pow(10.0f, db / 20.0f);
    return *g >= 0.003f && *g <= 32.0f;  // false for a NaN too
}

GuiEqBiquad Peak(float f, float g) {
    const float w = f * 3.14159f / 24000.0f;
    const float a = std::sqrt(g);
    const float alpha = std::sin(w) / (2.0f * 0.666f);
    const float cw = std::cos(w);
    const float a0 = 1.0f + alpha / a;
    return {2.0f * cw / a0, -(1.0f - alpha / a) / a0, (1.0f + alpha * a) / a0, -2.0f * cw / a0,
            (1.0f - alpha * a) / a0};
}

// How far the corner of a first-order shelf moves away from the band frequency as the gain grows.
float ShelfFactor(float g) {
    float gm = g - 1.0f;
    if (gm < 0) gm = 1.0f / (gm + 1.0f) - 1.0f;
    return gm * 0.9754058718681335f + 3.084786891937256f;
}

struct ShelfTerms {
    float k, d1, d2;
};

ShelfTerms Shelf(float f, float g) {
    const float w = GuiEq_WarpFreq(f / 24000.0f);
    return {96000.0f * (1.0f / (96000.0f * w)), 1.0f / (g + 1.0f), g / (g + 1.0f)};
}

GuiEqBiquad LowShelf(float f, float g) {
    const ShelfTerms t = Shelf(f, g);
    const float a0 = t.k + t.d1;
    return {(t.k - t.d1) / a0, 0, (t.k + t.d2) / a0, (t.d2 - t.k) / a0, 0};
}

GuiEqBiquad HighShelf(float f, float g) {
    const ShelfTerms t = Shelf(f, g);
    const float a0 = t.k * t.d1 + 1.0f;
    return {(t.k * t.d1 - 1.0f) / a0, 0, (t.k * t.d2 + 1.0f) / a0, (1.0f - t.k * t.d2) / a0, 0};
}

double Magnitude(const GuiEqBiquad& q, const Point& p) {
    const std::complex<double> n = double(q.b0) + double(q.b1) * p.e1 + double(q.b2) * p.e2;
    const std::complex<double> d = 1.0 - double(q.a1) * p.e1 - double(q.a2) * p.e2;
    return std::abs(n) / std::abs(d);
}

// ---- drawing ----

// The textbook natural cubic spline through (pos, value): second derivatives in y2.
void FitSpline(std::vector<Point>& pts) {
    const size_t n = pts.size();
    pts[0].y2 = pts[0].u = 0;
    for (size_t i = 1; i + 1 < n; ++i) {
        const float sig = (pts[i].pos - pts[i - 1].pos) / (pts[i + 1].pos - pts[i - 1].pos);
        const float p = sig * pts[i - 1].y2 + 2.0f;
        pts[i].y2 = (sig - 1.0f) / p;
        const float slope = (pts[i + 1].value - pts[i].value) / (pts[i + 1].pos - pts[i].pos) -
                            (pts[i].value - pts[i - 1].value) / (pts[i].pos - pts[i - 1].pos);
        pts[i].u = (6.0f * slope / (pts[i + 1].pos - pts[i - 1].pos) - sig * pts[i - 1].u) / p;
    }
    pts[n - 1].y2 = 0;
    for (size_t k = n - 1; k-- > 0;) pts[k].y2 = pts[k].y2 * pts[k + 1].y2 + pts[k].u;
}

float EvalSpline(const std::vector<Point>& pts, float x) {
    size_t lo = 0, hi = pts.size() - 1;
    while (hi - lo > 1) {
        const size_t k = (hi + lo) >> 1;
        if (pts[k].pos > x)
            hi = k;
        else
            lo = k;
    }
    const float h = pts[hi].pos - pts[lo].pos;
    const float a = (pts[hi].pos - x) / h;
    const float b = (x - pts[lo].pos) / h;
    return a * pts[lo].value + b * pts[hi].value +
           ((a * a * a - a) * pts[lo].y2 + (b * b * b - b) * pts[hi].y2) * (h * h) / 6.0f;
}

void DrawEq(GuiHandle handle, Eq& e) {
    if (e.axis.size() < 2) return;
    GuiEqBiquad filters[3];
    GuiEq_Filters(e.params, filters);
    for (Point& p : e.axis) {
        float v = 1.0f;
        for (const GuiEqBiquad& q : filters) v *= float(Magnitude(q, p));
        p.value = v > 0 ? 20.0f * std::log10(v) : 0.0f;
    }
    if (!e.own) return;
    std::memset(e.own->pixels, 0, size_t(e.w) * size_t(e.h) * 4);
    if (e.spline) FitSpline(e.axis);

    // Columns left of -1 or right of w cannot reach the image; column -1 still sets the
    // previous row for column 0, so it is walked when the curve starts further left.
    const int64_t from = std::max<int64_t>(e.first, -1);
    const int64_t to = std::min<int64_t>(e.last, e.w);
    int64_t prev = 0;
    for (int64_t x = from; x <= to; ++x) {
        const float db =
            e.spline ? EvalSpline(e.axis, float(x)) : e.axis[size_t(x - e.first)].value;
        const double yf = double(e.zero) - double(db) * double(e.scale);
        int64_t y = TruncClamp(yf, -kFar, kFar, TruncClamp(e.zero, -kFar, kFar, 0));
        if (y < e.top) y = e.top;
        if (y > int64_t(e.bottom) - 1) y = int64_t(e.bottom) - 1;
        const int64_t lo = (x == from ? y : std::min(y, prev)) - 1;
        const int64_t hi = (x == from ? y : std::max(y, prev)) + 1;
        prev = y;
        if (x < 0 || x >= e.w) continue;
        const int64_t m = hi - lo + 1;
        const int64_t step = 510 / (m + 1);
        const int64_t row_lo = std::max<int64_t>({lo, e.top, 0});
        const int64_t row_hi = std::min<int64_t>({hi, int64_t(e.bottom) - 1, e.h - 1});
        for (int64_t row = row_lo; row <= row_hi; ++row) {
            const int64_t k = row - lo + 1;
            const int64_t ramp = k * step;
            const uint32_t alpha = uint32_t(ramp <= 255 ? ramp : (511 - ramp)) & 0xFFu;
            e.own->pixels[row * e.w + x] = alpha << 24 | (e.colour & 0x00FFFFFFu);
        }
    }
    Gui_DrawImage(handle, e.own.get(), 0, 0, 0, 0, e.w, e.h, kRestoreBlend);
}

int32_t EqProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t, uint32_t) {
    Eq* e = static_cast<Eq*>(Gui_GetWndData(handle));
    if (e == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            if (e->own) Gui_DrawImage(handle, e->own.get(), 0, 0, 0, 0, e->w, e->h, kRestoreBlend);
            break;
        case GuiMsg_Destroy:
            e->~Eq();
            break;
        case GuiMsg_EqColor:
            e->colour = p1;
            DrawEq(handle, *e);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

float GuiEq_WarpFreq(float x) {
    if (x < 0) x = 0;
    if (x > 0.9954742789268494f) x = 0.999f;
    for (const WarpSegment& s : kWarp) {
        if (s.start <= x && x < s.end)
            return std::clamp(x * s.slope + s.offset, 0.0f, 65.41449737548828f);
    }
    return 0;
}

void GuiEq_Filters(const GuiEqParams& params, GuiEqBiquad out[3]) {
    out[0] = out[1] = out[2] = kZero;
    float g = 0;
    const float low = float(params.low_freq);
    if (GainFactor(params.low_gain, &g) && params.low_freq >= 20 && params.low_freq <= 400)
        out[0] = params.low_type == 0 ? Peak(low, g) : LowShelf(low * ShelfFactor(g), g);
    if (GainFactor(params.mid_gain, &g) && params.mid_freq >= 100 && params.mid_freq <= 2000)
        out[1] = Peak(float(params.mid_freq), g);
    const float high = float(params.high_freq);
    if (GainFactor(params.high_gain, &g) && params.high_freq >= 1000 && params.high_freq <= 20000)
        out[2] = params.high_type == 0 ? Peak(high, g) : HighShelf(high / ShelfFactor(g), g);
}

GuiHandle GuiEq_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                    const char* background) {
    ImgPtr own;
    if (w >= 1) own.reset(Img_New(w, h, 1));
    Img* bg = background != nullptr && background[0] != '\0' ? Img_Get(background) : nullptr;
    const GuiHandle handle = Gui_CreateWnd(parent, "eqgraph", x, y, w, h, sizeof(Eq), &EqProc, bg);
    if (handle == 0) return 0;
    Eq* e = new (Gui_GetWndData(handle)) Eq;
    e->own = std::move(own);
    e->w = w;
    e->h = h;
    e->bottom = h;
    e->zero = float(h / 2);
    e->scale = 20.0f / float(h / 2);
    DrawEq(handle, *e);
    return handle;
}

void GuiEq_Params(GuiHandle eq, const GuiEqParams& params) {
    Eq* e = EqOf(eq);
    if (e == nullptr) return;
    e->params = params;
    DrawEq(eq, *e);
}

void GuiEq_Axis(GuiHandle eq, uint32_t n, std::span<const float> pairs) {
    Eq* e = EqOf(eq);
    if (e == nullptr || n < 2 || pairs.size() / 2 < n) return;
    e->axis.clear();
    e->axis.shrink_to_fit();
    try {
        e->axis.resize(n);
    } catch (const std::bad_alloc&) {
        e->axis.clear();  // no axis: nothing is drawn until the next one
        return;
    }
    e->spline = false;
    for (uint32_t i = 0; i < n; ++i) {
        Point& p = e->axis[i];
        p.freq = pairs[2 * size_t(i)];
        p.pos = pairs[2 * size_t(i) + 1];
        if (p.pos != std::trunc(p.pos) || (i > 0 && p.pos != e->axis[i - 1].pos + 1.0f))
            e->spline = true;
        const double w = double(p.freq) / 24000.0 * std::numbers::pi;
        const double c = std::cos(w), s = std::sin(w);
        p.e1 = {c, -s};
        p.e2 = {c * c - s * s, -2.0 * c * s};
    }
    e->first = int32_t(TruncClamp(e->axis.front().pos, -kFar, kFar, 0));
    e->last = int32_t(TruncClamp(e->axis.back().pos, -kFar, kFar, 0));
    DrawEq(eq, *e);
}

void GuiEq_Scale(GuiHandle eq, const GuiEqScale& scale) {
    Eq* e = EqOf(eq);
    if (e == nullptr) return;
    e->top = scale.top;
    e->bottom = scale.bottom;
    e->scale = scale.scale;
    e->zero = scale.zero;
    DrawEq(eq, *e);
}
