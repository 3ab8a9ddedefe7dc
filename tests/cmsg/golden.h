// Golden messages of the tagged-message tests: for every item type, the exact bytes, how each
// codec builds them and the text each dump prints. Both codecs are checked against these bytes,
// which were written out by hand from the wire layout, not produced by either codec.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/cmsg/cmsg.h"
#include "common/cmsg/cmsg2.h"

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, so a layout reads from left to right. An empty part adds
// nothing, and calls can be nested because the result is itself a Bytes.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Puts the most significant byte first by shifting, so the result does not depend on the byte
// order of the machine: 0x01020304 gives 01 02 03 04. Each cast keeps the low eight bits of its
// shift.
inline Bytes Be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes Be16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}

// Header of a message: tag and item count.
inline Bytes Head(uint32_t tag, uint16_t count) {
    // Six bytes. The count is stated by the caller and not derived from what follows, so it must
    // be kept in step by hand when items are added to a golden.
    return Cat({Be32(tag), Be16(count)});
}
// Tag and type of an item.
inline Bytes ItemHead(uint32_t tag, uint8_t type) {
    // Five bytes. The braces in Bytes{type} matter: they make one byte with that value, where
    // parentheses would make that many zero bytes.
    return Cat({Be32(tag), Bytes{type}});
}
// A type-6 item around a whole message.
inline Bytes NestedItem(uint32_t tag, const Bytes& msg) {
    // The length field counts the bytes of the whole inner message, its own header included. It is
    // 16 bits wide, so msg must stay below 65536 bytes or the cast cuts the length.
    return Cat({ItemHead(tag, 6), Be16(uint16_t(msg.size())), msg});
}

// The build functions add items to a message whose tag the caller has already set. build_host gets
// a builder after Cmsg_Init, returns false if an add fails, and leaves Cmsg_Finish and Cmsg_Free
// to the caller.
struct GoldenMessage {
    const char* name;
    Bytes bytes;
    std::function<void(CMsg2&)> build_engine;
    std::function<bool(CmsgBuilder*)> build_host;  // empty where deckhost's builder lacks the type
    std::string engine_text;
    std::string host_text;
};

// How a test's parameter is shown (in the test list and in failures): by its name, not as the
// object's raw bytes.
inline void PrintTo(const GoldenMessage& g, std::ostream* out) {
    *out << g.name;
}

// INDI{PSID=1}: the nested message of the type-6 golden.
inline Bytes IndiPsid1() {
    // 6 bytes of header, 5 of item head and 4 of value make 15, so NestedItem writes the length 00
    // 0F in front of it.
    return Cat({Head(FCC("INDI"), 1), ItemHead(FCC("PSID"), 1), Be32(1)});
}

// Builds a fresh list on each call. The lambdas that need val capture it by value, since they run
// after this function has returned and a reference to a local would dangle.
inline std::vector<GoldenMessage> GoldenMessages() {
    const uint32_t read = FCC("READ");
    const uint32_t val = FCC("VAL_");
    std::vector<GoldenMessage> g;
    g.push_back({"empty", Head(read, 0), [](CMsg2&) {}, [](CmsgBuilder*) { return true; }, "READ{}",
                 "READ{}"});
    g.push_back({"type1", Cat({Head(read, 1), ItemHead(val, 1), Bytes{1, 2, 3, 4}}),
                 [=](CMsg2& m) { m.SetLong(val, 0x01020304); },
                 [=](CmsgBuilder* b) { return Cmsg_AddU32(b, val, 0x01020304); },
                 "READ{VAL_=01020304}", "READ{VAL_=01020304}"});
    // The length 4 counts the terminating zero as well as the three letters, while the dumps print
    // the letters alone.
    g.push_back({"type2", Cat({Head(read, 1), ItemHead(val, 2), Bytes{0, 4, 'a', 'b', 'c', 0}}),
                 [=](CMsg2& m) { m.SetString(val, "abc"); }, nullptr, "READ{VAL_=\"abc\"}",
                 "READ{VAL_=\"abc\"}"});
    // A null string is written with length 0 and no terminator, unlike "abc" above, whose length
    // includes one.
    g.push_back({"type2_null", Cat({Head(read, 1), ItemHead(val, 2), Bytes{0, 0}}),
                 [=](CMsg2& m) { m.SetString(val, nullptr); }, nullptr, "READ{VAL_=\"\"}",
                 "READ{VAL_=\"\"}"});
    g.push_back({"type3", Cat({Head(read, 1), ItemHead(val, 3), Bytes{0, 3, 0xAA, 0x0B, 0xCC}}),
                 [=](CMsg2& m) {
                     const uint8_t b[] = {0xAA, 0x0B, 0xCC};
                     m.SetBytes(val, 3, b);
                 },
                 [=](CmsgBuilder* b) {
                     // Cmsg_AddBytes takes the length before the tag, the reverse of the order in
                     // the other adds, and returns where the caller must write the bytes.
                     uint8_t* p = Cmsg_AddBytes(b, 3, val);
                     if (!p) return false;
                     p[0] = 0xAA, p[1] = 0x0B, p[2] = 0xCC;
                     return true;
                 },
                 "READ{VAL_=[AA,0B,CC]}", "READ{VAL_=[AA,0B,CC]}"});
    // An item without bytes prints nothing after the equals sign, not an empty pair of brackets.
    // The builder must still return a non-null pointer here, because null is how it reports
    // failure.
    g.push_back({"type3_empty", Cat({Head(read, 1), ItemHead(val, 3), Bytes{0, 0}}),
                 [=](CMsg2& m) { m.SetBytes(val, 0, nullptr); },
                 [=](CmsgBuilder* b) { return Cmsg_AddBytes(b, 0, val) != nullptr; }, "READ{VAL_=}",
                 "READ{VAL_=}"});
    // The 2 in front of the data counts 16-bit values, not bytes as in type 3, so four bytes
    // follow it.
    g.push_back(
        {"type4_mdat",
         Cat({Head(read, 1), ItemHead(kCmsgTagMdat, 4), Bytes{0, 2, 0x01, 0x02, 0xA0, 0xB0}}),
         [](CMsg2& m) {
             const uint16_t s[] = {0x0102, 0xA0B0};
             m.SetShortArray(kCmsgTagMdat, 2, s);
         },
         [](CmsgBuilder* b) {
             // The length argument is a number of 16-bit values, but p steps in bytes, so the
             // second value goes to p + 2.
             uint8_t* p = Cmsg_AddMdat(b, 2);
             if (!p) return false;
             Cmsg_PutBe16(p, 0x0102);
             Cmsg_PutBe16(p + 2, 0xA0B0);
             return true;
         },
         "READ{MDAT=[0102,A0B0]}", "READ{MDAT=[0102,A0B0]}"});
    // Here too the count is in elements: 2 stands before eight bytes of data.
    g.push_back(
        {"type5",
         Cat({Head(read, 1), ItemHead(val, 5), Bytes{0, 2}, Be32(0x01020304), Be32(0xDEADBEEF)}),
         [=](CMsg2& m) {
             const uint32_t l[] = {0x01020304, 0xDEADBEEF};
             m.SetLongArray(val, 2, l);
         },
         nullptr, "READ{VAL_=[01020304,DEADBEEF]}", "READ{VAL_=[01020304,DEADBEEF]}"});
    g.push_back({"type6", Cat({Head(read, 1), NestedItem(val, IndiPsid1())}),
                 [=](CMsg2& m) {
                     CMsg2 indi;
                     indi.SetTag(FCC("INDI"));
                     indi.SetLong(FCC("PSID"), 1);
                     // indi is destroyed when this lambda returns, before m is serialized, so the
                     // case relies on m not needing it after SetMsg.
                     m.SetMsg(val, &indi);
                 },
                 [=](CmsgBuilder* b) {
                     CmsgBuilder indi;
                     // The inner message has to be finished before Cmsg_AddBlock puts it into b.
                     // The chain stops at the first step that fails.
                     const bool ok = Cmsg_Init(FCC("INDI"), &indi) &&
                                     Cmsg_AddU32(&indi, FCC("PSID"), 1) && Cmsg_Finish(&indi) &&
                                     Cmsg_AddBlock(b, val, &indi);
                     // The outcome is kept in ok so that the inner builder is released on failure
                     // too. b is finished only later, so it must not depend on indi by then.
                     Cmsg_Free(&indi);
                     return ok;
                 },
                 "READ{VAL_=INDI{PSID=00000001}}", "READ{VAL_=INDI{PSID=00000001}}"});
    // With its top bit set, the value would show a sign extension in the dump, which has to stay
    // at two digits.
    g.push_back({"type7", Cat({Head(read, 1), ItemHead(val, 7), Bytes{0x80}}),
                 [=](CMsg2& m) { m.SetByte(val, 0x80); },
                 [=](CmsgBuilder* b) { return Cmsg_AddU8(b, val, 0x80); }, "READ{VAL_=80}",
                 "READ{VAL_=80}"});
    g.push_back({"type8", Cat({Head(read, 1), ItemHead(val, 8), Bytes{0xBE, 0xEF}}),
                 [=](CMsg2& m) { m.SetShort(val, 0xBEEF); },
                 [=](CmsgBuilder* b) { return Cmsg_AddU16(b, val, 0xBEEF); }, "READ{VAL_=BEEF}",
                 "READ{VAL_=BEEF}"});
    // Cmsg_AddU64 takes the low half first and the high half second, although the high half comes
    // first in the bytes.
    g.push_back({"type9", Cat({Head(read, 1), ItemHead(val, 9), Bytes{1, 2, 3, 4, 5, 6, 7, 8}}),
                 [=](CMsg2& m) { m.SetQuad(val, 0x0102030405060708ull); },
                 [=](CmsgBuilder* b) { return Cmsg_AddU64(b, val, 0x05060708, 0x01020304); },
                 "READ{VAL_=0102030405060708}", "READ{VAL_=0102030405060708}"});
    // The count 2 is of 64-bit values, so four 32-bit words follow, the high half of each value
    // first.
    g.push_back({"type10",
                 Cat({Head(read, 1), ItemHead(val, 10), Bytes{0, 2}, Be32(0x01020304),
                      Be32(0x05060708), Be32(0xFFFFFFFF), Be32(0x00000001)}),
                 [=](CMsg2& m) {
                     const uint64_t q[] = {0x0102030405060708ull, 0xFFFFFFFF00000001ull};
                     m.SetQuadArray(val, 2, q);
                 },
                 nullptr, "READ{VAL_=[0102030405060708,FFFFFFFF00000001]}",
                 "READ{VAL_=[0102030405060708,FFFFFFFF00000001]}"});
    // Several items, and a message tag the dump prints in hex.
    g.push_back(
        {"mixed",
         Cat({Head(0xFFFFFFFC, 3), ItemHead(FCC("FA01"), 8), Be16(0), ItemHead(0xFFFFFFFD, 1),
              Be32(0x000003E9),
              NestedItem(FCC("CH01"), Cat({Head(0, 1), ItemHead(FCC("LABL"), 7), Bytes{1}}))}),
         [](CMsg2& m) {
             // This case sets its own tag. It equals the one GoldenTag reads from the bytes, so a
             // caller that has set the tag already sees no change.
             m.SetTag(0xFFFFFFFC);
             m.SetShort(FCC("FA01"), 0);
             m.SetLong(0xFFFFFFFD, 1001);
             // No tag is set on the inner message; the golden bytes expect 0 there, and the dump
             // then prints nothing before its brace.
             CMsg2 inner;
             inner.SetByte(FCC("LABL"), 1);
             m.SetMsg(FCC("CH01"), &inner);
         },
         [](CmsgBuilder* b) {
             CmsgBuilder inner;
             const bool ok = Cmsg_AddU16(b, FCC("FA01"), 0) && Cmsg_AddU32(b, 0xFFFFFFFD, 1001) &&
                             Cmsg_Init(0, &inner) && Cmsg_AddU8(&inner, FCC("LABL"), 1) &&
                             Cmsg_Finish(&inner) && Cmsg_AddBlock(b, FCC("CH01"), &inner);
             Cmsg_Free(&inner);
             return ok;
         },
         "FFFFFFFC{FA01=0000,FFFFFFFD=000003E9,CH01={LABL=01}}",
         "FFFFFFFC{FA01=0000,FFFFFFFD=000003E9,CH01={LABL=01}}"});
    return g;
}

// The message tag of a golden, read from its bytes.
inline uint32_t GoldenTag(const GoldenMessage& g) {
    // Needs at least four bytes, which holds for the goldens above because each starts with a
    // six-byte Head.
    return Cmsg_GetBe32(g.bytes.data());
}
