// Command-line values shared by the peer simulators: a port (decimal, 0 to 65535) and an IPv4
// address in dotted form (kept in network order, as the peers bind and send with it).
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

namespace peerargs {

inline bool ParsePort(const char* text, uint16_t* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) return false;
    *out = uint16_t(v);
    return true;
}

inline bool ParseAddr(const char* text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

}  // namespace peerargs
