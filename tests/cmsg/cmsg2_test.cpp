// Tests of the engine's CMsg2: the golden wire form of every item type, the parser's failure
// rules, lookup, copies, limits, the dump text and the message utilities.
#include "common/cmsg/cmsg2.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

#include "tests/cmsg/golden.h"

namespace {

// Serialises into a buffer of the size GetSize announces. If Serialize reports another length the
// result is empty, so a comparison with real bytes fails instead of passing on half-right output.
Bytes Serialized(const CMsg2& m) {
    Bytes out(m.GetSize());
    const uint16_t n = m.Serialize(out.data());
    if (n != out.size()) return {};
    return out;
}

// A message parsed from bytes held in a buffer of exactly their size, so that any read past the
// end trips AddressSanitizer.
uint16_t ParseExact(CMsg2& m, const Bytes& bytes) {
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return m.Parse(copy.get(), bytes.size());
}

// d levels of nesting around an empty innermost message: NEST{LVL_=NEST{LVL_=...{}}}.
Bytes NestedChain(int d) {
    // Built from the inside out: each pass wraps the message so far as the only item of a new one.
    // NestedChain(0) is a bare head with no items.
    Bytes msg = Head(FCC("NEST"), 0);
    for (int i = 0; i < d; ++i) msg = Cat({Head(FCC("NEST"), 1), NestedItem(FCC("LVL_"), msg)});
    return msg;
}

// Runs each test below once for every golden message; the parameter carries the wire bytes, the
// dump text and the function that builds the same message through the setters.
class GoldenTest : public testing::TestWithParam<GoldenMessage> {};

// Checks the direction from setters to wire. GetSize is compared separately, so a wrong size shows
// up as such and not just as differing bytes.
TEST_P(GoldenTest, BuildsTheGoldenBytes) {
    const GoldenMessage& g = GetParam();
    CMsg2 m;
    m.SetTag(GoldenTag(g));
    g.build_engine(m);
    EXPECT_EQ(m.GetSize(), g.bytes.size());
    EXPECT_EQ(Serialized(m), g.bytes);
    EXPECT_EQ(msg_to_text(&m), g.engine_text);
}

TEST_P(GoldenTest, ParsesAndSerialisesBackIdentically) {
    const GoldenMessage& g = GetParam();
    CMsg2 m;
    // Fatal on failure, since the checks that follow would only repeat the damage of a message
    // that was not fully read.
    ASSERT_EQ(ParseExact(m, g.bytes), g.bytes.size());
    EXPECT_EQ(m.Tag(), GoldenTag(g));
    EXPECT_EQ(Serialized(m), g.bytes);
    EXPECT_EQ(msg_to_text(&m), g.engine_text);
    // A copy carries the same content.
    CMsg2 copy(m);
    EXPECT_EQ(Serialized(copy), g.bytes);
}

TEST_P(GoldenTest, EveryShorterPrefixFailsAndLeavesNoItems) {
    const GoldenMessage& g = GetParam();
    for (size_t n = 0; n < g.bytes.size(); ++n) {
        CMsg2 m;
        // An item from before the parse shows that a failure also removes old content, not just
        // the items read in the failed attempt.
        m.SetLong(FCC("OLD_"), 1);
        EXPECT_EQ(ParseExact(m, Bytes(g.bytes.begin(), g.bytes.begin() + n)), 0u) << n;
        EXPECT_EQ(m.Count(), 0) << n;
        // The tag keeps what was read before the failure.
        EXPECT_EQ(m.Tag(), n >= 4 ? GoldenTag(g) : 0u) << n;
    }
}

// Names each instance after its golden message, so a failing report tells which one it was.
INSTANTIATE_TEST_SUITE_P(AllTypes, GoldenTest, testing::ValuesIn(GoldenMessages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CMsg2Test, EmptyReadMessage) {
    CMsg2 m;
    m.SetTag(FCC("READ"));
    // The smallest message is six bytes: the four-byte tag and a 16-bit item count of 0.
    EXPECT_EQ(Serialized(m), (Bytes{0x52, 0x45, 0x41, 0x44, 0x00, 0x00}));
    CMsg2 parsed;
    const Bytes bytes{0x52, 0x45, 0x41, 0x44, 0x00, 0x00, 0x99};  // a trailing byte is not read
    // The result is the number of bytes consumed, 6, not the 7 supplied.
    EXPECT_EQ(parsed.Parse(bytes.data(), bytes.size()), 6);
    EXPECT_EQ(parsed.Tag(), FCC("READ"));
    EXPECT_EQ(parsed.Count(), 0);
}

TEST(CMsg2Test, SettingAPresentTagReplacesItsValueInPlace) {
    CMsg2 m;
    m.SetLong(FCC("AAAA"), 1);
    m.SetString(FCC("BBBB"), "text");
    m.SetLong(FCC("CCCC"), 3);
    // Replaces a string with a byte under the same tag. The item keeps position 1 and the count
    // stays 3, but its type changes, so GetString no longer finds anything there.
    m.SetByte(FCC("BBBB"), 7);
    ASSERT_EQ(m.Count(), 3);
    uint32_t tag = 0;
    ASSERT_TRUE(m.GetTagAt(1, &tag));
    EXPECT_EQ(tag, FCC("BBBB"));
    EXPECT_EQ(m.ItemAt(1)->type, kMsgByte);
    EXPECT_EQ(m.GetByte(FCC("BBBB")), 7);
    EXPECT_EQ(m.GetString(FCC("BBBB")), nullptr);
    EXPECT_FALSE(m.GetTagAt(3, &tag));
}

// Each setter here gets a pointer into the very item it is about to replace. It has to copy the
// value before letting go of the old storage, or it would read freed memory.
TEST(CMsg2Test, ValuesMaySetFromThemselves) {
    CMsg2 m;
    m.SetString(FCC("TEXT"), "hello");
    ASSERT_TRUE(m.SetString(FCC("TEXT"), m.GetString(FCC("TEXT"))));
    EXPECT_STREQ(m.GetString(FCC("TEXT")), "hello");
    const uint16_t s[] = {1, 2, 3};
    m.SetShortArray(FCC("ARRY"), 3, s);
    ASSERT_TRUE(m.SetShortArray(FCC("ARRY"), 3, m.GetShortArray(FCC("ARRY"))));
    EXPECT_EQ(m.GetShortArray(FCC("ARRY"))[2], 3);
    CMsg2 inner;
    inner.SetLong(FCC("X___"), 5);
    m.SetMsg(FCC("NEST"), &inner);
    ASSERT_TRUE(m.SetMsg(FCC("NEST"), m.GetMsg(FCC("NEST"))));
    EXPECT_EQ(m.GetMsg(FCC("NEST"))->GetLong(FCC("X___")), 5u);
    // The message is put into itself. The nested copy holds TEXT, ARRY and NEST but not SELF, so
    // it has 3 items and there is no endless nesting.
    ASSERT_TRUE(m.SetMsg(FCC("SELF"), &m));
    EXPECT_EQ(m.GetMsg(FCC("SELF"))->Count(), 3);
}

TEST(CMsg2Test, SetWithNullDataGivesZeros) {
    CMsg2 m;
    m.SetBytes(FCC("BYTE"), 3, nullptr);
    m.SetLongArray(FCC("LONG"), 2, nullptr);
    EXPECT_EQ(m.GetCount(FCC("BYTE")), 3);
    EXPECT_EQ(m.GetBytes(FCC("BYTE"))[2], 0);
    EXPECT_EQ(m.GetLongArray(FCC("LONG"))[1], 0u);
    // Null data means zeros for arrays, but a null message is refused and adds no item; the count
    // therefore stays at 2.
    EXPECT_FALSE(m.SetMsg(FCC("NEST"), nullptr));
    EXPECT_EQ(m.Count(), 2);
}

// The same byte reads differently by origin: parsed from the wire, 0xFF is sign-extended and
// GetNumber gives -1; stored by SetByte it gives 255. GetByte returns 255 for the parsed one, as
// it looks at the low eight bits only.
TEST(CMsg2Test, ReceivedByteIsSignedForGetNumber) {
    const Bytes bytes = Cat({Head(0, 1), ItemHead(FCC("BYTE"), 7), Bytes{0xFF}});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    EXPECT_EQ(m.GetByte(FCC("BYTE")), 255);
    EXPECT_EQ(int32_t(m.GetNumber(FCC("BYTE"))), -1);
    CMsg2 set;
    set.SetByte(FCC("BYTE"), 255);
    EXPECT_EQ(set.GetNumber(FCC("BYTE")), 255u);
    // Either way it goes back on the wire as the one byte, and dumps as two digits.
    EXPECT_EQ(Serialized(m), bytes);
    EXPECT_EQ(msg_to_text(&m), "{BYTE=FF}");
}

TEST(CMsg2Test, GettersOfAnotherTypeGiveNothing) {
    CMsg2 m;
    // The value has non-zero low bits, 0x45 as a byte and 0x2345 as a short, so a getter that
    // merely truncated would not return 0.
    m.SetLong(FCC("LONG"), 0x12345);
    m.SetShort(FCC("SHRT"), 0x1234);
    EXPECT_EQ(m.GetByte(FCC("LONG")), 0);
    EXPECT_EQ(m.GetShort(FCC("LONG")), 0);
    EXPECT_EQ(m.GetLong(FCC("SHRT")), 0u);
    // GetNumber is the getter that does not insist on one type: it reads the short that GetLong
    // turned down.
    EXPECT_EQ(m.GetNumber(FCC("SHRT")), 0x1234u);
    EXPECT_EQ(m.GetNumber(FCC("NONE")), 0u);
    EXPECT_EQ(m.GetBytes(FCC("LONG")), nullptr);
    EXPECT_EQ(m.GetMsg(FCC("LONG")), nullptr);
    EXPECT_EQ(m.GetCount(FCC("NONE")), 0);
}

TEST(CMsg2Test, GetQuadOfAnotherTypePrintsALine) {
    CMsg2 m;
    m.SetLong(FCC("LONG"), 1);
    m.SetQuad(FCC("QUAD"), 0x0102030405060708ull);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.GetQuad(FCC("LONG")), 0u);
    EXPECT_EQ(m.GetQuad(FCC("NONE")), 0u);
    EXPECT_EQ(m.GetQuad(FCC("QUAD")), 0x0102030405060708ull);
    std::fflush(stdout);
    // One line is expected from three calls: the type mismatch prints, while the missing tag and
    // the proper quad stay silent. The tag appears in decimal.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "type 1 for tag " + std::to_string(FCC("LONG")) + " not a quad\n");
}

// Lookups carry state, so the order of these calls is the test itself. The search starts at the
// last hit, that item included, goes to the end and then wraps to the front.
TEST(CMsg2Test, FindSearchesOnFromTheLastHit) {
    // Two items share a tag, as a received message may have them.
    const Bytes bytes = Cat({Head(0, 3), ItemHead(FCC("AAAA"), 1), Be32(1),
                             ItemHead(FCC("BBBB"), 1), Be32(2), ItemHead(FCC("AAAA"), 1), Be32(3)});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    EXPECT_EQ(m.GetLong(FCC("AAAA")), 1u);  // from the start
    EXPECT_EQ(m.GetLong(FCC("BBBB")), 2u);
    // BBBB at index 1 was the last hit, so the search reaches index 2 before it could wrap to the
    // first AAAA.
    EXPECT_EQ(m.GetLong(FCC("AAAA")), 3u);  // on from BBBB
    EXPECT_EQ(m.Find(FCC("NONE")), nullptr);
    // The last hit is still index 2 and is looked at first, which gives 3 again. Had the miss
    // reset it to the start, the answer would be 1.
    EXPECT_EQ(m.GetLong(FCC("AAAA")), 3u);  // a miss leaves the last hit where it was
    EXPECT_EQ(m.GetLong(FCC("BBBB")), 2u);  // wraps round
}

// The edge cases of the wrapping search: with no items there is nowhere to start, and with one
// item it must stop after a single turn.
TEST(CMsg2Test, FindInAOneItemMessage) {
    CMsg2 m(0);
    EXPECT_EQ(m.Find(FCC("AAAA")), nullptr);
    m.SetLong(FCC("AAAA"), 1);
    EXPECT_EQ(m.Find(FCC("BBBB")), nullptr);
    EXPECT_EQ(m.Find(FCC("AAAA")), m.ItemAt(0));
}

TEST(CMsg2Test, ItemsGrowByTheStep) {
    CMsg2 m(2);
    // Tags are plain numbers here. A hundred items in a message made for two force repeated
    // growth, and the second loop checks that earlier values survive each move.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(m.SetShort(i, uint16_t(i * 2)));
    EXPECT_EQ(m.Count(), 100);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(m.ItemAt(uint16_t(i))->value.num, i * 2);
    // A message made for no items still grows on the first set.
    CMsg2 none(0);
    EXPECT_EQ(none.ItemAt(0), nullptr);
    EXPECT_TRUE(none.SetLong(1, 1));
    EXPECT_EQ(none.GetLong(1), 1u);
}

TEST(CMsg2Test, ItemsStopAt65535) {
    // Made at full size: growing by 16 at a time would take long for nothing.
    CMsg2 m(0xFFFF);
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        // AddItem appends directly. A setter would first look for the tag, and with every tag new
        // that search would pass over all earlier items each time.
        CMsg2Item* item = m.AddItem(i);
        ASSERT_NE(item, nullptr) << i;
        item->type = kMsgLong;
        item->value.num = i;
    }
    EXPECT_EQ(m.Count(), 0xFFFF);
    // The count is 16 bits wide, so 65535 items is the end. Both ways of adding refuse the next
    // tag.
    EXPECT_EQ(m.AddItem(0x10000), nullptr);
    EXPECT_FALSE(m.SetLong(0x10000, 1));
    EXPECT_TRUE(m.SetLong(1234, 5));  // a present tag still takes a value
    // Every tag equals its index, so these samples show that order holds across the range, up to
    // the last index 0xFFFE.
    for (uint32_t i : {0u, 1u, 2u, 17u, 40000u, 0xFFFEu}) {
        uint32_t tag = 0;
        ASSERT_TRUE(m.GetTagAt(i, &tag));
        EXPECT_EQ(tag, i);
    }
    // Far above the size the wire allows.
    EXPECT_EQ(m.GetSize(), 0);
}

// Clearing an item keeps its tag and its place in the message but takes its type and length away.
// That differs from a value of 0: ZERO was a real long until it was cleared.
TEST(CMsg2Test, ClearedItemDropsOutOfTheWireForm) {
    CMsg2 m;
    m.SetTag(FCC("READ"));
    m.SetLong(FCC("ZERO"), 0);
    m.SetBytes(FCC("BYTE"), 2, nullptr);
    m.SetByte(FCC("KEEP"), 9);
    m.Find(FCC("ZERO"))->Clear();
    m.Find(FCC("BYTE"))->Clear();
    EXPECT_EQ(m.Count(), 3);
    EXPECT_EQ(m.Find(FCC("ZERO"))->type, kMsgEmpty);
    EXPECT_EQ(m.Find(FCC("BYTE"))->length, 0);
    // The head must announce 1 item although Count is 3, as a reader would otherwise look for two
    // items that were not written.
    EXPECT_EQ(Serialized(m), Cat({Head(FCC("READ"), 1), ItemHead(FCC("KEEP"), 7), Bytes{9}}));
    // The dump still names an empty item.
    EXPECT_EQ(msg_to_text(&m), "READ{ZERO=,BYTE=,KEEP=09}");
}

TEST(CMsg2Test, ClearKeepsTagAndCapacity) {
    CMsg2 m;
    m.SetTag(FCC("READ"));
    m.SetString(FCC("TEXT"), "x");
    m.Clear();
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.Tag(), FCC("READ"));
    // The lookup state must not lead back to a removed item after the clear.
    EXPECT_EQ(m.Find(FCC("TEXT")), nullptr);
    EXPECT_EQ(m.ItemAt(0), nullptr);
}

// The acknowledgement flag is the one field here that starts non-zero. Code that wants none has to
// clear it.
TEST(CMsg2Test, CMessageStartsAskingForAnAcknowledgement) {
    CMessage m;
    EXPECT_EQ(m.m_ack, 1);
    EXPECT_EQ(m.m_peer_addr, 0u);
    EXPECT_EQ(m.m_hdr_a, 0);
    EXPECT_EQ(m.m_hdr_b, 0);
    EXPECT_EQ(m.m_hdr_c, 0u);
    EXPECT_EQ(m.m_ack_mode, 0);
    EXPECT_EQ(m.Count(), 0);
}

// ---- parsing ----

TEST(CMsg2ParseTest, FiveBytesFail) {
    // One byte short of the six-byte head: the tag is complete, the item count is not.
    const Bytes bytes{'R', 'E', 'A', 'D', 0};
    CMsg2 m;
    EXPECT_EQ(ParseExact(m, bytes), 0);
    EXPECT_EQ(m.Tag(), FCC("READ"));
    // A null buffer fails even when the length given would be enough for a head.
    EXPECT_EQ(m.Parse(nullptr, 6), 0);
}

TEST(CMsg2ParseTest, TruncatedLastItemFailsAndClearsEarlierItems) {
    // The head promises two items. FRST is complete, while LAST is a long with only three of its
    // four bytes.
    const Bytes bytes = Cat({Head(FCC("READ"), 2), ItemHead(FCC("FRST"), 7), Bytes{1},
                             ItemHead(FCC("LAST"), 1), Bytes{0, 0, 1}});
    CMsg2 m;
    // A parse is all or nothing at this level: FRST, although read correctly, is gone too.
    EXPECT_EQ(ParseExact(m, bytes), 0);
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.Find(FCC("FRST")), nullptr);
    // The message stays usable.
    EXPECT_TRUE(m.SetLong(FCC("NEXT"), 1));
    EXPECT_EQ(m.Count(), 1);
}

TEST(CMsg2ParseTest, ShortQuadAndQuadArrayEntryFail) {
    // The quad has 7 of its 8 bytes; the array announces 2 entries, which need 16 bytes, and has
    // 15. In the array the first entry is whole, so the check has to cover every entry.
    const Bytes quad = Cat({Head(0, 1), ItemHead(FCC("QUAD"), 9), Bytes{1, 2, 3, 4, 5, 6, 7}});
    const Bytes array = Cat({Head(0, 1), ItemHead(FCC("QARR"), 10), Be16(2), Bytes(15, 0x11)});
    CMsg2 m;
    EXPECT_EQ(ParseExact(m, quad), 0);
    EXPECT_EQ(ParseExact(m, array), 0);
    EXPECT_EQ(m.Count(), 0);
}

// A failure inside a nested message stays there. The outer parse goes on behind the nested item by
// its stated length, unlike a truncated item of its own, which fails everything.
TEST(CMsg2ParseTest, NestedBytesThatDoNotParseGiveAnEmptyNestedMessage) {
    // CH01 holds 8 bytes claiming one item of which only a tag is there; LABL follows it.
    const Bytes inner = Cat({Head(FCC("INDI"), 1), Bytes{'P', 'S'}});
    const Bytes bytes =
        Cat({Head(FCC("NEST"), 3), NestedItem(FCC("CH01"), inner),
             NestedItem(FCC("CH02"), Bytes{1, 2, 3}), ItemHead(FCC("LABL"), 7), Bytes{5}});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    ASSERT_EQ(m.Count(), 3);
    ASSERT_NE(m.GetMsg(FCC("CH01")), nullptr);
    EXPECT_EQ(m.GetMsg(FCC("CH01"))->Count(), 0);
    // The inner tag was complete before the failure and is kept. CH02 has only three bytes, not
    // enough for a tag, so the dump below shows it as {} with no name.
    EXPECT_EQ(m.GetMsg(FCC("CH01"))->Tag(), FCC("INDI"));
    EXPECT_EQ(m.GetMsg(FCC("CH02"))->Count(), 0);
    EXPECT_EQ(m.GetByte(FCC("LABL")), 5);
    EXPECT_EQ(msg_to_text(&m), "NEST{CH01=INDI{},CH02={},LABL=05}");
}

TEST(CMsg2ParseTest, NestedMessageShorterThanItsLengthStillMovesByTheLength) {
    // The nested message ends after 6 bytes; its item holds two more that nobody reads.
    const Bytes inner = Cat({Head(FCC("INDI"), 0), Bytes{0xEE, 0xEE}});
    const Bytes bytes =
        Cat({Head(0, 2), NestedItem(FCC("CH01"), inner), ItemHead(FCC("LABL"), 7), Bytes{1}});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    EXPECT_EQ(m.GetMsg(FCC("CH01"))->Tag(), FCC("INDI"));
    EXPECT_EQ(m.GetByte(FCC("LABL")), 1);
}

TEST(CMsg2ParseTest, UnknownTypesCarryOnlyACount) {
    // Types 11 and 0 carry a 16-bit count with no data behind it. A parser that skipped 5 bytes
    // after ELVN would land in the middle of the next item and never find BYTE.
    const Bytes bytes =
        Cat({Head(0, 3), ItemHead(FCC("ELVN"), 11), Be16(5), ItemHead(FCC("EMPT"), 0), Be16(7),
             ItemHead(FCC("BYTE"), 7), Bytes{2}});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    ASSERT_EQ(m.Count(), 3);
    EXPECT_EQ(m.ItemAt(0)->type, 11);
    EXPECT_EQ(m.GetCount(FCC("ELVN")), 5);
    EXPECT_EQ(m.ItemAt(1)->type, kMsgEmpty);
    EXPECT_EQ(msg_to_text(&m), "{ELVN=,EMPT=,BYTE=02}");
    // Type 11 goes back as it came; the empty item is not written.
    EXPECT_EQ(Serialized(m), Cat({Head(0, 2), ItemHead(FCC("ELVN"), 11), Be16(5),
                                  ItemHead(FCC("BYTE"), 7), Bytes{2}}));
    // A copy has no setter for either.
    CMsg2 copy(m);
    // Only BYTE is left, since copying goes through the setters.
    EXPECT_EQ(copy.Count(), 1);
}

TEST(CMsg2ParseTest, StringWithoutNulIsKeptButNeverReturned) {
    // RAW_ has no NUL in its 3 bytes; CUT_ has one at index 2 of 5. GetString hands out a C
    // string, so it must return null for RAW_, where a caller would read past the end.
    const Bytes bytes = Cat({Head(0, 2), ItemHead(FCC("RAW_"), 2), Be16(3), Bytes{'a', 'b', '\t'},
                             ItemHead(FCC("CUT_"), 2), Be16(5), Bytes{'a', 'b', 0, 'c', 'd'}});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    EXPECT_EQ(m.GetString(FCC("RAW_")), nullptr);
    EXPECT_EQ(m.GetCount(FCC("RAW_")), 3);
    EXPECT_STREQ(m.GetString(FCC("CUT_")), "ab");
    // Parsing keeps the raw bytes of both, including what follows the NUL in CUT_, so the wire
    // form is unchanged.
    EXPECT_EQ(Serialized(m), bytes);
    EXPECT_EQ(msg_to_text(&m), "{RAW_=\"ab't\",CUT_=\"ab\"}");
    // A copy keeps the unterminated bytes as they are and cuts the other after its NUL.
    CMsg2 copy(m);
    EXPECT_EQ(copy.GetString(FCC("RAW_")), nullptr);
    EXPECT_EQ(copy.GetCount(FCC("RAW_")), 3);
    // Counts "ab" and its NUL; the bytes c and d are not copied.
    EXPECT_EQ(copy.GetCount(FCC("CUT_")), 3);
}

TEST(CMsg2ParseTest, CountsTheBytesCannotHoldCostNoMemory) {
    // 5000 nested messages, each claiming 65535 items in six bytes. Each stays empty; none may
    // take room for the items it claims (that would be 5 GB).
    const Bytes claim = Head(FCC("INDI"), 0xFFFF);
    // The claimed items come to 5000 * 65535, about 328 million, from a few dozen kilobytes of
    // input. Storage must follow the bytes that are present, not the count in the head.
    Bytes bytes = Head(FCC("NEST"), 5000);
    for (int i = 0; i < 5000; ++i) {
        const Bytes item = NestedItem(uint32_t(i), claim);
        bytes.insert(bytes.end(), item.begin(), item.end());
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(m.GetMsg(4999)->Count(), 0);
    EXPECT_EQ(m.GetMsg(4999)->Tag(), FCC("INDI"));
    // ru_maxrss is the peak of the process and never falls, so memory taken and freed during the
    // parse counts as well. The bound is 256 MB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // kilobytes
}

TEST(CMsg2ParseTest, ReplacesEarlierContentAndGrowsForManyItems) {
    // Starts with room for one item and with old content, so the parse has to drop OLD_ and grow
    // for the hundred items.
    CMsg2 m(1);
    m.SetString(FCC("OLD_"), "old");
    Bytes bytes = Head(FCC("MANY"), 100);
    for (uint32_t i = 0; i < 100; ++i) bytes = Cat({bytes, ItemHead(i, 7), Bytes{uint8_t(i)}});
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    EXPECT_EQ(m.Count(), 100);
    EXPECT_EQ(m.Find(FCC("OLD_")), nullptr);
    EXPECT_EQ(m.GetByte(99), 99);
}

// ---- limits ----

TEST(CMsg2LimitTest, MessageOver65535BytesIsRefusedBeforeWriting) {
    CMsg2 m;
    m.SetBytes(FCC("AAAA"), 40000, nullptr);
    // Kept in 16 bits, the sum 70007 would wrap to 4471 and look like a valid size; the total has
    // to be checked before it is narrowed.
    m.SetBytes(FCC("BBBB"), 29987, nullptr);  // 6 + 40007 + 29994 = 70007 bytes
    EXPECT_EQ(m.GetSize(), 0);
    Bytes buf(16, 0x5A);
    EXPECT_EQ(m.Serialize(buf.data()), 0);
    // The buffer is far smaller than the message. Its untouched fill shows that the size is
    // checked before the first byte goes out.
    EXPECT_EQ(buf, Bytes(16, 0x5A));
}

TEST(CMsg2LimitTest, MessageOfExactly65535BytesGoesAndComesBack) {
    CMsg2 m;
    m.SetTag(FCC("BIG_"));
    // The head takes 6 bytes and the item's tag, type and count take 7, which leaves 65522 for
    // data and makes the message exactly as large as 16 bits can say.
    m.SetBytes(FCC("AAAA"), 65535 - 6 - 7, nullptr);
    ASSERT_EQ(m.GetSize(), 65535);
    const Bytes bytes = Serialized(m);
    ASSERT_EQ(bytes.size(), 65535u);
    CMsg2 back;
    EXPECT_EQ(ParseExact(back, bytes), 65535);
    EXPECT_EQ(back.GetCount(FCC("AAAA")), 65522);
    // One more byte would not fit.
    m.SetLong(FCC("BBBB"), 1);
    EXPECT_EQ(m.GetSize(), 0);
}

TEST(CMsg2LimitTest, ParsedMessageBeyond65535BytesFails) {
    // Two items of 40007 bytes each: each fits the data, the sum does not fit 16 bits.
    const Bytes bytes = Cat({Head(0, 2), ItemHead(1, 3), Be16(40000), Bytes(40000, 1),
                             ItemHead(2, 3), Be16(40000), Bytes(40000, 2)});
    CMsg2 m;
    EXPECT_EQ(ParseExact(m, bytes), 0);
    EXPECT_EQ(m.Count(), 0);
}

TEST(CMsg2LimitTest, TooLongStringIsRefused) {
    CMsg2 m;
    // The stored count includes the NUL, so 65535 characters would need 65536. Starting one
    // character later leaves 65534, and with the NUL the count is exactly 65535.
    const std::string text(65535, 'x');
    EXPECT_FALSE(m.SetString(FCC("TEXT"), text.c_str()));
    EXPECT_TRUE(m.SetString(FCC("TEXT"), text.c_str() + 1));
    EXPECT_EQ(m.GetCount(FCC("TEXT")), 65535);
}

TEST(CMsg2LimitTest, ThirtyTwoNestedLevelsParseAndThirtyThreeFail) {
    CMsg2 m;
    const Bytes ok = NestedChain(kCmsgMaxDepth);
    ASSERT_EQ(ParseExact(m, ok), ok.size());
    EXPECT_EQ(Serialized(m), ok);
    EXPECT_FALSE(msg_to_text(&m).empty());
    CMsg2 copy(m);
    EXPECT_EQ(Serialized(copy), ok);

    // Too much depth fails the whole parse. It is not treated like nested bytes that merely do not
    // parse, which would leave an empty message inside a good one.
    const Bytes deep = NestedChain(kCmsgMaxDepth + 1);
    EXPECT_EQ(ParseExact(m, deep), 0);
    EXPECT_EQ(m.Count(), 0);
    // Deeper still: the parse fails without descending further.
    EXPECT_EQ(ParseExact(m, NestedChain(500)), 0);
}

TEST(CMsg2LimitTest, MessagesNestedTooDeepInMemoryAreRefused) {
    // Thirty-two levels below the top by SetMsg; SetMsg refuses to go one further.
    CMsg2 chain;
    chain.SetLong(FCC("LEAF"), 1);
    // Each pass wraps the chain in a new outer message and copies the result back, so LEAF ends up
    // 32 levels below the top.
    for (int i = 0; i < kCmsgMaxDepth; ++i) {
        CMsg2 outer;
        ASSERT_TRUE(outer.SetMsg(FCC("LVL_"), &chain)) << i;
        chain = outer;
    }
    EXPECT_NE(chain.GetSize(), 0);
    CMsg2 over;
    // SetMsg can tell because it is given the whole chain to put in. The refusal leaves no
    // half-made item behind.
    EXPECT_FALSE(over.SetMsg(FCC("LVL_"), &chain));
    EXPECT_EQ(over.Count(), 0);

    // Reaching in through GetMsg still can build a level more; everything that walks the
    // message then refuses it.
    CMsg2* leaf = &chain;
    while (CMsg2* next = leaf->GetMsg(FCC("LVL_"))) leaf = next;
    CMsg2 extra;
    // The innermost message does not know how deep it sits, so seen from there this is an ordinary
    // first level of nesting. From the top it is level 33.
    ASSERT_TRUE(leaf->SetMsg(FCC("MORE"), &extra));
    EXPECT_EQ(chain.GetSize(), 0);
    Bytes buf(8, 0x5A);
    EXPECT_EQ(chain.Serialize(buf.data()), 0);
    EXPECT_EQ(buf, Bytes(8, 0x5A));
    EXPECT_EQ(msg_to_text(&chain), "");
    CMsg2 target;
    target.SetLong(FCC("KEEP"), 1);
    // CopyItems refuses before it changes the target, so KEEP is still there alone.
    EXPECT_FALSE(target.CopyItems(chain));
    EXPECT_EQ(target.Count(), 1);
    // A constructor has no result to report a refusal with; the copy is simply left without items.
    CMsg2 copy(chain);
    EXPECT_EQ(copy.Count(), 0);
}

// ---- copies ----

TEST(CMsg2CopyTest, CopyIsDeepAndIndependent) {
    CMsg2 m(3);
    m.SetTag(FCC("ORIG"));
    m.SetString(FCC("TEXT"), "abc");
    const uint32_t longs[] = {7, 8};
    m.SetLongArray(FCC("LONG"), 2, longs);
    CMsg2 inner;
    inner.SetLong(FCC("PSID"), 1001);
    m.SetMsg(FCC("CH01"), &inner);
    // An item added without a value has the empty type, and the copy has no setter to carry it
    // over.
    m.AddItem(FCC("EMPT"));

    CMsg2 copy(m);
    EXPECT_EQ(copy.Tag(), FCC("ORIG"));
    EXPECT_EQ(copy.Count(), 3);  // the empty item is dropped
    // Changes the original in two depths, a value of its own and one inside the nested message.
    // The copy must show neither.
    m.SetString(FCC("TEXT"), "changed");
    m.GetMsg(FCC("CH01"))->SetLong(FCC("PSID"), 5);
    EXPECT_STREQ(copy.GetString(FCC("TEXT")), "abc");
    EXPECT_EQ(copy.GetMsg(FCC("CH01"))->GetLong(FCC("PSID")), 1001u);
    // Equal values are not enough: the arrays must lie in separate storage, or freeing one message
    // would pull it from under the other.
    EXPECT_NE(copy.GetLongArray(FCC("LONG")), m.GetLongArray(FCC("LONG")));
    EXPECT_EQ(copy.GetLongArray(FCC("LONG"))[1], 8u);
}

TEST(CMsg2CopyTest, AssignReplacesAndSelfAssignKeeps) {
    CMsg2 a;
    a.SetTag(FCC("AAAA"));
    a.SetLong(FCC("ONE_"), 1);
    CMsg2 b;
    b.SetLong(FCC("TWO_"), 2);
    b.SetLong(FCC("THRE"), 3);
    // Assignment replaces and does not merge: both old items of b go, and the tag is taken over as
    // well. CopyItems, tested below, is the merging form.
    b = a;
    EXPECT_EQ(b.Tag(), FCC("AAAA"));
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(b.GetLong(FCC("ONE_")), 1u);
    // The reference allows a self-assignment without writing a = a, which compilers warn about. An
    // assignment that cleared its target first would lose the items here.
    CMsg2& same = a;
    a = same;
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(a.GetLong(FCC("ONE_")), 1u);
}

// A tag present in both takes the source's value and type at its old position, a new tag is added
// at the end, and AAAA, absent from the source, is left alone.
TEST(CMsg2CopyTest, CopyItemsMergesByTag) {
    CMsg2 target;
    target.SetLong(FCC("AAAA"), 1);
    target.SetLong(FCC("BBBB"), 2);
    CMsg2 source;
    source.SetByte(FCC("BBBB"), 9);
    source.SetByte(FCC("CCCC"), 3);
    EXPECT_TRUE(target.CopyItems(source));
    ASSERT_EQ(target.Count(), 3);
    EXPECT_EQ(target.ItemAt(1)->tag, FCC("BBBB"));
    EXPECT_EQ(target.GetByte(FCC("BBBB")), 9);
    EXPECT_EQ(target.GetByte(FCC("CCCC")), 3);
}

// ---- dump text ----

TEST(CMsg2DumpTest, NestedIndication) {
    CMsg2 indi;
    indi.SetTag(FCC("INDI"));
    indi.SetLong(FCC("PSID"), 1001);
    indi.SetByte(FCC("LABL"), 1);
    CMsg2 nest;
    nest.SetTag(FCC("NEST"));
    nest.SetMsg(FCC("CH01"), &indi);
    // The digits follow the type's width: 1001 as a long is 000003E9, 1 as a byte is 01. The
    // nested message's own tag stands after the item tag and the equals sign.
    EXPECT_EQ(msg_to_text(&nest), "NEST{CH01=INDI{PSID=000003E9,LABL=01}}");
}

TEST(CMsg2DumpTest, TagsAndStrings) {
    CMsg2 m;
    // One unprintable byte is enough to turn the whole tag into eight hex digits, so a tag is
    // never shown half as text. A tag of 0 is left out altogether.
    m.SetTag(0xFFFFFFFC);
    EXPECT_EQ(msg_to_text(&m), "FFFFFFFC{}");
    m.SetTag(0);
    m.SetString(FCC("TEXT"), "a\tb");
    EXPECT_EQ(msg_to_text(&m), "{TEXT=\"a'tb\"}");
    // Tags with a byte outside 0x21..0x7F print in hex; 0x7F itself is a character.
    m.SetTag(FCC("A B_"));
    m.SetLong(0x7F212121, 1);
    EXPECT_EQ(msg_to_text(&m), "4120425F{TEXT=\"a'tb\",\x7F!!!=00000001}");
    EXPECT_EQ(msg_to_text(nullptr), "");
}

TEST(CMsg2DumpTest, ValueOfAnItemIsWhatALookupOfItsTagFinds) {
    const Bytes bytes =
        Cat({Head(0, 2), ItemHead(FCC("AAAA"), 1), Be32(1), ItemHead(FCC("AAAA"), 1), Be32(2)});
    CMsg2 m;
    ASSERT_EQ(ParseExact(m, bytes), bytes.size());
    // The dump fetches the value by tag, and the first AAAA answers for both items because the
    // search begins at the last hit. The second item's 2 is thus not shown.
    EXPECT_EQ(msg_to_text(&m), "{AAAA=00000001,AAAA=00000001}");
    // deckhost prints the items as they come.
    char text[64];
    // Cmsg_Dump works on the wire bytes without a CMsg2, so it has no lookup and shows each item's
    // own value.
    EXPECT_GT(Cmsg_Dump(text, sizeof text, bytes.data(), uint32_t(bytes.size())), 0);
    EXPECT_STREQ(text, "{AAAA=00000001,AAAA=00000002}");
}

TEST(CMsg2DumpTest, TagTextAndQuotedString) {
    char text[16];
    EXPECT_STREQ(fourcc_to_dump_text(0xFFFFFFFD, text), "FFFFFFFD");
    EXPECT_STREQ(fourcc_to_dump_text(FCC("SLOG"), text), "SLOG");
    // Quotes and backslashes get an apostrophe in front, and unprintable bytes become x and two
    // hex digits. The length of 7 counts the input bytes, with \x01 and \xff as one each.
    EXPECT_EQ(c_quote_string("a\"b\\c\x01\xff", 7), "\"a'\"b'\\cx01xFF\"");
    // The length decides, not the NUL: three of the six characters are quoted.
    EXPECT_EQ(c_quote_string("abcdef", 3), "\"abc\"");
}

// ---- message utilities ----

TEST(CMsgUtilTest, FourccDigits) {
    // The characters '/' and ':' lie directly before '0' and after '9', so they catch a range
    // check that is off by one. "0000" gives a real 0, which is why failure is -1.
    const struct {
        const char* tag;
        int value;
    } cases[] = {{"0012", 12}, {"0000", 0},  {"9999", 9999}, {"12a4", -1},
                 {"S001", -1}, {"123 ", -1}, {"/000", -1},   {":000", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(fourcc_digits_to_int(Cmsg_GetBe32(reinterpret_cast<const uint8_t*>(c.tag))),
                  c.value)
            << c.tag;
}

TEST(CMsgUtilTest, StagIsFourBigEndianBytes) {
    CMsg2 m;
    uint32_t v = 0;
    EXPECT_FALSE(msg_get_stag(&m, &v));
    ASSERT_TRUE(msg_set_stag(&m, 0x01020304));
    const uint8_t* bytes = m.GetBytes(FCC("STAG"));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{1, 2, 3, 4}));
    ASSERT_TRUE(msg_get_stag(&m, &v));
    EXPECT_EQ(v, 0x01020304u);
    // Sets STAG from its own first three bytes. With fewer than four bytes there is no number to
    // build, so the getter fails.
    m.SetBytes(FCC("STAG"), 3, bytes);
    EXPECT_FALSE(msg_get_stag(&m, &v));
    // A long has four bytes too, but the getter wants the byte array that msg_set_stag writes.
    m.SetLong(FCC("STAG"), 1);
    EXPECT_FALSE(msg_get_stag(&m, &v));
}

TEST(CMsgUtilTest, SettersAndGetters) {
    CMsg2 m;
    EXPECT_TRUE(msg_set_u8(&m, FCC("BYTE"), 200));
    EXPECT_TRUE(msg_set_u32(&m, FCC("LONG"), 0x10000));
    m.SetShort(FCC("SHRT"), 0x1234);
    // The outputs start non-zero, so a getter that returned true without writing its 0 would be
    // noticed.
    uint8_t b = 1;
    uint16_t s = 1;
    uint32_t l = 1;
    EXPECT_TRUE(msg_get_u8(&m, FCC("BYTE"), &b));
    EXPECT_EQ(b, 200);
    EXPECT_TRUE(msg_get_u16(&m, FCC("SHRT"), &s));
    EXPECT_EQ(s, 0x1234);
    EXPECT_TRUE(msg_get_u32(&m, FCC("LONG"), &l));
    EXPECT_EQ(l, 0x10000u);
    // Present with another type: true and 0.
    EXPECT_TRUE(msg_get_u8(&m, FCC("LONG"), &b));
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(msg_get_u32(&m, FCC("SHRT"), &l));
    EXPECT_EQ(l, 0u);
    b = 7;
    // Only a missing tag gives false, and then the output keeps its value, so callers can preset a
    // default.
    EXPECT_FALSE(msg_get_u8(&m, FCC("NONE"), &b));
    EXPECT_EQ(b, 7);
}

TEST(CMsgUtilTest, MaskedSettersAndGetters) {
    // Only the presence of a tag in the mask matters. Its value is 0 and its type a byte, yet BBBB
    // is later written to the target as a short.
    CMsg2 mask;
    mask.SetByte(FCC("AAAA"), 0);
    mask.SetByte(FCC("BBBB"), 0);
    CMsg2 target;
    EXPECT_TRUE(msg_set_u8_if(&mask, &target, FCC("AAAA"), 1));
    EXPECT_TRUE(msg_set_u16_if(&mask, &target, FCC("BBBB"), 2));
    // A tag outside the mask counts as success with nothing done, so a caller can chain these
    // calls and take false as a real failure.
    EXPECT_TRUE(msg_set_u32_if(&mask, &target, FCC("CCCC"), 3));  // not in the mask
    EXPECT_EQ(target.Count(), 2);
    EXPECT_EQ(target.Find(FCC("AAAA"))->type, kMsgByte);
    EXPECT_EQ(target.Find(FCC("BBBB"))->type, kMsgShort);

    uint8_t b = 9;
    uint16_t s = 9;
    uint32_t l = 9;
    // The output keeps its 9: a tag that was not asked for is neither looked up nor cleared.
    EXPECT_TRUE(msg_get_u32_if(&mask, FCC("CCCC"), &target, &l));  // mask lacks it
    EXPECT_EQ(l, 9u);
    EXPECT_TRUE(msg_get_u8_if(&mask, FCC("AAAA"), &target, &b));
    EXPECT_EQ(b, 1);
    EXPECT_TRUE(msg_get_u16_if(&mask, FCC("BBBB"), &target, &s));
    EXPECT_EQ(s, 2);
    EXPECT_TRUE(msg_get_u32_if(&mask, FCC("BBBB"), &target, &l));  // another type
    EXPECT_EQ(l, 0u);
    CMsg2 empty;
    EXPECT_FALSE(msg_get_u8_if(&mask, FCC("AAAA"), &empty, &b));  // source lacks it
}

// The lookup goes from the NEST message to the child named by the fourth argument, checks that it
// is an INDI message, and takes the array from it. The checks at the end break one link of that
// path at a time.
TEST(CMsgUtilTest, IndicationArrays) {
    CMsg2 indi;
    indi.SetTag(FCC("INDI"));
    const uint8_t bytes[] = {1, 2, 3};
    const uint16_t shorts[] = {10, 20};
    const uint32_t longs[] = {100};
    indi.SetBytes(FCC("BYTS"), 3, bytes);
    indi.SetShortArray(FCC("SHTS"), 2, shorts);
    indi.SetLongArray(FCC("LNGS"), 1, longs);
    CMsg2 nest;
    nest.SetTag(FCC("NEST"));
    nest.SetMsg(FCC("S001"), &indi);

    const uint8_t* b = nullptr;
    const uint16_t* s = nullptr;
    const uint32_t* l = nullptr;
    uint16_t count = 0;
    ASSERT_TRUE(msg_get_indi_u8_array(&nest, FCC("BYTS"), &b, FCC("S001"), &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(b[2], 3);
    ASSERT_TRUE(msg_get_indi_u16_array(&nest, FCC("SHTS"), &s, FCC("S001"), &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(s[1], 20);
    ASSERT_TRUE(msg_get_indi_u32_array(&nest, FCC("LNGS"), &l, FCC("S001"), &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(l[0], 100u);

    EXPECT_FALSE(msg_get_indi_u16_array(&nest, FCC("BYTS"), &s, FCC("S001"), &count));  // type
    EXPECT_FALSE(msg_get_indi_u8_array(&nest, FCC("NONE"), &b, FCC("S001"), &count));
    EXPECT_FALSE(msg_get_indi_u8_array(&nest, FCC("BYTS"), &b, FCC("S002"), &count));
    nest.GetMsg(FCC("S001"))->SetTag(FCC("READ"));
    EXPECT_FALSE(msg_get_indi_u8_array(&nest, FCC("BYTS"), &b, FCC("S001"), &count));
    // The child's tag is put back first, so that the last failure can come only from the outer
    // tag.
    nest.GetMsg(FCC("S001"))->SetTag(FCC("INDI"));
    nest.SetTag(FCC("READ"));
    EXPECT_FALSE(msg_get_indi_u8_array(&nest, FCC("BYTS"), &b, FCC("S001"), &count));
}

TEST(CMsgUtilTest, ClearU8List) {
    CMsg2 m;
    m.SetLong(FCC("AAAA"), 5);
    // The list ends at the first 0, so CCCC behind it must not be touched.
    const uint32_t tags[] = {FCC("AAAA"), FCC("BBBB"), 0, FCC("CCCC")};
    msg_clear_u8_list(&m, tags);
    // AAAA changes from a long to a byte of 0 and BBBB is newly added, so clearing here means
    // writing a zero byte, not removing the item.
    EXPECT_EQ(m.Count(), 2);
    EXPECT_EQ(m.Find(FCC("AAAA"))->type, kMsgByte);
    EXPECT_EQ(m.GetNumber(FCC("AAAA")), 0u);
    EXPECT_EQ(m.Find(FCC("CCCC")), nullptr);
}

}  // namespace
