// Tagged messages and script objects: byte-exact encodings of script objects, decoding of
// received bytes (the malformed ones included), the depth limit in both directions, and round
// trips through both.
#include <gtest/gtest.h>
#include <js/Object.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/scripting/js_context.h"
#include "tests/scripting/js_log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces only group the digits for the reader and may stand anywhere. The input must otherwise be
// hex digits, as nothing checks it, and an odd last digit is dropped.
Bytes Hex(const std::string& text) {
    Bytes out;
    unsigned v = 0;
    int n = 0;
    for (char c : text) {
        if (c == ' ') continue;
        // Setting bit 0x20 turns upper case letters into lower case: 'E' becomes 'e', and 'e' -
        // 'a' + 10 is 14.
        v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++n == 2) {
            out.push_back(uint8_t(v));
            v = 0;
            n = 0;
        }
    }
    return out;
}

std::string ToHex(const Bytes& bytes) {
    std::string out;
    // Room for exactly a space, two digits and the terminating zero.
    char piece[4];
    for (uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, out.empty() ? "%02X" : " %02X", b);
        out += piece;
    }
    return out;
}

class CmsgTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(js.ready()); }

    // The encoding of the object that expression evaluates to; empty when it fails.
    Bytes Encode(const std::string& expression, size_t size = kJsCmsgBuffer,
                 const CmsgTrailer* trailer = nullptr) {
        JS::RootedValue v(js.cx());
        // The parentheses make a leading brace an object literal; without them the script would
        // read it as a block.
        if (!js.Eval("(" + expression + ")", &v) || !v.isObject()) {
            ADD_FAILURE() << "cannot evaluate " << expression << ": " << js.error();
            return {};
        }
        JS::RootedObject obj(js.cx(), &v.toObject());
        // The encoder is told only size, so the 16 bytes behind it must still hold 0xEE
        // afterwards.
        Bytes buffer(size + 16, 0xEE);
        const size_t n = Js_ObjectToCmsg(js.cx(), obj, buffer.data(), size, trailer);
        for (size_t i = size; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
        EXPECT_LE(n, size);
        // A result of 0 means failure and leaves an empty vector. It cannot be mistaken for a
        // message, since even one without items has a header of 6 bytes.
        buffer.resize(n);
        return buffer;
    }

    // Decodes bytes into the global `r`; true when decoding succeeded.
    bool Decode(const Bytes& bytes) {
        // The new object is rooted here and then held by the global, where later scripts and
        // Encode("r") can reach it.
        JS::RootedObject obj(js.cx());
        if (!Js_CmsgToObject(js.cx(), bytes.data(), bytes.size(), &obj)) return false;
        JS::RootedValue v(js.cx(), JS::ObjectValue(*obj));
        return JS_SetProperty(js.cx(), js.global(), "r", v);
    }
    // JSON.stringify lists such names in the order they were added, so a comparison pins the order
    // of the items as well as their values. The failure text is not valid JSON and cannot match a
    // decoded object.
    std::string DecodeJson(const Bytes& bytes) {
        if (!Decode(bytes)) return "<failed>";
        return js.EvalString("JSON.stringify(r)");
    }

    js_test::JsContext js;
    js_test::JsLogCapture log;
};

TEST_F(CmsgTest, EncodesItemsByteExact) {
    struct Row {
        const char* object;
        const char* bytes;
    };
    // A message is a tag of 4 bytes, an item count of 2, then the items: tag, type byte, value,
    // high byte first. So dCH01: 5 gives 43483031 01 00000005. A text counts its closing zero
    // ('ab' has 0003), an array counts entries and not bytes, and a nested message counts its
    // bytes: 000C is a header of 6 plus one item of 6.
    const Row rows[] = {
        {"{id: 'WRNI', dCH01: 5}", "57524E49 0001 43483031 01 00000005"},
        {"{id: 'INDI', sNAME: 'ab'}", "494E4449 0001 4E414D45 02 0003 616200"},
        {"{id: 'WRNIXYZ'}", "57524E49 0000"},
        {"{}", "00000000 0000"},
        {"{id: 5, bX123: 1}", "00000000 0001 58313233 07 01"},
        {"{id: 'AB'}", "41420000 0000"},
        // Names: the tag is the next four characters, padded; unknown prefixes and values of
        // the wrong kind are skipped.
        {"{id: 'X', dVOLUME: 1, x1234: 2, sTEXT: 5, dNUMB: '7', mNULL: null}",
         "58000000 0001 564F4C55 01 00000001"},
        {"{id: 'X', dAB: 1}", "58000000 0001 41420000 01 00000001"},
        {"{id: 'X', bvDATA: {}}", "58000000 0000"},
        {"{id: 'X', bvDATA: [1.9, -1, 300]}", "58000000 0001 44415441 03 0003 01FF2C"},
        {"{id: 'X', bvNONE: []}", "58000000 0001 4E4F4E45 03 0000"},
        // Truncation toward zero, low bits kept; d takes 64-bit values to their low 32 bits.
        {"{id: 'X', dNEG1: -1, dBIG1: 4294967295, dFRAC: -2.9}",
         "58000000 0003 4E454731 01 FFFFFFFF 42494731 01 FFFFFFFF 46524143 01 FFFFFFFE"},
        {"{id: 'X', wW001: -1, wW002: 65537, bB001: 256.7, bB002: -1}",
         "58000000 0004 57303031 08 FFFF 57303032 08 0001 42303031 07 00 42303032 07 FF"},
        {"{id: 'X', wvVALS: [1, -2, '3'], dvVALS: [4294967295, 7.9]}",
         "58000000 0002 56414C53 04 0003 0001FFFE0003 56414C53 05 0002 FFFFFFFF00000007"},
        // Characters above 0xFF keep their low 8 bits.
        {"{id: 'X', sT001: '\\u0141\\u00e9'}", "58000000 0001 54303031 02 0003 41E900"},
        {"{id: 'OUTR', mINNR: {id: 'INNR', bX123: 7}}",
         "4F555452 0001 494E4E52 06 000C 494E4E52 0001 58313233 07 07"},
        // Index properties are not items.
        {"{id: 'X', 0: 1, dA001: 2}", "58000000 0001 41303031 01 00000002"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.object);
        // Both sides go through ToHex, so the grouping in the table does not matter and a mismatch
        // prints as readable bytes.
        EXPECT_EQ(ToHex(Encode(row.object)), ToHex(Hex(row.bytes)));
    }
}

TEST_F(CmsgTest, OnlyOwnEnumerablePropertiesAreItems) {
    ASSERT_TRUE(
        js.Eval("var proto = {dPROT: 1};"
                "var o = Object.create(proto);"
                "o.id = 'X';"
                "Object.defineProperty(o, 'dHIDE', {value: 2, enumerable: false});"
                "Object.defineProperty(o, 'dGETR', {get() { return 3; }, enumerable: true});"));
    // Only dGETR is left: its getter runs during encoding and the 3 it returns is stored. The
    // inherited dPROT and the hidden dHIDE are passed over.
    EXPECT_EQ(ToHex(Encode("o")), ToHex(Hex("58000000 0001 47455452 01 00000003")));
}

TEST_F(CmsgTest, RequestTrailer) {
    CmsgTrailer trailer;
    trailer.kind = 1;
    trailer.thread = 3;
    trailer.counter = 7;
    // The trailer is two more items, and the header counts them: 0002 for an object that has none
    // of its own. The first takes 4 + 1 + 1 bytes, the second 4 + 1 + 8. Thread and counter are
    // stored low byte first, unlike the other numbers.
    EXPECT_EQ(ToHex(Encode("{id: 'RQST'}", kJsCmsgBuffer, &trailer)),
              ToHex(Hex("52515354 0002 FFFFFFFD 07 01 FFFFFFFF 09 03000000 07000000")));
    // Other kinds add nothing.
    trailer.kind = 0;
    EXPECT_EQ(ToHex(Encode("{id: 'RQST'}", kJsCmsgBuffer, &trailer)), "52 51 53 54 00 00");
    // The trailer needs all of its 19 bytes.
    trailer.kind = 1;
    // The 6 is the header. One byte less fails the whole message; it is not sent without its
    // trailer.
    EXPECT_EQ(Encode("{id: 'RQST'}", 6 + 19, &trailer).size(), 25u);
    EXPECT_TRUE(Encode("{id: 'RQST'}", 6 + 18, &trailer).empty());
}

TEST_F(CmsgTest, EncodingFailsWhenAnythingDoesNotFit) {
    const std::string object = "{id: 'WRNI', dCH01: 5, sNAME: 'abc'}";
    const size_t full = Encode(object).size();
    // Header 6, dCH01 4 + 1 + 4, and sNAME 4 + 1 + 2 + 4 with the closing zero. The sum matters
    // below, where the exact size must succeed and one byte less must fail.
    ASSERT_EQ(full, 6u + 9 + 11);
    EXPECT_EQ(Encode(object, full).size(), full);
    EXPECT_TRUE(Encode(object, full - 1).empty());
    EXPECT_TRUE(Encode("{}", 5).empty());
    EXPECT_EQ(Encode("{}", 6).size(), 6u);
    // A nested message that does not fit fails the whole encoding.
    EXPECT_TRUE(Encode("{id: 'OUTR', mINNR: {id: 'INNR', sTEXT: 'x'.repeat(100)}}", 100).empty());

    // A null object is answered with 0, the same result as any other failure.
    JS::RootedObject obj(js.cx());
    uint8_t buffer[16];
    EXPECT_EQ(Js_ObjectToCmsg(js.cx(), obj, buffer, sizeof buffer, nullptr), 0u);
}

TEST_F(CmsgTest, ArrayEntryThatDoesNotConvertFailsTheEncoding) {
    EXPECT_TRUE(Encode("{id: 'X', dvVALS: [1, {valueOf() { throw new Error('no'); }}]}").empty());
    // The encoder met this exception, not Eval, so it is still pending on the context and
    // js.error() knows nothing of it. Taking it also clears it.
    EXPECT_NE(js.TakeException().find("no"), std::string::npos);
}

TEST_F(CmsgTest, ObjectHoldingItselfFails) {
    ASSERT_TRUE(js.Eval("var self = {id: 'LOOP'}; self.mSELF = self;"));
    EXPECT_TRUE(Encode("self").empty());
    // A megabyte could hold far more than 32 levels, each of which costs 13 bytes, so the depth
    // limit ends the recursion here and not the buffer. Each attempt logs one line, although the
    // failure passes up through all the levels.
    EXPECT_TRUE(Encode("self", 1 << 20).empty());
    ASSERT_EQ(log.all().size(), 2u);
    EXPECT_EQ(log.all()[0].first, 4);
    EXPECT_EQ(log.all()[0].second, "js: Cmsg nested deeper than 32 levels");
}

TEST_F(CmsgTest, ItemCountMustStayBelow65536) {
    ASSERT_TRUE(
        js.Eval("var many = {id: 'MANY'};"
                "for (var i = 0; i < 65535; i++)"
                "  many['b' + (0x10000 + i).toString(16).slice(1)] = 1;"));
    // The names are b0000 to bfffe: adding 0x10000 and cutting the leading 1 pads the hex digits
    // to four. Each item takes 6 bytes. The buffer has room for 65536 of them, so the failure
    // further down comes from the count and not from space.
    const Bytes ok = Encode("many", 6 + 6 * 65536);
    ASSERT_EQ(ok.size(), 6u + 6 * 65535);
    EXPECT_EQ(ok[4], 0xFF);
    EXPECT_EQ(ok[5], 0xFF);
    // Z is no hex digit, so this is a new property and not a change to an old one. It makes 65536
    // items, which the two count bytes cannot express.
    ASSERT_TRUE(js.Eval("many.bZZZZ = 1;"));
    EXPECT_TRUE(Encode("many", 6 + 6 * 65536).empty());
}

TEST_F(CmsgTest, DecodesReceivedMessages) {
    struct Row {
        const char* bytes;
        const char* json;
    };
    // The type byte picks the prefix and the sign: FFFF of type 08 reads as w and -1, FF of type
    // 07 as b and 255. A skipped item must still be stepped over by its full length, or the items
    // behind it would be misread. The items must also use up the bytes exactly, so both a leftover
    // byte and a missing item fail.
    const Row rows[] = {
        {"00000000 0000", R"({"id":""})"},
        {"57524E49 0001 43483031 01 FFFFFFFE", R"({"id":"WRNI","dCH01":-2})"},
        {"58000000 0000", "<failed>"},  // non-zero tag that is not printable
        {"58595A20 0002 57303031 08 FFFF 42303031 07 FF",
         R"({"id":"XYZ ","wW001":-1,"bB001":255})"},
        {"58595A7F 0002 53303031 02 0003 61E900 53303032 02 0000",
         "{\"id\":\"XYZ\x7F\",\"sS001\":\"a\xC3\xA9\",\"sS002\":\"\"}"},
        // The text is count - 1 bytes, whatever they hold.
        {"58585858 0001 53303031 02 0003 006100", R"({"id":"XXXX","sS001":"\u0000a"})"},
        {"58585858 0003 42303031 03 0002 01FF 57303031 04 0002 8000FFFF 44303031 05 0001 80000000",
         R"({"id":"XXXX","bvB001":[1,255],"wvW001":[-32768,-1],"dvD001":[-2147483648]})"},
        // Skipped: 64-bit items, non-printable item tags (the special items), and a later item
        // replaces an earlier one of the same name.
        {"58585858 0005 51303031 09 0102030405060708 51303032 0A 0001 0102030405060708"
         " FFFFFFFD 07 02 41313233 01 00000001 41313233 01 00000002",
         R"({"id":"XXXX","dA123":2})"},
        {"4F555452 0001 494E4E52 06 000C 494E4E52 0001 58313233 07 07",
         R"({"id":"OUTR","mINNR":{"id":"INNR","bX123":7}})"},
        // Malformed: the last item claims more than is left, bytes left over, too few items,
        // an unknown type, a header cut short, a nested message that fails.
        {"58585858 0001 53303031 02 0005 616200", "<failed>"},
        {"58585858 0001 41313233 01 00000001 00", "<failed>"},
        {"58585858 0002 41313233 01 00000001", "<failed>"},
        {"58585858 0001 41313233 0B 0000", "<failed>"},
        {"58585858 00", "<failed>"},
        {"4F555452 0001 494E4E52 06 0006 01020304 0000", "<failed>"},
        {"4F555452 0001 494E4E52 06 0005 0000000000", "<failed>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(DecodeJson(Hex(row.bytes)), row.json);
    }
}

TEST_F(CmsgTest, DecodedObjectsAreOfClassCmsg) {
    // The inner message is a bare header, hence its length of 0006.
    ASSERT_TRUE(Decode(Hex("4F555452 0001 494E4E52 06 0006 00000000 0000")));
    JS::RootedValue v(js.cx());
    ASSERT_TRUE(JS_GetProperty(js.cx(), js.global(), "r", &v));
    EXPECT_STREQ(JS::GetClass(&v.toObject())->name, "cmsg");
    // The nested object takes the place of r, so that the same lookup checks its class too: every
    // level gets the class, not just the outermost.
    ASSERT_TRUE(js.Eval("r = r.mINNR;"));
    ASSERT_TRUE(JS_GetProperty(js.cx(), js.global(), "r", &v));
    EXPECT_STREQ(JS::GetClass(&v.toObject())->name, "cmsg");
}

TEST_F(CmsgTest, NonPrintableMessageTagIsLogged) {
    EXPECT_FALSE(Decode(Hex("0102037F 0000")));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].first, 4);
    // The line shows the tag in hex, in the order the bytes arrived. The 7F counts as printable;
    // 01, 02 and 03 do not.
    EXPECT_EQ(log.all()[0].second, "js: got Cmsg with non-printable ID (0102037F)");
}

// depth nested levels below the outermost message, each tagged NEST.
Bytes Nested(unsigned depth) {
    // Built from the inside out, because each level must state the length of what it holds.
    Bytes inner = Hex("4C454146 0000");  // LEAF
    for (unsigned i = 0; i < depth; ++i) {
        Bytes outer = Hex("4E455354 0001 4E455354 06");
        // Each level adds 13 bytes, so 32 of them around the leaf make 6 + 32 * 13 = 422, or 01A6:
        // the high byte is needed well before the depth limit.
        outer.push_back(uint8_t(inner.size() >> 8));
        outer.push_back(uint8_t(inner.size()));
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = std::move(outer);
    }
    return inner;
}

TEST_F(CmsgTest, NestingIsLimitedTo32Levels) {
    EXPECT_TRUE(Decode(Nested(kJsCmsgMaxDepth)));
    EXPECT_TRUE(log.all().empty());
    // Walks down to the innermost message and joins the number of steps with its id. This shows
    // that no level was dropped on the way.
    EXPECT_EQ(js.EvalString("var n = 0; for (var o = r; o.mNEST; o = o.mNEST) n++; n + o.id"),
              "32LEAF");
    // The encoder has to accept the same depth as the decoder, or a message could be received but
    // not sent on.
    EXPECT_EQ(ToHex(Encode("r")), ToHex(Nested(kJsCmsgMaxDepth)));

    EXPECT_FALSE(Decode(Nested(kJsCmsgMaxDepth + 1)));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].first, 4);
    EXPECT_EQ(log.all()[0].second, "js: Cmsg nested deeper than 32 levels");

    // The loop wraps the leaf 33 times, one level more than allowed.
    ASSERT_TRUE(
        js.Eval("var deep = {id: 'LEAF'};"
                "for (var i = 0; i < 33; i++) deep = {id: 'NEST', mNEST: deep};"));
    EXPECT_TRUE(Encode("deep").empty());
}

TEST_F(CmsgTest, RoundTrips) {
    // Only values that survive unchanged belong here. A shorter id such as 'X' would be padded
    // with zero bytes, which the decoder refuses as not printable, and a number too large for its
    // type would come back cut to its low bits.
    const char* objects[] = {
        "{id: 'WRNI', dCH01: -5, bLAMP: 200, wGAIN: -300, sNAME: 'Mic \\u00e9 1',"
        " bvDATA: [0, 127, 255], wvLEVS: [-32768, 0, 32767], dvVALS: [-1, 2147483647],"
        " mSUB1: {id: 'SUB1', sTEXT: '', mSUB2: {id: 'SUB2', dX001: 9}}, sEMPT: ''}",
        "{id: '', dA001: 0}",
    };
    for (const char* object : objects) {
        SCOPED_TRACE(object);
        const Bytes first = Encode(object);
        ASSERT_FALSE(first.empty());
        ASSERT_TRUE(Decode(first));
        // Comparing bytes instead of objects also checks the types and the order of the items: a
        // bv array that came back under another prefix would get a different type byte.
        const Bytes second = Encode("r");
        EXPECT_EQ(ToHex(second), ToHex(first));
    }
}

TEST_F(CmsgTest, FieldNames) {
    // The longest name is a prefix of two, four tag characters and the closing zero, 7 in all.
    char name[8];
    // The tag is read from its high byte down: 43 48 30 31 is CH01.
    EXPECT_TRUE(Js_CmsgFieldName(0x43483031, name, "dv"));
    EXPECT_STREQ(name, "dvCH01");
    // 20 and 7F are the outermost bytes accepted here; 1F and 80 below lie just outside. One such
    // byte, first or last, is enough to refuse the tag.
    EXPECT_TRUE(Js_CmsgFieldName(0x207F2020, name, "m"));
    EXPECT_STREQ(name, "m \x7F  ");
    EXPECT_TRUE(Js_CmsgFieldName(0x41424344, name, ""));
    EXPECT_STREQ(name, "ABCD");
    EXPECT_FALSE(Js_CmsgFieldName(0x4142431F, name, "d"));
    EXPECT_FALSE(Js_CmsgFieldName(0x80424344, name, "d"));
    EXPECT_FALSE(Js_CmsgFieldName(0xFFFFFFFD, name, "b"));
    EXPECT_FALSE(Js_CmsgFieldName(0, name, "d"));
}

}  // namespace
