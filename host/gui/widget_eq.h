// The equaliser curve widget ("eqgraph"): the magnitude response of a channel's three-band
// equaliser drawn as a soft, anti-aliased line into the widget's own image, then blended into
// its window over the backgrounds ("restore behind, then blend").
//
// The bands: low (shelf or peak, 20..400 Hz), mid (peak, 100..2000 Hz), high (shelf or peak,
// 1000..20000 Hz), each with a gain between about -50 and +30 dB (gain factor 0.003..32). The
// filters are designed in single precision at 48 kHz, as the console computes them, so the
// curve matches what the operator hears. A band whose parameters are out of range becomes an
// all-zero filter, and the whole curve then lies on the zero line: the operator sees at once
// that a setting was refused.
//
// The axis is supplied by the script: for each point a frequency and the pixel column where it
// is drawn. Consecutive whole columns are drawn point by point; any other spacing is filled in
// with a natural cubic spline. Nothing is drawn until an axis of at least two points exists.
//
// Ownership: the window's class data owns the own image and the axis block; GuiMsg_Destroy frees
// both. Window thread only.
//
// Messages with a block argument cannot travel in the 32-bit p3 of a window procedure on a
// 64-bit machine; they are reached through GuiEq_Params/GuiEq_Axis/GuiEq_Scale. GuiMsg_EqColor
// (p1 only) also works as a message.
#pragma once

#include <cstdint>
#include <span>

#include "host/gui/gui.h"

inline constexpr uint32_t GuiMsg_EqParams = 0xFFB0;
inline constexpr uint32_t GuiMsg_EqAxis = 0xFFB1;
inline constexpr uint32_t GuiMsg_EqScale = 0xFFB2;
inline constexpr uint32_t GuiMsg_EqColor = 0xFFB3;

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 - a1 z^-1 - a2 z^-2); pass-through is {0, 0, 1, 0, 0}.
struct GuiEqBiquad {
    float a1, a2, b0, b1, b2;
};

// The eight 32-bit values of GuiMsg_EqParams, in order. Type 0 is a peak, any other a shelf.
struct GuiEqParams {
    int32_t low_freq, mid_freq, high_freq;
    float low_gain, mid_gain, high_gain;
    int32_t low_type, high_type;
};
static_assert(sizeof(GuiEqParams) == 32);

// GuiMsg_EqScale's four values: the rows the curve may use, rows per dB, the row of 0 dB.
struct GuiEqScale {
    int32_t top, bottom;
    float scale, zero;
};
static_assert(sizeof(GuiEqScale) == 16);

GuiHandle GuiEq_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                    const char* background);
void GuiEq_Params(GuiHandle eq, const GuiEqParams& params);
// n points from pairs {frequency Hz, column} (at least 2 × n floats); n < 2, or fewer pairs
// than n, change nothing.
void GuiEq_Axis(GuiHandle eq, uint32_t n, std::span<const float> pairs);
void GuiEq_Scale(GuiHandle eq, const GuiEqScale& scale);

// The piecewise-linear tan(pi x / 2) used for the shelf corners (x = frequency / 24000).
float GuiEq_WarpFreq(float x);
// The three band filters for params: low, mid, high; a refused band is all zeros.
void GuiEq_Filters(const GuiEqParams& params, GuiEqBiquad out[3]);
