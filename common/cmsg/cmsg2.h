// CMsg2: the engine's in-memory tagged message, and CMessage, one received over reliable UDP.
//
// A message is a 32-bit tag and an ordered list of items {tag, type 1..10, value}. The list order
// is insertion order and wire order; setting a tag that is present replaces that item's value in
// place. The message owns every value (strings, arrays, nested messages) and frees it when the
// item is replaced or cleared. The wire form (big-endian, see wire.h) is shared with deckhost's
// Cmsg codec: both produce the same bytes for the same message.
//
// A message has no lock: it belongs to one transaction at a time. Even Find moves the last-hit
// index, so reading is confined to the owner too.
//
// Limits: at most 65535 items; a serialised form of at most 65535 bytes (GetSize returns 0 and
// Serialize writes nothing for a message that would be larger); nesting at most
// kCmsgMaxDepth levels below the outermost message in Parse, copies, SetMsg, the size and the
// dump: a deeper message fails Parse as a whole, CopyItems and SetMsg return false and change
// nothing, a copy constructor or Assign leaves the copy without items, msg_to_text gives "".
//
// A type-2 value received without a NUL inside its length is kept byte for byte (it serialises
// back unchanged and the dump quotes only its counted bytes), but GetString never returns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cmsg/wire.h"

enum CMsg2Type : uint8_t {
    kMsgEmpty = 0,
    kMsgLong = 1,
    kMsgString = 2,
    kMsgBytes = 3,
    kMsgShortArray = 4,
    kMsgLongArray = 5,
    kMsgNested = 6,
    kMsgByte = 7,
    kMsgShort = 8,
    kMsgQuad = 9,
    kMsgQuadArray = 10,
};

class CMsg2;

struct CMsg2Item {
    uint32_t tag;
    uint8_t type;
    uint16_t length;  // bytes (type 2 incl. NUL, 3) or entries (4, 5, 10); 0 for scalars and 6
    union {
        uint32_t num;  // types 1, 7, 8
        struct {
            uint32_t lo, hi;
        } quad;            // type 9
        uint8_t* bytes;    // types 2, 3
        uint16_t* shorts;  // type 4
        uint32_t* longs;   // type 5
        uint64_t* quads;   // type 10
        CMsg2* msg;        // type 6
    } value;

    // Frees the owned value; the item becomes empty (type 0, length 0, value 0) and keeps its tag.
    void Clear();
};

class CMsg2 {
public:
    explicit CMsg2(uint32_t initial_capacity = 16);
    CMsg2(const uint8_t* data, size_t len);
    CMsg2(const CMsg2& other);
    CMsg2& operator=(const CMsg2& other) {
        Assign(other);
        return *this;
    }
    virtual ~CMsg2();

    void Assign(const CMsg2& other);
    bool CopyItems(const CMsg2& other);
    void Clear();

    uint32_t Tag() const { return m_tag; }
    void SetTag(uint32_t tag) { m_tag = tag; }
    uint16_t Count() const { return m_count; }
    CMsg2Item* ItemAt(uint16_t index) { return index < m_count ? &m_items[index] : nullptr; }
    const CMsg2Item* ItemAt(uint16_t index) const {
        return index < m_count ? &m_items[index] : nullptr;
    }

    CMsg2Item* Find(uint32_t tag);
    bool GetTagAt(uint32_t index, uint32_t* tag) const;
    CMsg2Item* AddItem(uint32_t tag);  // nullptr when the list cannot grow

    bool SetLong(uint32_t tag, uint32_t value);
    bool SetByte(uint32_t tag, uint8_t value);
    bool SetBool(uint32_t tag, bool value);
    bool SetShort(uint32_t tag, uint16_t value);
    bool SetQuad(uint32_t tag, uint64_t value);
    bool SetString(uint32_t tag, const char* text);
    bool SetBytes(uint32_t tag, uint16_t count, const void* data);
    bool SetShortArray(uint32_t tag, uint16_t count, const uint16_t* data);
    bool SetLongArray(uint32_t tag, uint16_t count, const uint32_t* data);
    bool SetQuadArray(uint32_t tag, uint16_t count, const uint64_t* data);
    bool SetMsg(uint32_t tag, const CMsg2* msg);

    uint32_t GetLong(uint32_t tag);
    uint8_t GetByte(uint32_t tag);
    uint16_t GetShort(uint32_t tag);
    uint32_t GetNumber(uint32_t tag);
    uint64_t GetQuad(uint32_t tag);
    // Text of a type-2 item, NUL-terminated within its length (a received value without a NUL
    // is never returned), or nullptr.
    const char* GetString(uint32_t tag);
    const uint8_t* GetBytes(uint32_t tag);
    const uint16_t* GetShortArray(uint32_t tag);
    const uint32_t* GetLongArray(uint32_t tag);
    const uint64_t* GetQuadArray(uint32_t tag);
    CMsg2* GetMsg(uint32_t tag);
    uint16_t GetCount(uint32_t tag);  // the item's length field, 0 when absent

    // Serialised size; 0 when the message would exceed 65535 bytes or nest too deep.
    uint16_t GetSize() const;
    // Writes GetSize() bytes into buf (which must hold that many); returns the bytes written,
    // 0 when the message cannot be serialised.
    uint16_t Serialize(uint8_t* buf) const;
    // Replaces the content by the parsed message; bytes consumed, 0 on failure.
    uint16_t Parse(const uint8_t* data, size_t len);

protected:
    uint16_t ParseAt(const uint8_t* data, size_t len, int depth);

private:
    enum class ParseResult { kOk, kFailed, kTooDeep };
    ParseResult ParseInto(const uint8_t* data, size_t len, int depth, size_t* used);
    // Serialised size, or more than kCmsgMaxSize when too large or nested too deep.
    size_t SizeAt(int depth) const;
    size_t WriteAt(uint8_t* buf) const;
    // Levels of nesting below this message, counted no further than limit + 1.
    int NestDepth(int limit) const;
    void CopyFrom(const CMsg2& other);       // Assign without the depth check
    bool CopyItemsFrom(const CMsg2& other);  // CopyItems without the depth check
    bool SetMsgFrom(uint32_t tag, const CMsg2& msg);
    bool SetText(uint32_t tag, const uint8_t* bytes, uint16_t length);
    // The item to receive a new value: the one with the tag, its old value freed, or a new one.
    CMsg2Item* Slot(uint32_t tag);

    std::unique_ptr<CMsg2Item[]> m_items;
    uint32_t m_tag = 0;
    uint16_t m_count = 0;
    uint32_t m_capacity = 0;
    uint32_t m_grow = 16;
    uint32_t m_last_hit = 0xFFFF;
};

// A message received over reliable UDP, with the routing fields of its datagram.
class CMessage : public CMsg2 {
public:
    explicit CMessage(uint32_t initial_capacity = 16) : CMsg2(initial_capacity) {}

    uint32_t m_peer_addr = 0;  // sender, host order
    uint16_t m_hdr_a = 0;      // header bytes 8-9
    uint16_t m_hdr_b = 0;      // header bytes 10-11
    uint32_t m_hdr_c = 0;      // header bytes 12-15
    uint8_t m_ack = 1;         // ask for an acknowledgement when sent
    uint8_t m_ack_mode = 0;    // header byte 1 of the received packet
};

// Message utilities of the profile services and the console logic.
int fourcc_digits_to_int(uint32_t tag);
bool msg_set_u8(CMsg2* msg, uint32_t tag, uint8_t value);
bool msg_set_u32(CMsg2* msg, uint32_t tag, uint32_t value);
bool msg_set_stag(CMsg2* msg, uint32_t value);
bool msg_get_stag(CMsg2* msg, uint32_t* out);
bool msg_set_u8_if(CMsg2* mask, CMsg2* target, uint32_t tag, uint8_t value);
bool msg_set_u16_if(CMsg2* mask, CMsg2* target, uint32_t tag, uint16_t value);
bool msg_set_u32_if(CMsg2* mask, CMsg2* target, uint32_t tag, uint32_t value);
bool msg_get_u8(CMsg2* msg, uint32_t tag, uint8_t* out);
bool msg_get_u16(CMsg2* msg, uint32_t tag, uint16_t* out);
bool msg_get_u32(CMsg2* msg, uint32_t tag, uint32_t* out);
bool msg_get_u8_if(CMsg2* mask, uint32_t tag, CMsg2* source, uint8_t* out);
bool msg_get_u16_if(CMsg2* mask, uint32_t tag, CMsg2* source, uint16_t* out);
bool msg_get_u32_if(CMsg2* mask, uint32_t tag, CMsg2* source, uint32_t* out);
bool msg_get_indi_u8_array(CMsg2* msg, uint32_t tag, const uint8_t** data, uint32_t section,
                           uint16_t* count);
bool msg_get_indi_u16_array(CMsg2* msg, uint32_t tag, const uint16_t** data, uint32_t section,
                            uint16_t* count);
bool msg_get_indi_u32_array(CMsg2* msg, uint32_t tag, const uint32_t** data, uint32_t section,
                            uint16_t* count);
void msg_clear_u8_list(CMsg2* msg, const uint32_t* tags);  // list ended by 0
// The dump text; empty when the message nests deeper than kCmsgMaxDepth.
std::string msg_to_text(CMsg2* msg);
// Tag text of the dump (four characters or eight hex digits); out must hold 16 characters.
char* fourcc_to_dump_text(uint32_t tag, char* out);
// The dump's quoted form of a text, up to its first NUL and never past length bytes.
std::string c_quote_string(const char* text, size_t length);

// FourCC helper for literals: FCC("READ").
constexpr uint32_t FCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
