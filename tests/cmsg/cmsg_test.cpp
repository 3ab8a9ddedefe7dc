// Tests of deckhost's Cmsg routines: building the golden messages, reading and finding items,
// the complete-walk test, tag and string printing, the dump, and the limits of a builder.
#include "common/cmsg/cmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/cmsg/golden.h"

namespace {

// Owns a builder for a test and frees it at the end.
struct Builder {
    // Left public so that tests can pass &b.b straight to the Cmsg calls and look at count,
    // length, failed and finished.
    CmsgBuilder b;
    explicit Builder(uint32_t tag) { Cmsg_Init(tag, &b); }
    ~Builder() { Cmsg_Free(&b); }
    // Returns a copy, so the bytes stay valid after the builder grows or is freed. A builder that
    // can't be finished gives an empty vector, which then fails the caller's comparison.
    Bytes Finished() {
        if (!Cmsg_Finish(&b)) return {};
        return Bytes(b.finished, b.finished + b.length);
    }
};

// Bytes in a heap block of exactly their size, so that a read past the end trips ASan.
struct Exact {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
    explicit Exact(const Bytes& bytes)
        : data(std::make_unique<uint8_t[]>(bytes.size())), size(uint32_t(bytes.size())) {
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes. The block itself is non-null even at size 0, so an empty message reaches the
        // reader as a short one and not as a null one.
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    }
};

// Result of a walk, kept apart from the reader because the bytes it points into are gone by then.
// The defaults describe a refused message: bytes_left is 0, yet Complete() is false because
// position_set is.
struct Walk {
    int items = 0;
    bool position_set = false;
    uint32_t bytes_left = 0;
    // Both halves are needed: a damaged item clears the position, while bytes behind the last
    // counted item leave it set with bytes_left above 0.
    bool Complete() const { return position_set && bytes_left == 0; }
};

// Cmsg_ReaderNext returns false both at the end and at damage, so the caller has to tell them
// apart from the position and the bytes left, sampled once the loop has stopped.
Walk WalkAll(const Bytes& bytes) {
    Exact exact(bytes);
    CmsgReader r;
    Walk w;
    if (!Cmsg_ReaderInit(&r, exact.size, exact.data.get())) return w;
    CmsgItem item;
    while (Cmsg_ReaderNext(&r, &item)) ++w.items;
    w.position_set = r.position != nullptr;
    w.bytes_left = r.bytes_left;
    return w;
}

// Runs Cmsg_Dump into a buffer of exactly `size` characters and returns the text, or "<-1>" for a
// failure, so that tests compare one string in either case.
std::string Dump(const Bytes& bytes, size_t size = 512) {
    Exact exact(bytes);
    // The '#' filler shows a missing terminator: strlen would then run on to the string's own NUL
    // at out[size] and differ from n.
    std::string out(size, '#');
    const int n = Cmsg_Dump(out.data(), size, exact.data.get(), exact.size);
    EXPECT_GE(n, -1);
    if (n < 0) return "<-1>";  // the only failure result
    EXPECT_EQ(std::strlen(out.c_str()), size_t(n));
    return out.substr(0, size_t(n));
}

class HostBuilderGoldenTest : public testing::TestWithParam<GoldenMessage> {};

TEST_P(HostBuilderGoldenTest, WritesTheGoldenBytes) {
    const GoldenMessage& g = GetParam();
    Builder b(GoldenTag(g));
    ASSERT_TRUE(g.build_host(&b.b));
    EXPECT_EQ(b.Finished(), g.bytes);
}

// The types deckhost's builder can write (1, 3, 4 as MDAT, 6, 7, 8, 9).
std::vector<GoldenMessage> HostBuildable() {
    // Works on its own copy, leaving out the messages that have no build_host, since the test
    // calls it unconditionally.
    std::vector<GoldenMessage> all = GoldenMessages();
    std::erase_if(all, [](const GoldenMessage& g) { return !g.build_host; });
    return all;
}

// The name generator makes each golden's name part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BuildableTypes, HostBuilderGoldenTest, testing::ValuesIn(HostBuildable()),
                         [](const auto& info) { return std::string(info.param.name); });

class HostGoldenTest : public testing::TestWithParam<GoldenMessage> {};

TEST_P(HostGoldenTest, ReaderWalksTheGoldenCompletelyAndDumpsIt) {
    const GoldenMessage& g = GetParam();
    const Walk w = WalkAll(g.bytes);
    // The header is a four-byte tag and a big-endian item count at offset 4. The count covers the
    // top level only, and so does the walk, which steps over a nested message as one item.
    EXPECT_EQ(w.items, Cmsg_GetBe16(g.bytes.data() + 4));
    EXPECT_TRUE(w.Complete());
    EXPECT_EQ(Dump(g.bytes), g.host_text);
}

TEST_P(HostGoldenTest, EveryShorterPrefixIsIncomplete) {
    const GoldenMessage& g = GetParam();
    // Below 6 bytes the header itself is short. A cut exactly between two items is caught too,
    // because the header still claims the items that were cut off and the next read finds no
    // bytes.
    for (size_t n = 0; n < g.bytes.size(); ++n) {
        EXPECT_FALSE(WalkAll(Bytes(g.bytes.begin(), g.bytes.begin() + n)).Complete()) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, HostGoldenTest, testing::ValuesIn(GoldenMessages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CmsgReaderTest, ItemsCarryTheirValues) {
    const Bytes bytes =
        Cat({Head(FCC("WRNI"), 6), ItemHead(FCC("LONG"), 1), Be32(0xDEADBEEF),
             ItemHead(FCC("BYTE"), 7), Bytes{0xFF}, ItemHead(FCC("QUAD"), 9), Be32(1), Be32(2),
             ItemHead(FCC("TEXT"), 2), Be16(3), Bytes{'a', 'b', 0}, ItemHead(FCC("LNGS"), 5),
             Be16(2), Be32(7), Be32(8), NestedItem(FCC("NEST"), Head(FCC("INDI"), 0))});
    Exact exact(bytes);
    CmsgReader r;
    ASSERT_TRUE(Cmsg_ReaderInit(&r, exact.size, exact.data.get()));
    EXPECT_EQ(r.tag, FCC("WRNI"));
    EXPECT_EQ(r.count, 6u);
    CmsgItem item;
    ASSERT_TRUE(Cmsg_ReaderNext(&r, &item));
    EXPECT_EQ(item.tag, FCC("LONG"));
    EXPECT_EQ(item.type, 1u);
    EXPECT_EQ(item.count, 1);
    EXPECT_EQ(item.value, 0xDEADBEEFu);
    ASSERT_TRUE(Cmsg_ReaderNext(&r, &item));
    EXPECT_EQ(item.value, 0xFFu);
    ASSERT_TRUE(Cmsg_ReaderNext(&r, &item));
    EXPECT_EQ(item.count, 1);
    // A 64-bit value arrives in two halves, the first four bytes in high and the last four in
    // value.
    EXPECT_EQ(item.high, 1u);
    EXPECT_EQ(item.value, 2u);
    ASSERT_TRUE(Cmsg_ReaderNext(&r, &item));
    // For text the count is in bytes and includes the NUL, hence 3 for "ab". The data pointer
    // leads into the message, so the comparison as a C string relies on that NUL being there.
    EXPECT_EQ(item.count, 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(item.data), "ab");
    ASSERT_TRUE(Cmsg_ReaderNext(&r, nullptr));  // skipped without being filled
    ASSERT_TRUE(Cmsg_ReaderNext(&r, &item));
    EXPECT_EQ(item.type, 6u);
    // For a nested message the count is its size in bytes, here a bare 6-byte header, and data
    // points at its tag.
    EXPECT_EQ(item.count, 6);
    EXPECT_EQ(Cmsg_GetBe32(item.data), FCC("INDI"));
    // Six items were claimed and six were taken, so this is a regular end: the position stays set,
    // unlike after damage.
    EXPECT_FALSE(Cmsg_ReaderNext(&r, &item));
    EXPECT_NE(r.position, nullptr);
    EXPECT_EQ(r.bytes_left, 0u);

    // Find rewinds first and wants tag and type both.
    CmsgItem found;
    // The reader stands at the end here, so a hit proves the rewind. The count of LNGS is in
    // entries, not bytes: 2 entries take 8 bytes, and the second starts at data + 4.
    EXPECT_TRUE(Cmsg_Find(&r, FCC("LNGS"), 5, &found));
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(Cmsg_GetBe32(found.data + 4), 8u);
    EXPECT_TRUE(Cmsg_Find(&r, FCC("LONG"), 1, nullptr));
    EXPECT_FALSE(Cmsg_Find(&r, FCC("LONG"), 7, &found));
    EXPECT_FALSE(Cmsg_Find(&r, FCC("NONE"), 1, &found));
}

TEST(CmsgReaderTest, RefusesNullAndShortMessages) {
    CmsgReader r;
    // One byte short of the 6-byte header.
    const Bytes five{1, 2, 3, 4, 0};
    EXPECT_FALSE(Cmsg_ReaderInit(&r, 5, five.data()));
    EXPECT_FALSE(Cmsg_ReaderInit(&r, 6, nullptr));
    // A null reader has to be refused before the bytes are read, since only five stand behind the
    // stated 6.
    EXPECT_FALSE(Cmsg_ReaderInit(nullptr, 6, five.data()));
    // After a refused init the reader has no position, so stepping it just returns false.
    EXPECT_FALSE(Cmsg_ReaderNext(&r, nullptr));
    EXPECT_FALSE(Cmsg_ReaderNext(nullptr, nullptr));
    Cmsg_ReaderRewind(&r);  // nothing to rewind
    EXPECT_EQ(r.position, nullptr);
}

TEST(CmsgReaderTest, CompleteWalkCases) {
    // An item head is 5 bytes, tag and type, so these items take 6 and 7 bytes. The third one
    // below takes 9, which is what remains when a header claims 2 and holds 3.
    const Bytes two_items = Cat({ItemHead(1, 7), Bytes{1}, ItemHead(2, 8), Be16(2)});
    const Bytes three_items = Cat({two_items, ItemHead(3, 1), Be32(3)});
    const struct {
        const char* name;
        Bytes bytes;
        int items;
        bool position_set;
        uint32_t bytes_left;
    } cases[] = {
        {"no items", Head(0, 0), 0, true, 0},
        {"two items", Cat({Head(0, 2), two_items}), 2, true, 0},
        {"claims 3 holds 2", Cat({Head(0, 3), two_items}), 2, false, 0},
        {"claims 2 holds 3", Cat({Head(0, 2), three_items}), 2, true, 9},
        {"type 11", Cat({Head(0, 2), ItemHead(1, 7), Bytes{1}, ItemHead(2, 11), Be16(0)}), 1, false,
         7},
        {"type 0", Cat({Head(0, 1), ItemHead(1, 0), Be16(0)}), 0, false, 7},
        {"type 4 claims 10 entries with 19 bytes",
         Cat({Head(0, 1), ItemHead(1, 4), Be16(10), Bytes(19, 0)}), 0, false, 26},
        {"four bytes left", Cat({Head(0, 1), Bytes{0, 0, 0, 1}}), 0, false, 4},
        {"count field cut", Cat({Head(0, 1), ItemHead(1, 3), Bytes{0}}), 0, false, 6},
    };
    // bytes_left still includes the whole item that stopped the walk, head and all: the type 11
    // case leaves 5 + 2 = 7, and the type 4 case 5 + 2 + 19 = 26. Nothing of a bad item is
    // consumed.
    for (const auto& c : cases) {
        const Walk w = WalkAll(c.bytes);
        EXPECT_EQ(w.items, c.items) << c.name;
        EXPECT_EQ(w.position_set, c.position_set) << c.name;
        EXPECT_EQ(w.bytes_left, c.bytes_left) << c.name;
        EXPECT_EQ(w.Complete(),
                  std::string(c.name) == "no items" || std::string(c.name) == "two items")
            << c.name;
    }
}

TEST(CmsgTagTest, IndexTags) {
    // An index tag is a capital S and three decimal digits. A space in place of a leading zero is
    // refused, and -1 keeps "no index" apart from the valid index 0.
    const struct {
        uint32_t tag;
        int index;
    } cases[] = {{FCC("S042"), 42}, {FCC("S000"), 0},  {FCC("S999"), 999}, {FCC("T042"), -1},
                 {FCC("S04A"), -1}, {FCC("s042"), -1}, {FCC("S 42"), -1},  {0, -1}};
    for (const auto& c : cases) EXPECT_EQ(Cmsg_IndexTag(c.tag), c.index) << std::hex << c.tag;
}

TEST(CmsgTagTest, FormatTag) {
    // The rows sit on the edges of the printable range: bytes 0x21 to 0x7F show as characters,
    // while a single 0x20 or 0x80 turns the whole tag into eight hex digits.
    const struct {
        uint32_t tag;
        const char* text;
    } cases[] = {{0xFFFFFFFF, "FFFFFFFF"}, {FCC("WRNI"), "WRNI"},    {0, "00000000"},
                 {0x7F212121, "\x7F!!!"},  {0x80414141, "80414141"}, {0x41204141, "41204141"}};
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_STREQ(Cmsg_FormatTag(c.tag, buf), c.text);
    }
}

TEST(CmsgQuoteTest, CutWhenTheNextPieceDoesNotFit) {
    char out[16];
    std::memset(out, '#', sizeof out);
    // The full text is 6 characters, two quotes, a, b and a two-character escape, so it needs 7
    // bytes with the NUL. With 6 the closing quote is dropped and the result is -1, but the output
    // is still terminated.
    EXPECT_EQ(Cmsg_QuoteString(out, 6, "a\"b"), -1);
    EXPECT_STREQ(out, "\"a\\\"b");
    EXPECT_EQ(Cmsg_QuoteString(out, 7, "a\"b"), 6);
    EXPECT_STREQ(out, "\"a\\\"b\"");
    // An escape is one piece: never half of it.
    EXPECT_EQ(Cmsg_QuoteString(out, 4, "a\"b"), -1);
    EXPECT_STREQ(out, "\"a");
    // Puts a marker back in place of the quote written above, so that the next call can show that
    // size 0 writes nothing, not even a NUL.
    out[0] = '#';
    EXPECT_EQ(Cmsg_QuoteString(out, 0, "a"), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(Cmsg_QuoteString(nullptr, 8, "a"), -1);
}

TEST(CmsgQuoteTest, EscapesOfBothStyles) {
    // The host style escapes with a backslash, the engine style with an apostrophe, except that
    // its hex form is a bare x and two digits. Both leave 0x7F and an apostrophe in the text as
    // they are.
    const struct {
        const char* text;
        const char* host;
        const char* engine;
    } cases[] = {
        {"plain ~", "\"plain ~\"", "\"plain ~\""},
        {"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\"", "\"'a'b't'n'v'f'r\""},
        {"q\"s\\", "\"q\\\"s\\\\\"", "\"q'\"s'\\\""},
        {"\x01\x1F\x7F\x80\xFF", "\"\\x01\\x1F\x7F\\x80\\xFF\"", "\"x01x1F\x7Fx80xFF\""},
        {"it's", "\"it's\"", "\"it's\""},
    };
    for (const auto& c : cases) {
        char out[64];
        // The returned length counts the quotes and escapes but not the NUL.
        EXPECT_EQ(Cmsg_QuoteString(out, sizeof out, c.text), int(std::strlen(c.host)));
        EXPECT_STREQ(out, c.host);
        EXPECT_EQ(c_quote_string(c.text, std::strlen(c.text)), c.engine);
    }
}

TEST(CmsgDumpTest, FaderLevel) {
    Builder b(FCC("WRNI"));
    Cmsg_AddU16(&b.b, FCC("FA01"), 0);
    EXPECT_EQ(Dump(b.Finished()), "WRNI{FA01=0000}");
}

TEST(CmsgDumpTest, NestedIndicationAndStrings) {
    const Bytes indi = Cat({Head(FCC("INDI"), 2), ItemHead(FCC("PSID"), 1), Be32(1001),
                            ItemHead(FCC("LABL"), 7), Bytes{1}});
    // Numbers print in hex at the full width of their type: 1001 is 0x3E9 and fills eight digits,
    // the one-byte item two.
    EXPECT_EQ(Dump(Cat({Head(FCC("NEST"), 1), NestedItem(FCC("CH01"), indi)})),
              "NEST{CH01=INDI{PSID=000003E9,LABL=01}}");
    // A message tag of 0 is left out of the dump, so the text starts at the brace, although
    // Cmsg_FormatTag alone would give "00000000".
    const Bytes text = Cat({Head(0, 1), ItemHead(FCC("TEXT"), 2), Be16(4), Bytes{'a', 9, 'b', 0}});
    EXPECT_EQ(Dump(text), "{TEXT=\"a\\tb\"}");
    // Without a NUL the quote ends with the counted bytes, in a buffer that ends there too.
    const Bytes raw = Cat({Head(0, 1), ItemHead(FCC("TEXT"), 2), Be16(2), Bytes{'a', 'b'}});
    EXPECT_EQ(Dump(raw), "{TEXT=\"ab\"}");
}

TEST(CmsgDumpTest, OutputMustHoldTheTextAndItsNul) {
    const Bytes bytes = Cat({Head(FCC("WRNI"), 1), ItemHead(FCC("FA01"), 8), Be16(0)});
    EXPECT_EQ(Dump(bytes, 16), "WRNI{FA01=0000}");  // 15 characters
    EXPECT_EQ(Dump(bytes, 15), "<-1>");
    EXPECT_EQ(Dump(bytes, 0), "<-1>");
    EXPECT_EQ(Cmsg_Dump(nullptr, 16, bytes.data(), uint32_t(bytes.size())), -1);
    EXPECT_EQ(Dump(Bytes{1, 2, 3, 4, 5}), "<-1>");
}

TEST(CmsgDumpTest, DamagedMessages) {
    // The walk stops at the damaged item; what came before is shown.
    const Bytes damaged = Cat({Head(0, 2), ItemHead(FCC("BYTE"), 7), Bytes{1}, ItemHead(2, 12)});
    EXPECT_EQ(Dump(damaged), "{BYTE=01}");
    // A nested message the reader refuses fails the dump.
    EXPECT_EQ(Dump(Cat({Head(0, 1), NestedItem(FCC("NEST"), Bytes{1, 2, 3})})), "<-1>");
}

TEST(CmsgDumpTest, NestingDepthIsCapped) {
    // Wraps an empty message d times from the inside out, so d counts the nested levels below the
    // outermost message.
    auto chain = [](int d) {
        Bytes msg = Head(0, 0);
        for (int i = 0; i < d; ++i) msg = Cat({Head(0, 1), NestedItem(FCC("LVL_"), msg)});
        return msg;
    };
    std::string expected = "{}";
    for (int i = 0; i < kCmsgMaxDepth; ++i) expected = "{LVL_=" + expected + "}";
    // Each level adds seven characters of text, hence a larger buffer than the default, so that
    // the failure one level deeper comes from the depth and not from lack of room.
    EXPECT_EQ(Dump(chain(kCmsgMaxDepth), 1024), expected);
    EXPECT_EQ(Dump(chain(kCmsgMaxDepth + 1), 1024), "<-1>");
}

// ---- builder ----

TEST(CmsgBuilderTest, GrowsBeyondItsFirstBuffer) {
    Builder b(FCC("MANY"));
    // Tag i carries the value i * 3, so the last item, tag 999, must read back as 2997 after all
    // the moves of the buffer.
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(Cmsg_AddU32(&b.b, i, i * 3));
    EXPECT_GE(b.b.capacity, b.b.length);
    const Bytes bytes = b.Finished();
    // A 32-bit item takes 4 + 1 + 4 = 9 bytes, which makes 9006 with the header, far beyond the
    // first 128.
    ASSERT_EQ(bytes.size(), 6u + 9 * 1000);
    CmsgReader r;
    ASSERT_TRUE(Cmsg_ReaderInit(&r, uint32_t(bytes.size()), bytes.data()));
    CmsgItem item;
    ASSERT_TRUE(Cmsg_Find(&r, 999, 1, &item));
    EXPECT_EQ(item.value, 2997u);
}

TEST(CmsgBuilderTest, ItemCountStopsAt65535) {
    // 65535 items cannot fit in 65535 bytes, so the count limit is set up directly.
    Builder b(0);
    b.b.count = 0xFFFE;
    EXPECT_TRUE(Cmsg_AddU8(&b.b, 1, 1));
    EXPECT_EQ(b.b.count, 0xFFFF);
    // One more would wrap the 16-bit count to 0, so the add is refused and the builder is marked
    // as failed.
    EXPECT_FALSE(Cmsg_AddU8(&b.b, 2, 2));
    EXPECT_TRUE(b.b.failed);
    EXPECT_FALSE(Cmsg_Finish(&b.b));
}

TEST(CmsgBuilderTest, SizeStopsAt65535Bytes) {
    Builder b(0);
    int added = 0;
    while (Cmsg_AddU8(&b.b, 1, 1)) ++added;
    // Each item takes 6 bytes after the 6-byte header. 65529 / 6 gives 10921 items and a length of
    // 65532; the next would make 65538.
    EXPECT_EQ(added, (65535 - 6) / 6);
    EXPECT_LE(b.b.length, 65535u);
    EXPECT_TRUE(b.b.failed);
    EXPECT_FALSE(Cmsg_Finish(&b.b));
    // A failure sticks: later adds and the finish are refused as well.
    EXPECT_FALSE(Cmsg_AddU32(&b.b, 2, 2));
}

TEST(CmsgBuilderTest, LargestBytesItemFitsExactly) {
    Builder b(0);
    // The 7 bytes are tag, type and a two-byte count, which leaves 65522 for the data. The
    // returned pointer leads into the builder's buffer, so it must be filled before another add
    // can move that buffer.
    uint8_t* p = Cmsg_AddBytes(&b.b, 65535 - 6 - 7, FCC("BIG_"));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x42, 65535 - 6 - 7);
    const Bytes bytes = b.Finished();
    ASSERT_EQ(bytes.size(), 65535u);
    // Reading the message back with CMsg2 checks the size limit against a second parser; 65521 is
    // the index of the last data byte.
    CMsg2 m;
    EXPECT_EQ(m.Parse(bytes.data(), bytes.size()), 65535);
    EXPECT_EQ(m.GetBytes(FCC("BIG_"))[65521], 0x42);

    Builder over(0);
    // One data byte more makes the message 65536 bytes, over the limit, though the item's own
    // count would still fit 16 bits.
    EXPECT_EQ(Cmsg_AddBytes(&over.b, 65535 - 6 - 6, FCC("BIG_")), nullptr);
    EXPECT_TRUE(over.b.failed);
}

TEST(CmsgBuilderTest, AddBytesOf65536Fails) {
    Builder b(0);
    // 65536 doesn't fit the two-byte count. The one-byte add that follows would have room, and is
    // refused only because of the earlier failure.
    EXPECT_EQ(Cmsg_AddBytes(&b.b, 65536, FCC("BIG_")), nullptr);
    EXPECT_TRUE(b.b.failed);
    EXPECT_FALSE(Cmsg_AddU8(&b.b, 1, 1));
    EXPECT_FALSE(Cmsg_Finish(&b.b));
    Builder m(0);
    EXPECT_EQ(Cmsg_AddMdat(&m.b, 65536), nullptr);
    EXPECT_TRUE(m.b.failed);
}

TEST(CmsgBuilderTest, AddBlockRules) {
    Builder b(FCC("OUTR"));
    Builder unfinished(FCC("INNR"));
    EXPECT_FALSE(Cmsg_AddBlock(&b.b, 1, &unfinished.b));
    EXPECT_FALSE(Cmsg_AddBlock(&b.b, 1, nullptr));
    EXPECT_FALSE(b.b.failed);  // a bad block leaves the builder alone
    Builder failed(FCC("FAIL"));
    // Too large, so this builder fails and can never be finished.
    Cmsg_AddBytes(&failed.b, 70000, 1);
    EXPECT_FALSE(Cmsg_AddBlock(&b.b, 1, &failed.b));
    EXPECT_FALSE(b.b.failed);

    // A finished builder may be added to itself, as often as the buffer moves.
    ASSERT_TRUE(Cmsg_AddU8(&b.b, FCC("BYTE"), 1));
    for (int i = 0; i < 6; ++i) {
        // Needed on every turn, because the add before it took the finished mark away and only a
        // finished block is accepted.
        ASSERT_TRUE(Cmsg_Finish(&b.b));
        // Source and target share one buffer, so the bytes must survive its growth. The length
        // goes from L to 2L + 7: 12, 31, 69, then 145, which is past the first 128, and 1209 at
        // the end.
        ASSERT_TRUE(Cmsg_AddBlock(&b.b, FCC("SELF"), &b.b));
    }
    const Bytes bytes = b.Finished();
    EXPECT_TRUE(WalkAll(bytes).Complete());
    CMsg2 m;
    ASSERT_EQ(m.Parse(bytes.data(), bytes.size()), bytes.size());
    // BYTE and six SELF items; what is nested inside them isn't counted.
    EXPECT_EQ(m.Count(), 7);
}

TEST(CmsgBuilderTest, AnAddTakesTheFinishedMarkAway) {
    Builder b(FCC("READ"));
    ASSERT_TRUE(Cmsg_Finish(&b.b));
    ASSERT_NE(b.b.finished, nullptr);
    // 40 items of 9 bytes and the header make 366 bytes, more than the initial 128.
    for (int i = 0; i < 40; ++i) Cmsg_AddU32(&b.b, i, i);  // the buffer moves
    EXPECT_EQ(b.b.finished, nullptr);
    RudpClient client;
    NetAddr to{0, 0};
    EXPECT_FALSE(Cmsg_SendRudpMsg(&b.b, &client, &to));
    // Finishing again after the adds is allowed, and the header then holds the new item count.
    EXPECT_EQ(Cmsg_GetBe16(b.Finished().data() + 4), 40);
}

TEST(CmsgBuilderTest, InitFreeAndMove) {
    CmsgBuilder b;
    EXPECT_FALSE(Cmsg_AddU8(&b, 1, 1));  // never started: no buffer
    EXPECT_FALSE(Cmsg_Init(1, nullptr));
    EXPECT_FALSE(Cmsg_AddU8(nullptr, 1, 1));
    EXPECT_FALSE(Cmsg_Finish(nullptr));
    ASSERT_TRUE(Cmsg_Init(FCC("READ"), &b));
    EXPECT_EQ(b.length, 6u);
    EXPECT_EQ(b.capacity, 128u);
    ASSERT_TRUE(Cmsg_AddU8(&b, 1, 1));
    ASSERT_TRUE(Cmsg_Finish(&b));
    CmsgBuilder moved(std::move(b));
    // The finished pointer has to follow the buffer to its new owner, while the source is left
    // failed and without a message.
    EXPECT_EQ(moved.finished, moved.buffer.data());
    EXPECT_EQ(moved.length, 12u);
    EXPECT_TRUE(b.failed);
    EXPECT_EQ(b.finished, nullptr);
    Cmsg_Free(&moved);
    EXPECT_TRUE(moved.failed);
    EXPECT_EQ(moved.length, 0u);
    EXPECT_EQ(moved.finished, nullptr);
    // A freed builder counts as failed, so it can't be finished until Cmsg_Init starts it anew.
    EXPECT_FALSE(Cmsg_Finish(&moved));
    // Starting again clears the failure.
    ASSERT_TRUE(Cmsg_Init(FCC("READ"), &moved));
    EXPECT_TRUE(Cmsg_Finish(&moved));
    Cmsg_Free(&moved);
}

}  // namespace
