// A full repaint of one console page: what the surface does when it is shown first, after a
// resize, or when a page is switched. The screen (1280 × 800) has a tiled background and holds
// 32 channel strips, each a frame with four keys, a knob, a label, a fader and a bar meter, plus
// a list of 50 rows, an analogue clock and an equaliser curve. Gui_RepaintAll tiles the
// background and paints every window through the tree; the reference is memcpy of the whole
// screen, the floor of any work that touches every pixel once.
//
// The widget artwork is made here with Draw_FillRect and written as PNG files into a private
// temporary folder, because widgets take their pictures by name from the image cache (which
// keeps them until the program ends). Text widgets need the fonts the build generates into
// bin/font; without them the labels and the list are left out and a note says so.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "host/gui/draw.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"
#include "host/gui/widget_clock.h"
#include "host/gui/widget_eq.h"
#include "host/gui/widget_keys.h"
#include "host/gui/widget_lists.h"
#include "host/gui/widget_meter.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kW = 1280, kH = 800, kStrips = 32, kStripW = 40, kStripH = 556;
constexpr int32_t kKeyW = 34, kKeyH = 20, kKnob = 30, kFaderW = 20, kFaderKnobH = 24;
constexpr int32_t kTrackTop = 162, kTrackH = 300, kMeterW = 8, kListRows = 50;
const auto kRun = std::chrono::milliseconds(700);

// Writes a picture of w × h filled with `fill` and an inner rectangle in `inner` (a border of
// `border` pixels), optionally as a grid of cols × rows cells each drawn the same way with its
// own inner colour from `cell_colour`.
bool WriteArt(const char* name, int32_t cw, int32_t ch, int32_t cols, int32_t rows, uint32_t fill,
              int32_t border, uint32_t (*cell_colour)(int32_t col, int32_t row)) {
    ImgPtr img(Img_New(cw * cols, ch * rows, 1));
    if (!img) return false;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) {
            Draw_FillRect(img.get(), c * cw, r * ch, cw, ch, fill);
            Draw_FillRect(img.get(), c * cw + border, r * ch + border, cw - 2 * border,
                          ch - 2 * border, cell_colour(c, r));
        }
    return Img_WritePng(name, img.get(), nullptr, nullptr);
}

bool MakeArtwork() {
    // Screen tile: two shades in a checker so tiling is visible.
    ImgPtr tile(Img_New(64, 64, 0));
    if (!tile) return false;
    Draw_FillRect(tile.get(), 0, 0, 64, 64, 0xFF1A2028);
    Draw_FillRect(tile.get(), 0, 0, 32, 32, 0xFF202830);
    Draw_FillRect(tile.get(), 32, 32, 32, 32, 0xFF202830);
    if (!Img_WritePng("tile.png", tile.get(), nullptr, nullptr)) return false;

    // Strip frame: a panel with the fader track drawn into it.
    ImgPtr frame(Img_New(kStripW - 2, kStripH, 1));
    if (!frame) return false;
    Draw_FillRect(frame.get(), 0, 0, kStripW - 2, kStripH, 0xFF303840);
    Draw_FillRect(frame.get(), 1, 1, kStripW - 4, kStripH - 2, 0xFF262C33);
    Draw_FillRect(frame.get(), 2 + kFaderW / 2 - 1, kTrackTop, 2, kTrackH, 0xFF0A0A0A);
    if (!Img_WritePng("frame.png", frame.get(), nullptr, nullptr)) return false;

    // Key: columns normal / over / pressed, rows LED off / on.
    if (!WriteArt("key.png", kKeyW, kKeyH, 3, 2, 0xFF50585F, 2, [](int32_t c, int32_t r) {
            return (r ? 0xFFC02020u : 0xFF404040u) + uint32_t(c) * 0x00101010u;
        }))
        return false;
    if (!WriteArt("knob.png", kKnob, kKnob, 1, 1, 0x00000000, 4,
                  [](int32_t, int32_t) { return 0xFF8090A0u; }))
        return false;
    if (!WriteArt("fader.png", kFaderW, kFaderKnobH, 1, 1, 0xFF909090, 2,
                  [](int32_t, int32_t) { return 0xFFD0D0D0u; }))
        return false;
    // Meter: the lit bar, then the peak look below it.
    ImgPtr bar(Img_New(kMeterW, 2 * kTrackH, 1));
    if (!bar) return false;
    Draw_FillRect(bar.get(), 0, 0, kMeterW, kTrackH / 4, 0xFFE03020);
    Draw_FillRect(bar.get(), 0, kTrackH / 4, kMeterW, kTrackH * 3 / 4, 0xFF30C040);
    Draw_FillRect(bar.get(), 0, kTrackH, kMeterW, kTrackH, 0xFFFFFFF0);
    if (!Img_WritePng("bar.png", bar.get(), nullptr, nullptr)) return false;
    return WriteArt("face.png", 200, 200, 1, 1, 0xFF303030, 6,
                    [](int32_t, int32_t) { return 0xFF101418u; });
}

// The generated fonts, reached from the working folder as font/<name>.font.
bool LinkFonts() {
    const fs::path fonts = fs::path(QUENDA_BENCH_BIN_DIR) / "font";
    std::error_code ec;
    if (!fs::exists(fonts / "sans10.font", ec) || !fs::exists(fonts / "sans12.font", ec))
        return false;
    fs::create_directory_symlink(fonts, "font", ec);
    return !ec;
}

// Builds the page; returns the number of windows made, or -1 when one could not be made.
int32_t BuildPage(bool text) {
    int32_t windows = 0;
    auto made = [&](GuiHandle h) {
        if (h != 0) ++windows;
        return h != 0;
    };
    const GuiMeterPoint scale[] = {{-600, 0}, {-200, 15}, {0, 20}};
    for (int32_t s = 0; s < kStrips; ++s) {
        const GuiHandle frame = Gui_CreateWnd(0, "frame", s * kStripW + 1, 2, kStripW - 2, kStripH,
                                              0, &GuiFrame_Proc, Img_Get("frame.png"));
        if (!made(frame)) return -1;
        for (int32_t k = 0; k < 4; ++k) {
            const GuiHandle key =
                GuiKey_New(frame, 2, 4 + k * (kKeyH + 4), kKeyW, kKeyH, "key.png", s * 4 + k);
            if (!made(key)) return -1;
            Gui_SendMsg(key, GuiMsg_KeyLed, uint32_t((s + k) % 3 == 0), 0, 0);
        }
        const GuiHandle knob = GuiKnob_New(frame, 4, 104, kKnob, kKnob, "knob.png");
        if (!made(knob)) return -1;
        Gui_SendMsg(knob, GuiMsg_KnobAngle, uint32_t((s * 97) % 2700), 0, 0);
        if (text) {
            const GuiHandle label = GuiLabel_New(frame, 1, 140, kStripW - 4, 16, "");
            if (!made(label)) return -1;
            char name[16];
            std::snprintf(name, sizeof name, "CH%02d", int(s + 1));
            GuiLabel_Send(label, GuiMsg_LabelFont, 0, 0, "sans10");
            GuiLabel_Send(label, GuiMsg_LabelBgColor, 0xFF181C20, 0);
            GuiLabel_Send(label, GuiMsg_LabelColor, 0xFFE0E0E0, 0);
            GuiLabel_Send(label, GuiMsg_LabelAlign, 1, 0);
            GuiLabel_Send(label, GuiMsg_LabelText, 0, 0, name);
        }
        const GuiHandle fader = GuiFader_New(frame, 2, kTrackTop, kFaderW, kTrackH, "fader.png", s);
        if (!made(fader)) return -1;
        Gui_SendMsg(fader, GuiMsg_FaderSetPos, uint32_t((s * 2039) % 65536), 0, 0);
        const GuiHandle meter =
            GuiMeter_New(frame, kFaderW + 6, kTrackTop, kMeterW, kTrackH, "bar.png");
        if (!made(meter)) return -1;
        Gui_SendMsg(meter, GuiMsg_MeterBars, 20, 0, 0);
        GuiMeter_SetPoints(meter, scale);
        const int32_t level = -600 + (s * 37) % 600;
        Gui_SendMsg(meter, GuiMsg_MeterValue, uint32_t(level), uint32_t(level + 30), 0);
    }

    constexpr int32_t kBottom = kStripH + 8, kBottomH = kH - kBottom - 4;
    if (text) {
        const GuiHandle list = GuiList_New(0, 4, kBottom, 600, kBottomH, "");
        if (!made(list)) return -1;
        GuiList_Send(list, GuiMsg_ListFont, 0, 0, const_cast<char*>("sans12"));
        GuiList_Send(list, GuiMsg_ListBgColor, 0xFF101010, 0);
        GuiList_Send(list, GuiMsg_ListTextColor, 0xFFD0D0D0, 0);
        GuiList_Send(list, GuiMsg_ListSelBgColor, 0xFF3050A0, 0);
        GuiList_Send(list, GuiMsg_ListBarWidth, 10, 0);
        GuiList_Send(list, GuiMsg_ListBorderWidth, 1, 0);
        int32_t widths[] = {60, 380, 140};
        GuiList_Send(list, GuiMsg_ListColumns, 3, 0, widths);
        for (int32_t r = 0; r < kListRows; ++r) {
            char row_text[96];
            std::snprintf(row_text, sizeof row_text, "%02d\tSnapshot %d: studio %c\t%02d:%02d",
                          int(r + 1), int(r + 1), char('A' + r % 4), int(8 + r / 6),
                          int((r * 7) % 60));
            GuiListNewRow row{r, r % 7 == 3 ? kGuiListRowActive : 0u, 0, row_text};
            GuiList_Send(list, GuiMsg_ListInsert, 0, 0, &row);
        }
        GuiList_Send(list, GuiMsg_ListSelect, 5, 0);
    }
    const GuiHandle clock = GuiClock_New(0, 620, kBottom + 12, 200, 200, "face.png");
    if (!made(clock)) return -1;
    Gui_SendMsg(clock, GuiMsg_ClockTime, 14u << 24 | 37u << 16 | 12u << 8, 0, 0);
    Gui_SendMsg(clock, GuiMsg_ClockRing, 12, 0, 0);

    const GuiHandle eq = GuiEq_New(0, 840, kBottom, 430, kBottomH, nullptr);
    if (!made(eq)) return -1;
    GuiEq_Scale(eq, {4, kBottomH - 4, 3, float(kBottomH) * 0.6f});
    // A log axis: 20 Hz .. 20 kHz every 10 columns, the spline fills the rest.
    std::vector<float> axis;
    for (int32_t c = 0; c <= 420; c += 10) {
        axis.push_back(20.0f * std::pow(1000.0f, float(c) / 420.0f));
        axis.push_back(float(c + 5));
    }
    GuiEq_Axis(eq, uint32_t(axis.size() / 2), axis);
    GuiEq_Params(eq, {120, 800, 6000, 2.0f, 0.5f, 1.6f, 1, 0});
    return windows;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/bench_gui_widgets.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(pattern);
    int rc = 1;
    {
        ImgPtr screen(Img_New(kW, kH, 1));
        if (MakeArtwork() && screen) {
            ImgPtr tile(Img_LoadPngFile("tile.png"));
            const bool text = LinkFonts();
            if (!text)
                std::printf("note: no generated fonts in %s/font, labels and list left out\n",
                            QUENDA_BENCH_BIN_DIR);
            Gui_SetBgImage(tile.get());
            if (tile && Gui_InitWithImage(screen.get())) {
                const int32_t windows = BuildPage(text);
                if (windows > 0) {
                    const double repaint_ns = Bench_NsPerRun([] { Gui_RepaintAll(); }, kRun, 5, 2);
                    std::vector<uint32_t> copy(size_t(kW) * kH);
                    const double memcpy_ns = Bench_NsPerRun(
                        [&] {
                            std::memcpy(copy.data(), screen->pixels,
                                        copy.size() * sizeof(uint32_t));
                        },
                        kRun);
                    std::printf("full repaint, 1280 x 800, %d windows: %.3f ms\n", int(windows),
                                repaint_ns / 1e6);
                    std::printf("ratio: %.1f\n", repaint_ns / memcpy_ns);
                    std::printf("memcpy of the screen: %.3f ms\n", memcpy_ns / 1e6);
                    rc = 0;
                }
                Gui_Shutdown();
            }
            Gui_SetBgImage(nullptr);
        }
    }
    fs::current_path(old_cwd);
    fs::remove_all(pattern);
    return rc;
}
