// Address parsing with name resolution made optional.
//
// Net_ParseAddr always resolves names; the fuzz target and tests of the text rules need the same
// parser without touching the system's name lookup. Internal to quenda_net and its tests.
#pragma once

#include <cstdint>

#include "common/net/net.h"

namespace quenda::net_detail {

// Net_ParseAddr's rules; when resolve is false a host that is not a dotted address fails.
NetAddr* ParseAddr(const char* text, NetAddr* out, uint16_t def_port, bool resolve);

}  // namespace quenda::net_detail
