// The tagged message as the test host sees it: a plain tree of records, its wire form and its
// text form.
//
// This is deliberately a second, independent implementation of the message format, written from
// the format alone and sharing no code with the engine's or deckhost's codec, so that a bug in
// the product's codec cannot make a test that uses this one pass.
//
// Wire form (every number big-endian, nothing padded): message tag u32, item count u16, then the
// items, each tag u32, type u8 and a value: type 1 u32, 7 u8, 8 u16, 9 u64 (high word first);
// types 2 and 3 a u16 byte count and the bytes (a text counts its closing NUL), 4/5/10 a u16
// entry count and entries of 2/4/8 bytes, 6 a u16 byte length and a whole message, any other
// type a bare u16 count with no data. A whole message is at most 65535 bytes.
//
// Text form (one line; the engine's dump form, with strings quoted unambiguously):
//   MSG   := [TAG] "{" [ITEM ("," ITEM)*] "}"        a missing TAG is tag 0
//   ITEM  := TAG "=" VALUE [":" TYPE]                 TYPE in decimal 0..255 forces the type
//   TAG   := four characters 0x21..0x7F, or eight hexadecimal digits (FFFFFFFD is tag -3)
//   VALUE := hex digits        2 -> type 7, 4 -> 8, 8 -> 1, 16 -> 9 (any count with ":TYPE")
//          | "[" hex ("," hex)* "]"   entry digits 2 -> 3, 4 -> 4, 8 -> 5, 16 -> 10
//          | "[]" or nothing  an empty byte block (type 3; ":4" etc. for other arrays)
//          | '"' text '"'     type 2; escapes \\ \" \n \r \t \a \b \v \f \xHH
//          | MSG              type 6
// Bare types (0, 11..255) are written COUNT:TYPE with the count in hex. The printer writes
// exactly this form, and parsing what it printed gives back the same bytes.
//
// Records are plain values with no locks; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fakehost {

inline constexpr size_t kMaxMsgBytes = 65535;
inline constexpr int kMaxDepth = 32;  // nested levels below the outermost message

struct Msg;

struct Item {
    uint32_t tag = 0;
    uint8_t type = 0;
    uint64_t number = 0;            // types 1, 7, 8, 9; the count of a bare type
    std::vector<uint64_t> entries;  // types 3, 4, 5, 10
    std::string bytes;              // type 2: the counted bytes as on the wire, NUL included
    std::vector<Msg> nested;        // type 6: exactly one message
};

struct Msg {
    uint32_t tag = 0;
    std::vector<Item> items;
};

// Tag from four characters ("READ"), the first in the most significant byte.
constexpr uint32_t Tag(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
inline constexpr uint32_t kTagKind = 0xFFFFFFFDu;   // -3: 1 request, 2 reply
inline constexpr uint32_t kTagReply = 0xFFFFFFFCu;  // -4: the address a reply answers
inline constexpr uint32_t kTagFrom = 0xFFFFFFFFu;   // -1: the requester's address

// Parses the whole text (blanks around it allowed); on failure *error says where and why.
bool ParseMsgText(std::string_view text, Msg* out, std::string* error);
// The text form described above.
std::string MsgToText(const Msg& msg);
std::string TagToText(uint32_t tag);

// False (with *error) when a count or the whole message does not fit its 16-bit field, a value
// does not fit its type, or the message nests deeper than kMaxDepth.
bool EncodeMsg(const Msg& msg, std::vector<uint8_t>* out, std::string* error);
// True only when the bytes hold exactly one well-formed message, nothing left over.
bool DecodeMsg(const uint8_t* data, size_t len, Msg* out);

const Item* FindItem(const Msg& msg, uint32_t tag);
// Replaces the item with the same tag in place, or appends it.
void SetItem(Msg* msg, Item item);
Item MakeByte(uint32_t tag, uint8_t value);
Item MakeQuad(uint32_t tag, uint64_t value);

// Bytes as pairs of hexadecimal digits, blanks between pairs allowed; false on anything else.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out);

}  // namespace fakehost
