// Throughput of the drawing primitives on a 1280 × 800 picture, in megapixels per second, with
// memcpy of the same bytes (the floor of any pixel-moving work) as the reference: the `ratio:`
// line after a figure is its time over the memcpy time, both measured in short turns taken in
// alternation and each the median of its turns, so that load from elsewhere on the machine
// weighs on both alike. Then the work that one repaint of the
// surface does: background tiling, the rotation of a knob, a full repaint of a screen holding
// 200 windows through the window tree, and a JPEG screenshot of that screen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/timing.h"
#include "host/gui/draw.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"

namespace {

constexpr int32_t kW = 1280, kH = 800;
constexpr double kPixels = double(kW) * kH;
const auto kRun = std::chrono::milliseconds(700);

// A picture whose pixels live in a vector, independent of the image loaders.
struct Pic {
    Img img{};
    std::vector<uint32_t> px;
    Pic(int32_t w, int32_t h) : px(size_t(w) * size_t(h)) {
        img.width = w;
        img.height = h;
        img.alpha = 1;
        img.pixels = px.data();
    }
};

// Smooth colours with every alpha from 0 to 255 across a row.
void Gradient(Pic& p) {
    for (int32_t y = 0; y < p.img.height; ++y)
        for (int32_t x = 0; x < p.img.width; ++x)
            p.px[size_t(y) * size_t(p.img.width) + size_t(x)] =
                uint32_t(x & 0xFF) << 24 | uint32_t(y & 0xFF) << 16 |
                uint32_t((x + y) & 0xFF) << 8 | uint32_t((x * 3) & 0xFF);
}

double Mpix(double ns_per_call, double pixels) {
    return pixels / ns_per_call * 1e3;
}

constexpr int kTurns = 25;
const auto kTurn = std::chrono::milliseconds(28);

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// op over `pixels` pixels, and ref (a memcpy of a whole picture, kPixels) in alternation; the
// ratio is op's time over the memcpy of as many pixels.
template <class Op, class Ref>
void Figure(const char* name, Op op, double pixels, Ref ref) {
    std::vector<double> op_ns, ref_ns;
    for (int i = 0; i < kTurns; ++i) {
        op_ns.push_back(Bench_NsPerRun(op, kTurn, i == 0 ? 10 : 1, 4));
        ref_ns.push_back(Bench_NsPerRun(ref, kTurn, i == 0 ? 10 : 1, 4));
    }
    const double ns = Median(op_ns), ref_per_pixel = Median(ref_ns) / kPixels;
    std::printf("%s: %.0f Mpx/s\n", name, Mpix(ns, pixels));
    std::printf("ratio: %.2f\n", ns / (ref_per_pixel * pixels));
}

int32_t Paintless(GuiHandle, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}

}  // namespace

int main() {
    Pic screen(kW, kH), src(kW, kH), narrow(1100, 760), knob(64, 64), knob_out(64, 64);
    Pic bg(256, 256);
    Gradient(src);
    Gradient(narrow);
    Gradient(knob);
    Gradient(bg);
    Pic ref_dst(kW, kH);

    // Reference: memcpy of one full picture.
    const auto copy_picture = [&] {
        std::memcpy(ref_dst.px.data(), src.px.data(), src.px.size() * 4);
    };
    const double memcpy_ns = Bench_NsPerRun(copy_picture, kRun);
    std::printf("memcpy: %.0f Mpx/s\n", Mpix(memcpy_ns, kPixels));

    uint32_t colour = 0x80102030u;
    Figure(
        "fill_full", [&] { Draw_FillRect(&screen.img, 0, 0, kW, kH, ++colour); }, kPixels,
        copy_picture);
    // Not full width: row by row, a window-sized rectangle.
    const double rect_px = 1100.0 * 760.0;
    Figure(
        "fill_rect", [&] { Draw_FillRect(&screen.img, 90, 20, 1100, 760, ++colour); }, rect_px,
        copy_picture);
    Figure(
        "copy_full", [&] { Draw_Copy(&screen.img, 0, 0, &src.img, 0, 0, kW, kH); }, kPixels,
        copy_picture);
    Figure(
        "copy_rect", [&] { Draw_Copy(&screen.img, 90, 20, &narrow.img, 0, 0, 1100, 760); }, rect_px,
        copy_picture);
    Figure(
        "blend_full", [&] { Draw_Blend(&screen.img, 0, 0, &src.img, 0, 0, kW, kH); }, kPixels,
        copy_picture);
    Figure(
        "blend_rect", [&] { Draw_Blend(&screen.img, 90, 20, &narrow.img, 0, 0, 1100, 760); },
        rect_px, copy_picture);
    // Compose over a half-transparent picture: most pixels take the floating-point path.
    Pic under(kW, kH);
    Gradient(under);
    for (uint32_t& p : under.px) p = (p & 0x00FFFFFFu) | 0x80000000u;
    Figure(
        "compose_full",
        [&] {
            std::memcpy(screen.px.data(), under.px.data(), under.px.size() * 4);
            Draw_Compose(&screen.img, 0, 0, &src.img, kW, kH);
        },
        kPixels, copy_picture);
    Figure(
        "tile_full", [&] { Draw_TileFrom(&screen.img, &bg.img, 0, 0, kW, kH); }, kPixels,
        copy_picture);
    double angle = 0;
    const double rotate_ns =
        Bench_NsPerRun([&] { Draw_Rotate(&knob.img, &knob_out.img, angle += 1.5); }, kRun);
    std::printf("rotate_64x64: %.1f us\n", rotate_ns / 1e3);

    // A full repaint through the window tree: the screen background tiled, then 200 windows
    // with half-transparent pictures blended over it, in a 20 × 10 grid of 64 × 64 windows
    // with their neighbours overlapping by a few pixels.
    Pic win_bg(64, 64);
    Gradient(win_bg);
    for (uint32_t& p : win_bg.px) p = (p & 0x00FFFFFFu) | 0xC0000000u;
    if (!Gui_InitWithImage(&screen.img)) {
        std::printf("repaint_200: unavailable (no window tree)\n");
    } else {
        Gui_SetBgImage(&bg.img);
        int made = 0;
        for (int i = 0; i < 200; ++i)
            made += Gui_CreateWnd(0, "bench", (i % 20) * 62 + 8, (i / 20) * 76 + 10, 64, 64, 0,
                                  Paintless, &win_bg.img) != 0;
        const double repaint_ns = Bench_NsPerRun([] { Gui_RepaintAll(); }, kRun, 3, 4);
        std::printf("repaint_200_windows: %.2f ms (%d windows)\n", repaint_ns / 1e6, made);
        std::printf("ratio: %.2f\n", repaint_ns / memcpy_ns);
    }

    // The screenshot page's work: the screen as JPEG at the default quality.
    std::unique_ptr<uint8_t[]> jpeg;
    size_t length = 0;
    const double jpeg_ns = Bench_NsPerCall(
        [&] { return Img_EncodeJpeg(&screen.img, 75, &jpeg, &length); }, kRun, 2, 2);
    if (jpeg_ns < 0) {
        std::printf("jpeg_screenshot: unavailable (encoder refused the picture)\n");
    } else {
        std::printf("jpeg_screenshot: %.2f ms\n", jpeg_ns / 1e6);
        std::printf("jpeg_bytes: %zu bytes\n", length);
        std::printf("ratio: %.1f\n", jpeg_ns / memcpy_ns);
    }
    Gui_Shutdown();
    return 0;
}
