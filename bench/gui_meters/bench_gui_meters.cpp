// One meter tick of a full console screen: 150 bar meters (10 × 200, 20 bars, peak half) each
// receive GuiMsg_MeterValue with a level that wanders as programme audio does, on the window
// thread, through the window tree. An update draws only the bars between the old and the new level
// and at most two peak bars, so the tick should cost a small part of redrawing every bar whole;
// the reference is memcpy of all 150 meters' pixels, the floor of such a full redraw.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/support/timing.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"
#include "host/gui/widget_meter.h"

namespace {

constexpr int32_t kW = 1280, kH = 800, kMeters = 150, kMeterW = 10, kMeterH = 200;
const auto kRun = std::chrono::milliseconds(700);

// Levels in tenths of a dB: a random walk per meter between −600 and 0, peak a little above.
struct Walk {
    uint32_t seed = 1;
    int32_t Step(int32_t level) {
        seed = seed * 1103515245u + 12345u;
        const int32_t next = level + int32_t((seed >> 8) % 121) - 60;
        return next < -600 ? -600 : next > 0 ? 0 : next;
    }
};

}  // namespace

int main() {
    char pattern[] = "/tmp/bench_gui_meters.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(pattern);
    {
        ImgPtr bar(Img_New(kMeterW, 2 * kMeterH, 1));
        for (int32_t y = 0; y < 2 * kMeterH; ++y)
            for (int32_t x = 0; x < kMeterW; ++x)
                bar->pixels[y * kMeterW + x] =
                    y < kMeterH ? 0xFF000000u | uint32_t(y) << 16 | 0xC000u : 0xFFFFFFF0u;
        if (!Img_WritePng("bar.png", bar.get(), nullptr, nullptr)) return 1;
    }
    ImgPtr screen(Img_New(kW, kH, 1));
    Gui_SetBgColor(0xFF101820);
    if (!Gui_InitWithImage(screen.get())) return 1;

    const GuiMeterPoint scale[] = {{-600, 0}, {-200, 15}, {0, 20}};
    std::vector<GuiHandle> meters;
    for (int32_t i = 0; i < kMeters; ++i) {
        const int32_t x = 4 + (i % 75) * (kMeterW + 6), y = 20 + (i / 75) * (kMeterH + 40);
        const GuiHandle m = GuiMeter_New(0, x, y, kMeterW, kMeterH, "bar.png");
        if (m == 0) return 1;
        Gui_SendMsg(m, GuiMsg_MeterBars, 20, 0, 0);
        GuiMeter_SetPoints(m, scale);
        meters.push_back(m);
    }
    std::vector<int32_t> levels(kMeters, -300);
    Walk walk;
    const double tick_ns = Bench_NsPerRun(
        [&] {
            for (int32_t i = 0; i < kMeters; ++i) {
                levels[size_t(i)] = walk.Step(levels[size_t(i)]);
                const int32_t peak = levels[size_t(i)] + 30;
                Gui_SendMsg(meters[size_t(i)], GuiMsg_MeterValue, uint32_t(levels[size_t(i)]),
                            uint32_t(peak), 0);
            }
        },
        kRun, 10, 4);
    const double unchanged_ns = Bench_NsPerRun(
        [&] {
            for (int32_t i = 0; i < kMeters; ++i)
                Gui_SendMsg(meters[size_t(i)], GuiMsg_MeterValue, uint32_t(levels[size_t(i)]),
                            uint32_t(levels[size_t(i)] + 30), 0);
        },
        kRun, 10, 4);

    // Floor of redrawing every bar whole: the same pixels copied row by row.
    std::vector<uint32_t> src(size_t(kMeterW) * kMeterH);
    const double copy_ns = Bench_NsPerRun(
        [&] {
            for (int32_t i = 0; i < kMeters; ++i) {
                const int32_t x = 4 + (i % 75) * (kMeterW + 6), y = 20 + (i / 75) * (kMeterH + 40);
                for (int32_t r = 0; r < kMeterH; ++r)
                    std::memcpy(&screen->pixels[size_t(y + r) * kW + size_t(x)],
                                &src[size_t(r) * kMeterW], kMeterW * sizeof(uint32_t));
            }
        },
        kRun, 10, 4);

    std::printf("meter tick, 150 bars, levels moving: %.1f us\n", tick_ns / 1000.0);
    std::printf("ratio: %.2f\n", tick_ns / copy_ns);
    std::printf("meter tick, 150 bars, levels unchanged: %.1f us\n", unchanged_ns / 1000.0);
    std::printf("memcpy of 150 whole bars: %.1f us\n", copy_ns / 1000.0);

    for (GuiHandle m : meters) Gui_DestroyWnd(m);
    Gui_Shutdown();
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(pattern);
    return 0;
}
