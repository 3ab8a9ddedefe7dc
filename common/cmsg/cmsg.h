// Cmsg: deckhost's plain routines to build, read, find and print tagged messages, and the
// one-shot reliable-UDP send.
//
// The bytes are the wire form of wire.h, the same the engine's CMsg2 writes and reads.
//
// A CmsgBuilder owns its buffer; its caller owns the builder and frees it with Cmsg_Free in any
// case. An add that fails marks the builder failed, and a failed builder refuses every further
// add and the finish until it is freed or started again. A finished message never exceeds 65535
// bytes or 65535 items: the add that would pass either limit fails. Pointers returned by
// Cmsg_AddBytes and Cmsg_AddMdat, and `finished`, stay valid only until the next add, which
// also takes the finished mark away (finish again before sending).
//
// A CmsgReader points into bytes its caller keeps alive and never reads past their length. A
// walk is complete, and the message well formed, when Cmsg_ReaderNext returns false with the
// position still set and no bytes left; a damaged item clears the position and ends the walk.
//
// Nothing here has global state or logs; builders and readers belong to the thread using them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cmsg/rudp_wire.h"
#include "common/cmsg/wire.h"
#include "common/net/net.h"

constexpr uint32_t kCmsgTagMdat = 0x4D444154;  // MDAT
constexpr size_t kRudpMaxDatagram = 8192;

struct CmsgBuilder {
    uint32_t length = 0;    // bytes written so far, the header included
    uint32_t capacity = 0;  // size of the buffer
    uint32_t failed = 0;
    uint16_t count = 0;                 // items added so far
    std::vector<uint8_t> buffer;        // capacity bytes; empty when there is none
    const uint8_t* finished = nullptr;  // the message, once Cmsg_Finish succeeded

    CmsgBuilder() = default;
    CmsgBuilder(const CmsgBuilder&) = delete;
    CmsgBuilder& operator=(const CmsgBuilder&) = delete;
    // Moving hands the buffer over; the source is left freed and failed.
    CmsgBuilder(CmsgBuilder&& other) noexcept;
    CmsgBuilder& operator=(CmsgBuilder&& other) noexcept;
};

struct CmsgReader {
    uint32_t tag = 0;
    uint32_t count = 0;  // items the header claims
    const uint8_t* message = nullptr;
    uint32_t length = 0;
    uint32_t left = 0;                  // items not yet read
    const uint8_t* position = nullptr;  // the next item; null after a damaged item
    uint32_t bytes_left = 0;            // from position to the end
};

struct CmsgItem {
    uint32_t tag;
    uint32_t type;        // 1..10
    uint16_t count;       // 1 for 1, 7, 8, 9; entries for 4, 5, 10; bytes for 2, 3, 6
    uint32_t value;       // types 1, 7, 8; the low half of type 9
    uint32_t high;        // the high half of type 9
    const uint8_t* data;  // 2, 3, 4, 5, 6, 10: the first data byte; array entries are big-endian
};

// The sending end of a reliable-UDP peer.
struct RudpClient {
    int sock = -1;
    uint32_t sequence = 0;  // of the last datagram sent; the first one carries 1
};

bool Cmsg_Init(uint32_t tag, CmsgBuilder* builder);
bool Cmsg_AddU8(CmsgBuilder* builder, uint32_t tag, uint8_t value);
bool Cmsg_AddU16(CmsgBuilder* builder, uint32_t tag, uint16_t value);
bool Cmsg_AddU32(CmsgBuilder* builder, uint32_t tag, uint32_t value);
bool Cmsg_AddU64(CmsgBuilder* builder, uint32_t tag, uint32_t low, uint32_t high);
// Room for count bytes (below 65536) of a type-3 item; the caller writes them.
uint8_t* Cmsg_AddBytes(CmsgBuilder* builder, uint32_t count, uint32_t tag);
// Room for count 16-bit values of an MDAT item of type 4; the caller writes them big-endian.
uint8_t* Cmsg_AddMdat(CmsgBuilder* builder, uint32_t count);
// A type-6 item holding block's finished message. A null, failed or unfinished block returns
// false and leaves the builder as it was.
bool Cmsg_AddBlock(CmsgBuilder* builder, uint32_t tag, const CmsgBuilder* block);
bool Cmsg_Finish(CmsgBuilder* builder);
void Cmsg_Free(CmsgBuilder* builder);

bool Cmsg_ReaderInit(CmsgReader* reader, uint32_t length, const void* bytes);
void Cmsg_ReaderRewind(CmsgReader* reader);
bool Cmsg_ReaderNext(CmsgReader* reader, CmsgItem* item);
// Rewinds, then the first item with both the tag and the type.
bool Cmsg_Find(CmsgReader* reader, uint32_t tag, uint32_t type, CmsgItem* item);
// 0..999 for S000..S999, else -1.
int Cmsg_IndexTag(uint32_t tag);

// Cmsg_FormatTag(tag, buf[16]) is in wire.h.
// The text quoted with backslash escapes, NUL-terminated; characters written without the NUL,
// or -1 when it did not fit (the output then ends, terminated, before the piece that did not).
int Cmsg_QuoteString(char* out, size_t size, const char* text);
// The message as one line of text, TAG{ITEM=value,...}; characters written, or -1 when it did
// not fit, the reader refuses it or it nests deeper than kCmsgMaxDepth. With cut, *cut tells the
// first case from the others: true when the text ran out of room (out then holds the dump as far
// as it got, terminated), false otherwise.
int Cmsg_Dump(char* out, size_t size, const void* bytes, uint32_t length, bool* cut = nullptr);

// One datagram: the 16-byte header (rudp_wire.h: unacknowledged, the next sequence number) and
// the payload; refused when it would exceed 8192 bytes. True when every byte went.
bool Cmsg_SendRudp(RudpClient* client, const NetAddr* to, const void* payload, uint32_t length);
bool Cmsg_SendRudpMsg(const CmsgBuilder* builder, RudpClient* client, const NetAddr* to);
