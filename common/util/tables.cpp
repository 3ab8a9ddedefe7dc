// Pan and compressor-ratio tables and their lookups (see tables.h).
//
// The values are the console's calibrated steps, not a formula: the pan law flattens towards the
// centre and the ratios thin out towards the top, so both are kept as literal data.
#include "common/util/tables.h"

const int16_t kPanTable[kPanSteps][2] = {
    {30, -32768}, {30, -190}, {30, -170}, {29, -151}, {29, -131}, {28, -112}, {27, -93},
    {27, -83},    {26, -74},  {25, -65},  {24, -56},  {22, -48},  {20, -40},  {19, -36},
    {18, -32},    {17, -28},  {15, -25},  {14, -21},  {12, -18},  {11, -14},  {9, -11},
    {7, -8},      {5, -5},    {2, -3},    {0, 0},     {-3, 2},    {-5, 5},    {-8, 7},
    {-11, 9},     {-14, 11},  {-18, 12},  {-21, 14},  {-25, 15},  {-28, 17},  {-32, 18},
    {-36, 19},    {-40, 20},  {-48, 22},  {-56, 24},  {-65, 25},  {-74, 26},  {-83, 27},
    {-93, 27},    {-112, 28}, {-131, 29}, {-151, 29}, {-170, 30}, {-190, 30}, {-32768, 30},
};

const int16_t kCompRatioTable[kCompRatioSteps] = {
    10, 11, 12, 14, 16, 18, 20, 22,  25,  28,  32,  36,  40,
    45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 143, 160,
};

int pan_pair_to_index(int16_t first, int16_t second) {
    for (int i = 0; i < kPanSteps; ++i) {
        if (kPanTable[i][0] == first && kPanTable[i][1] == second) return i;
    }
    return kPanSteps;
}

int comp_ratio_to_index(int16_t ratio) {
    const int v = ratio;
    if (v <= kCompRatioTable[0]) return 0;
    for (int i = 0; i + 1 < kCompRatioSteps; ++i) {
        const int lo = kCompRatioTable[i], hi = kCompRatioTable[i + 1];
        if (v < hi) return (hi - v < v - lo) ? i + 1 : i;
    }
    return kCompRatioSteps - 1;
}
