// Level meters on the surface: "meter", one continuous bar cut into equal bars with an optional
// peak bar, growing in one of four directions; and "meterEx", a column of discrete segments whose
// lit look changes at a centre segment, with a peak segment. Both turn a level (tenths of a dB
// from the meter processing) into a length through a piecewise-linear scale the script supplies.
//
// Levels arrive for every meter many times a second, so an update draws only what changed: the
// run of bars or segments between the old and the new level and at most two peak cells. Drawing
// always restores what lies behind first (the meter has no background of its own) and then blends
// the cell of the widget's image over it.
//
// The image comes from the image cache and is never freed here. The scale is owned by the window
// (its class data) and freed with it on GuiMsg_Destroy. Window thread only; the tree lock is taken
// inside the Gui_* calls.
#pragma once

#include <cstdint>
#include <span>

#include "host/gui/gui.h"

enum GuiMeterMsg : uint32_t {
    GuiMsg_MeterValue = 0xFF50,   // both: p1 level, p2 peak level (scale units)
    GuiMsg_MeterBars = 0xFF51,    // meter: p1 bar count (negative counts as 0)
    GuiMsg_MeterPoints = 0xFF52,  // both: p1 point count, p3 the points (see GuiMeter_SetPoints)
    GuiMsg_MeterDir = 0xFF53,     // meter: p1 direction (outside 0..3 counts as 0)
    GuiMsg_MeterCentre = 0xFF54,  // meterEx: p1 centre segment (clamped to 0..segment count)
};

// Directions of the continuous meter: where the bar grows from.
enum GuiMeterDir : int32_t {
    kGuiMeterUp = 0,     // bottom-up
    kGuiMeterDown = 1,   // top-down
    kGuiMeterRight = 2,  // left to right
    kGuiMeterLeft = 3,   // right to left
};

// One point of a scale: a level and the length (bars or segments) it maps to.
struct GuiMeterPoint {
    int32_t value;
    int32_t position;
};

// A meter window: direction up, no bars, no scale, nothing lit. The image holds the lit bar (w × h)
// and, when it is at least 2 × h high, the peak look in a second half. 0 on failure.
GuiHandle GuiMeter_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* image_name);
// A segment meter window: the image holds four cells of one segment each, stacked (off, lit below
// the centre, lit from the centre on, peak). Shows every segment off and the peak on segment 0.
GuiHandle GuiMeterEx_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                         const char* image_name);

// GuiMsg_MeterPoints for either widget. A message's p3 is 32 bits wide and cannot carry a pointer
// on this build, so the points travel through this call. Fewer than 2 points, or a failed
// allocation, keep the old scale (false); otherwise the points replace it. Nothing is redrawn.
bool GuiMeter_SetPoints(GuiHandle handle, std::span<const GuiMeterPoint> points);

// The scale's mapping of x, with `unit` the bar or segment count: 0 without points or unit; the end
// positions outside the values; between them linear, the division truncating toward zero.
int32_t GuiMeter_Map(std::span<const GuiMeterPoint> points, int32_t unit, int32_t x);
