// The window tree of the on-screen surface: handles, window records, messages, input routing,
// repainting of the screen image by rectangles, and the surface's start and size.
//
// Everything runs on the window thread. The HTTP server thread's pages (/guiinfo, /screenshot)
// read the tree and the screen image under Gui_Lock(), which the window thread also holds while
// it creates, destroys or moves windows and while it replaces the screen image.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/gui/img.h"

using GuiHandle = uint32_t;
using GuiWndProc = int32_t (*)(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2,
                               uint32_t p3);

inline constexpr uint32_t kGuiHandleBase = 0xFACE0000u;
inline constexpr uint32_t kGuiHandleSlots = 8192;

enum GuiMsg : uint32_t {
    GuiMsg_Paint = 16,
    GuiMsg_LeftUp = 32,
    GuiMsg_LeftDown = 33,
    GuiMsg_RightUp = 34,
    GuiMsg_RightDown = 35,
    GuiMsg_Enter = 36,
    GuiMsg_Leave = 37,
    GuiMsg_Move = 38,
    GuiMsg_Wheel = 39,
    GuiMsg_Char = 40,
    GuiMsg_Destroy = 49,
    GuiMsg_Notify = 0xFF00,
};

inline constexpr uint32_t kGuiVisible = 1, kGuiInput = 2;

struct GuiWnd {
    GuiWnd* parent;
    GuiWnd* child;
    GuiWnd* next;
    GuiHandle handle;
    uint32_t flags;
    int32_t x, y, w, h;
    int32_t left, right, top, bottom;
    Img* bg;
    int32_t bg_x, bg_y;
    char class_name[16];
    GuiWndProc proc;
    GuiWndProc hook;
    void* user;
    // class data follows
};

std::recursive_mutex& Gui_Lock();

GuiHandle Gui_CreateWnd(GuiHandle parent, const char* class_name, int32_t x, int32_t y, int32_t w,
                        int32_t h, uint32_t data_size, GuiWndProc proc, Img* bg);
void Gui_DestroyWnd(GuiHandle handle);
GuiWnd* Gui_GetWnd(GuiHandle handle);
void* Gui_GetWndData(GuiHandle handle);
GuiHandle Gui_GetParent(GuiHandle handle);
void** Gui_GetUserSlot(GuiHandle handle);
void Gui_SetScriptHook(GuiHandle handle);
// The script binding's event hook (installed by the script binding; null until then).
void Gui_SetScriptHookProc(GuiWndProc hook);
int32_t Gui_SendMsg(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);
int32_t Gui_Dispatch(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2);
int32_t Gui_QueryHook(GuiHandle handle, uint32_t p1, uint32_t p2);
void Gui_MoveWnd(GuiHandle handle, int32_t x, int32_t y);
void Gui_ShowWnd(GuiHandle handle);
void Gui_HideWnd(GuiHandle handle);
void Gui_SetInput(GuiHandle handle, bool on);
void Gui_RefreshWnd(GuiHandle handle);
void Gui_SetBg(GuiHandle handle, Img* image);
void Gui_SetBgOffset(GuiHandle handle, int32_t x, int32_t y);
void Gui_DrawImage(GuiHandle handle, const Img* image, int32_t dx, int32_t dy, int32_t sx,
                   int32_t sy, int32_t w, int32_t h, uint32_t flags);
void Gui_InvalidateRect(GuiHandle handle, int32_t dx, int32_t dy, int32_t w, int32_t h);
void Gui_RepaintAll();

// Input from the host window, client coordinates.
void Gui_MouseDown(int32_t x, int32_t y, bool right);
void Gui_MouseUp(int32_t x, int32_t y, bool right);
void Gui_MouseWheel(int32_t x, int32_t y, int32_t notches);
void Gui_KeyChar(uint32_t character);
void Gui_TrackPointer();
// The same with the point given (Gui_TrackPointer and Gui_KeyChar pass the host window's last
// pointer position); tests drive the tree through these without a host window.
void Gui_TrackPointerAt(int32_t x, int32_t y);
void Gui_KeyCharAt(uint32_t character, int32_t x, int32_t y);
void Gui_TouchDown(uint32_t id, int32_t x, int32_t y);
void Gui_TouchMove(uint32_t id, int32_t x, int32_t y);
void Gui_TouchUp(uint32_t id, int32_t x, int32_t y);

// Creates the surface or changes its size (gui.init).
bool Gui_Init(int32_t w, int32_t h);
// Tests: makes image (any size, owned by the caller and kept until after Gui_Shutdown) the screen
// image without a host window, registers the pages and repaints. False when a surface exists.
bool Gui_InitWithImage(Img* image);
// Destroys every window and the surface (shut-down and tests).
void Gui_Shutdown();

Img* Gui_ScreenImage();
Img* Gui_BgImage();
void Gui_SetBgImage(Img* image);
uint32_t Gui_BgColor();
void Gui_SetBgColor(uint32_t colour);
