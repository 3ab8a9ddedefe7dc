// The host window: shows the screen image and feeds pointer, wheel, character and touch input
// into the window tree. Two back ends serve it: SDL2 (one fixed-size window) and offscreen (no
// window, the same screen image; tests inject input through the same interface). The start log
// line names the back end in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/gui/img.h"

// Creates the host window and the screen image (sizes 1-2048), or null.
Img* GuiWin_Init(int32_t w, int32_t h);
// Resizes the window and returns a new screen image, or null (the old one stays).
Img* GuiWin_Resize(int32_t w, int32_t h);
// Runs the window's events; false ends the host main loop (also before the first gui.init).
bool GuiWin_Pump();
// Shows a rectangle of the screen image in the window (the dirty rectangles only).
void GuiWin_Blit(int32_t x, int32_t y, int32_t w, int32_t h);
// Closes the window and frees the screen image (shut-down and tests).
void GuiWin_Shutdown();
// The last pointer position in client coordinates; -1, -1 after it left or after touch input.
int32_t GuiWin_PointerX();
int32_t GuiWin_PointerY();
// "sdl" or "offscreen".
const char* GuiWin_BackendName();
// The window's title (gui.setTitle). Without a window (before the surface, offscreen) nothing
// changes: the title is not kept for a window made later.
void GuiWin_SetTitle(const char* title);

// The pump as deckhost's main loop calls it: GuiWin_Pump once a surface has been made; until
// then true, so that a deckhost whose scripts make no surface keeps running.
bool GuiWin_LoopPump();

// The main loop's wait on the window (window thread): waits at most ms for a window event or
// GuiWin_Wake. 1: an event waits for the pump; 0: time out or woken; -1 at once when there is no
// window (offscreen, or before gui.init): the loop waits on its queue instead.
int GuiWin_Wait(uint32_t ms);
// Any thread: ends a GuiWin_Wait under way, or the next one (an SDL user event, which the pump
// takes and ignores). Does nothing while SDL's video does not run.
void GuiWin_Wake();

// Where the window's client area goes on a screen of screen_w × screen_h: centred across,
// a third of the free height down, never above the top edge (it may start left of the screen).
void GuiWin_Place(int32_t screen_w, int32_t screen_h, int32_t w, int32_t h, int32_t* x, int32_t* y);

// Test seams. GuiWin_InjectEvent queues one SDL event record; the next pump handles it exactly
// as an event from the window system (either back end). The setting gui.offscreen = 1 chooses
// the offscreen back end even where a display exists.
union SDL_Event;
void GuiWin_InjectEvent(const SDL_Event& event);
struct GuiWinRect {
    int32_t x, y, w, h;
};
// The rectangles collected since the last pump (clipped to the screen image); the count.
size_t GuiWin_DirtyRects(GuiWinRect* out, size_t max);
