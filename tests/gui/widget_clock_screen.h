// A screen of the test's own for widget tests, and pixel-for-pixel comparison against golden PNG
// images in tests/gui/golden. After a deliberate change to a widget's drawing, run its test
// with QUENDA_REGEN_GOLDEN=1 in the environment: the golden files are rewritten in the source
// tree (look at them before keeping them) and those cases are skipped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/platform/log.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"
#include "tests/gui/golden.h"
#include "tests/support/scratch.h"

class WidgetScreen : public ::testing::Test {
protected:
    static constexpr uint32_t kRgb = 0x00FFFFFF;

    void TearDown() override {
        DestroyAll();
        Gui_Shutdown();
    }

    // Gui_Shutdown frees window records without GuiMsg_Destroy, so widgets would leak what they
    // own: every top-level window is destroyed first (quietly: most slots are empty).
    static void DestroyAll() {
        const LogSink old = Log_SetSink([](int, const char*) {});
        for (uint32_t slot = 0; slot < kGuiHandleSlots; ++slot) {
            const GuiHandle h = kGuiHandleBase + 2 * slot;
            if (Gui_GetWnd(h) != nullptr && Gui_GetParent(h) == 0) Gui_DestroyWnd(h);
        }
        Log_SetSink(old);
    }

    // A new w × h screen (any earlier one and its windows are dropped) in one colour.
    void Screen(int32_t w, int32_t h, uint32_t colour) {
        DestroyAll();
        Gui_Shutdown();
        screen_.reset(Img_New(w, h, 0));
        ASSERT_TRUE(screen_);
        Gui_SetBgImage(nullptr);
        Gui_SetBgColor(colour);
        ASSERT_TRUE(Gui_InitWithImage(screen_.get()));
    }
    uint32_t Px(int32_t x, int32_t y) const {
        return screen_->pixels[y * screen_->width + x] & kRgb;
    }
    void SetPx(int32_t x, int32_t y, uint32_t colour) {
        screen_->pixels[y * screen_->width + x] = colour;
    }

    // A picture written as a PNG file into the test program's scratch folder (removed when the
    // program ends); its path is its cache name.
    static std::string PngFile(const std::string& name, const Img* img) {
        static const ScratchDir dir("widget_test");
        const std::string path = (dir.path() / (name + ".png")).string();
        EXPECT_TRUE(Img_WritePng(path.c_str(), img, nullptr, nullptr));
        return path;
    }

    // The screen compared with tests/gui/golden/<name>.png, colour bytes only.
    void ExpectGolden(const std::string& name) {
        ExpectMatchesGolden(screen_.get(), name, ::testing::TempDir());
    }

    ImgPtr screen_;
};
