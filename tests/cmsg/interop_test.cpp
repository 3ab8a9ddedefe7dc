// The two codecs against each other: the same message built through either API gives the same
// bytes, and what one writes the other reads back whole.
#include <gtest/gtest.h>

#include "common/cmsg/cmsg.h"
#include "common/cmsg/cmsg2.h"
#include "tests/cmsg/golden.h"

namespace {

// Gives an empty result if the message has no size or if Serialize reports a different length than
// GetSize promised, so a disagreement between the two fails the caller's comparison.
Bytes Serialized(const CMsg2& m) {
    Bytes out(m.GetSize());
    if (out.empty() || m.Serialize(out.data()) != out.size()) return {};
    return out;
}

// Every type that deckhost's builder can write, nested included.
TEST(CmsgInteropTest, BothApisWriteTheSameBytes) {
    CMsg2 inner;
    inner.SetTag(FCC("INDI"));
    inner.SetLong(FCC("PSID"), 1001);
    inner.SetByte(FCC("LABL"), 1);
    CMsg2 engine;
    engine.SetTag(FCC("WRNI"));
    engine.SetLong(FCC("LONG"), 0x89ABCDEF);
    const uint8_t bytes[] = {0, 1, 0xFE, 0xFF};
    engine.SetBytes(FCC("BYTS"), 4, bytes);
    // Both ends of the signed and the unsigned 16-bit range, so that a sign or byte order slip
    // changes the bytes.
    const uint16_t mdat[] = {0x0000, 0x7FFF, 0x8000, 0xFFFF};
    engine.SetShortArray(kCmsgTagMdat, 4, mdat);
    engine.SetMsg(FCC("CH01"), &inner);
    engine.SetByte(FCC("BYTE"), 0xC3);
    engine.SetShort(FCC("SHRT"), 0xA55A);
    engine.SetQuad(FCC("QUAD"), 0xF00DFACE12345678ull);

    CmsgBuilder host_inner;
    ASSERT_TRUE(Cmsg_Init(FCC("INDI"), &host_inner));
    // The results of the plain adds are not checked one by one: an item that went missing would
    // show in the byte comparison below.
    Cmsg_AddU32(&host_inner, FCC("PSID"), 1001);
    Cmsg_AddU8(&host_inner, FCC("LABL"), 1);
    ASSERT_TRUE(Cmsg_Finish(&host_inner));
    CmsgBuilder host;
    // Items are added in the same order as on the engine side, since the comparison is of exact
    // bytes and the order is part of them.
    ASSERT_TRUE(Cmsg_Init(FCC("WRNI"), &host));
    Cmsg_AddU32(&host, FCC("LONG"), 0x89ABCDEF);
    uint8_t* p = Cmsg_AddBytes(&host, 4, FCC("BYTS"));
    ASSERT_NE(p, nullptr);
    std::copy(bytes, bytes + 4, p);
    p = Cmsg_AddMdat(&host, 4);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4; ++i) Cmsg_PutBe16(p + 2 * i, mdat[i]);
    Cmsg_AddBlock(&host, FCC("CH01"), &host_inner);
    Cmsg_AddU8(&host, FCC("BYTE"), 0xC3);
    Cmsg_AddU16(&host, FCC("SHRT"), 0xA55A);
    // Low half first: these arguments stand for 0xF00DFACE12345678.
    Cmsg_AddU64(&host, FCC("QUAD"), 0x12345678, 0xF00DFACE);
    ASSERT_TRUE(Cmsg_Finish(&host));
    // Copied out before Cmsg_Free, because the checks below still need the bytes once the builder
    // is gone.
    const Bytes host_bytes(host.finished, host.finished + host.length);
    Cmsg_Free(&host);
    Cmsg_Free(&host_inner);

    EXPECT_EQ(Serialized(engine), host_bytes);
    // Comparing both dumps with a fixed text, not with each other, also catches a mistake they
    // share.
    const std::string text =
        "WRNI{LONG=89ABCDEF,BYTS=[00,01,FE,FF],MDAT=[0000,7FFF,8000,FFFF],"
        "CH01=INDI{PSID=000003E9,LABL=01},BYTE=C3,SHRT=A55A,QUAD=F00DFACE12345678}";
    EXPECT_EQ(msg_to_text(&engine), text);
    // The expected text is 138 characters long, so it fits with its terminator; a longer message
    // would need a larger buffer.
    char dump[256];
    ASSERT_GT(Cmsg_Dump(dump, sizeof dump, host_bytes.data(), uint32_t(host_bytes.size())), 0);
    EXPECT_EQ(dump, text);
}

// What the engine writes, deckhost walks completely, and the reverse.
TEST(CmsgInteropTest, EachReadsWhatTheOtherWrites) {
    for (const GoldenMessage& g : GoldenMessages()) {
        CMsg2 engine;
        engine.SetTag(GoldenTag(g));
        g.build_engine(engine);
        const Bytes bytes = Serialized(engine);
        // The reader walks the memory of bytes, which therefore has to outlive the loop below.
        CmsgReader r;
        ASSERT_TRUE(Cmsg_ReaderInit(&r, uint32_t(bytes.size()), bytes.data())) << g.name;
        uint32_t items = 0;
        while (Cmsg_ReaderNext(&r, nullptr)) ++items;
        EXPECT_EQ(items, engine.Count()) << g.name;
        // The right number of items is not enough, as bytes could be left over behind them; the
        // reader must also have a position and nothing left to read.
        EXPECT_TRUE(r.position && r.bytes_left == 0) << g.name;

        // The goldens of types 2, 5 and 10 have no host builder, so for them only the direction
        // from engine to host is tested.
        if (!g.build_host) continue;
        CmsgBuilder host;
        ASSERT_TRUE(Cmsg_Init(GoldenTag(g), &host));
        ASSERT_TRUE(g.build_host(&host) && Cmsg_Finish(&host)) << g.name;
        CMsg2 parsed;
        // Parse returns the number of bytes it took, which must be the whole message. Serializing
        // the result again then shows that the contents survived, not just the length.
        EXPECT_EQ(parsed.Parse(host.finished, host.length), host.length) << g.name;
        EXPECT_EQ(Serialized(parsed), Bytes(host.finished, host.finished + host.length));
        Cmsg_Free(&host);
    }
}

}  // namespace
