// The artwork widgets of the on-screen surface: the key, the fader, the knob, the picture and the
// frame. Each is a window of the tree (host/gui/gui.h) whose procedure draws cells of a picture
// from the image cache.
//
// - Key: a grid of 3 × 2 cells of the key's size; the column is the pointer state (0 normal,
//   1 pointer over it, 2 pressed), the row the LED (0 off, 1 on). Presses and releases are
//   reported to the parent's hook as GuiMsg_Notify. A key with a negative number ignores the
//   pointer; its LED still follows GuiMsg_KeyLed.
// - Fader: a knob picture the operator drags along the window's height. Position 65535 is the
//   top, 0 the bottom; each change made by dragging is reported to the parent's hook. The track
//   is whatever the parent shows: the fader has no background of its own.
// - Knob: one cell of an artwork grid, rotated by an angle into a picture of the widget's own.
// - Picture: one cell of a picture, shown as the window's background through its offset.
// - Frame: shows its background and holds children; its procedure answers nothing.
//
// Notifications go to the parent's hook (Gui_QueryHook) with p1 = kind << 16 | (number & 0xFFFF)
// and p2 = the value: kind 1 for keys (1 pressed, 0 released), kind 2 for faders (the new
// position). A notification goes out before the widget changes its picture, and the hook may
// destroy the widget; the procedures look their window up again afterwards.
//
// Ownership: artwork from the image cache is never freed here. The knob's two pictures (the
// selected cell and the rotated result) belong to the knob and are freed on GuiMsg_Destroy.
// Everything runs on the window thread, like the tree.
#pragma once

#include <cstdint>

#include "host/gui/gui.h"

// Control messages, delivered to the procedure only (Gui_SendMsg).
inline constexpr uint32_t GuiMsg_KeyLed = 0xFF10;       // p1: LED on (non-zero) or off
inline constexpr uint32_t GuiMsg_PicCell = 0xFF12;      // p1 column, p2 row; negative keeps
inline constexpr uint32_t GuiMsg_PicImage = 0xFF13;     // see GuiPicture_SetImage
inline constexpr uint32_t GuiMsg_FaderSetPos = 0xFF42;  // p1: position, clamped to 0..65535
inline constexpr uint32_t GuiMsg_KnobAngle = 0xFFA0;    // p1: angle in tenths of a degree
inline constexpr uint32_t GuiMsg_KnobCell = 0xFFA1;     // p1 column, p2 row; negative keeps

// Kinds in the high half of a notification's p1.
inline constexpr uint32_t kGuiNotifyKey = 1, kGuiNotifyFader = 2;

// Each returns the new window's handle, or 0.
GuiHandle GuiKey_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                     const char* image, int32_t number);
// 0 (and no window) when the knob picture cannot be loaded.
GuiHandle GuiFader_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* knob_image, int32_t number);
GuiHandle GuiKnob_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                      const char* artwork);
GuiHandle GuiPicture_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                         const char* image);

// The picture's image by name (null or unknown: none), made the window's background. This is
// what GuiMsg_PicImage does: a message parameter is 32 bits wide and cannot carry a name's
// address on this platform, so the message itself only clears the image (p3 = 0, a null name)
// and callers with a name use this entry.
void GuiPicture_SetImage(GuiHandle handle, const char* name);

// The frame's procedure, for the script binding's Gui_CreateWnd (class "frame", no class data).
int32_t GuiFrame_Proc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);
