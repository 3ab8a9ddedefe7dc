// The continuous and the segment meter (see widget_meter.h for what they show).
//
// Continuous meter geometry: along the direction's extent (h for up and down, w for the
// horizontal directions) the bar is B bars of s = extent / B pixels. Lengths are kept as distances
// from the far end (the end opposite the bar's origin): the unlit length m = (B − v) × s and the
// peak bar's distance p = (B − e) × s. A "span" is a distance and a length along the extent; it is
// clipped to the window's extent before anything is drawn, so no update ever reaches pixels
// outside the meter's own rectangle, whatever bar count, direction or stale peak it is given.
//
// Segment meter geometry: n segments of one image cell's height, segment 0 at the bottom; v lit
// segments, e the peak segment number (0 none), c the first segment drawn in the upper lit look.
//
// The class data lives in the window record (zeroed by the tree) and holds only plain fields; the
// scale is a malloc'd array owned by it and freed on GuiMsg_Destroy.
#include "host/gui/widget_meter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/gui/img.h"

namespace {

// The scale a script supplied, owned by the widget's class data.
struct Scale {
    GuiMeterPoint* points;
    int32_t count;

    std::span<const GuiMeterPoint> View() const {
        return points != nullptr ? std::span<const GuiMeterPoint>(points, size_t(count))
                                 : std::span<const GuiMeterPoint>();
    }
    bool Assign(std::span<const GuiMeterPoint> from) {
        if (from.size() < 2 || from.size() > size_t(INT32_MAX)) return false;
        auto* copy = static_cast<GuiMeterPoint*>(std::malloc(from.size_bytes()));
        if (copy == nullptr) return false;
        std::memcpy(copy, from.data(), from.size_bytes());
        Free();
        points = copy;
        count = static_cast<int32_t>(from.size());
        return true;
    }
    void Free() {
        std::free(points);
        points = nullptr;
        count = 0;
    }
};

struct MeterData {
    Img* image;
    bool peak_half;
    int32_t w, h;
    int32_t dir;
    int32_t bars;  // B
    int32_t size;  // s, pixels per bar
    Scale scale;
    int32_t v, m;  // lit bars, unlit length
    int32_t e, p;  // peak bar (0 none), its distance
};

struct MeterExData {
    Img* image;
    int32_t w, h;
    int32_t seg_h;
    int32_t n;  // segments
    int32_t c;  // centre segment
    Scale scale;
    int32_t v;  // lit segments
    int32_t e;  // peak segment number, 0 none
};

int32_t Clamp(int32_t x, int32_t lo, int32_t hi) {
    // Lower bound first: with hi < lo (no bars) the result is hi, i.e. nothing.
    return std::min(std::max(x, lo), hi);
}

// ---- continuous meter ----

enum class Look { Restore, Lit, Peak };

int32_t Extent(const MeterData& d) {
    return d.dir <= kGuiMeterDown ? d.h : d.w;
}

// Bar size and unlit length after a change of count or direction. A lit count above the new bar
// count would put m before the far end (off the window): it is cut to the count.
void Layout(MeterData& d) {
    d.size = d.bars > 0 ? Extent(d) / d.bars : 0;
    d.v = std::min(d.v, d.bars);
    d.m = static_cast<int32_t>(int64_t{d.bars - d.v} * d.size);
}

void Span(GuiHandle handle, const MeterData& d, int64_t dist, int64_t len, Look look) {
    const int64_t extent = Extent(d);
    const int64_t d0 = std::max<int64_t>(dist, 0);
    const int64_t d1 = std::min<int64_t>(dist + len, extent);
    if (d0 >= d1) return;
    const auto at = static_cast<int32_t>(d0), l = static_cast<int32_t>(d1 - d0);
    int32_t x = 0, y = 0, w = d.w, h = d.h;
    switch (d.dir) {
        case kGuiMeterUp:
            y = at, h = l;
            break;
        case kGuiMeterDown:
            y = d.h - at - l, h = l;
            break;
        case kGuiMeterRight:
            x = d.w - at - l, w = l;
            break;
        default:
            x = at, w = l;
            break;
    }
    if (look == Look::Restore) {
        Gui_InvalidateRect(handle, x, y, w, h);
        return;
    }
    int32_t sx = x, sy = y;
    if (look == Look::Peak) {
        // The peak look is the image's second half: below the bar, or beside it when horizontal.
        if (d.dir <= kGuiMeterDown)
            sy += d.h;
        else
            sx += d.w;
    }
    Gui_DrawImage(handle, d.image, x, y, sx, sy, w, h, 3);
}

void MeterValue(GuiHandle handle, MeterData& d, int32_t x, int32_t y) {
    const auto scale = d.scale.View();
    const int32_t v = Clamp(GuiMeter_Map(scale, d.bars, x), 0, d.bars);
    const int32_t e = y >= x ? Clamp(GuiMeter_Map(scale, d.bars, y), 1, d.bars) : 0;
    if (v == d.v && e == d.e) return;
    const int64_t old_m = d.m, old_p = d.p;
    const int64_t m = int64_t{d.bars - v} * d.size, p = int64_t{d.bars - e} * d.size;
    d.v = v;
    d.e = e;
    d.m = static_cast<int32_t>(m);
    d.p = static_cast<int32_t>(p);
    if (m < old_m) {
        if (m < Extent(d)) Span(handle, d, m, old_m - m, Look::Lit);
    } else if (m > old_m) {
        Span(handle, d, old_m, m - old_m, Look::Restore);
    }
    if (!d.peak_half) return;
    const int64_t lo = std::min(old_m, m), hi = std::max(old_m, m);
    if (p != old_p) {
        // Between lo and hi the bar step above has already redrawn the old peak bar.
        if (old_p < lo)
            Span(handle, d, old_p, d.size, Look::Restore);
        else if (old_p >= hi)
            Span(handle, d, old_p, d.size, Look::Lit);
        if (e != 0) Span(handle, d, p, d.size, Look::Peak);
    } else if (e != 0 && lo <= p && p < hi) {
        Span(handle, d, p, d.size, Look::Peak);
    }
}

void MeterPaint(GuiHandle handle, const MeterData& d) {
    const int32_t extent = Extent(d);
    if (d.v != 0 && d.m < extent) Span(handle, d, d.m, int64_t{extent} - d.m, Look::Lit);
    // The peak is shown whenever there is one, as the value updates show it, so a repaint looks
    // exactly like the updates that led to it.
    if (d.peak_half && d.e != 0) Span(handle, d, d.p, d.size, Look::Peak);
}

int32_t MeterProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    auto* d = static_cast<MeterData*>(Gui_GetWndData(handle));
    if (d == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            MeterPaint(handle, *d);
            break;
        case GuiMsg_Destroy:
            d->scale.Free();
            break;
        case GuiMsg_MeterValue:
            MeterValue(handle, *d, static_cast<int32_t>(p1), static_cast<int32_t>(p2));
            break;
        case GuiMsg_MeterBars:
            d->bars = std::max(static_cast<int32_t>(p1), 0);
            Layout(*d);
            break;
        case GuiMsg_MeterDir:
            d->dir = p1 <= 3 ? static_cast<int32_t>(p1) : kGuiMeterUp;
            Layout(*d);
            break;
        default:
            break;
    }
    return 0;
}

// ---- segment meter ----

enum Cell : int32_t { kOff = 0, kLitLow = 1, kLitHigh = 2, kPeak = 3 };

void Segment(GuiHandle handle, const MeterExData& d, int32_t i, int32_t cell) {
    if (i < 0 || i >= d.n) return;
    Gui_DrawImage(handle, d.image, 0, (d.n - 1 - i) * d.seg_h, 0, cell * d.seg_h, d.w, d.seg_h, 3);
}

// Segments from..to-1 lit (split at the centre) or off; cut at n.
void Run(GuiHandle handle, const MeterExData& d, int32_t from, int32_t to, bool lit) {
    for (int32_t i = std::max(from, 0); i < std::min(to, d.n); ++i)
        Segment(handle, d, i, !lit ? kOff : i < d.c ? kLitLow : kLitHigh);
}

void MeterExValue(GuiHandle handle, MeterExData& d, int32_t x, int32_t y) {
    const auto scale = d.scale.View();
    const int32_t v = Clamp(GuiMeter_Map(scale, d.n, x), 0, d.n);
    const int32_t e = y >= x ? Clamp(GuiMeter_Map(scale, d.n, y), 1, d.n) : 0;
    if (v == d.v && e == d.e) return;
    const int32_t old_v = d.v, old_e = d.e;
    d.v = v;
    d.e = e;
    if (v > old_v)
        Run(handle, d, old_v, v, true);
    else if (v < old_v)
        Run(handle, d, v, old_v, false);
    const int32_t lo = std::min(old_v, v), hi = std::max(old_v, v);
    if (e != old_e) {
        if (old_e != 0) {
            if (old_e > hi)
                Run(handle, d, old_e - 1, old_e, false);
            else if (old_e <= lo)
                Run(handle, d, old_e - 1, old_e, true);
        }
        if (e != 0) Segment(handle, d, e - 1, kPeak);
    } else if (e != 0 && lo < e && e <= hi) {
        Segment(handle, d, e - 1, kPeak);
    }
}

void MeterExPaint(GuiHandle handle, const MeterExData& d) {
    Run(handle, d, 0, d.v, true);
    Run(handle, d, d.v, d.n, false);
    if (d.e >= 1 && d.e >= d.v) Segment(handle, d, d.e - 1, kPeak);
}

int32_t MeterExProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    auto* d = static_cast<MeterExData*>(Gui_GetWndData(handle));
    if (d == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            MeterExPaint(handle, *d);
            break;
        case GuiMsg_Destroy:
            d->scale.Free();
            break;
        case GuiMsg_MeterValue:
            MeterExValue(handle, *d, static_cast<int32_t>(p1), static_cast<int32_t>(p2));
            break;
        case GuiMsg_MeterCentre:
            d->c = Clamp(static_cast<int32_t>(p1), 0, d->n);
            MeterExPaint(handle, *d);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

int32_t GuiMeter_Map(std::span<const GuiMeterPoint> points, int32_t unit, int32_t x) {
    if (points.empty() || unit == 0) return 0;
    if (x <= points.front().value) return points.front().position;
    if (x >= points.back().value) return points.back().position;
    size_t i = 1;
    while (points[i].value < x) ++i;  // ends at the last point at the latest: x < its value
    const GuiMeterPoint& a = points[i - 1];
    const GuiMeterPoint& b = points[i];
    // a.value < x <= b.value, so the divisor is positive. Each difference needs 33 bits and their
    // product 66, so the product is formed in 128 bits; the quotient lies between 0 and the
    // position difference, so the sum is between the two positions and fits 32 bits again.
    const int64_t span = int64_t{b.value} - a.value;
    const __int128 rise = __int128{int64_t{b.position} - a.position} * (int64_t{x} - a.value);
    return static_cast<int32_t>(a.position + static_cast<int64_t>(rise / span));
}

GuiHandle GuiMeter_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* image_name) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "meter", x, y, w, h, sizeof(MeterData), MeterProc, nullptr);
    auto* d = static_cast<MeterData*>(Gui_GetWndData(handle));
    if (d == nullptr) return 0;
    d->image = Img_Get(image_name);
    d->w = w;
    d->h = h;
    d->peak_half = d->image != nullptr && int64_t{d->image->height} >= 2 * int64_t{h};
    d->dir = kGuiMeterUp;
    MeterPaint(handle, *d);
    return handle;
}

GuiHandle GuiMeterEx_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                         const char* image_name) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "meterEx", x, y, w, h, sizeof(MeterExData), MeterExProc, nullptr);
    auto* d = static_cast<MeterExData*>(Gui_GetWndData(handle));
    if (d == nullptr) return 0;
    d->image = Img_Get(image_name);
    d->w = w;
    d->h = h;
    if (d->image == nullptr) {
        d->seg_h = h;
        d->n = 1;
    } else {
        // An image under four rows has no segment height: no segments rather than a division by 0.
        d->seg_h = d->image->height / 4;
        d->n = d->seg_h > 0 ? std::max(h / d->seg_h, 0) : 0;
    }
    d->c = d->n;
    d->e = 1;
    MeterExPaint(handle, *d);
    return handle;
}

bool GuiMeter_SetPoints(GuiHandle handle, std::span<const GuiMeterPoint> points) {
    GuiWnd* wnd = Gui_GetWnd(handle);
    if (wnd == nullptr) return false;
    if (wnd->proc == MeterProc)
        return static_cast<MeterData*>(Gui_GetWndData(handle))->scale.Assign(points);
    if (wnd->proc == MeterExProc)
        return static_cast<MeterExData*>(Gui_GetWndData(handle))->scale.Assign(points);
    return false;
}
