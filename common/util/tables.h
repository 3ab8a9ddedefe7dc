// The two constant tables between stored profile values and the steps offered on forms.
//
// A pan position is stored as a pair of channel gains in tenths of a decibel (-32768 meaning off)
// and offered as one of 49 steps; index 24 is the centre (0, 0) and index i mirrors 48 - i. A
// compressor ratio is stored in tenths (1.0 is 10) and offered as one of 25 ascending steps. The
// arrays are read-only data, shared by the engine and the pages that draw the controls.
#pragma once

#include <cstdint>

inline constexpr int kPanSteps = 49;
inline constexpr int kPanCentre = 24;
inline constexpr int kCompRatioSteps = 25;

extern const int16_t kPanTable[kPanSteps][2];
extern const int16_t kCompRatioTable[kCompRatioSteps];

// Index of the first entry equal to (first, second); kPanSteps (49) when none matches.
int pan_pair_to_index(int16_t first, int16_t second);

// Index of the nearest ratio; a value exactly half-way between two steps gives the lower one.
int comp_ratio_to_index(int16_t ratio);
