// The tags mixlogic's own services exchange with the host and the mixing engine's supervisor:
// the show and source-list requests the host link forwards, the logic-port and virtual-mixer
// items it reads, the engine state indication and the console configuration CONF. The verbs and
// stamps every link shares are in common/cmsg/msg_tags.h (included here); the console logic's
// object and attribute tags are in mixlogic/logic/acl_tags.h, which includes this list.
//
// One line per tag, so that each is spelt once; a constant list, no owner, any thread.
#pragma once

#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "common/cmsg/msg_tags.h"

// Objects the host link routes to a layer of its own.
inline constexpr uint32_t kTagGpio = FCC("GPIO");  // logic ports: the GPIO service
inline constexpr uint32_t kTagShle = FCC("SHLE");  // show list entry
inline constexpr uint32_t kTagShow = FCC("SHOW");
inline constexpr uint32_t kTagShtb = FCC("SHTB");  // show table
inline constexpr uint32_t kTagSrle = FCC("SRLE");  // source list entry
inline constexpr uint32_t kTagSrlv = FCC("SRLV");
inline constexpr uint32_t kTagSrtb = FCC("SRTB");  // source table
inline constexpr uint32_t kTagShwi = FCC("SHWI");
inline constexpr uint32_t kTagQide = FCC("QIDE");  // the show id of a show request

// The virtual mixers' ramp switches.
inline constexpr uint32_t kTagVmix = FCC("VMIX");
inline constexpr uint32_t kTagRamp = FCC("RAMP");
inline constexpr uint32_t kTagLpid = FCC("LPID");
inline constexpr uint32_t kTagPinn = FCC("PINN");
inline constexpr uint32_t kTagVall = FCC("VALL");

// The engine state indication NEST{SUPV: INDI{STAT, ENIP, SSIP}} and the supervisor's requests.
inline constexpr uint32_t kTagSupv = FCC("SUPV");
inline constexpr uint32_t kTagEnip = FCC("ENIP");
inline constexpr uint32_t kTagSsip = FCC("SSIP");
inline constexpr uint32_t kTagAppt = FCC("APPT");
inline constexpr uint32_t kTagAmxm = FCC("AMXM");
inline constexpr uint32_t kTagAmtm = FCC("AMTM");

// The console configuration CONF: engine address, time setting, surround, channels, phones.
inline constexpr uint32_t kTagEnga = FCC("ENGA");
inline constexpr uint32_t kTagNtpa = FCC("NTPA");
inline constexpr uint32_t kTagNtpb = FCC("NTPB");
inline constexpr uint32_t kTagNtpn = FCC("NTPN");
inline constexpr uint32_t kTagNtpo = FCC("NTPO");
inline constexpr uint32_t kTagNtps = FCC("NTPS");
inline constexpr uint32_t kTagNtpt = FCC("NTPT");
inline constexpr uint32_t kTagSurr = FCC("SURR");
inline constexpr uint32_t kTagCmsk = FCC("CMSK");
inline constexpr uint32_t kTagPhon = FCC("PHON");
