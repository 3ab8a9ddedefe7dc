// The verbs and framing tags every link of the system shares: one list, so that a tag is spelt
// once. A message's own tag is its verb (NEST carries nested object messages, READ/WRIN/WRNI ask,
// INDI reports, STAT{CODE} refuses); the item tags here are the ones every service reads.
#pragma once

#include <cstdint>

#include "common/cmsg/cmsg2.h"

inline constexpr uint32_t kTagNest = FCC("NEST");
inline constexpr uint32_t kTagIndi = FCC("INDI");
inline constexpr uint32_t kTagRead = FCC("READ");
inline constexpr uint32_t kTagWrin = FCC("WRIN");
inline constexpr uint32_t kTagWrni = FCC("WRNI");
inline constexpr uint32_t kTagStat = FCC("STAT");
inline constexpr uint32_t kTagCode = FCC("CODE");
inline constexpr uint32_t kTagData = FCC("DATA");
inline constexpr uint32_t kTagCmnd = FCC("CMND");
