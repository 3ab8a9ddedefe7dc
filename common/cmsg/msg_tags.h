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
inline constexpr uint32_t kTagConf = FCC("CONF");

// An engine log line travels to the host as SLOG{<level tag> = text}, one item tag per log level
// (common/platform/log.h), 0 (emergency) to 7 (debug).
inline constexpr uint32_t kTagSlog = FCC("SLOG");
inline constexpr uint32_t kTagSlogLevel[8] = {FCC("LOGX"), FCC("LOGA"), FCC("LOGC"), FCC("LOGE"),
                                              FCC("LOGW"), FCC("LOGN"), FCC("LOGI"), FCC("LOGD")};

// The stamp items a request and its reply carry between the engine, its layers and the host. The
// item tags are small negative numbers, read as unsigned 32-bit tags; a stamp is never a console
// attribute.
inline constexpr uint32_t kTagStampFrom = 0xFFFFFFFFu;   // -1: the requester's address (slot 0)
inline constexpr uint32_t kTagStampOther = 0xFFFFFFFEu;  // -2: carried, never read
inline constexpr uint32_t kTagStampKind = 0xFFFFFFFDu;   // -3: kStampRequest or kStampReply
inline constexpr uint32_t kTagStampAddr = 0xFFFFFFFCu;   // -4: the address a reply goes back to
inline constexpr uint8_t kStampRequest = 1;
inline constexpr uint8_t kStampReply = 2;
