// The wire core of the tagged message, shared by the engine's CMsg2 and deckhost's Cmsg routines.
//
// A tagged message on the wire is a 6-byte header (message tag u32, item count u16) followed by
// that many items, each a tag (u32), a type (u8) and a value whose layout the type decides:
//
//   fixed    1: 4 bytes   7: 1 byte   8: 2 bytes   9: 8 bytes (high word first)
//   counted  u16 count, then count entries of 1 (types 2, 3), 2 (4), 4 (5) or 8 (10) bytes
//   nested   6: u16 byte length L, then a whole message of L bytes
//   bare     0 and 11..255: only a u16 count and no data (the engine reads and writes them so;
//            deckhost's reader refuses them)
//
// Every number is big-endian and nothing is padded. A message never exceeds 65535 bytes, and no
// operation descends more than kCmsgMaxDepth nested levels: beyond that it fails, so hostile
// input cannot exhaust the stack.
//
// Both programs print messages as one line of text, TAG{ITEM=value,...}. The two dumps differ in
// two ways only: how a string is quoted (the engine escapes with an apostrophe, deckhost with a
// backslash) and which item supplies a value (the engine looks each tag up, deckhost takes items
// as they come). Cmsg_DumpMessage is the one writer; each program hands it a source that walks
// its own representation. Nothing here holds state or locks; every routine may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kCmsgMaxDepth = 32;          // nested levels below the outermost message
constexpr size_t kCmsgMaxSize = 65535;     // the sizes and offsets on the wire are 16-bit
constexpr size_t kCmsgHeaderSize = 6;      // tag and item count
constexpr size_t kCmsgItemHeaderSize = 5;  // tag and type

inline void Cmsg_PutBe16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}
inline void Cmsg_PutBe32(uint8_t* out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}
// Eight bytes, the high half first.
inline void Cmsg_PutBe64(uint8_t* out, uint32_t low, uint32_t high) {
    Cmsg_PutBe32(out, high);
    Cmsg_PutBe32(out + 4, low);
}
inline uint16_t Cmsg_GetBe16(const uint8_t* in) {
    return uint16_t((in[0] << 8) | in[1]);
}
inline uint32_t Cmsg_GetBe32(const uint8_t* in) {
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) |
           uint32_t(in[3]);
}
inline uint64_t Cmsg_GetBe64(const uint8_t* in) {
    return (uint64_t(Cmsg_GetBe32(in)) << 32) | Cmsg_GetBe32(in + 4);
}

// How a type's value is laid out; see the table at the top.
enum class CmsgValueKind : uint8_t { kBare, kFixed, kCounted, kNested };
struct CmsgLayout {
    CmsgValueKind kind;
    uint8_t size;  // kFixed: value bytes; kCounted: bytes per entry; else 0
};
inline CmsgLayout Cmsg_LayoutOf(uint32_t type) {
    switch (type) {
        case 1:
            return {CmsgValueKind::kFixed, 4};
        case 7:
            return {CmsgValueKind::kFixed, 1};
        case 8:
            return {CmsgValueKind::kFixed, 2};
        case 9:
            return {CmsgValueKind::kFixed, 8};
        case 2:
        case 3:
            return {CmsgValueKind::kCounted, 1};
        case 4:
            return {CmsgValueKind::kCounted, 2};
        case 5:
            return {CmsgValueKind::kCounted, 4};
        case 10:
            return {CmsgValueKind::kCounted, 8};
        case 6:
            return {CmsgValueKind::kNested, 0};
        default:
            return {CmsgValueKind::kBare, 0};
    }
}

// One item as it lies in a buffer. Points into the buffer; owns nothing.
struct CmsgWireItem {
    uint32_t tag;
    uint8_t type;
    uint16_t count;       // entries (counted), bytes (nested), the bare count; 0 for fixed types
    uint64_t number;      // fixed types, zero-extended
    const uint8_t* data;  // counted and nested: the first entry byte, null when count is 0
    size_t size;          // bytes the whole item occupies, header included
};

// Decodes the item at the start of bytes[0..avail). False when the item needs bytes past avail;
// nothing beyond avail is ever read.
bool Cmsg_DecodeItem(const uint8_t* bytes, size_t avail, CmsgWireItem* out);

// Tag text: the four characters when every byte is 0x21..0x7F, else eight upper-case hex digits.
// buf must hold 16 characters; returns buf.
char* Cmsg_FormatTag(uint32_t tag, char* buf);

// Text output of the dumps: either a caller's buffer (always NUL-terminated, a piece that does
// not fit with its NUL is dropped whole and fails the output for good) or a growing string.
class CmsgTextOut {
public:
    CmsgTextOut(char* buf, size_t size);
    explicit CmsgTextOut(std::string* text) : m_text(text) {}

    bool Put(const char* piece, size_t n);
    bool Put(const char* piece);
    bool PutHex(uint64_t value, int digits);  // upper case, zero-padded to digits
    bool Failed() const { return m_failed; }
    size_t Length() const { return m_text ? m_text->size() : m_len; }

private:
    std::string* m_text = nullptr;
    char* m_buf = nullptr;
    size_t m_size = 0;
    size_t m_len = 0;
    bool m_failed = false;
};

enum class CmsgQuoteStyle : uint8_t {
    kEngine,  // 'a 'b 't 'n 'v 'f 'r '" '\ and xHH
    kHost,    // \a \b \t \n \v \f \r \" \\ and \xHH
};

// Writes the text between double quotes, stopping at its first NUL and never reading past n.
bool Cmsg_QuoteText(CmsgTextOut& out, CmsgQuoteStyle style, const uint8_t* text, size_t n);

// A value handed to the dump writer. Array entries are either in wire order (big-endian bytes
// inside a received message) or native arrays (an engine message in memory).
struct CmsgDumpValue {
    uint32_t tag;
    uint8_t type;
    uint16_t count;    // entries of an array, bytes of a string or nested message
    uint64_t number;   // types 1, 7, 8, 9
    const void* data;  // arrays and strings; the nested message for the source to open
    bool wire_order;
};

// Writes the value of every type but 6 (which the caller descends into); types without a
// printable value (0, 11..255) write nothing.
bool Cmsg_DumpValue(CmsgTextOut& out, CmsgQuoteStyle style, const CmsgDumpValue& value);

// The one dump writer: TAG{ITEM=value,...}, the tag omitted when 0. A Source provides
//   uint32_t Tag() const;
//   bool Next(CmsgDumpValue* value);          // the next item to print, false at the end
//   bool Open(const CmsgDumpValue& v, Source* child);  // a type-6 value as a source
// depth counts the levels above msg; more than kCmsgMaxDepth fails the dump.
template <class Source>
bool Cmsg_DumpMessage(CmsgTextOut& out, CmsgQuoteStyle style, Source& msg, int depth) {
    if (depth > kCmsgMaxDepth) return false;
    char tag[16];
    if (msg.Tag() != 0 && !out.Put(Cmsg_FormatTag(msg.Tag(), tag))) return false;
    if (!out.Put("{", 1)) return false;
    CmsgDumpValue value;
    bool first = true;
    while (msg.Next(&value)) {
        if (!first && !out.Put(",", 1)) return false;
        first = false;
        if (!out.Put(Cmsg_FormatTag(value.tag, tag)) || !out.Put("=", 1)) return false;
        if (value.type == 6) {
            Source child;
            if (!msg.Open(value, &child)) return false;
            if (!Cmsg_DumpMessage(out, style, child, depth + 1)) return false;
        } else if (!Cmsg_DumpValue(out, style, value)) {
            return false;
        }
    }
    return out.Put("}", 1);
}
