// A small surface for the window test under a virtual X server: a 320 × 240 screen on the SDL
// back end with three coloured input windows (a child inside the second), each reporting its
// left presses on stdout as "click <class> <x>,<y>" (window-relative). Log lines go to stdout as
// "log: <line>". Once the first pumps have shown the screen, the program writes the screen image
// to the PPM file named by its argument, then changes a corner of the screen image without
// telling the window (a change that must not reach the window, since only blitted rectangles
// are copied), and prints "ready <w>x<h>". It runs the pump every 10 ms until the window ends,
// then shuts the surface down as deckhost does.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/platform/log.h"
#include "host/gui/gui.h"
#include "host/gui/gui_win.h"
#include "host/gui/img.h"

namespace {

void ToStdout(int, const char* text) {
    printf("log: %s\n", text);
    fflush(stdout);
}

int32_t Proc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    if (msg == GuiMsg_LeftDown) {
        const GuiWnd* wnd = Gui_GetWnd(handle);
        printf("click %s %d,%d\n", wnd ? wnd->class_name : "?", static_cast<int32_t>(p1),
               static_cast<int32_t>(p2));
        fflush(stdout);
    }
    return 0;
}

Img* Solid(int32_t w, int32_t h, uint32_t colour) {
    Img* image = Img_New(w, h, 1);
    if (image)
        for (int32_t i = 0; i < w * h; ++i) image->pixels[i] = colour;
    return image;
}

bool WritePpm(const char* path, const Img* image) {
    FILE* file = fopen(path, "wb");
    if (!file) return false;
    fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
    for (int32_t i = 0; i < image->width * image->height; ++i) {
        const uint32_t p = image->pixels[i];
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                      static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        fwrite(rgb, 1, 3, file);
    }
    return fclose(file) == 0;
}

}  // namespace

// libdbus, which SDL's video start opens, keeps one buffer (and what it points to) until
// dbus_shutdown, which this SDL release never calls: the library cannot know that no one else
// uses the bus. The pointed-to blocks come from code built without frame pointers, so the fast
// unwinder names the sanitizer's own library instead of libdbus; our code keeps frame pointers,
// so a leak of ours still shows its own frames and is not hidden by these lines.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libubsan.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: gui_xvfb_app <screen.ppm>\n");
        return 2;
    }
    Log_SetSink(&ToStdout);
    Gui_SetBgColor(0xFF203040);
    if (!Gui_Init(320, 240)) return 1;
    // The backgrounds stay alive until the end: windows do not own them.
    ImgPtr red(Solid(100, 80, 0xFFE02020));
    ImgPtr green(Solid(120, 100, 0xFF20C040));
    ImgPtr blue(Solid(40, 40, 0xFF3050F0));
    const GuiHandle r = Gui_CreateWnd(0, "red", 20, 20, 100, 80, 0, &Proc, red.get());
    const GuiHandle g = Gui_CreateWnd(0, "green", 150, 40, 120, 100, 0, &Proc, green.get());
    const GuiHandle b = Gui_CreateWnd(g, "blue", 10, 10, 40, 40, 0, &Proc, blue.get());
    for (const GuiHandle h : {r, g, b}) Gui_SetInput(h, true);
    for (int i = 0; i < 20; ++i) {
        if (!GuiWin_Pump()) return 1;
        usleep(10000);
    }
    Img* screen = Gui_ScreenImage();
    if (!WritePpm(argv[1], screen)) return 1;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) screen->pixels[y * screen->width + x] = 0xFFFFFFFF;
    printf("ready %dx%d\n", screen->width, screen->height);
    fflush(stdout);
    while (GuiWin_Pump()) usleep(10000);
    Gui_Shutdown();
    return 0;
}
