// The reliable-UDP data packet header, written by both programs' senders: deckhost's Cmsg_SendRudp
// (cmsg.h) and the engine's reliable-UDP layers (mixlogic/runtime/rudp.h), which also read it.
//
//   type(1)=3, ack mode(1) 'M'|0|'T', payload kind(1)=2, version(1)=7, sequence(4, big-endian),
//   word A(2), word B(2), long C(4) — all zero on send — then the serialised message.
//
// A constant layout and a pure writer: no state, no locks, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/cmsg/wire.h"

inline constexpr size_t kRudpHeaderSize = 16;
inline constexpr uint8_t kRudpPacketType = 3;
inline constexpr uint8_t kRudpPayloadMessage = 2;
inline constexpr uint8_t kRudpVersion = 7;
inline constexpr uint8_t kRudpModeNone = 0;    // no acknowledgement asked
inline constexpr uint8_t kRudpModeAck = 'M';   // the receiver acknowledges
inline constexpr uint8_t kRudpModeReply = 'T'; // a reply: never acknowledged

// Writes the kRudpHeaderSize bytes of a data packet's header at out.
inline void Rudp_PutHeader(uint8_t* out, uint8_t mode, uint32_t sequence) {
    out[0] = kRudpPacketType;
    out[1] = mode;
    out[2] = kRudpPayloadMessage;
    out[3] = kRudpVersion;
    Cmsg_PutBe32(out + 4, sequence);
    std::memset(out + 8, 0, kRudpHeaderSize - 8);
}
