// Tests of the pan and compressor-ratio tables and their lookups (common/util/tables.h).
#include "common/util/tables.h"

#include <gtest/gtest.h>

namespace {

TEST(PanTable, ShapeCentreAndMirror) {
    EXPECT_EQ(kPanTable[kPanCentre][0], 0);
    EXPECT_EQ(kPanTable[kPanCentre][1], 0);
    // Entry 48 - i must hold entry i with its two values swapped. Entry 7 is (27, -83), so entry
    // 41 is (-83, 27).
    for (int i = 0; i < kPanSteps; ++i) {
        EXPECT_EQ(kPanTable[i][0], kPanTable[48 - i][1]) << i;
        EXPECT_EQ(kPanTable[i][1], kPanTable[48 - i][0]) << i;
    }
    EXPECT_EQ(kPanTable[0][1], -32768);
    EXPECT_EQ(kPanTable[48][0], -32768);
}

TEST(PanTable, PairToIndex) {
    EXPECT_EQ(pan_pair_to_index(0, 0), 24);
    EXPECT_EQ(pan_pair_to_index(30, -32768), 0);
    EXPECT_EQ(pan_pair_to_index(-32768, 30), 48);
    EXPECT_EQ(pan_pair_to_index(27, -83), 7);
    // A pair that is in no entry gives 49, one past the last index. The match is exact: (0, 1) is
    // not rounded to the centre pair (0, 0).
    EXPECT_EQ(pan_pair_to_index(0, 1), 49);
    EXPECT_EQ(pan_pair_to_index(30, 30), 49);
    EXPECT_EQ(pan_pair_to_index(-83, 27), 41);
    // Every entry finds itself: the table holds no duplicate pair.
    for (int i = 0; i < kPanSteps; ++i)
        EXPECT_EQ(pan_pair_to_index(kPanTable[i][0], kPanTable[i][1]), i);
}

TEST(CompRatioTable, NearestIndex) {
    struct Case {
        int16_t ratio;
        int index;
    } cases[] = {
        {10, 0},   {9, 0},    {-32768, 0}, {11, 1},   {24, 8},   {15, 3},   {17, 4},   {23, 7},
        {160, 24}, {200, 24}, {32767, 24}, {152, 24}, {151, 23}, {135, 22}, {136, 23}, {159, 24},
    };
    // Ratios outside the table give its first or last index. The extremes also test the
    // arithmetic, as 10 - (-32768) is 32778 and does not fit in int16_t.
    for (const auto& c : cases) EXPECT_EQ(comp_ratio_to_index(c.ratio), c.index) << c.ratio;
    for (int i = 0; i < kCompRatioSteps; ++i) EXPECT_EQ(comp_ratio_to_index(kCompRatioTable[i]), i);
}

}  // namespace
