// The test host's own message codec against the engine's: the two were written apart, so a
// message that one writes and the other reads back the same shows both agree with the format.
// Also the text syntax the test scripts use, and the decoder's refusal of malformed bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "tools/peer_common/host_msg.h"

namespace {

using fakehost::Msg;

std::vector<uint8_t> EncodeText(const std::string& text) {
    Msg msg;
    std::string error;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << text << ": " << error;
    return bytes;
}

// Each case: the test host's text, and the engine's dump of the same message. They differ only
// where a string holds a character the two quote differently.
struct Case {
    const char* host_text;
    const char* engine_dump;
};

const Case kCases[] = {
    {"READ{}", "READ{}"},
    {"{}", "{}"},
    {"WRIN{CH01=INDI{PSID=000003E9,LABL=\"01\"}}", "WRIN{CH01=INDI{PSID=000003E9,LABL=\"01\"}}"},
    {"INDI{BYTE=7F,SHRT=ABCD,LONG=DEADBEEF,QUAD=0123456789ABCDEF}",
     "INDI{BYTE=7F,SHRT=ABCD,LONG=DEADBEEF,QUAD=0123456789ABCDEF}"},
    {"DATA{BLOB=[00,01,FF],SHOR=[0001,FFFF],LONG=[00000001],QUAD=[0000000000000002]}",
     "DATA{BLOB=[00,01,FF],SHOR=[0001,FFFF],LONG=[00000001],QUAD=[0000000000000002]}"},
    {"DATA{EMPT=[]}", "DATA{EMPT=}"},
    {"NEST{FFFFFFFD=01,FFFFFFFC=0000000100000002,FFFFFFFF=0000000000000002}",
     "NEST{FFFFFFFD=01,FFFFFFFC=0000000100000002,FFFFFFFF=0000000000000002}"},
    {"SLOG{LOGW=\"a\\nb\\\"c\"}", "SLOG{LOGW=\"a'nb'\"c\"}"},
    {"0000ABCD{00000001=01}", "0000ABCD{00000001=01}"},
    // Tag characters that look like syntax.
    {"NEST{A=B{=,}{{{ITEM=01}}", "NEST{A=B{=,}{{{ITEM=01}}"},
    {"NEST{L1__=NEST{L2__=NEST{L3__=INDI{}}}}", "NEST{L1__=NEST{L2__=NEST{L3__=INDI{}}}}"},
};

TEST(FakeHostCodec, TheEngineReadsWhatTheTestHostWritesAndBack) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host_text);
        const std::vector<uint8_t> bytes = EncodeText(c.host_text);
        CMsg2 engine;
        ASSERT_EQ(engine.Parse(bytes.data(), bytes.size()), bytes.size());
        EXPECT_EQ(msg_to_text(&engine), c.engine_dump);

        std::vector<uint8_t> back(engine.GetSize());
        ASSERT_EQ(engine.Serialize(back.data()), back.size());
        EXPECT_EQ(back, bytes);
        Msg decoded;
        ASSERT_TRUE(fakehost::DecodeMsg(back.data(), back.size(), &decoded));
        EXPECT_EQ(fakehost::MsgToText(decoded), c.host_text);
    }
}

TEST(FakeHostCodec, ForcedTypesAndOddValuesPrintBackToTheSameBytes) {
    const char* texts[] = {
        "XMSG{ONE_=5:1,BYTE=1:7,BARE=0003:12,ZERO=0000:0}",
        "XMSG{EMP4=[]:4,EMP5=[]:5,EMPA=[]:10,MIXD=[1,0002]:4}",
        "XMSG{NONL=\"ab\":2,NULL=\"\":2,IN0_=\"a\\x00b\"}",
        "XMSG{BLNK= 01 , LIST=[ 01 , 02 ] }",
        "XMSG{EMPT=,NEXT=01}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::vector<uint8_t> bytes = EncodeText(text);
        Msg decoded;
        ASSERT_TRUE(fakehost::DecodeMsg(bytes.data(), bytes.size(), &decoded));
        const std::string printed = fakehost::MsgToText(decoded);
        EXPECT_EQ(EncodeText(printed), bytes) << printed;
        // The engine reads every one of them as a whole message too.
        CMsg2 engine;
        EXPECT_EQ(engine.Parse(bytes.data(), bytes.size()), bytes.size());
    }
    // The values land in the right types.
    Msg msg;
    std::string error;
    ASSERT_TRUE(fakehost::ParseMsgText("XMSG{ONE_=5:1,NONL=\"ab\":2,TEXT=\"ab\",BARE=0003:12}",
                                       &msg, &error));
    EXPECT_EQ(msg.items[0].type, 1);
    EXPECT_EQ(msg.items[0].number, 5u);
    EXPECT_EQ(msg.items[1].bytes, std::string("ab"));
    EXPECT_EQ(msg.items[2].bytes, std::string("ab\0", 3));
    EXPECT_EQ(msg.items[3].type, 12);
    EXPECT_EQ(msg.items[3].number, 3u);
}

TEST(FakeHostCodec, BadTextIsRefusedWithAReason) {
    const char* texts[] = {
        "",                              // nothing
        "READ",                          // no braces
        "READ{",                         // unclosed
        "READ{CH01}",                    // no value
        "READ{CH1=01}",                  // three-character tag
        "READ{CH01=123}",                // three digits, no type
        "READ{CH01=0100:7}",             // too big for a byte
        "READ{CH01=01:2}",               // a number cannot be a text
        "READ{CH01=\"ab}",               // unclosed text
        "READ{CH01=\"\\q\"}",            // unknown escape
        "READ{CH01=[01,0002]}",          // mixed widths without a type
        "READ{CH01=[]:7}",               // an array is no byte
        "READ{CH01=01,}",                // item missing after the comma
        "READ{CH01=01} x",               // text after the message
        "READ{CH01=01:256}",             // type out of range
        "READ{CH01=00000000000000001}",  // 17 digits
    };
    for (const char* text : texts) {
        Msg msg;
        std::string error;
        EXPECT_FALSE(fakehost::ParseMsgText(text, &msg, &error)) << text;
        EXPECT_NE(error.find("column"), std::string::npos) << text << ": " << error;
    }
}

TEST(FakeHostCodec, MalformedBytesAreRefused) {
    const std::vector<uint8_t> good = EncodeText("WRIN{CH01=INDI{LABL=\"01\"},LEVL=0100}");
    Msg msg;
    ASSERT_TRUE(fakehost::DecodeMsg(good.data(), good.size(), &msg));
    // Every cut short of the whole is refused, and so is one byte too many.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(fakehost::DecodeMsg(good.data(), n, &msg)) << n;
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(fakehost::DecodeMsg(longer.data(), longer.size(), &msg));
    // An item count one higher than the items there.
    std::vector<uint8_t> counted = good;
    counted[5] += 1;
    EXPECT_FALSE(fakehost::DecodeMsg(counted.data(), counted.size(), &msg));
    // A nested length that does not end where its message ends.
    std::vector<uint8_t> nested = good;
    ASSERT_EQ(nested[10], 6);  // CH01's type
    nested[12] -= 1;
    EXPECT_FALSE(fakehost::DecodeMsg(nested.data(), nested.size(), &msg));
}

TEST(FakeHostCodec, NestingIsBoundedBothWays) {
    std::string deep = "INDI{}";
    for (int i = 0; i < fakehost::kMaxDepth; ++i) deep = "NEST{NEST=" + deep + "}";
    const std::vector<uint8_t> bytes = EncodeText(deep);  // exactly at the limit
    Msg msg;
    EXPECT_TRUE(fakehost::DecodeMsg(bytes.data(), bytes.size(), &msg));

    const std::string deeper = "NEST{NEST=" + deep + "}";
    std::string error;
    EXPECT_FALSE(fakehost::ParseMsgText(deeper, &msg, &error));
    // Bytes one level deeper, made by hand around the limit message.
    std::vector<uint8_t> wrapped = {'N',
                                    'E',
                                    'S',
                                    'T',
                                    0,
                                    1,
                                    'N',
                                    'E',
                                    'S',
                                    'T',
                                    6,
                                    uint8_t(bytes.size() >> 8),
                                    uint8_t(bytes.size())};
    wrapped.insert(wrapped.end(), bytes.begin(), bytes.end());
    EXPECT_FALSE(fakehost::DecodeMsg(wrapped.data(), wrapped.size(), &msg));
}

TEST(FakeHostCodec, TooLongForTheWireIsRefused) {
    Msg msg;
    msg.tag = fakehost::Tag("DATA");
    fakehost::Item blob;
    blob.tag = fakehost::Tag("BLOB");
    blob.type = 3;
    blob.entries.assign(65535 - 6 - 7, 0xAB);  // exactly 65535 bytes in all
    msg.items.push_back(blob);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << error;
    EXPECT_EQ(bytes.size(), 65535u);
    msg.items.push_back(fakehost::MakeByte(fakehost::Tag("MORE"), 1));
    EXPECT_FALSE(fakehost::EncodeMsg(msg, &bytes, &error));
}

}  // namespace
