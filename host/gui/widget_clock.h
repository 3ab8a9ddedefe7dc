// Two widgets that compute their picture instead of showing a stored one: the analogue clock and
// the pan display. Each draws into an image of its own (w × h, with alpha, owned by the window's
// class data) and then hands that image to its window with "restore behind, then blend", so the
// backgrounds under the widget show through wherever the computed picture is transparent.
//
// Clock: the face image (from the image cache, not owned) is copied into the own image, then the
// minute ring and the three hands are rendered over it with cairo, whose image surface works
// directly on the own image's pixels (cairo's ARGB32 is the same 0xAARRGGBB word per pixel). The
// clock redraws only when the shown time or the ring changes.
//
// Pan: up to two dots (one cached dot image) placed around a centre point by radius and angle;
// angle 0 is straight above the centre, 90 to its right; a negative radius hides its dot.
//
// Ownership: GuiMsg_Destroy frees everything a widget owns (clock: cairo context, then surface,
// then the own image). Window thread only; nothing here locks beyond what the window tree does.
//
// Messages whose argument is a block (pan setup and values) cannot travel in the 32-bit p3 of a
// window procedure on a 64-bit machine, so they are reached through GuiPan_Setup/GuiPan_Values;
// the codes are kept for the script binding.
#pragma once

#include <cstdint>

#include "host/gui/gui.h"

inline constexpr uint32_t GuiMsg_ClockTime = 0xFFA9;  // p1 = h << 24 | m << 16 | s << 8 | cs
inline constexpr uint32_t GuiMsg_ClockRing = 0xFFAA;  // p1: ring, low 8 bits
inline constexpr uint32_t GuiMsg_PanSetup = 0xFFC0;   // centre x, centre y, dot image name
inline constexpr uint32_t GuiMsg_PanValues = 0xFFC1;  // {radius 1, radius 2, angle 1, angle 2}

// A clock of w × h (both at least 2, else 0 and no window) with an optional face image name
// (null or empty: none); drawn once at 0:00:00.00 without a ring.
GuiHandle GuiClock_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* face);

// A pan widget with an optional background image name; centre at (w / 2, h / 2), both dots
// hidden until values arrive.
GuiHandle GuiPan_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                     const char* background);
// GuiMsg_PanSetup: the centre and the dot image (null or empty name: no dot); redraws.
void GuiPan_Setup(GuiHandle pan, int32_t centre_x, int32_t centre_y, const char* dot);
// GuiMsg_PanValues: values = {radius 1, radius 2, angle 1 (degrees), angle 2}; null changes
// nothing; redraws.
void GuiPan_Values(GuiHandle pan, const float* values);
