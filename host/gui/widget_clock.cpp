// The analogue clock and pan widgets (see widget_clock.h for the concepts).
//
// Class data of both widgets is a C++ object constructed in place in the window's class data area
// right after the window is made, and destroyed on GuiMsg_Destroy; its members own the own image
// and, for the clock, the cairo surface and context (RAII, released context first).
//
// The clock without a face image clears its own image before each drawing: otherwise every
// earlier hand position would stay in the picture.
#include "host/gui/widget_clock.h"

#include <cairo/cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>

#include "host/gui/draw.h"
#include "host/gui/img.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr uint32_t kRestoreBlend = 3;

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// ---- clock ----

struct Clock {
    // Declaration order matters: members are destroyed in reverse, so the context goes first,
    // then the surface, then the pixels under it.
    ImgPtr own;
    std::unique_ptr<cairo_surface_t, CairoDeleter> surface;
    std::unique_ptr<cairo_t, CairoDeleter> cr;
    int32_t w = 0, h = 0;
    Img* face = nullptr;
    uint8_t hours = 0, minutes = 0, seconds = 0, centis = 0;
    uint8_t ring = 0;
    double hour_len = 0, minute_len = 0, second_len = 0, base = 0, ring_radius = 0;
};

int32_t ClockProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);

void SetRgb(cairo_t* cr, int r, int g, int b) {
    cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
}

void FromCentre(const Clock& c) {
    cairo_identity_matrix(c.cr.get());
    cairo_translate(c.cr.get(), c.w / 2, c.h / 2);
}

// One hour or minute hand: a slim wedge from the tip back to a round base, filled dark and
// outlined light so it reads on any face.
void Hand(const Clock& c, double length, double angle) {
    cairo_t* cr = c.cr.get();
    FromCentre(c);
    cairo_rotate(cr, angle);
    cairo_move_to(cr, length, 0);
    cairo_arc(cr, 0, 0, c.base, -kPi / 2, kPi / 2);
    cairo_close_path(cr);
    SetRgb(cr, 8, 1, 54);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 0.5);
    SetRgb(cr, 129, 169, 191);
    cairo_stroke(cr);
}

void DrawClock(GuiHandle handle, Clock& c) {
    cairo_t* cr = c.cr.get();
    if (c.face != nullptr) {
        Draw_Copy(c.own.get(), 0, 0, c.face, 0, 0, c.face->width, c.face->height);
    } else {
        std::memset(c.own->pixels, 0, size_t(c.w) * size_t(c.h) * 4);
    }
    // The pixels changed behind cairo's back.
    cairo_surface_mark_dirty(c.surface.get());

    if (c.ring != 0) {
        FromCentre(c);
        // cairo turns an end angle below the start into the same angle a whole turn later, so
        // the arc runs clockwise from twelve o'clock.
        cairo_new_path(cr);
        cairo_arc(cr, 0, 0, c.ring_radius, 3 * kPi / 2, 3 * kPi / 2 - c.ring * 2 * kPi / 60);
        cairo_set_line_width(cr, 11);
        SetRgb(cr, 151, 15, 0);
        cairo_stroke(cr);
    }
    const int32_t hour_t = c.hours * 3600 + c.minutes * 60 + c.seconds;
    Hand(c, c.hour_len, hour_t * 2 * kPi / 43200 - kPi / 2);
    const int32_t minute_t = c.minutes * 60 + c.seconds;
    Hand(c, c.minute_len, minute_t * 2 * kPi / 3600 - kPi / 2);

    FromCentre(c);
    cairo_rotate(cr, (c.seconds + c.centis / 100.0) * 2 * kPi / 60 - kPi / 2);
    cairo_move_to(cr, c.second_len, 0);
    cairo_line_to(cr, 0, 0);
    cairo_set_line_width(cr, 2);
    SetRgb(cr, 186, 0, 0);
    cairo_stroke(cr);
    cairo_surface_flush(c.surface.get());

    Gui_DrawImage(handle, c.own.get(), 0, 0, 0, 0, c.w, c.h, kRestoreBlend);
}

void ClockTime(GuiHandle handle, Clock& c, uint32_t p1) {
    const uint8_t hours = p1 < 0x0C000000u ? uint8_t(p1 >> 24) : 11;
    const uint8_t minutes = std::min<uint8_t>(uint8_t(p1 >> 16), 59);
    const uint8_t seconds = std::min<uint8_t>(uint8_t(p1 >> 8), 59);
    const uint8_t centis = std::min<uint8_t>(uint8_t(p1), 99);
    if (hours == c.hours && minutes == c.minutes && seconds == c.seconds && centis == c.centis)
        return;
    c.hours = hours;
    c.minutes = minutes;
    c.seconds = seconds;
    c.centis = centis;
    DrawClock(handle, c);
}

int32_t ClockProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t, uint32_t) {
    Clock* c = static_cast<Clock*>(Gui_GetWndData(handle));
    if (c == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            Gui_DrawImage(handle, c->own.get(), 0, 0, 0, 0, c->w, c->h, kRestoreBlend);
            break;
        case GuiMsg_Destroy:
            c->~Clock();
            break;
        case GuiMsg_ClockTime:
            ClockTime(handle, *c, p1);
            break;
        case GuiMsg_ClockRing:
            if (uint8_t(p1) != c->ring) {
                c->ring = uint8_t(p1);
                DrawClock(handle, *c);
            }
            break;
        default:
            break;
    }
    return 0;
}

// ---- pan ----

struct Pan {
    ImgPtr own;  // null when the widget has no area
    int32_t w = 0, h = 0;
    Img* dot = nullptr;
    int32_t centre_x = 0, centre_y = 0;
    float radius1 = -1, radius2 = -1;
    float angle1 = 0, angle2 = 0;
    float half_w = 0, half_h = 0;
};

int32_t PanProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);

Pan* PanOf(GuiHandle handle) {
    const GuiWnd* wnd = Gui_GetWnd(handle);
    if (wnd == nullptr || wnd->proc != &PanProc) return nullptr;
    return static_cast<Pan*>(Gui_GetWndData(handle));
}

// The dot's top-left corner on one axis. Radii and angles come from scripts: a value that is
// not a number or lies far off the picture places no dot instead of overflowing the integer.
bool DotCorner(int32_t centre, double offset, float half, int32_t* out) {
    const double v = std::floor(offset - half + 0.5);
    if (!(v > -1e9 && v < 1e9)) return false;
    *out = int32_t(int64_t(centre) + int64_t(v));
    return true;
}

bool DotAt(const Pan& p, float radius, float angle, int32_t* x, int32_t* y) {
    const double a = (double(angle) + 270) * kPi / 180;
    return DotCorner(p.centre_x, radius * std::cos(a), p.half_w, x) &&
           DotCorner(p.centre_y, radius * std::sin(a), p.half_h, y);
}

void DrawPan(GuiHandle handle, Pan& p) {
    if (!p.own) return;
    std::memset(p.own->pixels, 0, size_t(p.w) * size_t(p.h) * 4);
    int32_t x = 0, y = 0;
    if (p.dot != nullptr && p.radius1 >= 0 && DotAt(p, p.radius1, p.angle1, &x, &y))
        Draw_Copy(p.own.get(), x, y, p.dot, 0, 0, p.dot->width, p.dot->height);
    if (p.dot != nullptr && p.radius2 >= 0 && DotAt(p, p.radius2, p.angle2, &x, &y))
        Draw_Compose(p.own.get(), x, y, p.dot, p.dot->width, p.dot->height);
    Gui_DrawImage(handle, p.own.get(), 0, 0, 0, 0, p.w, p.h, kRestoreBlend);
}

int32_t PanProc(GuiHandle handle, uint32_t msg, uint32_t, uint32_t, uint32_t) {
    Pan* p = static_cast<Pan*>(Gui_GetWndData(handle));
    if (p == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            if (p->own) Gui_DrawImage(handle, p->own.get(), 0, 0, 0, 0, p->w, p->h, kRestoreBlend);
            break;
        case GuiMsg_Destroy:
            p->~Pan();
            break;
        default:
            break;
    }
    return 0;
}

Img* Cached(const char* name) {
    return name != nullptr && name[0] != '\0' ? Img_Get(name) : nullptr;
}

}  // namespace

GuiHandle GuiClock_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* face) {
    if (w < 2 || h < 2) return 0;
    // Everything the clock owns is made before its window, so a failure leaves nothing behind.
    ImgPtr own(Img_New(w, h, 1));
    if (!own) return 0;
    std::unique_ptr<cairo_surface_t, CairoDeleter> surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(own->pixels), CAIRO_FORMAT_ARGB32, w, h, w * 4));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return 0;
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return 0;

    const GuiHandle handle =
        Gui_CreateWnd(parent, "clock", x, y, w, h, sizeof(Clock), &ClockProc, nullptr);
    if (handle == 0) return 0;
    Clock* c = new (Gui_GetWndData(handle)) Clock;
    c->own = std::move(own);
    c->surface = std::move(surface);
    c->cr = std::move(cr);
    c->w = w;
    c->h = h;
    c->face = Cached(face);
    const double d = std::min(w, h);
    c->hour_len = 0.271 * d;
    c->minute_len = 0.45 * d;
    c->second_len = 0.424 * d;
    c->base = 0.025 * d;
    c->ring_radius = 0.287 * d;
    DrawClock(handle, *c);
    return handle;
}

GuiHandle GuiPan_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                     const char* background) {
    ImgPtr own;
    if (w > 0) {
        own.reset(Img_New(w, h, 1));
    }
    const GuiHandle handle =
        Gui_CreateWnd(parent, "pan", x, y, w, h, sizeof(Pan), &PanProc, Cached(background));
    if (handle == 0) return 0;
    Pan* p = new (Gui_GetWndData(handle)) Pan;
    p->own = std::move(own);
    p->w = w;
    p->h = h;
    p->centre_x = w / 2;
    p->centre_y = h / 2;
    DrawPan(handle, *p);
    return handle;
}

void GuiPan_Setup(GuiHandle pan, int32_t centre_x, int32_t centre_y, const char* dot) {
    Pan* p = PanOf(pan);
    if (p == nullptr) return;
    p->centre_x = centre_x;
    p->centre_y = centre_y;
    p->dot = Cached(dot);
    p->half_w = p->dot != nullptr ? p->dot->width / 2.0f : 0;
    p->half_h = p->dot != nullptr ? p->dot->height / 2.0f : 0;
    DrawPan(pan, *p);
}

void GuiPan_Values(GuiHandle pan, const float* values) {
    Pan* p = PanOf(pan);
    if (p == nullptr || values == nullptr) return;
    p->radius1 = values[0];
    p->radius2 = values[1];
    p->angle1 = values[2];
    p->angle2 = values[3];
    DrawPan(pan, *p);
}
