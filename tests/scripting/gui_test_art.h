// The artwork of the gui tests: flat colours written as PNG files into the working folder, so a
// test can tell from a pixel which cell of which picture a widget shows. Scripts name the files
// relative to that folder; the image cache keeps them by name for the whole process, so every
// test writes the same pictures.
//
//   key.png       key grid of 3 × 2 cells of 12 × 8: body colour by pointer state, LED in row 1
//   cap.png       fader knob 16 × kCapH
//   meter.png     meter bar 4 × 20, all lit (no peak half)
//   segments.png  four segment cells of 4 × 5
//   dot.png       pan dot 10 × 10
//   pic.png, pic2.png  picture of 3 × 3 cells of 8 × 8
//   knob.png      knob artwork 30 × 15
//   bg.png        background tile 4 × 4
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "host/gui/draw.h"
#include "host/gui/img.h"

namespace gui_test_art {

constexpr uint32_t kKeyBody[3] = {0xFF404040, 0xFF707070, 0xFFC0C0C0};
constexpr uint32_t kLed = 0xFF20E020;
constexpr uint32_t kMeterLit = 0xFFFF0000;
constexpr uint32_t kDot = 0xFF0000FF;
constexpr uint32_t kBgPicture = 0xFF336699;
constexpr int32_t kCapH = 20;

inline void SavePng(const ImgPtr& img, const char* name) {
    ASSERT_TRUE(img);
    ASSERT_TRUE(Img_WritePng(name, img.get(), nullptr, nullptr));
}

inline void WriteAll() {
    ImgPtr keys(Img_New(36, 16, 1));
    for (int32_t row = 0; row < 2; ++row)
        for (int32_t column = 0; column < 3; ++column) {
            Draw_FillRect(keys.get(), column * 12, row * 8, 12, 8, kKeyBody[column]);
            if (row == 1) Draw_FillRect(keys.get(), column * 12 + 4, 11, 4, 2, kLed);
        }
    SavePng(keys, "key.png");
    ImgPtr cap(Img_New(16, kCapH, 1));
    Draw_FillRect(cap.get(), 0, 0, 16, kCapH, 0xFF909098);
    SavePng(cap, "cap.png");
    ImgPtr bar(Img_New(4, 20, 1));
    Draw_FillRect(bar.get(), 0, 0, 4, 20, kMeterLit);
    SavePng(bar, "meter.png");
    ImgPtr segments(Img_New(4, 20, 1));
    for (int32_t i = 0; i < 4; ++i)
        Draw_FillRect(segments.get(), 0, i * 5, 4, 5, 0xFF000000u | uint32_t(60 * i) << 8);
    SavePng(segments, "segments.png");
    ImgPtr dot(Img_New(10, 10, 1));
    Draw_FillRect(dot.get(), 0, 0, 10, 10, kDot);
    SavePng(dot, "dot.png");
    ImgPtr pic(Img_New(24, 24, 1));
    for (int32_t i = 0; i < 9; ++i)
        Draw_FillRect(pic.get(), i % 3 * 8, i / 3 * 8, 8, 8, 0xFF000000u | uint32_t(i) * 20);
    SavePng(pic, "pic.png");
    SavePng(pic, "pic2.png");
    ImgPtr knob(Img_New(30, 15, 1));
    Draw_FillRect(knob.get(), 0, 0, 30, 15, 0xFF3050C0);
    SavePng(knob, "knob.png");
    ImgPtr bg(Img_New(4, 4, 1));
    Draw_FillRect(bg.get(), 0, 0, 4, 4, kBgPicture);
    SavePng(bg, "bg.png");
}

}  // namespace gui_test_art
