// Golden images: a picture a test has drawn, compared pixel for pixel with a PNG kept in the
// source tree at tests/gui/golden/<name>.png. The golden file is the reviewed truth; the test
// never changes it unless asked to.
//
// After a deliberate change to drawing, run the test with QUENDA_REGEN_GOLDEN=1 in the
// environment: the golden files are rewritten from what the test drew (look at them before
// keeping them) and the comparing cases are skipped, or carry on when the caller asks for that.
//
// By default only the colour bytes count: a screen made without alpha leaves its fourth byte to
// chance, and a PNG without alpha reads back with a filler there. Pictures whose alpha is part of
// what is drawn compare all four bytes. At most ten differing pixels are reported, then the
// count; on a mismatch the picture drawn is left as <name>.actual.png in the caller's folder so it
// can be looked at next to the golden one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/gui/img.h"
#include "tests/support/golden_switch.h"

inline constexpr uint32_t kGoldenRgb = 0x00FFFFFF;
inline constexpr uint32_t kGoldenArgb = 0xFFFFFFFF;

enum class GoldenRegen {
    kSkip,      // rewriting the golden file skips the case
    kContinue,  // rewriting the golden file lets the case go on as if it had matched
};

// Compares picture with tests/gui/golden/<name>.png under mask, or rewrites the file when
// QUENDA_REGEN_GOLDEN=1. An empty actual_dir keeps no picture of a mismatch.
inline void ExpectMatchesGolden(const Img* picture, const std::string& name,
                                const std::string& actual_dir, uint32_t mask = kGoldenRgb,
                                GoldenRegen regen_mode = GoldenRegen::kSkip) {
    ASSERT_NE(picture, nullptr);
    const std::string golden =
        std::string(QUENDA_SOURCE_DIR) + "/tests/gui/golden/" + name + ".png";
    if (quenda_test::RegenerateGolden()) {
        ASSERT_TRUE(Img_WritePng(golden.c_str(), picture, nullptr, nullptr)) << golden;
        if (regen_mode == GoldenRegen::kSkip) GTEST_SKIP() << "rewrote " << golden;
        return;
    }
    ImgPtr want(Img_LoadPngFile(golden.c_str()));
    ASSERT_TRUE(want) << golden;
    ASSERT_EQ(want->width, picture->width) << golden;
    ASSERT_EQ(want->height, picture->height) << golden;
    int differences = 0;
    for (int32_t y = 0; y < want->height; ++y) {
        for (int32_t x = 0; x < want->width; ++x) {
            const size_t at = size_t(y) * size_t(want->width) + size_t(x);
            const uint32_t expected = want->pixels[at] & mask;
            const uint32_t got = picture->pixels[at] & mask;
            if (got != expected && ++differences <= 10) {
                ADD_FAILURE() << name << " pixel " << x << "," << y << ": " << std::hex << got
                              << " expected " << expected;
            }
        }
    }
    EXPECT_EQ(differences, 0) << name;
    if (differences != 0 && !actual_dir.empty()) {
        const std::string actual = actual_dir + "/" + name + ".actual.png";
        Img_WritePng(actual.c_str(), picture, nullptr, nullptr);
        ADD_FAILURE() << "actual picture: " << actual;
    }
}
