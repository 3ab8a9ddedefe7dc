// The CAN interface's side of the bus as bytes: the 14-byte frame that carries one CAN frame
// over TCP, and the 29-bit identifier of the control modules' frames. Written from the wire
// layout alone, so that a fault in the console's own codec cannot hide behind a shared one.
//
// Frame on TCP (both directions): identifier u32 big-endian, extended flag byte (0 standard,
// other extended), length byte, then always 8 data bytes.
// Module frame identifier: bits 0-6 command, 7-14 source address, 18-25 destination address,
// 26-28 zero. An address is one byte, type in the high nibble and id in the low; 0xE0 is the
// console, 0xFF every module. Any of bits 26-28 set makes a frame for (or from) the interface
// device itself; only its low 7 bits are a command then.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fakecan {

inline constexpr size_t kWireFrameBytes = 14;
inline constexpr uint8_t kConsoleAddr = 0xE0;
inline constexpr uint8_t kAllModules = 0xFF;
inline constexpr uint32_t kInterfaceBit = 1u << 26;

struct Frame {
    uint32_t id = 0;
    bool extended = true;
    uint8_t length = 0;
    uint8_t data[8] = {};
};

inline void EncodeFrame(const Frame& f, uint8_t out[kWireFrameBytes]) {
    out[0] = uint8_t(f.id >> 24);
    out[1] = uint8_t(f.id >> 16);
    out[2] = uint8_t(f.id >> 8);
    out[3] = uint8_t(f.id);
    out[4] = f.extended ? 1 : 0;
    out[5] = f.length;
    for (int i = 0; i < 8; ++i) out[6 + i] = i < f.length ? f.data[i] : 0;
}

inline Frame DecodeFrame(const uint8_t in[kWireFrameBytes]) {
    Frame f;
    f.id = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    f.extended = in[4] != 0;
    f.length = in[5] > 8 ? 8 : in[5];
    for (int i = 0; i < 8; ++i) f.data[i] = in[6 + i];
    return f;
}

inline bool IsInterfaceFrame(uint32_t id) {
    return (id & (7u << 26)) != 0;
}
inline uint8_t FrameCommand(uint32_t id) {
    return uint8_t(id & 0x7F);
}
inline uint8_t FrameSource(uint32_t id) {
    return uint8_t((id >> 7) & 0xFF);
}
inline uint8_t FrameDest(uint32_t id) {
    return uint8_t((id >> 18) & 0xFF);
}

// A frame from module src to the console.
inline uint32_t ModuleToConsoleId(uint8_t src, uint8_t cmd) {
    return uint32_t(kConsoleAddr) << 18 | uint32_t(src) << 7 | (cmd & 0x7Fu);
}
// A frame from the interface device to the console (bit 26, no addresses).
inline uint32_t InterfaceToConsoleId(uint8_t cmd) {
    return kInterfaceBit | (cmd & 0x7Fu);
}

inline std::string AddrText(uint8_t addr) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%X:%X", addr >> 4, addr & 15);
    return buf;
}

inline std::string HexBytes(const uint8_t* data, size_t n, const char* sep = " ") {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out += buf;
    }
    return out;
}

}  // namespace fakecan
