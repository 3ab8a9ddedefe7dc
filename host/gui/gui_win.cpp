// The host window: the one place where the screen image meets the window system.
//
// Two back ends sit behind the same entry points. The SDL2 back end opens one fixed-size window
// titled "Quenda GUI" and copies only the dirty rectangles of the screen image into the window
// surface; the offscreen back end has no window at all, and the screen image (which /screenshot
// encodes) is the only output. Which one runs is decided when the surface is made: offscreen when
// the setting gui.offscreen is 1, when neither DISPLAY nor WAYLAND_DISPLAY is set, or when SDL
// cannot start its video subsystem or open the window; SDL2 otherwise.
//
// Input always travels as SDL event records, whichever back end runs: the SDL back end polls
// them from SDL, tests queue them with GuiWin_InjectEvent, and one translation turns them into
// the window tree's Gui_* calls. So what a test injects takes the very path a real click takes,
// including the rule that mouse events SDL makes up from touch are dropped (the touch arrives
// as finger events of its own, and a press must reach the tree once).
//
// Invariants: the screen image exists from a successful GuiWin_Init to GuiWin_Shutdown and is
// the tree's Gui_ScreenImage; the window (SDL only) lives from GuiWin_Init until Esc or the close
// box, after which every pump returns false. The dirty list never holds a rectangle outside the
// screen image. Pointer motion reaches the tree at most once per pump.
//
// Threads: the window thread only, except GuiWin_Wake (any thread). The screen image is read by the HTTP thread's /screenshot
// under the GUI lock, which the tree takes while it swaps images; nothing here touches the pixels.
#include "host/gui/gui_win.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "host/gui/gui.h"

namespace {

using quenda::kLogInfo;
using quenda::kLogNotice;
using quenda::kLogWarning;

constexpr int32_t kMaxSide = 2048;
// Past this many separate rectangles one bounding box is cheaper than the bookkeeping.
constexpr size_t kMaxDirty = 32;
constexpr const char* kTitle = "Quenda GUI";

enum class Backend { kNone, kSdl, kOffscreen };

struct State {
    Backend backend = Backend::kNone;
    Img* image = nullptr;
    SDL_Window* window = nullptr;
    bool video_started = false;
    // Esc or the close box ended the window; every later pump reports the end.
    bool ended = false;
    int32_t pointer_x = -1, pointer_y = -1;
    // The position last handed to the tree (Gui_TrackPointer). Both start as "no pointer seen",
    // so neither a key nor the first pump acts on a place the pointer never was.
    int32_t tracked_x = -1, tracked_y = -1;
    GuiWinRect dirty[kMaxDirty];
    size_t dirty_count = 0;
    std::deque<SDL_Event> injected;
};
State g;

// The wake-up of the window thread's wait (GuiWin_Wake, any thread): a user event pushed into
// SDL's queue, which SDL's own wait returns for. Pushed only while the video subsystem runs;
// the lock keeps a push from meeting SDL's stop.
std::mutex g_wake_lock;
bool g_wake_live = false;  // under g_wake_lock

bool SizeOk(int32_t w, int32_t h) {
    return w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide;
}

Img* NewScreenImage(int32_t w, int32_t h) {
    Img* image = Img_New(w, h, 0);
    if (image)
        memset(image->pixels, 0,
               static_cast<size_t>(w) * static_cast<size_t>(h) * sizeof(uint32_t));
    return image;
}

bool OffscreenWanted() {
    if (Cfg_GetInt(0, "gui.offscreen") == 1) return true;
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    return !(x11 && *x11) && !(wayland && *wayland);
}

void StopVideo() {
    {
        std::lock_guard lock(g_wake_lock);
        g_wake_live = false;
    }
    if (g.window) SDL_DestroyWindow(g.window);
    g.window = nullptr;
    if (g.video_started) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        // Only SDL_Quit closes what SDL opened beside the subsystems (its bus connection).
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    }
    g.video_started = false;
}

bool StartVideo() {
    // deckhost takes SIGINT and SIGTERM itself (thread "Host signals"); SDL must not turn them
    // into quit events. Touch reaches us as fingers, so SDL need not make mouse events of it
    // (those it still makes are dropped by the translation).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        Log_Printf(kLogNotice, "guiwin: no video (%s), running offscreen", SDL_GetError());
        return false;
    }
    g.video_started = true;
    std::lock_guard lock(g_wake_lock);
    g_wake_live = true;
    return true;
}

void DesktopSize(int32_t* w, int32_t* h) {
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
        *w = mode.w;
        *h = mode.h;
    } else {
        *w = *h = 0;
    }
}

bool OpenWindow(int32_t w, int32_t h) {
    int32_t screen_w = 0, screen_h = 0, x = 0, y = 0;
    DesktopSize(&screen_w, &screen_h);
    GuiWin_Place(screen_w, screen_h, w, h, &x, &y);
    g.window = SDL_CreateWindow(kTitle, x, y, w, h, SDL_WINDOW_SHOWN);
    if (!g.window) {
        Log_Printf(kLogNotice, "guiwin: no window (%s), running offscreen", SDL_GetError());
        return false;
    }
    SDL_StartTextInput();
    return true;
}

void AddDirty(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (!g.image) return;
    // Clipped in 64 bits: a caller's x + w may not fit in 32.
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(int64_t{x} + w, g.image->width);
    const int64_t bottom = std::min<int64_t>(int64_t{y} + h, g.image->height);
    if (right <= left || bottom <= top) return;
    const GuiWinRect rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                          static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top)};
    for (size_t i = 0; i < g.dirty_count; ++i) {
        const GuiWinRect& d = g.dirty[i];
        if (rect.x >= d.x && rect.y >= d.y && rect.x + rect.w <= d.x + d.w &&
            rect.y + rect.h <= d.y + d.h)
            return;
    }
    if (g.dirty_count < kMaxDirty) {
        g.dirty[g.dirty_count++] = rect;
        return;
    }
    int32_t l = rect.x, t = rect.y, r = rect.x + rect.w, b = rect.y + rect.h;
    for (size_t i = 0; i < g.dirty_count; ++i) {
        l = std::min(l, g.dirty[i].x);
        t = std::min(t, g.dirty[i].y);
        r = std::max(r, g.dirty[i].x + g.dirty[i].w);
        b = std::max(b, g.dirty[i].y + g.dirty[i].h);
    }
    g.dirty[0] = GuiWinRect{l, t, r - l, b - t};
    g.dirty_count = 1;
}

// Copies the dirty rectangles into the window surface and shows them. The window surface is
// asked for each time: SDL replaces it when the window's size changes.
void Present() {
    if (g.dirty_count == 0) return;
    if (g.window && g.image) {
        SDL_Surface* surface = SDL_GetWindowSurface(g.window);
        if (surface && (!SDL_MUSTLOCK(surface) || SDL_LockSurface(surface) == 0)) {
            SDL_Rect rects[kMaxDirty];
            int count = 0;
            const uint32_t format = surface->format->format;
            // The image's pixels read as 0xAARRGGBB words: the same layout as these two.
            const bool same =
                format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888;
            const size_t image_pitch = static_cast<size_t>(g.image->width) * sizeof(uint32_t);
            for (size_t i = 0; i < g.dirty_count; ++i) {
                const GuiWinRect& d = g.dirty[i];
                const int32_t w = std::min(d.x + d.w, surface->w) - d.x;
                const int32_t h = std::min(d.y + d.h, surface->h) - d.y;
                if (w <= 0 || h <= 0) continue;
                const auto* src = reinterpret_cast<const uint8_t*>(g.image->pixels) +
                                  static_cast<size_t>(d.y) * image_pitch +
                                  static_cast<size_t>(d.x) * sizeof(uint32_t);
                auto* dst = static_cast<uint8_t*>(surface->pixels) +
                            static_cast<size_t>(d.y) * static_cast<size_t>(surface->pitch) +
                            static_cast<size_t>(d.x) * surface->format->BytesPerPixel;
                if (same) {
                    for (int32_t row = 0; row < h; ++row)
                        memcpy(dst + static_cast<size_t>(row) * surface->pitch,
                               src + static_cast<size_t>(row) * image_pitch,
                               static_cast<size_t>(w) * sizeof(uint32_t));
                } else {
                    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, src,
                                      static_cast<int>(image_pitch), format, dst, surface->pitch);
                }
                rects[count++] = SDL_Rect{d.x, d.y, w, h};
            }
            if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
            if (count > 0) SDL_UpdateWindowSurfaceRects(g.window, rects, count);
        }
    }
    g.dirty_count = 0;
}

void EndWindow() {
    g.ended = true;
    if (g.window) SDL_DestroyWindow(g.window);
    g.window = nullptr;
}

// The character a key gives where no text event comes: SDL reports only printable text, the
// window tree also takes Esc, Enter, Backspace, Tab and Ctrl+letter as codes.
uint32_t KeyCharacter(const SDL_Keysym& key) {
    switch (key.sym) {
        case SDLK_ESCAPE:
            return 27;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return 13;
        case SDLK_BACKSPACE:
            return 8;
        case SDLK_TAB:
            return 9;
        default:
            break;
    }
    if ((key.mod & KMOD_CTRL) && !(key.mod & KMOD_ALT) && key.sym >= SDLK_a && key.sym <= SDLK_z)
        return static_cast<uint32_t>(key.sym - SDLK_a + 1);
    return 0;
}

int32_t FingerCoordinate(float fraction, int32_t size) {
    return static_cast<int32_t>(fraction * static_cast<float>(size));
}

// Pointer motion is coalesced: the tree hears the pointer's position once, when it has changed
// since the tree last heard it.
void TrackPendingPointer() {
    if (g.pointer_x == g.tracked_x && g.pointer_y == g.tracked_y) return;
    g.tracked_x = g.pointer_x;
    g.tracked_y = g.pointer_y;
    Gui_TrackPointer();
}

// One event into the tree; false when it ended the window.
bool HandleEvent(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            EndWindow();
            return false;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    EndWindow();
                    return false;
                case SDL_WINDOWEVENT_LEAVE:
                    g.pointer_x = g.pointer_y = -1;
                    break;
                case SDL_WINDOWEVENT_EXPOSED:
                    if (g.image) AddDirty(0, 0, g.image->width, g.image->height);
                    break;
                default:
                    break;
            }
            return true;
        case SDL_MOUSEMOTION:
            if (event.motion.which == SDL_TOUCH_MOUSEID) return true;
            g.pointer_x = event.motion.x;
            g.pointer_y = event.motion.y;
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            // SDL keeps the mouse captured while a button is held (its auto-capture), so the
            // release comes here even outside the window.
            if (event.button.which == SDL_TOUCH_MOUSEID) return true;
            if (event.button.button != SDL_BUTTON_LEFT && event.button.button != SDL_BUTTON_RIGHT)
                return true;
            // The moves before a press or release reach the tree first: a drag that ends in the
            // same pump as its last move would otherwise stop short of where it was let go.
            TrackPendingPointer();
            const bool right = event.button.button == SDL_BUTTON_RIGHT;
            if (event.type == SDL_MOUSEBUTTONDOWN)
                Gui_MouseDown(event.button.x, event.button.y, right);
            else
                Gui_MouseUp(event.button.x, event.button.y, right);
            return true;
        }
        case SDL_MOUSEWHEEL: {
            if (event.wheel.which == SDL_TOUCH_MOUSEID || event.wheel.y == 0) return true;
            const int32_t notches =
                event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
            Gui_MouseWheel(event.wheel.mouseX, event.wheel.mouseY, notches);
            return true;
        }
        case SDL_TEXTINPUT:
            // Characters 1-127 only; the bytes of a longer UTF-8 sequence are all above 127.
            for (const char* c = event.text.text; *c; ++c) {
                const auto code = static_cast<unsigned char>(*c);
                if (code < 128) Gui_KeyChar(code);
            }
            return true;
        case SDL_KEYDOWN: {
            const uint32_t code = KeyCharacter(event.key.keysym);
            if (code == 0) return true;
            Gui_KeyChar(code);
            // Esc first reaches the window under the pointer, then ends the window.
            if (code == 27) {
                EndWindow();
                return false;
            }
            return true;
        }
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            if (event.tfinger.touchId == SDL_MOUSE_TOUCHID || !g.image) return true;
            g.pointer_x = g.pointer_y = -1;
            const auto id = static_cast<uint32_t>(event.tfinger.fingerId);
            const int32_t x = FingerCoordinate(event.tfinger.x, g.image->width);
            const int32_t y = FingerCoordinate(event.tfinger.y, g.image->height);
            if (event.type == SDL_FINGERDOWN)
                Gui_TouchDown(id, x, y);
            else if (event.type == SDL_FINGERMOTION)
                Gui_TouchMove(id, x, y);
            else
                Gui_TouchUp(id, x, y);
            return true;
        }
        default:
            return true;
    }
}

}  // namespace

void GuiWin_Place(int32_t screen_w, int32_t screen_h, int32_t w, int32_t h, int32_t* x,
                  int32_t* y) {
    *x = (screen_w - w) / 2;
    *y = std::max((screen_h - h) / 3, 0);
}

Img* GuiWin_Init(int32_t w, int32_t h) {
    // One surface at a time: a new size goes through GuiWin_Resize.
    if (g.image) return nullptr;
    g.backend = Backend::kOffscreen;
    if (!OffscreenWanted() && StartVideo()) g.backend = Backend::kSdl;
    Log_Printf(kLogInfo, "guiwin: Initializing GUI: [%s], %dx%d", GuiWin_BackendName(), w, h);
    if (!SizeOk(w, h)) {
        Log_Printf(kLogInfo, "guiwin: Unsupported GUI size");
        StopVideo();
        g.backend = Backend::kNone;
        return nullptr;
    }
    Img* image = NewScreenImage(w, h);
    if (!image) {
        Log_Printf(kLogWarning, "guiwin: no memory for a %dx%d screen image", w, h);
        StopVideo();
        g.backend = Backend::kNone;
        return nullptr;
    }
    if (g.backend == Backend::kSdl && !OpenWindow(w, h)) {
        StopVideo();
        g.backend = Backend::kOffscreen;
    }
    g.image = image;
    g.ended = false;
    g.pointer_x = g.pointer_y = -1;
    g.tracked_x = g.tracked_y = -1;
    g.dirty_count = 0;
    return image;
}

Img* GuiWin_Resize(int32_t w, int32_t h) {
    if (!g.image) return nullptr;
    if (!SizeOk(w, h)) {
        Log_Printf(kLogInfo, "guiwin: Unsupported GUI size");
        return nullptr;
    }
    Img* image = NewScreenImage(w, h);
    if (!image) {
        Log_Printf(kLogWarning, "guiwin: no memory for a %dx%d screen image", w, h);
        return nullptr;
    }
    if (g.window) {
        int32_t screen_w = 0, screen_h = 0, x = 0, y = 0;
        DesktopSize(&screen_w, &screen_h);
        GuiWin_Place(screen_w, screen_h, w, h, &x, &y);
        SDL_SetWindowSize(g.window, w, h);
        SDL_SetWindowPosition(g.window, x, y);
    }
    // The old image is the caller's to free; rectangles of it mean nothing in the new one.
    g.image = image;
    g.dirty_count = 0;
    return image;
}

bool GuiWin_Pump() {
    if (!g.image || g.ended) return false;
    while (!g.injected.empty()) {
        const SDL_Event event = g.injected.front();
        g.injected.pop_front();
        if (!HandleEvent(event)) return false;
    }
    if (g.window) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (!HandleEvent(event)) return false;
    }
    TrackPendingPointer();
    Present();
    return true;
}

int GuiWin_Wait(uint32_t ms) {
    if (!g.window) return -1;
    if (!g.injected.empty()) return 1;
    // With no event to fill in SDL leaves the event in its queue for the pump.
    return SDL_WaitEventTimeout(nullptr, static_cast<int>(std::min<uint32_t>(ms, INT32_MAX))) == 1
               ? 1
               : 0;
}

void GuiWin_Wake() {
    std::lock_guard lock(g_wake_lock);
    if (!g_wake_live) return;
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    // A full SDL queue has events the pump will take anyway: the wait ends regardless.
    (void)SDL_PushEvent(&event);
}

bool GuiWin_LoopPump() {
    return g.backend == Backend::kNone || GuiWin_Pump();
}

void GuiWin_Blit(int32_t x, int32_t y, int32_t w, int32_t h) {
    AddDirty(x, y, w, h);
}

void GuiWin_Shutdown() {
    if (g.image) Log_Printf(kLogInfo, "guiwin: GUI is shut down");
    StopVideo();
    Img_Free(g.image);
    g = State{};
}

int32_t GuiWin_PointerX() {
    return g.pointer_x;
}
int32_t GuiWin_PointerY() {
    return g.pointer_y;
}

const char* GuiWin_BackendName() {
    return g.backend == Backend::kSdl ? "sdl" : "offscreen";
}

void GuiWin_SetTitle(const char* title) {
    if (g.window && title) SDL_SetWindowTitle(g.window, title);
}

void GuiWin_InjectEvent(const SDL_Event& event) {
    g.injected.push_back(event);
}

size_t GuiWin_DirtyRects(GuiWinRect* out, size_t max) {
    const size_t count = std::min(max, g.dirty_count);
    std::copy(g.dirty, g.dirty + count, out);
    return g.dirty_count;
}
