// The window tree of the on-screen surface.
//
// A window is a rectangle on the screen image with an optional background picture and a
// procedure that draws it and answers its messages. Windows form a tree: each has a parent (null
// at top level), a first child and a next sibling; lists keep creation order. Later siblings are
// painted over earlier ones and children over their parent, but hit testing searches in creation
// order, so of two overlapping siblings the earlier (underneath) one takes the input.
//
// Handles: 0xFACE0000 + 2 × slot for the 8192 slots of the handle table. A handle is valid while
// its slot holds a window whose handle field equals it; there is no generation count, so a handle
// value comes back only after the allocation cursor has gone once round the table.
//
// Ownership: the tree owns every window record (one block: header, then the class data). A
// record is reachable from g_top through child/next links and from its handle slot, and is freed
// only by Gui_DestroyWnd (or Gui_Shutdown). Background pictures are not owned (the image cache
// keeps them). The screen image belongs to the host window back end (GuiWin_Init/Resize make it,
// GuiWin_Shutdown frees it); on a resize this module frees the image it replaces. A screen image
// given through Gui_InitWithImage stays the caller's.
//
// Repainting works by rectangles. A change restores only the affected rectangle from the
// backgrounds behind it (the screen background, then each ancestor's background picture), then
// repaints only the changed window's subtree, and tells the host window to show only that
// rectangle. What procedures drew and what sibling windows show in a restored rectangle is not
// redrawn: that is the surface's own contract with its widgets, not an oversight.
//
// Threads: everything runs on the window thread, except the two diagnostic pages, which run on
// the HTTP server thread. They read the tree and the screen image under Gui_Lock(). The window
// thread holds that lock for every change it makes through this module to the tree's links,
// fields or handle table and to the screen image's pixels or identity, so a page never sees a
// half-linked window or a freed screen image. The pages only copy under the lock (text into a
// string, pixels into a private image) and send or encode after releasing it, so a slow web
// client never stalls the window thread. The lock is recursive because procedures called while it
// is held (painting, destroying) call back into this module.
//
// Re-entrancy: hooks and procedures may destroy windows, including the one being served. Every
// delivery therefore goes by handle and looks the window up again after each call out.
#include "host/gui/gui.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "host/web/http.h"
#include "host/web/http_pages.h"
#include "host/gui/draw.h"
#include "host/gui/gui_win.h"

namespace {

constexpr uint32_t kTouchSlots = 10;
// A window whose destruction has begun; further destroy calls on it (from its own or a
// descendant's Destroy handler) are ignored instead of freeing it twice.
constexpr uint32_t kGuiDying = 0x80000000u;

struct TouchSlot {
    GuiHandle handle;  // 0: free
    uint32_t contact;
};

GuiWnd* g_table[kGuiHandleSlots];
uint32_t g_next_slot = 0;
GuiWnd* g_top = nullptr;
GuiWnd* g_capture = nullptr;
GuiWnd* g_hover = nullptr;
TouchSlot g_touch[kTouchSlots];
Img* g_screen = nullptr;
bool g_screen_external = false;  // given by Gui_InitWithImage: never freed here
Img* g_bg_image = nullptr;
uint32_t g_bg_color = 0;
GuiWndProc g_script_hook = nullptr;
bool g_pages_registered = false;

using Guard = std::lock_guard<std::recursive_mutex>;

// Coordinates are 32-bit and come from scripts; sums wrap explicitly in 32 bits, never overflow.
int32_t Add32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

uint32_t Packed(int32_t x, int32_t y) {
    return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFFu);
}

// The window of a handle, or null; a non-zero handle that does not resolve is logged.
GuiWnd* Lookup(GuiHandle handle) {
    if (handle == 0) return nullptr;
    if ((handle & 0xFFFF0000u) == kGuiHandleBase) {
        GuiWnd* wnd = g_table[(handle >> 1) & (kGuiHandleSlots - 1)];
        if (wnd != nullptr && wnd->handle == handle) return wnd;
    }
    Log_Printf(quenda::kLogWarning, "gui: invalid handle 0x%08lX",
               static_cast<unsigned long>(handle));
    return nullptr;
}

// The same without the log line: for re-checking a handle after a call out.
GuiWnd* Resolve(GuiHandle handle) {
    if ((handle & 0xFFFF0000u) != kGuiHandleBase) return nullptr;
    GuiWnd* wnd = g_table[(handle >> 1) & (kGuiHandleSlots - 1)];
    return wnd != nullptr && wnd->handle == handle ? wnd : nullptr;
}

bool AllocHandle(GuiWnd* wnd) {
    if (Resolve(wnd->handle) == wnd) return true;
    for (uint32_t i = 0; i < kGuiHandleSlots; ++i) {
        const uint32_t slot = (g_next_slot + i) % kGuiHandleSlots;
        if (g_table[slot] == nullptr) {
            g_table[slot] = wnd;
            g_next_slot = (slot + 1) % kGuiHandleSlots;
            wnd->handle = kGuiHandleBase + 2 * slot;
            return true;
        }
    }
    Log_Printf(quenda::kLogWarning, "gui: no free handles");
    return false;
}

void FreeHandle(GuiWnd* wnd) {
    if (wnd->handle == 0) return;
    GuiWnd*& entry = g_table[(wnd->handle >> 1) & (kGuiHandleSlots - 1)];
    if (entry == wnd) entry = nullptr;
}

// The record and its class data in one block (the class data follows the header).
GuiWnd* AllocRecord(uint32_t data_size) {
    return static_cast<GuiWnd*>(std::calloc(1, sizeof(GuiWnd) + size_t{data_size}));
}
void FreeRecord(GuiWnd* wnd) {
    std::free(wnd);
}

GuiWnd** ListOf(GuiWnd* parent) {
    return parent != nullptr ? &parent->child : &g_top;
}

void Unlink(GuiWnd* wnd) {
    for (GuiWnd** link = ListOf(wnd->parent); *link != nullptr; link = &(*link)->next) {
        if (*link == wnd) {
            *link = wnd->next;
            wnd->next = nullptr;
            return;
        }
    }
}

bool InSubtree(const GuiWnd* wnd, const GuiWnd* root) {
    for (; wnd != nullptr; wnd = wnd->parent)
        if (wnd == root) return true;
    return false;
}

// Shown on the screen: the window and every ancestor have the visible bit.
bool Shown(const GuiWnd* wnd) {
    for (; wnd != nullptr; wnd = wnd->parent)
        if ((wnd->flags & kGuiVisible) == 0) return false;
    return true;
}

void UpdateRects(GuiWnd* wnd) {
    const int32_t base_x = wnd->parent != nullptr ? wnd->parent->left : 0;
    const int32_t base_y = wnd->parent != nullptr ? wnd->parent->top : 0;
    wnd->left = Add32(base_x, wnd->x);
    wnd->top = Add32(base_y, wnd->y);
    wnd->right = Add32(wnd->left, wnd->w);
    wnd->bottom = Add32(wnd->top, wnd->h);
    for (GuiWnd* c = wnd->child; c != nullptr; c = c->next) UpdateRects(c);
}

// Shows a screen rectangle in the host window, clipped to the screen image.
void Invalidate(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (g_screen == nullptr || w <= 0 || h <= 0) return;
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + w, g_screen->width);
    const int64_t y1 = std::min<int64_t>(int64_t{y} + h, g_screen->height);
    if (x0 >= x1 || y0 >= y1) return;
    GuiWin_Blit(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                static_cast<int32_t>(y1 - y0));
}

void FillScreenBg(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (g_bg_image != nullptr)
        Draw_TileBg(x, y, w, h);
    else
        Draw_FillRect(g_screen, x, y, w, h, g_bg_color);
}

// Restores the rectangle (dx, dy, w, h) of wnd from the backgrounds behind it: the screen
// background, then each ancestor's picture from the outermost in.
void PaintBehind(const GuiWnd* wnd, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    if (g_screen == nullptr) return;
    const GuiWnd* parent = wnd->parent;
    if (parent == nullptr) {
        FillScreenBg(Add32(wnd->left, dx), Add32(wnd->top, dy), w, h);
        return;
    }
    const int32_t pdx = Add32(dx, wnd->x), pdy = Add32(dy, wnd->y);
    PaintBehind(parent, pdx, pdy, w, h);
    if (parent->bg != nullptr)
        Draw_Blend(g_screen, Add32(wnd->left, dx), Add32(wnd->top, dy), parent->bg,
                   Add32(parent->bg_x, pdx), Add32(parent->bg_y, pdy), w, h);
}

// Background, then the procedure's own drawing, then the visible children in list order.
void PaintTree(GuiWnd* wnd) {
    if (g_screen == nullptr) return;
    if (wnd->bg != nullptr)
        Draw_Blend(g_screen, wnd->left, wnd->top, wnd->bg, wnd->bg_x, wnd->bg_y, wnd->w, wnd->h);
    const GuiHandle handle = wnd->handle;
    wnd->proc(handle, GuiMsg_Paint, 0, 0, 0);
    if (Resolve(handle) != wnd) return;
    for (GuiWnd* c = wnd->child; c != nullptr; c = c->next)
        if (c->flags & kGuiVisible) PaintTree(c);
}

// Paints the subtree over what the screen holds (nothing restored first) and shows it.
void RepaintWnd(GuiWnd* wnd) {
    if (!Shown(wnd)) return;
    PaintTree(wnd);
    if (Resolve(wnd->handle) == wnd) Invalidate(wnd->left, wnd->top, wnd->w, wnd->h);
}

void InvalidateWnd(const GuiWnd* wnd, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    if (!Shown(wnd)) return;
    PaintBehind(wnd, dx, dy, w, h);
    Invalidate(Add32(wnd->left, dx), Add32(wnd->top, dy), w, h);
}

// Restore, then repaint: what refresh and a new background need.
void RedrawWnd(GuiWnd* wnd) {
    InvalidateWnd(wnd, 0, 0, wnd->w, wnd->h);
    RepaintWnd(wnd);
}

// The deepest visible window at a screen point, searching each list in creation order.
GuiWnd* HitTest(int32_t x, int32_t y) {
    GuiWnd* hit = nullptr;
    for (GuiWnd* list = g_top; list != nullptr;) {
        GuiWnd* found = nullptr;
        for (GuiWnd* w = list; w != nullptr; w = w->next) {
            if ((w->flags & kGuiVisible) && w->left <= x && x < w->right && w->top <= y &&
                y < w->bottom) {
                found = w;
                break;
            }
        }
        if (found == nullptr) break;
        hit = found;
        list = found->child;
    }
    return hit;
}

// The hit or its nearest ancestor that accepts input; null when there is none.
GuiWnd* InputWindowAt(int32_t x, int32_t y) {
    for (GuiWnd* w = HitTest(x, y); w != nullptr; w = w->parent)
        if (w->flags & kGuiInput) return w;
    return nullptr;
}

// Delivers an input message with the point made relative to the receiving window.
void DispatchAt(GuiWnd* wnd, uint32_t msg, int32_t x, int32_t y) {
    Gui_Dispatch(wnd->handle, msg, static_cast<uint32_t>(Sub32(x, wnd->left)),
                 static_cast<uint32_t>(Sub32(y, wnd->top)));
}

void DispatchPacked(GuiWnd* wnd, uint32_t msg, int32_t x, int32_t y, uint32_t p2) {
    Gui_Dispatch(wnd->handle, msg, Packed(Sub32(x, wnd->left), Sub32(y, wnd->top)), p2);
}

// Frees the children of wnd depth-first, each after its Destroy message and its own children.
void DestroyChildren(GuiWnd* wnd) {
    while (wnd->child != nullptr) {
        GuiWnd* child = wnd->child;
        if ((child->flags & kGuiDying) == 0) {
            child->flags |= kGuiDying;
            Gui_Dispatch(child->handle, GuiMsg_Destroy, 0, 0);
            DestroyChildren(child);
        }
        // A handler may have unlinked it (or an earlier sibling) already: take the list again.
        if (wnd->child != child) continue;
        wnd->child = child->next;
        FreeHandle(child);
        FreeRecord(child);
    }
}

void FreeAll(GuiWnd* list) {
    while (list != nullptr) {
        GuiWnd* next = list->next;
        FreeAll(list->child);
        FreeRecord(list);
        list = next;
    }
}

// ---- pages ----

std::string Escaped(const char* text) {
    char out[64 * 6 + 1];
    return Http_EscapeHtml(sizeof out, out, text);
}

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) out.append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

struct InfoTotals {
    int windows = 0;
    int warnings = 0;
};

void WriteInfoList(std::string& out, const GuiWnd* list, int32_t parent_w, int32_t parent_h,
                   InfoTotals& totals) {
    for (const GuiWnd* w = list; w != nullptr; w = w->next) {
        const unsigned long handle = w->handle;
        Appendf(out, "<div id='nod%08lX' class='tv_node' onclick='tv_toggle(event);'>", handle);
        Appendf(out, "Window %04lX; class: \"%s\";<br>", (handle >> 1) & 0x7FFF,
                Escaped(w->class_name).c_str());
        Appendf(out, "pos: %d,%d; size %dx%d; rect: %d,%d-%d,%d; %s;<br>bg: ", w->x, w->y, w->w,
                w->h, w->left, w->top, w->right, w->bottom,
                (w->flags & kGuiVisible) ? "visible" : "hidden");
        if (w->bg == nullptr) {
            out += "[none]";
        } else {
            Appendf(out, "%s (%dx%dx%d) - [%d,%d]", Escaped(w->bg->name).c_str(), w->bg->width,
                    w->bg->height, w->bg->alpha ? 32 : 24, w->bg_x, w->bg_y);
        }
        if (w->x < 0 || w->y < 0 || int64_t{w->x} + w->w > parent_w ||
            int64_t{w->y} + w->h > parent_h) {
            out += "<div class='box_wrn'>Warning: element doesn't fit inside parent</div>";
            ++totals.warnings;
        }
        if (w->bg != nullptr && (w->bg->width != w->w || w->bg->height != w->h)) {
            out += "<div class='box_wrn'>Warning: background image size mismatch</div>";
            ++totals.warnings;
        }
        out += "</div>";
        if (w->child != nullptr) {
            Appendf(out, "<div id='bdy%08lX' class='tv_body'>", handle);
            WriteInfoList(out, w->child, w->w, w->h, totals);
            out += "</div>";
        }
        ++totals.windows;
    }
}

constexpr const char kInfoScript[] =
    "<script type='text/javascript'>\n"
    "function tv_toggle(e) {\n"
    "  var node = e.currentTarget || e.target;\n"
    "  if (!node.id || node.id.substring(0, 3) != 'nod') return;\n"
    "  var body = document.getElementById('bdy' + node.id.substring(3));\n"
    "  if (!body) return;\n"
    "  if (body.style.display == 'none') {\n"
    "    body.style.display = 'block';\n"
    "    node.style.borderColor = 'blue';\n"
    "  } else {\n"
    "    body.style.display = 'none';\n"
    "    node.style.borderColor = 'red';\n"
    "  }\n"
    "}\n"
    "</script>\n";

void GuiInfoPage(void*, HttpConn* conn) {
    std::string body = kInfoScript;
    body += "<div>";
    InfoTotals totals;
    {
        Guard lock(Gui_Lock());
        WriteInfoList(body, g_top, g_screen ? g_screen->width : 0, g_screen ? g_screen->height : 0,
                      totals);
    }
    body += "</div>";
    Appendf(body, "Total: %d windows<br>\n", totals.windows);
    Appendf(body, "Total: %d warnings<br>\n", totals.warnings);
    Http_Write(conn, body.data(), body.size());
}

void WriteToConn(void* context, const uint8_t* bytes, size_t length) {
    Http_Write(static_cast<HttpConn*>(context), bytes, length);
}

void ScreenshotPage(void*, HttpConn* conn) {
    // The window thread may free the screen image on a resize: take a private copy under the
    // lock and encode it after releasing the lock, so a slow encoder or client holds nothing up.
    ImgPtr copy;
    {
        Guard lock(Gui_Lock());
        if (g_screen != nullptr) {
            copy.reset(Img_New(g_screen->width, g_screen->height, 0));
            if (copy)
                std::memcpy(copy->pixels, g_screen->pixels,
                            size_t(g_screen->width) * size_t(g_screen->height) * 4);
        }
    }
    if (!copy) {
        Http_SetStatus(conn, "404 Not Found");
        Http_SendHeader(conn);
        return;
    }
    char type[8];
    Cfg_GetString(type, "jpg", "screenshot.type", sizeof type);
    if (std::strcmp(type, "png") == 0) {
        Http_SetContentType(conn, "image/png");
        Img_WritePng(nullptr, copy.get(), conn, &WriteToConn);
        return;
    }
    const int32_t setting = std::clamp(Cfg_GetInt(2, "screenshot.quality"), 0, 2);
    static constexpr int kQuality[] = {80, 90, 100};
    std::unique_ptr<uint8_t[]> jpeg;
    size_t length = 0;
    if (!Img_EncodeJpeg(copy.get(), kQuality[setting], &jpeg, &length)) {
        Http_SetStatus(conn, "500 Internal Server Error");
        Http_SendHeader(conn);
        return;
    }
    Http_SetContentType(conn, "image/jpeg");
    Http_Write(conn, jpeg.get(), length);
}

void RegisterPages() {
    if (g_pages_registered) return;
    g_pages_registered = true;
    Http_Register("/guiinfo", true, true, &GuiInfoPage, nullptr);
    Http_Register("/screenshot", false, true, &ScreenshotPage, nullptr);
}

}  // namespace

std::recursive_mutex& Gui_Lock() {
    static std::recursive_mutex lock;
    return lock;
}

GuiHandle Gui_CreateWnd(GuiHandle parent_handle, const char* class_name, int32_t x, int32_t y,
                        int32_t w, int32_t h, uint32_t data_size, GuiWndProc proc, Img* bg) {
    if (proc == nullptr) return 0;
    GuiWnd* parent = nullptr;
    if (parent_handle != 0 && (parent = Lookup(parent_handle)) == nullptr) return 0;
    GuiWnd* wnd = AllocRecord(data_size);
    if (wnd == nullptr) return 0;
    wnd->parent = parent;
    wnd->flags = kGuiVisible;
    wnd->x = x;
    wnd->y = y;
    wnd->w = w;
    wnd->h = h;
    wnd->bg = bg;
    std::snprintf(wnd->class_name, sizeof wnd->class_name, "%s", class_name ? class_name : "");
    wnd->proc = proc;
    UpdateRects(wnd);
    {
        Guard lock(Gui_Lock());
        GuiWnd** link = ListOf(parent);
        while (*link != nullptr) link = &(*link)->next;
        *link = wnd;
        if (!AllocHandle(wnd)) {
            *link = nullptr;
            FreeRecord(wnd);
            return 0;
        }
    }
    const GuiHandle handle = wnd->handle;
    if (bg != nullptr) Gui_DrawImage(handle, bg, 0, 0, 0, 0, w, h, 2);
    return handle;
}

void Gui_DestroyWnd(GuiHandle handle) {
    Guard lock(Gui_Lock());
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr || (wnd->flags & kGuiDying)) return;
    wnd->flags |= kGuiDying;
    Gui_Dispatch(handle, GuiMsg_Destroy, 0, 0);
    // Before the children go: a captured or hovered child would be freed memory afterwards.
    if (InSubtree(g_capture, wnd)) g_capture = nullptr;
    if (InSubtree(g_hover, wnd)) g_hover = nullptr;
    DestroyChildren(wnd);
    InvalidateWnd(wnd, 0, 0, wnd->w, wnd->h);
    Unlink(wnd);
    FreeHandle(wnd);
    FreeRecord(wnd);
}

GuiWnd* Gui_GetWnd(GuiHandle handle) {
    return Lookup(handle);
}

void* Gui_GetWndData(GuiHandle handle) {
    GuiWnd* wnd = Lookup(handle);
    return wnd != nullptr ? static_cast<void*>(wnd + 1) : nullptr;
}

GuiHandle Gui_GetParent(GuiHandle handle) {
    GuiWnd* wnd = Lookup(handle);
    return wnd != nullptr && wnd->parent != nullptr ? wnd->parent->handle : 0;
}

void** Gui_GetUserSlot(GuiHandle handle) {
    GuiWnd* wnd = Lookup(handle);
    return wnd != nullptr ? &wnd->user : nullptr;
}

void Gui_SetScriptHookProc(GuiWndProc hook) {
    g_script_hook = hook;
}

void Gui_SetScriptHook(GuiHandle handle) {
    if (GuiWnd* wnd = Lookup(handle)) {
        Guard lock(Gui_Lock());
        wnd->hook = g_script_hook;
    }
}

int32_t Gui_SendMsg(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3) {
    GuiWnd* wnd = Lookup(handle);
    return wnd != nullptr ? wnd->proc(handle, msg, p1, p2, p3) : 0;
}

int32_t Gui_Dispatch(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2) {
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr) return 0;
    if (wnd->hook != nullptr) {
        if (const int32_t r = wnd->hook(handle, msg, p1, p2, 0)) return r;
        // The hook may have destroyed the window.
        wnd = Resolve(handle);
        if (wnd == nullptr) return 0;
    }
    return wnd->proc(handle, msg, p1, p2, 0);
}

int32_t Gui_QueryHook(GuiHandle handle, uint32_t p1, uint32_t p2) {
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr || wnd->hook == nullptr) return 0;
    return wnd->hook(handle, GuiMsg_Notify, p1, p2, 0);
}

void Gui_MoveWnd(GuiHandle handle, int32_t x, int32_t y) {
    Guard lock(Gui_Lock());
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr) return;
    InvalidateWnd(wnd, 0, 0, wnd->w, wnd->h);
    wnd->x = x;
    wnd->y = y;
    UpdateRects(wnd);
    RepaintWnd(wnd);
}

void Gui_ShowWnd(GuiHandle handle) {
    Guard lock(Gui_Lock());
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr || (wnd->flags & kGuiVisible)) return;
    wnd->flags |= kGuiVisible;
    RepaintWnd(wnd);
}

void Gui_HideWnd(GuiHandle handle) {
    Guard lock(Gui_Lock());
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr || !(wnd->flags & kGuiVisible)) return;
    InvalidateWnd(wnd, 0, 0, wnd->w, wnd->h);
    wnd->flags &= ~kGuiVisible;
}

void Gui_SetInput(GuiHandle handle, bool on) {
    Guard lock(Gui_Lock());
    if (GuiWnd* wnd = Lookup(handle)) {
        if (on)
            wnd->flags |= kGuiInput;
        else
            wnd->flags &= ~kGuiInput;
    }
}

void Gui_RefreshWnd(GuiHandle handle) {
    Guard lock(Gui_Lock());
    if (GuiWnd* wnd = Lookup(handle)) RedrawWnd(wnd);
}

void Gui_SetBg(GuiHandle handle, Img* image) {
    Guard lock(Gui_Lock());
    if (GuiWnd* wnd = Lookup(handle)) {
        wnd->bg = image;
        RedrawWnd(wnd);
    }
}

void Gui_SetBgOffset(GuiHandle handle, int32_t x, int32_t y) {
    Guard lock(Gui_Lock());
    if (GuiWnd* wnd = Lookup(handle)) {
        wnd->bg_x = x;
        wnd->bg_y = y;
        RedrawWnd(wnd);
    }
}

void Gui_DrawImage(GuiHandle handle, const Img* image, int32_t dx, int32_t dy, int32_t sx,
                   int32_t sy, int32_t w, int32_t h, uint32_t flags) {
    Guard lock(Gui_Lock());
    GuiWnd* wnd = Lookup(handle);
    if (wnd == nullptr || g_screen == nullptr || !Shown(wnd)) return;
    const int32_t x = Add32(wnd->left, dx), y = Add32(wnd->top, dy);
    if (flags & 1) {
        PaintBehind(wnd, dx, dy, w, h);
        if (wnd->bg != nullptr)
            Draw_Blend(g_screen, x, y, wnd->bg, Add32(wnd->bg_x, dx), Add32(wnd->bg_y, dy), w, h);
    }
    if (image != nullptr) {
        if (flags & 2)
            Draw_Blend(g_screen, x, y, image, sx, sy, w, h);
        else
            Draw_Copy(g_screen, x, y, image, sx, sy, w, h);
    }
    Invalidate(x, y, w, h);
}

void Gui_InvalidateRect(GuiHandle handle, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    Guard lock(Gui_Lock());
    if (GuiWnd* wnd = Lookup(handle)) InvalidateWnd(wnd, dx, dy, w, h);
}

void Gui_RepaintAll() {
    Guard lock(Gui_Lock());
    if (g_screen == nullptr) return;
    FillScreenBg(0, 0, g_screen->width, g_screen->height);
    // A Paint handler may destroy later windows: walk by handle.
    for (GuiWnd* w = g_top; w != nullptr;) {
        const GuiHandle handle = w->handle;
        if (w->flags & kGuiVisible) PaintTree(w);
        w = Resolve(handle);
        if (w != nullptr) w = w->next;
    }
    Invalidate(0, 0, g_screen->width, g_screen->height);
}

// ---- input ----

void Gui_MouseDown(int32_t x, int32_t y, bool right) {
    if (right) {
        GuiWnd* target = g_capture != nullptr ? g_capture : InputWindowAt(x, y);
        if (target != nullptr) DispatchAt(target, GuiMsg_RightDown, x, y);
        return;
    }
    g_capture = InputWindowAt(x, y);
    if (g_capture != nullptr) DispatchAt(g_capture, GuiMsg_LeftDown, x, y);
}

void Gui_MouseUp(int32_t x, int32_t y, bool right) {
    if (right) {
        GuiWnd* target = g_capture != nullptr ? g_capture : InputWindowAt(x, y);
        if (target != nullptr) DispatchAt(target, GuiMsg_RightUp, x, y);
        return;
    }
    if (g_capture == nullptr) {
        if (GuiWnd* target = InputWindowAt(x, y)) DispatchAt(target, GuiMsg_LeftUp, x, y);
        return;
    }
    const GuiHandle captured = g_capture->handle;
    DispatchAt(g_capture, GuiMsg_LeftUp, x, y);
    GuiWnd* under = InputWindowAt(x, y);
    if (under != nullptr && under->handle != captured) DispatchAt(under, GuiMsg_Enter, x, y);
    g_capture = nullptr;
}

void Gui_MouseWheel(int32_t x, int32_t y, int32_t notches) {
    GuiWnd* target = g_capture != nullptr ? g_capture : InputWindowAt(x, y);
    if (target != nullptr)
        DispatchPacked(target, GuiMsg_Wheel, x, y, static_cast<uint32_t>(notches));
}

void Gui_KeyCharAt(uint32_t character, int32_t x, int32_t y) {
    GuiWnd* target = g_capture != nullptr ? g_capture : InputWindowAt(x, y);
    if (target != nullptr) DispatchPacked(target, GuiMsg_Char, x, y, character);
}

void Gui_KeyChar(uint32_t character) {
    Gui_KeyCharAt(character, GuiWin_PointerX(), GuiWin_PointerY());
}

void Gui_TrackPointerAt(int32_t x, int32_t y) {
    if (g_capture != nullptr) {
        GuiWnd* captured = g_capture;
        const GuiHandle handle = captured->handle;
        const bool inside = captured->left <= x && x < captured->right && captured->top <= y &&
                            y < captured->bottom;
        if (inside && g_hover == nullptr) {
            g_hover = captured;
            DispatchAt(captured, GuiMsg_Enter, x, y);
        } else if (!inside && g_hover != nullptr) {
            g_hover = nullptr;
            Gui_Dispatch(handle, GuiMsg_Leave, 0, 0);
        }
        if ((captured = Resolve(handle)) != nullptr) DispatchAt(captured, GuiMsg_Move, x, y);
        return;
    }
    GuiWnd* under = InputWindowAt(x, y);
    if (under != g_hover) {
        const GuiHandle old = g_hover != nullptr ? g_hover->handle : 0;
        const GuiHandle now = under != nullptr ? under->handle : 0;
        g_hover = under;
        if (old != 0) Gui_Dispatch(old, GuiMsg_Leave, 0, 0);
        if (now != 0 && (under = Resolve(now)) != nullptr) DispatchAt(under, GuiMsg_Enter, x, y);
        under = Resolve(now);
    }
    if (under != nullptr) DispatchAt(under, GuiMsg_Move, x, y);
}

void Gui_TrackPointer() {
    Gui_TrackPointerAt(GuiWin_PointerX(), GuiWin_PointerY());
}

namespace {

TouchSlot* FindTouch(uint32_t contact) {
    for (TouchSlot& slot : g_touch)
        if (slot.handle != 0 && slot.contact == contact) return &slot;
    return nullptr;
}

}  // namespace

void Gui_TouchDown(uint32_t id, int32_t x, int32_t y) {
    TouchSlot* slot = FindTouch(id);
    for (uint32_t i = 0; slot == nullptr && i < kTouchSlots; ++i)
        if (g_touch[i].handle == 0) slot = &g_touch[i];
    if (slot == nullptr) return;
    GuiWnd* target = InputWindowAt(x, y);
    if (target == nullptr) {
        *slot = TouchSlot{};
        return;
    }
    *slot = TouchSlot{target->handle, id};
    DispatchAt(target, GuiMsg_LeftDown, x, y);
}

void Gui_TouchMove(uint32_t id, int32_t x, int32_t y) {
    TouchSlot* slot = FindTouch(id);
    if (slot == nullptr) return;
    GuiWnd* target = Lookup(slot->handle);
    if (target == nullptr) {
        *slot = TouchSlot{};
        return;
    }
    DispatchAt(target, GuiMsg_Move, x, y);
}

void Gui_TouchUp(uint32_t id, int32_t x, int32_t y) {
    TouchSlot* slot = FindTouch(id);
    if (slot == nullptr) return;
    GuiWnd* target = Lookup(slot->handle);
    *slot = TouchSlot{};
    if (target != nullptr) DispatchAt(target, GuiMsg_LeftUp, x, y);
}

// ---- surface ----

bool Gui_Init(int32_t w, int32_t h) {
    if (g_screen == nullptr) {
        RegisterPages();
        Img* image = GuiWin_Init(w, h);
        if (image == nullptr) return false;
        {
            Guard lock(Gui_Lock());
            g_screen = image;
            g_screen_external = false;
        }
        Gui_RepaintAll();
        return true;
    }
    if (g_screen->width == w && g_screen->height == h) return true;
    {
        Guard lock(Gui_Lock());
        Img* image = GuiWin_Resize(w, h);
        if (image == nullptr) return false;
        Img* old = g_screen;
        g_screen = image;
        if (!g_screen_external) Img_Free(old);
        g_screen_external = false;
    }
    Gui_RepaintAll();
    return true;
}

bool Gui_InitWithImage(Img* image) {
    if (image == nullptr || g_screen != nullptr) return false;
    RegisterPages();
    {
        Guard lock(Gui_Lock());
        g_screen = image;
        g_screen_external = true;
    }
    Gui_RepaintAll();
    return true;
}

void Gui_Shutdown() {
    bool from_window = false;
    {
        Guard lock(Gui_Lock());
        // Every window is told it goes, so widgets free what they own; whatever is left after
        // that (nothing, unless a procedure refused to go) is freed without messages.
        while (g_top != nullptr) {
            GuiWnd* top = g_top;
            Gui_DestroyWnd(top->handle);
            if (g_top == top) break;
        }
        FreeAll(g_top);
        g_top = nullptr;
        std::fill(std::begin(g_table), std::end(g_table), nullptr);
        g_next_slot = 0;
        g_capture = nullptr;
        g_hover = nullptr;
        std::fill(std::begin(g_touch), std::end(g_touch), TouchSlot{});
        from_window = g_screen != nullptr && !g_screen_external;
        g_screen = nullptr;
        g_screen_external = false;
        g_bg_image = nullptr;
        g_bg_color = 0;
    }
    if (from_window) GuiWin_Shutdown();
}

Img* Gui_ScreenImage() {
    return g_screen;
}

Img* Gui_BgImage() {
    return g_bg_image;
}

void Gui_SetBgImage(Img* image) {
    g_bg_image = image;
}

uint32_t Gui_BgColor() {
    return g_bg_color;
}

void Gui_SetBgColor(uint32_t colour) {
    g_bg_color = colour;
}
