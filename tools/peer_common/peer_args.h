// Values shared by the peer simulators' command lines and control lines: a port (decimal, 0 to
// 65535), an IPv4 address in dotted form (kept in network order, as the peers bind and send with
// it), and an unsigned number up to a bound.
#pragma once

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// Decimal, or hexadecimal after 0x; never octal, so "08" is eight. No sign, nothing after.
inline bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

}  // namespace peerargs
