// mkart: draws the artwork of deckhost's default console surface with cairo and writes it as PNG
// files, so that every picture the scripts name has a source that can be read and changed.
//
//   mkart <out folder>          every image below, as <out folder>/<name>.png
//   mkart --sheet <out folder>  contact sheets for looking at the set (sheet_screen.png: a mock
//                               console screen built from the images at 1:1; sheet_zoom.png:
//                               the small images magnified on a checker board; sheet_strip.png:
//                               two strips of the screen sheet at twice their size)
//
// The widgets cut their pictures into cells; the art must match their arithmetic exactly:
//
//   name         size       cell      layout
//   key_on       192 x 56   64 x 28   3 x 2 grid: column 0 normal, 1 pointer over, 2 pressed;
//   key_off      192 x 56   64 x 28     row 0 LED off, row 1 LED on (green, red, amber, blue
//   key_pfl      192 x 56   64 x 28     lamp); the lamp is a bar at the top of the cap; below it
//   key_sel      192 x 56   64 x 28     (y 9..25 of the cell) key_on, key_off and key_pfl carry
//                                       their captions ON, OFF, PFL, lit with the lamp; key_sel
//                                       is blank
//   key_left     108 x 56   36 x 28   the same grid for a small key with an arrow glyph that
//   key_right    108 x 56   36 x 28     glows when the LED is on
//   fader_knob    44 x 22   -         the fader cap; drawn at its full width, its height is the
//                                     knob height (travel = window height - 22)
//   fader_track   80 x 300  -         transparent except the slot, the dB scale and a meter
//                                     well; laid out for a fader window at x 14 (300 high) and
//                                     a meter at x 66, y 10 (8 x 280) on top of it
//   knob          80 x 40   40 x 40   2 x 1: column 0 white pointer, column 1 amber pointer;
//                                     turned about pixel (20, 20), pointer up at angle 0
//   meter_bar      8 x 560   8 x 280  bottom-up meter: rows 0..279 lit, rows 280..559 the
//                                     peak look; 4-pixel bars (3 lit rows and a clear gap)
//   meter_bg       8 x 280   -        the unlit meter, for a picture behind a meter_bar meter
//   meter_seg     10 x 24   10 x 6    four cells stacked: off, lit below the centre point (green),
//                                     lit at and above it (red), peak (yellow)
//   clock_face   140 x 140  -         light dial in a dark bezel, centred at (70, 70)
//   pan_bg        64 x 64   -         circle grid centred at (32, 32), rings at radius 10, 20, 28
//   pan_dot       10 x 10   -         the pan position dot
//   list_icons    80 x 16   16 x 16   icons 1..5: dot, check, warning, phone, microphone
//   bg_screen   1280 x 800  -         the screen background
//   strip_bg      80 x 776  -         a channel strip panel with a name well at (4, 4, 72, 24)
//   panel_bg     320 x 776  -         the monitor section panel with a title well (4, 4, 312, 24)
//   status_bg   1280 x 24   -         the status line
//
// tools/mkart/IMAGES.md says the same for script authors, with the dB positions of the scale.
// Each file is written to a temporary name and renamed into place, so a failed run leaves no
// half-written picture for the build to take as done.
#include <cairo/cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, CairoDeleter>;

// ---- palette ----

struct Rgb {
    double r, g, b;
};

constexpr Rgb Hex(uint32_t v) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}
Rgb Mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb Scale(Rgb a, double k) {
    return {a.r * k, a.g * k, a.b * k};
}

constexpr Rgb kWhite = Hex(0xFFFFFF);
constexpr Rgb kBlack = Hex(0x000000);
// Panels: dark slate, lighter at the top as if lit from above.
constexpr Rgb kPanelTop = Hex(0x313943), kPanelBottom = Hex(0x272D35);
constexpr Rgb kPanelEdgeLight = Hex(0x444E5A), kPanelEdgeDark = Hex(0x15191E);
constexpr Rgb kWell = Hex(0x0C1014), kWellRim = Hex(0x4A5460);
constexpr Rgb kScreenTop = Hex(0x1B2027), kScreenBottom = Hex(0x111418);
constexpr Rgb kScale = Hex(0xB8C2CC);
// Lamps.
constexpr Rgb kGreen = Hex(0x3BE05C), kRed = Hex(0xFF3B2F), kAmber = Hex(0xFFB21E);
constexpr Rgb kBlue = Hex(0x5CB8FF), kYellow = Hex(0xFFDD33);

void SetRgb(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

PatternPtr Vertical(double y0, double y1, Rgb top, Rgb bottom) {
    PatternPtr p(cairo_pattern_create_linear(0, y0, 0, y1));
    cairo_pattern_add_color_stop_rgb(p.get(), 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(p.get(), 1, bottom.r, bottom.g, bottom.b);
    return p;
}

// One-pixel lines on pixel centres, so they stay crisp at 1:1.
void HLine(cairo_t* cr, double x0, double x1, int y, Rgb c, double alpha = 1.0) {
    SetRgb(cr, c, alpha);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x0, y + 0.5);
    cairo_line_to(cr, x1, y + 0.5);
    cairo_stroke(cr);
}
void VLine(cairo_t* cr, int x, double y0, double y1, Rgb c, double alpha = 1.0) {
    SetRgb(cr, c, alpha);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x + 0.5, y0);
    cairo_line_to(cr, x + 0.5, y1);
    cairo_stroke(cr);
}

// An inset well: dark inside, shadow along the top and left, light rim along the bottom and
// right, as if pressed into the panel. Text and meters sit in wells.
void Well(cairo_t* cr, int x, int y, int w, int h, Rgb inside = kWell) {
    SetRgb(cr, inside);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    HLine(cr, x, x + w, y, kBlack, 0.8);
    VLine(cr, x, y, y + h, kBlack, 0.6);
    HLine(cr, x, x + w, y + h, kWellRim, 0.7);
    VLine(cr, x + w, y, y + h + 1, kWellRim, 0.5);
}

// ---- keys ----

enum class Pointer { Normal = 0, Over = 1, Pressed = 2 };

// A glow: the shape painted repeatedly, wider and fainter, under the lit lamp.
void Glow(cairo_t* cr, const std::function<void(double grow)>& shape, Rgb c, double strength) {
    for (int i = 4; i >= 1; --i) {
        shape(i * 1.2);
        SetRgb(cr, c, strength * 0.12 * (5 - i));
        cairo_fill(cr);
    }
}

using Glyph = std::function<void(cairo_t* cr, double cx, double cy, bool lit, Rgb lamp)>;

// One key cell at (x, y). The cap sits in a black well; pointer-over lightens it, pressing darkens
// it and drops it by a pixel. Without a glyph the lamp is a bar at the top of the cap; with one,
// the glyph is the lamp.
void KeyCell(cairo_t* cr, double x, double y, double w, double h, Pointer pointer, bool lit,
             Rgb lamp, const Glyph& glyph, const char* caption) {
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    // The well the cap moves in.
    RoundedRect(cr, x + 0.5, y + 0.5, w - 1, h - 1, 4);
    SetRgb(cr, Hex(0x07090B));
    cairo_fill_preserve(cr);
    SetRgb(cr, kPanelEdgeLight, 0.35);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    const bool pressed = pointer == Pointer::Pressed;
    const double drop = pressed ? 1 : 0;
    const double cx0 = x + 2, cy0 = y + 2 + drop, cw = w - 4, ch = h - 4 - drop;
    Rgb top = Hex(0x4B5561), bottom = Hex(0x323941);
    if (pointer == Pointer::Over) top = Hex(0x5C6774), bottom = Hex(0x3C444E);
    if (pressed) top = Hex(0x262C33), bottom = Hex(0x323941);
    if (lit) {
        // The lamp lights the translucent cap a little.
        top = Mix(top, lamp, 0.16);
        bottom = Mix(bottom, lamp, 0.10);
    }
    RoundedRect(cr, cx0, cy0, cw, ch, 3);
    auto cap = Vertical(cy0, cy0 + ch, top, bottom);
    cairo_set_source(cr, cap.get());
    cairo_fill(cr);
    if (!pressed) {
        // Light catches the front edge of a raised cap; a pressed one sits in its own shadow.
        HLine(cr, cx0 + 3, cx0 + cw - 3, static_cast<int>(cy0), kWhite, 0.22);
        HLine(cr, cx0 + 3, cx0 + cw - 3, static_cast<int>(cy0 + ch - 1), kBlack, 0.35);
    } else {
        HLine(cr, cx0 + 3, cx0 + cw - 3, static_cast<int>(cy0), kBlack, 0.45);
    }

    if (glyph) {
        glyph(cr, x + w / 2, y + h / 2 + drop, lit, lamp);
    } else {
        const double lw = std::round(w * 0.5), lh = 4;
        const double lx = x + std::round((w - lw) / 2), ly = y + 5 + drop;
        if (lit) {
            Glow(
                cr,
                [&](double g) { RoundedRect(cr, lx - g, ly - g, lw + 2 * g, lh + 2 * g, 2 + g); },
                lamp, 1.0);
            RoundedRect(cr, lx, ly, lw, lh, 2);
            PatternPtr p(cairo_pattern_create_linear(0, ly, 0, ly + lh));
            const Rgb hot = Mix(lamp, kWhite, 0.55);
            cairo_pattern_add_color_stop_rgb(p.get(), 0, hot.r, hot.g, hot.b);
            cairo_pattern_add_color_stop_rgb(p.get(), 1, lamp.r, lamp.g, lamp.b);
            cairo_set_source(cr, p.get());
            cairo_fill(cr);
        } else {
            RoundedRect(cr, lx, ly, lw, lh, 2);
            SetRgb(cr, Mix(Hex(0x15191D), lamp, 0.22));
            cairo_fill_preserve(cr);
            SetRgb(cr, kBlack, 0.5);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
        }
    }
    if (caption) {
        // Printed on the cap below the lamp, lit by it when on. It is part of the picture, not a
        // window over the key: a key redraws its own cell on every pointer change, which would
        // wipe a caption window lying over it.
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 12);
        cairo_text_extents_t e;
        cairo_text_extents(cr, caption, &e);
        const double tx = std::round(x + (w - e.x_advance) / 2);
        const double ty = y + 22 + drop;
        cairo_move_to(cr, tx, ty + 1);
        SetRgb(cr, kBlack, 0.5);
        cairo_show_text(cr, caption);
        cairo_move_to(cr, tx, ty);
        SetRgb(cr, lit ? Mix(lamp, kWhite, 0.35) : Hex(0xD4D8DC));
        cairo_show_text(cr, caption);
    }
    cairo_restore(cr);
}

void KeyGrid(cairo_t* cr, int cell_w, int cell_h, Rgb lamp, const Glyph& glyph = {},
             const char* caption = nullptr) {
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column)
            KeyCell(cr, column * cell_w, row * cell_h, cell_w, cell_h, static_cast<Pointer>(column),
                    row == 1, lamp, glyph, caption);
}

Glyph Arrow(int direction) {  // -1 left, +1 right
    return [direction](cairo_t* cr, double cx, double cy, bool lit, Rgb lamp) {
        auto shape = [&](double g) {
            const double half = 6 + g, len = 8 + g * 1.4;
            cairo_move_to(cr, cx + direction * len / 2, cy);
            cairo_line_to(cr, cx - direction * len / 2, cy - half);
            cairo_line_to(cr, cx - direction * len / 2, cy + half);
            cairo_close_path(cr);
        };
        if (lit) Glow(cr, shape, lamp, 0.9);
        shape(0);
        SetRgb(cr, lit ? Mix(lamp, kWhite, 0.5) : Hex(0x9AA4AE));
        cairo_fill_preserve(cr);
        SetRgb(cr, kBlack, 0.35);
        cairo_set_line_width(cr, 0.8);
        cairo_stroke(cr);
    };
}

// ---- fader ----

void FaderKnob(cairo_t* cr, int w, int h) {
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 3);
    // A dished cap: light at both edges, darker across the middle where the finger rests.
    PatternPtr body(cairo_pattern_create_linear(0, 0, 0, h));
    cairo_pattern_add_color_stop_rgb(body.get(), 0.0, 0.42, 0.45, 0.49);
    cairo_pattern_add_color_stop_rgb(body.get(), 0.18, 0.26, 0.28, 0.31);
    cairo_pattern_add_color_stop_rgb(body.get(), 0.5, 0.14, 0.15, 0.17);
    cairo_pattern_add_color_stop_rgb(body.get(), 0.82, 0.24, 0.26, 0.29);
    cairo_pattern_add_color_stop_rgb(body.get(), 1.0, 0.36, 0.39, 0.43);
    cairo_set_source(cr, body.get());
    cairo_fill_preserve(cr);
    SetRgb(cr, kBlack, 0.9);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // Grip ridges.
    for (int y : {4, 7, 14, 17}) {
        HLine(cr, 4, w - 4, y, kWhite, 0.10);
        HLine(cr, 4, w - 4, y + 1, kBlack, 0.35);
    }
    // The centre line that the scale is read against.
    SetRgb(cr, Hex(0xF4F6F8));
    cairo_rectangle(cr, 2, h / 2 - 1, w - 4, 2);
    cairo_fill(cr);
}

// Fader law of the control modules: level (dB) = 29.7629127 ln(p) - 322.0586453 for a 16-bit
// position p. The on-screen scale uses the same law, so a level reads the same on both.
double FaderFraction(double db) {
    return std::exp((db + 322.0586453) / 29.7629127) / 65535.0;
}

constexpr int kTrackKnobH = 22;   // fader_knob height
constexpr int kTrackSlotX = 36;   // slot centre: a 44-wide fader window at x 14
constexpr int kTrackMeterX = 66;  // meter_bar at (66, 10), 8 x 280
constexpr int kTrackMeterY = 10;
constexpr int kMeterW = 8, kMeterH = 280, kMeterBar = 4;

// The scale's numbers: size in pixels, digit height at that size (DejaVu Sans digits are 0.73 em),
// the right edge they are set against (2 px clear of the longest tick) and their colour.
constexpr double kScaleTextSize = 13;
constexpr int kScaleDigitH = 9;
constexpr int kScaleTextRight = kTrackSlotX - 12;
constexpr Rgb kScaleText = Hex(0xE2E8EE);

double TrackY(double fraction, int h) {
    const int travel = h - kTrackKnobH;
    return kTrackKnobH / 2.0 + (1 - fraction) * travel;
}

void Text(cairo_t* cr, const char* text, double size, bool bold) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_show_text(cr, text);
}

void TextRight(cairo_t* cr, const char* text, double right, double baseline, double size) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text, &e);
    cairo_move_to(cr, std::round(right - e.x_advance), baseline);
    cairo_show_text(cr, text);
}

// ---- meters ----

// Colour of the continuous meter's bar k (0 = bottom) of n: counted in bars of 70, green for
// bars 1..48, yellow for 49..59, red for 60..70, so that a scale putting -18 dB at bar 48 and
// -9 dB at bar 59 shows yellow above -18 and red above -9. Bands are whole bars, as lamps are.
Rgb MeterColour(int k, int n) {
    if (k * 70 < 48 * n) return kGreen;
    if (k * 70 < 59 * n) return Hex(0xF5D423);
    return kRed;
}

enum class MeterLook { Unlit, Lit, Peak };

// One meter column (w x h at y0). Bars are kMeterBar pixels counted from the bottom; the top row
// of each is left clear, so the lit bar shows gaps whatever lies behind it.
void MeterColumn(cairo_t* cr, int w, int h, int y0, MeterLook look) {
    const int bars = h / kMeterBar;
    for (int top = 0; top < h; top += kMeterBar) {
        Rgb c = MeterColour(bars - 1 - top / kMeterBar, bars);
        if (look == MeterLook::Unlit) c = Mix(Hex(0x141A1F), c, 0.16);
        if (look == MeterLook::Peak) c = Mix(c, kWhite, 0.45);
        // Lighter down the middle, like a lens over the LED.
        PatternPtr p(cairo_pattern_create_linear(0, 0, w, 0));
        const Rgb edge = Scale(c, 0.72);
        cairo_pattern_add_color_stop_rgb(p.get(), 0, edge.r, edge.g, edge.b);
        cairo_pattern_add_color_stop_rgb(p.get(), 0.5, c.r, c.g, c.b);
        cairo_pattern_add_color_stop_rgb(p.get(), 1, edge.r, edge.g, edge.b);
        cairo_set_source(cr, p.get());
        cairo_rectangle(cr, 0, y0 + top + 1, w, kMeterBar - 1);
        cairo_fill(cr);
    }
}

void FaderTrack(cairo_t* cr, int w, int h) {
    (void)w;
    // The slot the knob runs in, from the knob centre at the bottom to the one at the top.
    const double top = TrackY(1, h) - 3, bottom = TrackY(0, h) + 3;
    RoundedRect(cr, kTrackSlotX - 2, top, 4, bottom - top, 2);
    SetRgb(cr, Hex(0x050607));
    cairo_fill_preserve(cr);
    SetRgb(cr, kWellRim, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    // dB scale: ticks either side of the slot and the numbers left of it, which the knob covers
    // as it passes, as on a real console. The numbers are drawn at 13 px (digits 9 to 10 px
    // high) and fully opaque, so that they read at arm's length against the dark strip; at that
    // size two digits need the 24 px left of the ticks, more than the strip leaves beside the
    // knob.
    struct Mark {
        double db;
        const char* text;
        bool major;
    };
    const Mark marks[] = {{5, "+5", true},   {0, "0", true},    {-5, "", false},
                          {-10, "10", true}, {-20, "20", true}, {-30, "30", true},
                          {-40, "40", true}, {-50, "", false},  {-60, "60", true}};
    for (const Mark& m : marks) {
        const double f = std::min(FaderFraction(m.db), 1.0);
        const int y = static_cast<int>(std::floor(TrackY(f, h)));
        const double len = m.major ? 6 : 4;
        const double alpha = m.db == 0 ? 1.0 : m.major ? 0.85 : 0.55;
        HLine(cr, kTrackSlotX - 4 - len, kTrackSlotX - 4, y, kScale, alpha);
        HLine(cr, kTrackSlotX + 4, kTrackSlotX + 4 + len, y, kScale, alpha);
        if (m.major) {
            SetRgb(cr, m.db == 0 ? kWhite : kScaleText);
            TextRight(cr, m.text, kScaleTextRight, y + kScaleDigitH / 2, kScaleTextSize);
        }
    }
    // The fader's closed end.
    const int y = static_cast<int>(std::floor(TrackY(0, h)));
    HLine(cr, kTrackSlotX - 10, kTrackSlotX - 4, y, kScale, 0.85);
    HLine(cr, kTrackSlotX + 4, kTrackSlotX + 10, y, kScale, 0.85);
    // Its sign stands left of where the knob rests, so the closed end reads while the fader is.
    SetRgb(cr, kScaleText);
    TextRight(cr, "\u221e", kTrackSlotX - 23, y + kScaleDigitH / 2, kScaleTextSize);

    // The well the channel meter sits in, with its unlit bars, so a restore shows them.
    Well(cr, kTrackMeterX - 2, kTrackMeterY - 2, kMeterW + 4, kMeterH + 3);
    cairo_save(cr);
    cairo_translate(cr, kTrackMeterX, 0);
    MeterColumn(cr, kMeterW, kMeterH, kTrackMeterY, MeterLook::Unlit);
    cairo_restore(cr);
}

void MeterBar(cairo_t* cr, int w, int h) {
    MeterColumn(cr, w, h / 2, 0, MeterLook::Lit);
    MeterColumn(cr, w, h / 2, h / 2, MeterLook::Peak);
}

void MeterBg(cairo_t* cr, int w, int h) {
    SetRgb(cr, kWell);
    cairo_paint(cr);
    MeterColumn(cr, w, h, 0, MeterLook::Unlit);
}

void MeterSeg(cairo_t* cr, int w, int h) {
    const int seg = h / 4;
    const Rgb looks[4] = {Hex(0x232A31), kGreen, kRed, kYellow};
    for (int cell = 0; cell < 4; ++cell) {
        const Rgb c = looks[cell];
        PatternPtr p(cairo_pattern_create_linear(0, 0, w, 0));
        const Rgb edge = Scale(c, 0.7);
        cairo_pattern_add_color_stop_rgb(p.get(), 0, edge.r, edge.g, edge.b);
        cairo_pattern_add_color_stop_rgb(p.get(), 0.5, c.r, c.g, c.b);
        cairo_pattern_add_color_stop_rgb(p.get(), 1, edge.r, edge.g, edge.b);
        cairo_set_source(cr, p.get());
        // The top row of each segment stays clear: the gap between segments.
        cairo_rectangle(cr, 0, cell * seg + 1, w, seg - 1);
        cairo_fill(cr);
    }
}

// ---- knob ----

void KnobCell(cairo_t* cr, double x0, double size, Rgb pointer, bool glow) {
    // The widget turns the cell about pixel (size/2, size/2), whose centre is at +0.5, sampling
    // bilinearly, and leaves pixels the turn does not reach as they were. Everything stays inside
    // a radius of 17.9 (no pixel centre beyond 18.6 is touched), so no turn leaves a trail. All
    // shading is round about the pivot: only the pointer and the knurls visibly turn.
    const double c = std::floor(size / 2) + 0.5;
    cairo_save(cr);
    cairo_translate(cr, x0 + c, c);
    cairo_arc(cr, 0, 0, 17.9, 0, 2 * kPi);
    cairo_clip(cr);
    // Shadow ring, skirt, cap.
    cairo_arc(cr, 0, 0, 17.9, 0, 2 * kPi);
    SetRgb(cr, kBlack, 0.55);
    cairo_fill(cr);
    PatternPtr skirt(cairo_pattern_create_radial(0, 0, 12, 0, 0, 17));
    cairo_pattern_add_color_stop_rgb(skirt.get(), 0, 0.20, 0.22, 0.25);
    cairo_pattern_add_color_stop_rgb(skirt.get(), 1, 0.10, 0.11, 0.13);
    cairo_arc(cr, 0, 0, 17, 0, 2 * kPi);
    cairo_set_source(cr, skirt.get());
    cairo_fill(cr);
    for (int i = 0; i < 36; ++i) {  // knurls on the skirt
        const double a = i * 2 * kPi / 36;
        cairo_move_to(cr, 14.6 * std::cos(a), 14.6 * std::sin(a));
        cairo_line_to(cr, 16.7 * std::cos(a), 16.7 * std::sin(a));
    }
    SetRgb(cr, kWhite, 0.10);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    PatternPtr cap(cairo_pattern_create_radial(0, 0, 2, 0, 0, 13));
    cairo_pattern_add_color_stop_rgb(cap.get(), 0, 0.40, 0.44, 0.49);
    cairo_pattern_add_color_stop_rgb(cap.get(), 0.75, 0.30, 0.33, 0.37);
    cairo_pattern_add_color_stop_rgb(cap.get(), 1, 0.22, 0.24, 0.27);
    cairo_arc(cr, 0, 0, 13, 0, 2 * kPi);
    cairo_set_source(cr, cap.get());
    cairo_fill_preserve(cr);
    SetRgb(cr, kBlack, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // Pointer, straight up at angle 0.
    auto line = [&](double g) {
        RoundedRect(cr, -1.4 - g / 2, -16.6 - g / 2, 2.8 + g, 12 + g, 1.4 + g / 2);
    };
    if (glow) Glow(cr, line, pointer, 0.8);
    line(0);
    SetRgb(cr, pointer);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Knob(cairo_t* cr, int w, int h) {
    KnobCell(cr, 0, h, Hex(0xEEF1F4), false);
    KnobCell(cr, w / 2, h, kAmber, true);
}

// ---- clock and pan ----

void ClockFace(cairo_t* cr, int w, int h) {
    // The widget draws its hands from (w/2, h/2) in whole pixels; the face is centred there. The
    // hands are near-black with a thin light edge, so the dial is light and the bezel dark.
    const double cx = w / 2, cy = h / 2, r = std::min(w, h) / 2.0 - 0.5;
    cairo_translate(cr, cx, cy);
    PatternPtr bezel(cairo_pattern_create_linear(0, -r, 0, r));
    cairo_pattern_add_color_stop_rgb(bezel.get(), 0, 0.30, 0.34, 0.39);
    cairo_pattern_add_color_stop_rgb(bezel.get(), 1, 0.08, 0.09, 0.11);
    cairo_arc(cr, 0, 0, r, 0, 2 * kPi);
    cairo_set_source(cr, bezel.get());
    cairo_fill(cr);
    cairo_arc(cr, 0, 0, r - 4, 0, 2 * kPi);
    SetRgb(cr, Hex(0x0B0D10));
    cairo_fill(cr);
    const double dial = r - 6;
    PatternPtr face(cairo_pattern_create_radial(0, -dial * 0.3, dial * 0.1, 0, 0, dial));
    cairo_pattern_add_color_stop_rgb(face.get(), 0, 0.93, 0.94, 0.95);
    cairo_pattern_add_color_stop_rgb(face.get(), 1, 0.74, 0.77, 0.81);
    cairo_arc(cr, 0, 0, dial, 0, 2 * kPi);
    cairo_set_source(cr, face.get());
    cairo_fill(cr);
    for (int i = 0; i < 60; ++i) {
        const double a = i * 2 * kPi / 60;
        const bool hour = i % 5 == 0;
        const double r0 = hour ? dial - 11 : dial - 5, r1 = dial - 2;
        cairo_move_to(cr, r0 * std::cos(a), r0 * std::sin(a));
        cairo_line_to(cr, r1 * std::cos(a), r1 * std::sin(a));
        SetRgb(cr, Hex(0x1A1F25), hour ? 1.0 : 0.7);
        cairo_set_line_width(cr, hour ? (i % 15 == 0 ? 3.5 : 2.5) : 1.0);
        cairo_stroke(cr);
    }
    // The hub the hands turn on.
    cairo_arc(cr, 0, 0, 4, 0, 2 * kPi);
    SetRgb(cr, Hex(0x1A1F25));
    cairo_fill(cr);
}

void PanBg(cairo_t* cr, int w, int h) {
    const double cx = w / 2, cy = h / 2;
    cairo_translate(cr, cx, cy);
    cairo_arc(cr, 0, 0, 31.5, 0, 2 * kPi);
    SetRgb(cr, kWellRim, 0.6);
    cairo_fill(cr);
    cairo_arc(cr, 0, 0, 30.5, 0, 2 * kPi);
    PatternPtr well(cairo_pattern_create_radial(0, 0, 0, 0, 0, 30.5));
    cairo_pattern_add_color_stop_rgb(well.get(), 0, 0.09, 0.11, 0.13);
    cairo_pattern_add_color_stop_rgb(well.get(), 1, 0.03, 0.04, 0.05);
    cairo_set_source(cr, well.get());
    cairo_fill(cr);
    cairo_set_line_width(cr, 1);
    for (double radius : {10.0, 20.0, 28.0}) {
        cairo_arc(cr, 0, 0, radius, 0, 2 * kPi);
        SetRgb(cr, kScale, radius == 28 ? 0.45 : 0.22);
        cairo_stroke(cr);
    }
    SetRgb(cr, kScale, 0.22);
    cairo_move_to(cr, -28, 0.5);
    cairo_line_to(cr, 28, 0.5);
    cairo_move_to(cr, 0.5, -28);
    cairo_line_to(cr, 0.5, 28);
    cairo_stroke(cr);
    // Front (straight up) marked brighter.
    cairo_move_to(cr, 0.5, -30);
    cairo_line_to(cr, 0.5, -25);
    SetRgb(cr, kWhite, 0.8);
    cairo_stroke(cr);
}

void PanDot(cairo_t* cr, int w, int h) {
    const double c = w / 2.0, r = std::min(w, h) / 2.0;
    PatternPtr p(cairo_pattern_create_radial(c - 1, c - 1, 0, c, c, r));
    const Rgb hot = Mix(kAmber, kWhite, 0.7);
    cairo_pattern_add_color_stop_rgba(p.get(), 0, hot.r, hot.g, hot.b, 1);
    cairo_pattern_add_color_stop_rgba(p.get(), 0.55, kAmber.r, kAmber.g, kAmber.b, 1);
    cairo_pattern_add_color_stop_rgba(p.get(), 0.75, kAmber.r, kAmber.g, kAmber.b, 0.9);
    cairo_pattern_add_color_stop_rgba(p.get(), 1, kAmber.r, kAmber.g, kAmber.b, 0);
    cairo_arc(cr, c, c, r, 0, 2 * kPi);
    cairo_set_source(cr, p.get());
    cairo_fill(cr);
}

// ---- list icons ----

// Each icon has a dark edge so it reads on the list's dark rows and on a light selection bar.
void Outlined(cairo_t* cr, Rgb fill, double edge) {
    SetRgb(cr, kBlack, 0.75);
    cairo_set_line_width(cr, edge);
    cairo_stroke_preserve(cr);
    SetRgb(cr, fill);
    cairo_fill(cr);
}

void ListIcons(cairo_t* cr, int w, int h) {
    (void)w;
    const double s = h;  // cell side
    const Rgb light = Hex(0xD5DCE3);
    // 1: dot.
    cairo_arc(cr, s * 0 + 8, 8, 4.5, 0, 2 * kPi);
    Outlined(cr, kGreen, 2);
    // 2: check.
    cairo_save(cr);
    cairo_translate(cr, s * 1, 0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 3, 8.5);
    cairo_line_to(cr, 6.5, 12);
    cairo_line_to(cr, 13, 4);
    SetRgb(cr, kBlack, 0.75);
    cairo_set_line_width(cr, 4.2);
    cairo_stroke_preserve(cr);
    SetRgb(cr, kGreen);
    cairo_set_line_width(cr, 2.4);
    cairo_stroke(cr);
    cairo_restore(cr);
    // 3: warning.
    cairo_save(cr);
    cairo_translate(cr, s * 2, 0);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 8, 1.5);
    cairo_line_to(cr, 15, 14.5);
    cairo_line_to(cr, 1, 14.5);
    cairo_close_path(cr);
    Outlined(cr, kAmber, 1.5);
    SetRgb(cr, Hex(0x101316));
    cairo_rectangle(cr, 7.1, 5.5, 1.8, 5);
    cairo_fill(cr);
    cairo_rectangle(cr, 7.1, 11.5, 1.8, 1.8);
    cairo_fill(cr);
    cairo_restore(cr);
    // 4: telephone handset: an arched grip with the ear and mouth pieces under its ends, turned
    // so that its back fills the lower left and the pieces face up and right.
    cairo_save(cr);
    cairo_translate(cr, s * 3 + 8.2, 8.8);
    cairo_rotate(cr, -3 * kPi / 4);
    cairo_translate(cr, 0, -3.4);
    cairo_new_path(cr);
    cairo_arc(cr, 0, 7.5, 8.0, kPi * 1.13, kPi * 1.87);
    cairo_arc_negative(cr, 0, 7.5, 4.8, kPi * 1.87, kPi * 1.13);
    cairo_close_path(cr);
    RoundedRect(cr, -8.8, 2.2, 6.0, 5.2, 2.0);  // ear piece
    RoundedRect(cr, 2.8, 2.2, 6.0, 5.2, 2.0);   // mouth piece
    SetRgb(cr, kBlack, 0.75);
    cairo_set_line_width(cr, 1.8);
    cairo_stroke_preserve(cr);
    SetRgb(cr, light);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_restore(cr);
    // 5: microphone: capsule, yoke, stem, foot.
    cairo_save(cr);
    cairo_translate(cr, s * 4, 0);
    RoundedRect(cr, 5.5, 1, 5, 8.5, 2.5);
    Outlined(cr, light, 1.6);
    cairo_new_path(cr);
    cairo_arc_negative(cr, 8, 6.5, 4.5, kPi, 0);
    cairo_move_to(cr, 8, 11);
    cairo_line_to(cr, 8, 14);
    cairo_move_to(cr, 5, 14.5);
    cairo_line_to(cr, 11, 14.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    SetRgb(cr, kBlack, 0.75);
    cairo_set_line_width(cr, 3.2);
    cairo_stroke_preserve(cr);
    SetRgb(cr, light);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// ---- backgrounds ----

void BgScreen(cairo_t* cr, int w, int h) {
    (void)w;
    auto p = Vertical(0, h, kScreenTop, kScreenBottom);
    cairo_set_source(cr, p.get());
    cairo_paint(cr);
}

// A panel: lit from above, a light edge on the left, a dark one on the right, a title or name
// well at the top.
void Panel(cairo_t* cr, int w, int h, Rgb top, Rgb bottom) {
    auto p = Vertical(0, h, top, bottom);
    cairo_set_source(cr, p.get());
    cairo_paint(cr);
    VLine(cr, 0, 0, h, kPanelEdgeLight);
    HLine(cr, 0, w, 0, kPanelEdgeLight, 0.8);
    VLine(cr, w - 1, 0, h, kPanelEdgeDark);
    HLine(cr, 0, w, h - 1, kPanelEdgeDark, 0.8);
    Well(cr, 4, 4, w - 8, 24);
}

void StripBg(cairo_t* cr, int w, int h) {
    Panel(cr, w, h, kPanelTop, kPanelBottom);
}

void PanelBg(cairo_t* cr, int w, int h) {
    // A shade bluer than the strips: the monitor section stands apart at a glance.
    Panel(cr, w, h, Hex(0x2E3845), Hex(0x242C37));
}

void StatusBg(cairo_t* cr, int w, int h) {
    auto p = Vertical(0, h, Hex(0x1E242B), Hex(0x15191E));
    cairo_set_source(cr, p.get());
    cairo_paint(cr);
    HLine(cr, 0, w, 0, kPanelEdgeLight, 0.9);
}

// ---- the set ----

struct Art {
    const char* name;
    int w, h;
    bool opaque;  // written without alpha
    void (*draw)(cairo_t* cr, int w, int h);
};

void KeyOn(cairo_t* cr, int, int) {
    KeyGrid(cr, 64, 28, kGreen, {}, "ON");
}
void KeyOff(cairo_t* cr, int, int) {
    KeyGrid(cr, 64, 28, kRed, {}, "OFF");
}
void KeyPfl(cairo_t* cr, int, int) {
    KeyGrid(cr, 64, 28, kAmber, {}, "PFL");
}
void KeySel(cairo_t* cr, int, int) {
    KeyGrid(cr, 64, 28, kBlue);
}
void KeyLeft(cairo_t* cr, int, int) {
    KeyGrid(cr, 36, 28, kBlue, Arrow(-1));
}
void KeyRight(cairo_t* cr, int, int) {
    KeyGrid(cr, 36, 28, kBlue, Arrow(+1));
}

const Art kArt[] = {
    {"key_on", 192, 56, false, KeyOn},
    {"key_off", 192, 56, false, KeyOff},
    {"key_pfl", 192, 56, false, KeyPfl},
    {"key_sel", 192, 56, false, KeySel},
    {"key_left", 108, 56, false, KeyLeft},
    {"key_right", 108, 56, false, KeyRight},
    {"fader_knob", 44, 22, false, FaderKnob},
    {"fader_track", 80, 300, false, FaderTrack},
    {"knob", 80, 40, false, Knob},
    {"meter_bar", kMeterW, 2 * kMeterH, false, MeterBar},
    {"meter_bg", kMeterW, kMeterH, true, MeterBg},
    {"meter_seg", 10, 24, false, MeterSeg},
    {"clock_face", 140, 140, false, ClockFace},
    {"pan_bg", 64, 64, false, PanBg},
    {"pan_dot", 10, 10, false, PanDot},
    {"list_icons", 80, 16, false, ListIcons},
    {"bg_screen", 1280, 800, true, BgScreen},
    {"strip_bg", 80, 776, true, StripBg},
    {"panel_bg", 320, 776, true, PanelBg},
    {"status_bg", 1280, 24, true, StatusBg},
};

SurfacePtr Render(const Art& art) {
    SurfacePtr surface(cairo_image_surface_create(
        art.opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, art.w, art.h));
    ContextPtr cr(cairo_create(surface.get()));
    art.draw(cr.get(), art.w, art.h);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "mkart: %s: %s\n", art.name,
                     cairo_status_to_string(cairo_status(cr.get())));
        return nullptr;
    }
    cairo_surface_flush(surface.get());
    return surface;
}

bool WritePng(cairo_surface_t* surface, const std::string& path) {
    const std::string temp = path + ".tmp";
    const cairo_status_t status = cairo_surface_write_to_png(surface, temp.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "mkart: %s: %s\n", temp.c_str(), cairo_status_to_string(status));
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::perror(("mkart: " + path).c_str());
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// ---- contact sheets (for people, not for the product) ----

SurfacePtr Find(std::vector<std::pair<std::string, SurfacePtr>>& all, const char* name) {
    for (auto& [n, s] : all)
        if (n == name) return SurfacePtr(cairo_surface_reference(s.get()));
    return nullptr;
}

// Draws cell (column, row) of a cell_w x cell_h grid at (x, y).
void Cell(cairo_t* cr, cairo_surface_t* img, double x, double y, int cell_w, int cell_h, int column,
          int row) {
    cairo_save(cr);
    cairo_rectangle(cr, x, y, cell_w, cell_h);
    cairo_clip(cr);
    cairo_set_source_surface(cr, img, x - column * cell_w, y - row * cell_h);
    cairo_paint(cr);
    cairo_restore(cr);
}

void Label(cairo_t* cr, const char* text, double cx, double cy, double size, Rgb c) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text, &e);
    SetRgb(cr, c);
    cairo_move_to(cr, std::round(cx - e.x_advance / 2), std::round(cy + size * 0.36));
    cairo_show_text(cr, text);
}

// A console screen put together the way a script would: strips of keys, knob, fader and meter,
// a monitor section with clock, pan, meters and a list, and the status line.
bool SheetScreen(std::vector<std::pair<std::string, SurfacePtr>>& all, const std::string& path) {
    SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1280, 800));
    ContextPtr cr(cairo_create(out.get()));
    cairo_t* c = cr.get();
    auto at = [&](const char* name, double x, double y) {
        SurfacePtr s = Find(all, name);
        cairo_set_source_surface(c, s.get(), x, y);
        cairo_paint(c);
    };
    auto part = [&](const char* name, double x, double y, double sx, double sy, double w,
                    double h) {
        SurfacePtr s = Find(all, name);
        cairo_save(c);
        cairo_rectangle(c, x, y, w, h);
        cairo_clip(c);
        cairo_set_source_surface(c, s.get(), x - sx, y - sy);
        cairo_paint(c);
        cairo_restore(c);
    };
    at("bg_screen", 0, 0);
    const char* names[] = {"MIC 1", "MIC 2", "GUEST", "PHONE 1", "PHONE 2", "CD 1",
                           "CD 2",  "PC 1",  "PC 2",  "LINE",    "NET",     "SAT"};
    for (int i = 0; i < 12; ++i) {
        const double x = i * 80;
        at("strip_bg", x, 0);
        Label(c, names[i], x + 40, 16, 11, Hex(0xE8ECF0));
        part("knob", x + 20, 38, (i % 3 == 0) ? 40 : 0, 0, 40, 40);
        Label(c, "GAIN", x + 40, 86, 8, kScale);
        const int pfl = i == 2 ? 1 : 0, sel = i == 4 ? 1 : 0;
        part("key_sel", x + 8, 98, (i == 7 ? 1 : 0) * 64, sel * 28, 64, 28);
        Label(c, "SEL", x + 40, 115, 10, kWhite);
        part("key_pfl", x + 8, 130, 0, pfl * 28, 64, 28);
        at("fader_track", x, 170);
        // Meter: lit part from the bottom and a peak bar above it.
        const int lit = (i * 37 + 60) % 230 + 20;
        part("meter_bar", x + 66, 180 + 280 - lit, 0, 280 - lit, 8, lit);
        const int peak = std::min(lit + 24, 276) / 4 * 4;
        part("meter_bar", x + 66, 180 + 280 - peak, 0, 280 + 280 - peak, 8, 4);
        const double f = std::min(FaderFraction(i == 0 ? 0 : -5.0 * (i % 5)), 1.0);
        at("fader_knob", x + 14, 170 + (1 - f) * 278);
        const bool on = i % 4 != 3;
        part("key_on", x + 8, 482, (i == 1 ? 2 : 0) * 64, on ? 28 : 0, 64, 28);
        part("key_off", x + 8, 514, 0, on ? 0 : 28, 64, 28);
    }
    const double px = 960;
    at("panel_bg", px, 0);
    Label(c, "MONITOR", px + 160, 16, 11, Hex(0xE8ECF0));
    at("clock_face", px + 20, 40);
    at("pan_bg", px + 200, 50);
    at("pan_dot", px + 200 + 32 - 5 - 14, 50 + 32 - 5 - 14);
    at("pan_dot", px + 200 + 32 - 5 + 14, 50 + 32 - 5 - 14);
    at("meter_bg", px + 280, 40);
    at("meter_bg", px + 292, 40);
    part("meter_bar", px + 280, 40 + 100, 0, 100, 8, 180);
    part("meter_bar", px + 292, 40 + 120, 0, 120, 8, 160);
    part("meter_bar", px + 280, 40 + 72, 0, 280 + 72, 8, 4);
    for (int s = 0; s < 2; ++s) {
        const double sx = px + 200 + s * 14;
        for (int i = 0; i < 20; ++i) {
            const int cell = i < 13 - s * 3 ? (i < 14 ? 1 : 2) : (i == 17 ? 3 : 0);
            Cell(c, Find(all, "meter_seg").get(), sx, 140 + (19 - i) * 6, 10, 6, 0,
                 i >= 15 && cell != 0 ? 2 : cell);
        }
    }
    // A list of sources with icons.
    Well(c, static_cast<int>(px) + 8, 340, 304, 120);
    const char* rows[] = {"Studio 1", "Caller 0171 555 0100", "Remote: link lost", "Guest mic"};
    const int icons[] = {1, 4, 3, 5};
    for (int r = 0; r < 4; ++r) {
        const double y = 344 + r * 20;
        if (r == 1) {
            SetRgb(c, Hex(0xDDE3EA));
            cairo_rectangle(c, px + 10, y, 300, 20);
            cairo_fill(c);
        }
        Cell(c, Find(all, "list_icons").get(), px + 12, y + 2, 16, 16, icons[r] - 1, 0);
        SetRgb(c, r == 1 ? kBlack : Hex(0xE8ECF0));
        cairo_move_to(c, px + 34, y + 14);
        Text(c, rows[r], 11, false);
    }
    Cell(c, Find(all, "list_icons").get(), px + 12, 430, 16, 16, 1, 0);
    for (int k = 0; k < 3; ++k) {
        part("key_left", px + 8 + k * 40, 480, k * 36, 0, 36, 28);
        part("key_right", px + 8 + k * 40, 512, k * 36, 28, 36, 28);
    }
    part("key_sel", px + 140, 480, 0, 28, 64, 28);
    Label(c, "TB", px + 172, 497, 10, kWhite);
    part("key_pfl", px + 210, 480, 64, 0, 64, 28);
    Label(c, "CUE", px + 242, 497, 10, kWhite);
    at("status_bg", 0, 776);
    cairo_move_to(c, 8, 792);
    SetRgb(c, Hex(0xC8D0D8));
    Text(c, "Engine connected    12 channels    Monitor: PGM", 11, false);
    return WritePng(out.get(), path);
}

// The small images magnified on a checker board, so edges, cells and alpha can be judged.
bool SheetZoom(std::vector<std::pair<std::string, SurfacePtr>>& all, const std::string& path) {
    const int width = 1000, height = 1000;
    SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    ContextPtr cr(cairo_create(out.get()));
    cairo_t* c = cr.get();
    for (int y = 0; y < height; y += 8)
        for (int x = 0; x < width; x += 8) {
            SetRgb(c, ((x + y) / 8) % 2 ? Hex(0x3A3F45) : Hex(0x30353B));
            cairo_rectangle(c, x, y, 8, 8);
            cairo_fill(c);
        }
    double x = 10, y = 10, row_h = 0;
    for (auto& [name, s] : all) {
        const int w = cairo_image_surface_get_width(s.get());
        const int h = cairo_image_surface_get_height(s.get());
        if (h > 200 || w > 300) continue;  // tall and big ones are seen on the screen sheet
        const double zoom = w > 120 || h > 100 ? 2 : 3;
        if (x + zoom * w > width - 10) {
            x = 10;
            y += row_h + 24;
            row_h = 0;
        }
        cairo_save(c);
        cairo_translate(c, x, y + 14);
        cairo_scale(c, zoom, zoom);
        cairo_set_source_surface(c, s.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_NEAREST);
        cairo_paint(c);
        cairo_restore(c);
        SetRgb(c, kWhite);
        cairo_move_to(c, x, y + 10);
        Text(c, name.c_str(), 10, false);
        x += std::max(zoom * w, 90.0) + 16;
        row_h = std::max(row_h, zoom * h + 14);
    }
    return WritePng(out.get(), path);
}

// A part of the screen sheet magnified: the fader, meter and keys of two strips.
bool SheetStrip(const std::string& screen, const std::string& path) {
    SurfacePtr in(cairo_image_surface_create_from_png(screen.c_str()));
    if (cairo_surface_status(in.get()) != CAIRO_STATUS_SUCCESS) return false;
    SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 960));
    ContextPtr cr(cairo_create(out.get()));
    cairo_scale(cr.get(), 2, 2);
    cairo_set_source_surface(cr.get(), in.get(), -80, -80);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
    cairo_paint(cr.get());
    return WritePng(out.get(), path);
}

}  // namespace

// fontconfig, which cairo's text calls start, keeps a cache that only FcFini returns; the leak
// checker of sanitizer builds is told to let that one library be, so the build step stays clean
// and any leak of mkart's own still fails it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

int main(int argc, char** argv) {
    const bool sheet = argc == 3 && std::strcmp(argv[1], "--sheet") == 0;
    if (!(argc == 2 || sheet)) {
        std::fprintf(stderr, "usage: mkart <out folder> | mkart --sheet <out folder>\n");
        return 2;
    }
    const std::string folder = argv[argc - 1];
    std::vector<std::pair<std::string, SurfacePtr>> all;
    for (const Art& art : kArt) {
        SurfacePtr s = Render(art);
        if (!s) return 1;
        if (!sheet && !WritePng(s.get(), folder + "/" + art.name + ".png")) return 1;
        all.emplace_back(art.name, std::move(s));
    }
    if (sheet && !(SheetScreen(all, folder + "/sheet_screen.png") &&
                   SheetZoom(all, folder + "/sheet_zoom.png") &&
                   SheetStrip(folder + "/sheet_screen.png", folder + "/sheet_strip.png")))
        return 1;
    all.clear();
    // Returns cairo's and fontconfig's caches, so a leak checker sees only real leaks.
    cairo_debug_reset_static_data();
    return 0;
}
