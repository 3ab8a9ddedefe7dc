// Tests of the text routines in common/util/str.h: bounded formatting and copying, the orders
// and matchers, path pieces, the cache hash, base64 and MD5, the settings-line reader and the
// key = value parser, and the engine's number and tag parsers.
#include "common/util/str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The result counts characters without the NUL, so "CH07" gives 4. The longest text that fits is
// one character shorter than the size passed: 7 characters in 8 bytes.
TEST(StrFormat, ReturnsLengthWhenTheTextFits) {
    char buf[16];
    EXPECT_EQ(Str_Format(buf, sizeof buf, "CH%02d", 7), 4);
    EXPECT_STREQ(buf, "CH07");
    EXPECT_EQ(Str_Format(buf, 8, "%s", "1234567"), 7);  // exactly fills, NUL included
    EXPECT_STREQ(buf, "1234567");
}

TEST(StrFormat, OverflowGivesMinusOneAndACutTerminatedText) {
    char buf[8];
    // The 'x' filling proves that the call itself writes the terminator: eight characters would
    // need nine bytes, so seven are kept and buf[7] must become NUL.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Str_Format(buf, sizeof buf, "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "1234567");
    // Nothing is written into a zero-sized buffer, and even "" does not fit it.
    EXPECT_EQ(Str_Format(buf, 0, "%s", ""), -1);
    // Still the '1' of the cut text above, which shows that the call with size 0 left the buffer
    // alone.
    EXPECT_EQ(buf[0], '1');
}

// The result is the length of the source, whatever was stored, so a result equal to or above the
// size means the copy was cut: 6 with size 4 leaves "abc".
TEST(StrCopy, CopiesBoundedAndReportsWholeSourceLength) {
    char buf[8];
    EXPECT_EQ(Str_Copy(buf, 4, "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(Str_Copy(buf, sizeof buf, "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(Str_Copy(buf, 1, "abc"), 3);
    EXPECT_STREQ(buf, "");
    // The marker shows that size 0 writes nothing, not even a terminator, whereas size 1 above
    // still stores the empty string.
    buf[0] = 'z';
    EXPECT_EQ(Str_Copy(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'z');
}

// The unit is chosen from the byte count, not from the rounded number. 0xFFFFF is one byte short
// of 1 MB, so it stays in KB, and 1048575 / 1024 = 1023.999 then rounds to "1024.00 KB".
TEST(StrFormatSize, PicksUnitByThreshold) {
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},       {1023, "1023 bytes"},    {1024, "1.00 KB"},
        {1536, "1.50 KB"},    {0xFFFFF, "1024.00 KB"}, {0x100000, "1.00 MB"},
        {1572864, "1.50 MB"}, {0x40000000, "1.00 GB"}, {0x280000000ull, "10.00 GB"},
    };
    for (const auto& c : cases) {
        char out[128];
        EXPECT_STREQ(Str_FormatSize(c.bytes, out), c.text) << c.bytes;
    }
}

TEST(StrICmp, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(Str_ICmp("Hello", "hELLO"), 0);
    EXPECT_LT(Str_ICmp("abc", "abd"), 0);
    EXPECT_GT(Str_ICmp("abc", "ab"), 0);
    EXPECT_EQ(Str_ICmp("a", "b"), -1);  // difference of the folded bytes
    // Bytes above 127 are not folded and compare unsigned, whatever the locale says.
    EXPECT_EQ(Str_ICmp("\xC4", "\xE4"), 0xC4 - 0xE4);
    // 0xE4 is 228 and 'z' is 122, so the order is right only with unsigned bytes; as a signed char
    // the first would be -28 and sort before 'z'.
    EXPECT_GT(Str_ICmp("\xE4", "z"), 0);
}

// Digit runs are compared as numbers, so "a9" comes before "a10", where a plain byte order would
// put '1' before '9'. Case is ignored, which lets "A1" sort among the lower-case names.
TEST(StrNatCmp, SortsTheListsOfTheConfigurationPages) {
    std::vector<std::string> v = {"a10", "b", "a9", "A1"};
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        return Str_NatCmp(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(v, (std::vector<std::string>{"A1", "a9", "a10", "b"}));

    // The same order is expected of str_natural_cmp: 1, 2, 10 and not 1, 10, 2.
    std::vector<std::string> users = {"user#10", "user#2", "user#1"};
    std::sort(users.begin(), users.end(), [](const std::string& a, const std::string& b) {
        return str_natural_cmp(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(users, (std::vector<std::string>{"user#1", "user#2", "user#10"}));
}

TEST(StrNatCmp, EdgeCases) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"ch2", "CH10", -1},
        {"a1b", "A01B", 0},  // numbers compare by value, leading zeros ignored
        {"", "", 0},
        {"a", "b", -1},
        {"9", "a", -1},  // a digit sorts before any other character
        {"a", "9", 1},
        {"x1", "x", -1},  // ... the end of the text included
        {"x", "xa", -1},
        {"abc", "ABC", 0},
        // Digit runs far beyond 64 bits still compare exactly by value.
        {"v123456789012345678901234567890", "v123456789012345678901234567891", -1},
        {"v0000000000000000000000000000007", "v7", 0},
        {"v99999999999999999999", "v100000000000000000000", -1},
    };
    // Each pair is also compared the other way round, because std::sort needs an order whose
    // result flips when its arguments are swapped. Only the sign counts, so (r > 0) - (r < 0)
    // reduces a result to -1, 0 or 1.
    for (const auto& c : cases) {
        const int r = Str_NatCmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        const int back = Str_NatCmp(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(StrIStr, FindsFirstCaseInsensitiveOccurrence) {
    const char* text = "Content-Type: Text/HTML";
    // "Content-Type: " is 14 characters long, so the match starts at offset 14 of the text. The
    // result points into the searched text, not to a copy.
    EXPECT_EQ(Str_IStr(text, "text/html"), text + 14);
    EXPECT_EQ(Str_IStr(text, "CONTENT"), text);
    // An empty search text is found at the very start, as with strstr.
    EXPECT_EQ(Str_IStr(text, ""), text);
    EXPECT_EQ(Str_IStr(text, "html!"), nullptr);
    EXPECT_EQ(Str_IStr("", "a"), nullptr);
    EXPECT_EQ(Str_IStr("aaab", "aab"), static_cast<const char*>("aaab") + 1);
}

TEST(StrWildcardMatch, Table) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"2015_03_04-0001.log", "*.log", true},
        {"x.LOG", "*.log", false},  // case-sensitive
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "abc", true},
        {"abcd", "abc", false},  // the whole text must match
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "*", true},
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "a**c", true},
        {"abcbc", "a*bc", true},  // the star has to give back characters
        {"abcbd", "a*bc", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Str_WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    }
    // Null is treated differently on the two sides: a null text fails even against "*", while a
    // null pattern accepts the text.
    EXPECT_FALSE(Str_WildcardMatch(nullptr, "*"));
    EXPECT_TRUE(Str_WildcardMatch("anything", nullptr));
}

TEST(StrWildcardMatch, HostilePatternStaysFast) {
    // A backtracking matcher needs exponential time here; the bound is generous on purpose.
    std::string text(4000, 'a');
    // The pattern is 40 times "*a" and then 'b', a letter the text does not contain, so every way
    // of sharing 4000 letters among the stars must fail. A matcher that goes back only to its
    // latest star needs at most about 4000 * 81 steps for this.
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_FALSE(Str_WildcardMatch(text.c_str(), pattern.c_str()));
}

// Written apart from the library from the description of the hash: rotate with std::rotl-like
// arithmetic in 64 bits, negate through int64.
int32_t ReferenceHash(const std::string& s) {
    static const uint32_t t[16] = {0x49848F1B, 0xE6255DBA, 0x36DA5BDC, 0x47BF94E9,
                                   0x8CBCCE22, 0x559FC06A, 0xD268F536, 0xE10AF79A,
                                   0xC1AF4D69, 0x1D2917B5, 0xEC4C304D, 0x9EE5016C,
                                   0x69232F74, 0xFEAD7BB3, 0xE9089AB6, 0xF012F6AE};
    // Held in 64 bits but kept below 2^32: the table entries have 32 bits, and the mask after each
    // rotation drops whatever was shifted out at the top.
    uint64_t h = 0;
    // Going through unsigned char makes 0xFF count as 255, so that c / 16 below is 15; a signed
    // char would give a negative value there.
    for (unsigned char c : s) {
        // The low four bits of c + h choose the entry, so this step takes in the low half of the
        // byte and the next lookup takes in the high half through c / 16.
        h ^= t[(c + h) % 16];
        // A 32-bit rotation to the left by one: h >> 31 brings the top bit back in at bit 0. The
        // second lookup uses this new h, so the two halves of the step cannot change places.
        h = ((h << 1) | (h >> 31)) & 0xFFFFFFFFu;
        h ^= t[(c / 16 + h) % 16];
        h = ((h << 2) | (h >> 30)) & 0xFFFFFFFFu;
    }
    // Reads the 32 bits as a signed number: 0xA450E319 is 2756764441, and minus 2^32 that is
    // -1538202855.
    int64_t v =
        h >= 0x80000000u ? static_cast<int64_t>(h) - 0x100000000ll : static_cast<int64_t>(h);
    // INT32_MIN is left as it is because its negation, 2147483648, does not fit int32_t. That raw
    // value is the one case in which the result stays negative.
    if (v < 0 && v != INT32_MIN) v = -v;
    return static_cast<int32_t>(v);
}

TEST(StrHash, MatchesTheAlgorithm) {
    EXPECT_EQ(Str_Hash(""), 0);
    // Worked by hand: T[1] = E6255DBA, rotl 1 = CC4ABB75, ^T[9] = D163ACC0, rotl 2 = 458EB303.
    EXPECT_EQ(Str_Hash("A"), 0x458EB303);
    // Raw value A450E319 is negative as a signed number, so it comes back negated.
    EXPECT_EQ(Str_Hash("font.fnt"), 1538202855);
    EXPECT_EQ(Str_Hash("images/key_grid.png"), 810709612);
    EXPECT_EQ(Str_Hash("\xFF\x80"), 952389037);  // high bytes use both nibbles, unsigned
    // The fixed numbers above pin the hash itself; these strings compare the library with the
    // separate implementation, which would also show a mistake in one of the two tables.
    for (const char* s : {"ab", "fader_knob.png", "DejaVuSans-12.fnt", "x", "\x7F\x01 ~"}) {
        EXPECT_EQ(Str_Hash(s), ReferenceHash(s)) << s;
        EXPECT_GE(Str_Hash(s), 0) << s;
    }
}

// The cut is made at the last separator, and either slash counts. The separator belongs to neither
// part, so "/name" gives an empty folder just like "name", and "dir/" gives an empty base name.
TEST(StrPaths, DirNameAndBaseName) {
    struct Case {
        const char* path;
        const char* dir;
        const char* base;
    } cases[] = {
        {"/flash/boot/initrd.gz", "/flash/boot", "initrd.gz"},
        {"user\\scripts\\main.js", "user\\scripts", "main.js"},
        {"a/b\\c", "a/b", "c"},
        {"name", "", "name"},
        {"/name", "", "name"},
        {"dir/", "dir", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // A folder part is never longer than its path, so the path's length plus the NUL is enough
        // room. The '#' filling would show a missing terminator.
        std::string out(strlen(c.path) + 1, '#');
        EXPECT_STREQ(Str_DirName(c.path, out.data()), c.dir) << c.path;
        EXPECT_STREQ(Str_BaseName(c.path), c.base) << c.path;
    }
    char same[] = "a/b/c";
    EXPECT_STREQ(Str_DirName(same, same), "a/b");  // in place
}

// The last dot counts if no separator follows it. A dot at the very start of the path is no
// extension, so ".profile" gives null, but after a folder the same name gives ".profile".
TEST(StrPaths, Extension) {
    struct Case {
        const char* path;
        const char* ext;  // nullptr: none
    } cases[] = {
        {"/flash/boot/initrd.gz", ".gz"},
        {"x.tar.gz", ".gz"},
        {"/home/.profile", ".profile"},
        {"/a.b/c", nullptr},
        {".profile", nullptr},
        {"a.b\\c", nullptr},
        {"log.", "."},
        {"", nullptr},
        {".x.log", ".log"},
    };
    for (const auto& c : cases) {
        const char* e = Str_Extension(c.path);
        if (c.ext == nullptr) {
            EXPECT_EQ(e, nullptr) << c.path;
        } else {
            ASSERT_NE(e, nullptr) << c.path;
            EXPECT_STREQ(e, c.ext) << c.path;
            EXPECT_GE(e, c.path);  // points into the path
        }
    }
}

TEST(StrBase64, DecodesAndSkipsBytesOutsideTheAlphabet) {
    // Room for 510 decoded bytes and the terminator. The ten symbols of the first text carry 60
    // bits: seven bytes, with four bits left over that are dropped.
    char out[511];
    EXPECT_EQ(Str_Base64Decode("YWJjZGVmZw==", out), 7);
    EXPECT_STREQ(out, "abcdefg");
    // The blank, the tab, the two high bytes and the line feed are skipped, which leaves 16
    // symbols for 12 bytes. The literal is split after \xA9 because the 'c' that follows is a hex
    // digit and would be read as part of the escape.
    EXPECT_EQ(Str_Base64Decode("YWRt aW46\tc2Vj\xC3\xA9"
                               "cmV0\n",
                               out),
              12);
    EXPECT_STREQ(out, "admin:secret");
    EXPECT_EQ(Str_Base64Decode("", out), 0);
    EXPECT_STREQ(out, "");
    // The symbols have the values 62, 63, 62, 63, and their 24 bits regroup into FB FF BF.
    EXPECT_EQ(Str_Base64Decode("+/+/", out), 3);
    EXPECT_EQ(std::string(out, 3), "\xFB\xFF\xBF");
}

TEST(StrBase64, RefusesResultsOf511BytesOrMore) {
    char out[511 + 16];
    // The 16 extra bytes hold a known pattern, so that a write beyond the 511 bytes can be seen.
    memset(out, 0x55, sizeof out);
    // 680 symbols give 510 bytes; 681 still 510 (6 bits left over); 682 give 511.
    EXPECT_EQ(Str_Base64Decode(std::string(680, 'Q').c_str(), out), 510);
    EXPECT_EQ(out[510], '\0');
    EXPECT_EQ(Str_Base64Decode(std::string(681, 'Q').c_str(), out), 510);
    EXPECT_EQ(Str_Base64Decode(std::string(682, 'Q').c_str(), out), -1);
    EXPECT_EQ(out[511], 0x55);  // never written past the 511 bytes
    EXPECT_EQ(Str_Base64Decode(std::string(4000, 'Q').c_str(), out), -1);
}

TEST(StrMd5, Rfc1321TestSuite) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // 32 lower-case hex digits and the terminator.
        char out[33];
        Str_Md5Hex(c.text, out);
        EXPECT_STREQ(out, c.hex) << c.text;
    }
}

// Padding adds one marker byte and an 8-byte length. 55 bytes therefore just fill one 64-byte
// block (55 + 1 + 8), while 56 need a second; 119 and 120 are the same pair one block later.
TEST(StrMd5, PiecewiseUpdateEqualsOneShot) {
    // Block boundaries: lengths around 55/56/64 exercise the padding's one- and two-block cases.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string text(len, 'q');
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
        char whole[33];
        Str_Md5Hex(text.c_str(), whole);
        Md5Context ctx;
        Str_Md5Init(&ctx);
        // Pieces of 7 do not divide 64, so the tenth piece starts at byte 63 and crosses into the
        // next block; the context has to carry partial blocks between calls. The last piece is
        // shortened to what remains.
        for (size_t i = 0; i < len; i += 7)
            Str_Md5Update(&ctx, text.data() + i, std::min<size_t>(7, len - i));
        uint8_t d[16];
        Str_Md5Final(&ctx, d);
        char hex[33];
        // Each call writes two digits and a NUL, which the next one overwrites; the last NUL lands
        // at hex[32].
        for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, whole) << len;
    }
}

// ---- settings lines ----

std::vector<std::string> ReadAllLines(const std::string& content, size_t size = 1024) {
    // fmemopen takes a writable pointer and reads straight from this memory, so the copy must live
    // until the stream is closed.
    std::string copy = content;
    FILE* f = fmemopen(copy.data(), copy.size(), "r");
    std::vector<std::string> lines;
    std::vector<char> buf(size + 1, '#');
    while (const char* line = Str_ReadConfigLine(size, f, buf.data())) lines.emplace_back(line);
    fclose(f);
    return lines;
}

// Blank lines are passed over, but a comment line comes back as an empty string, so callers must
// accept "" and stop only at null. Control bytes before the text are skipped like blanks.
TEST(StrReadConfigLine, SkipsBlanksAndEmptiesComments) {
    EXPECT_EQ(ReadAllLines("a=1\n\n   \t b = 2\n# comment\n\x01\x02x=y\n"),
              (std::vector<std::string>{"a=1", "b = 2", "", "x=y"}));
    EXPECT_EQ(ReadAllLines(""), std::vector<std::string>{});
    EXPECT_EQ(ReadAllLines("\n \r\n\t"), std::vector<std::string>{});
}

TEST(StrReadConfigLine, LastLineWithoutLineFeedIsReturned) {
    EXPECT_EQ(ReadAllLines("a=1\nlast=2"), (std::vector<std::string>{"a=1", "last=2"}));
    EXPECT_EQ(ReadAllLines("only"), (std::vector<std::string>{"only"}));
    EXPECT_EQ(ReadAllLines("a=1\n# trailing comment"), (std::vector<std::string>{"a=1", ""}));
}

TEST(StrReadConfigLine, TrimsOneCarriageReturnBeforeTheLineEnd) {
    // One CR goes before a line feed or at the end of the input: "b=2\r\r\n" keeps its first CR
    // and "c=3\r" loses its only one. A CR inside the text stays.
    EXPECT_EQ(ReadAllLines("a=1\r\nb=2\r\r\nc=3\r"),
              (std::vector<std::string>{"a=1", "b=2\r", "c=3"}));
    EXPECT_EQ(ReadAllLines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
}

TEST(StrReadConfigLine, LongLinesAreCutAndTheRestDropped) {
    // Size 8 leaves room for seven characters. The remaining "789" is read and dropped up to the
    // line feed, otherwise it would come back as a line of its own.
    EXPECT_EQ(ReadAllLines("0123456789\nnext\n", 8), (std::vector<std::string>{"0123456", "next"}));
    // The CR of a cut line was never stored, so nothing of the kept text is trimmed.
    EXPECT_EQ(ReadAllLines("012345\r\n0123456\r\n01234567\r\n", 8),
              (std::vector<std::string>{"012345", "0123456", "0123456"}));
    // With size 1 only the terminator fits, yet the line still counts and comes back empty rather
    // than as the end.
    EXPECT_EQ(ReadAllLines("abc\n", 1), (std::vector<std::string>{""}));
}

// A quoted value ends at the same kind of quote that opened it, so '#' and the other quote are
// plain text inside, and what follows the closing quote is ignored. An unquoted value ends at '#'
// and loses its trailing blanks. An empty value is accepted, an unclosed quote is not.
TEST(StrParseKeyValue, Table) {
    struct Case {
        const char* line;
        bool ok;
        const char* key;
        const char* value;
    } cases[] = {
        {"IPADDR = '10.0.0.2 x' # old", true, "IPADDR", "10.0.0.2 x"},
        {"HOSTNAME=box    \t# name", true, "HOSTNAME", "box"},
        {"1A=2", false, "", ""},
        {"  \tkey.sub_2 =\t value with  inner  blanks  ", true, "key.sub_2",
         "value with  inner  blanks"},
        {"x=\"a # b\"", true, "x", "a # b"},
        {"x=a # b", true, "x", "a"},
        {"x=\"it's\"tail", true, "x", "it's"},
        {"x='unclosed", false, "", ""},
        {"x=\"", false, "", ""},
        {"x=", true, "x", ""},
        {"x = #all comment", true, "x", ""},
        {"x=value\r", true, "x", "value\r"},  // only blanks and tabs are trimmed
        {"novalue", false, "", ""},
        {"key value", false, "", ""},
        {"_x=1", false, "", ""},
        {"", false, "", ""},
        {"k-ey=1", false, "", ""},  // '-' ends the key, then '=' is missing
    };
    for (const auto& c : cases) {
        // The outputs are compared only after success; what they hold after a refused line is not
        // checked, so callers should not rely on it.
        char key[32] = "unset";
        char value[256] = "unset";
        EXPECT_EQ(Str_ParseKeyValue(c.line, sizeof key, key, value, sizeof value), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(key, c.key) << c.line;
            EXPECT_STREQ(value, c.value) << c.line;
        }
        char key2[32], value2[256];
        EXPECT_EQ(parse_key_value(c.line, key2, value2), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(key2, c.key);
            EXPECT_STREQ(value2, c.value);
        }
    }
}

// Cutting is not a failure: the result is still true, so a caller cannot tell from it that
// "ABCDEFG" became "ABC".
TEST(StrParseKeyValue, CutsKeyAndValueToTheirSizes) {
    char key[4], value[5];
    ASSERT_TRUE(Str_ParseKeyValue("ABCDEFG = 123456789", sizeof key, key, value, sizeof value));
    EXPECT_STREQ(key, "ABC");
    EXPECT_STREQ(value, "1234");

    const std::string long_line = std::string(40, 'k') + "=" + std::string(300, 'v');
    // parse_key_value is given no sizes and cuts at 31 and 255 characters, so its buffers need at
    // least 32 and 256 bytes.
    char k32[32], v256[256];
    ASSERT_TRUE(parse_key_value(long_line.c_str(), k32, v256));
    EXPECT_EQ(std::string(k32), std::string(31, 'k'));
    EXPECT_EQ(std::string(v256), std::string(255, 'v'));
}

// ---- engine routines ----

TEST(FourccToText, PrintableTagsAsTextOthersInHex) {
    // The tag is read from its highest byte down: 43 48 30 31 gives "CH01". One byte outside 0x21
    // to 0x7F is enough to turn the whole tag into hex.
    struct Case {
        uint32_t tag;
        const char* text;
    } cases[] = {
        {0x43483031, "CH01"},
        {1, "0x00000001"},
        {0x41422043, "0x41422043"},  // a blank inside
        {0x7E212121, "~!!!"},
        {0x80414243, "0x80414243"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
        {0x7F414243,
         "\x7F"
         "ABC"},  // 127 is below 128, so it counts
    };
    for (const auto& c : cases) {
        // "0x", eight digits and the terminator make 11 bytes, the longest form.
        char out[11];
        EXPECT_STREQ(fourcc_to_text(c.tag, out), c.text);
    }
}

TEST(StrLcat, AppendsWhatFitsAndReportsTheWantedLength) {
    char buf[8] = "abc";
    EXPECT_EQ(str_lcat(buf, sizeof buf, "de"), 5u);
    EXPECT_STREQ(buf, "abcde");
    // The result is the length the joined text would have had, 5 + 5 = 10. Being no smaller than
    // the size 8, it tells the caller that only seven characters were kept.
    EXPECT_EQ(str_lcat(buf, sizeof buf, "fghij"), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(str_lcat(buf, sizeof buf, ""), 7u);

    // Without a terminator the old text counts as filling the buffer, so the result is 4 + 3 = 7
    // and nothing is written, not even a NUL.
    char full[4] = {'w', 'x', 'y', 'z'};  // no terminator within size
    EXPECT_EQ(str_lcat(full, sizeof full, "abc"), 7u);
    EXPECT_EQ(std::string(full, 4), "wxyz");
}

// Reading stops at the first character that is no digit of the base and returns the value so far,
// so bad input and a real zero both give 0. INT64_MIN needs care, as its magnitude is one more
// than INT64_MAX.
TEST(ParseInt64, Table) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"-0x10", -16},
        {"12ab", 12},
        {"0x7fffffffffffffff", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"+42", 42},
        {"0XfF", 255},
        {"0x", 0},
        {"0xg", 0},
        {"", 0},
        {"-", 0},
        {" 5", 0},  // no blanks skipped
        {"007", 7},
        {"0x1_0", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int64(c.text), c.value) << c.text;
}

// A null text compares like an empty one. A count of 0 gives 1 even for equal texts, so callers
// must not take it as a match. Letters are folded to lower case: folded to upper case, '[' (0x5B)
// would sort above 'A' (0x41).
TEST(CompareNocaseN, Table) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int result;
    } cases[] = {
        {"Hello", "hELLO", 5, 0}, {"HelloX", "helloY", 5, 0},  // only n characters compared
        {"abc", "abd", 3, -1},    {"abd", "abc", 3, 1},       {"ab", "abc", 5, -1},  // a ends first
        {"abc", "ab", 5, 1},      {"ab", "AB", 10, 0},                               // both end
        {"a", "a", 0, 1},         {"a", nullptr, 3, 1},       {nullptr, "x", 3, -1},
        {nullptr, "", 3, 0},      {"[", "a", 1, -1},  // '[' (0x5B) sorts below 'a' after folding
    };
    for (const auto& c : cases) {
        // Null texts are replaced by a word here, since streaming a null char pointer is
        // undefined.
        EXPECT_EQ(compare_nocase_n(c.a, c.b, c.n), c.result)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null") << " / " << c.n;
    }
}

TEST(HasVisibleChar, Table) {
    EXPECT_TRUE(has_visible_char("  x", 3));
    EXPECT_FALSE(has_visible_char("  x", 2));
    // The count of 10 is more than the literal holds, so the scan must end at its terminator.
    EXPECT_FALSE(has_visible_char(" \t\r\n", 10));
    EXPECT_FALSE(has_visible_char("  \0x", 4));         // stops at the terminator
    EXPECT_FALSE(has_visible_char("\x80\xFF\xA0", 3));  // high bytes never count
    EXPECT_TRUE(has_visible_char("\xFF!", 2));
    EXPECT_FALSE(has_visible_char("abc", 0));
    EXPECT_FALSE(has_visible_char(nullptr, 5));
}

TEST(HexToBytes, Table) {
    uint8_t out[8];
    // Digits are taken in pairs, and a single one left at the end is dropped: "0a1" gives just the
    // byte 0x0A.
    EXPECT_EQ(hex_to_bytes(sizeof out, out, "0a1"), 1u);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(hex_to_bytes(sizeof out, out, "fffffffc"), 4u);
    EXPECT_EQ(out[3], 0xFC);
    // The first pair that is not hex ends the conversion, and the four bytes before it are kept.
    EXPECT_EQ(hex_to_bytes(sizeof out, out, "DEADbeefZZ"), 4u);
    EXPECT_EQ(out[1], 0xAD);
    EXPECT_EQ(hex_to_bytes(2, out, "01020304"), 2u);
    // Clears the 0x01 left by the call before, so the check of out[0] shows that the half-valid
    // pair "0g" stored nothing.
    memset(out, 0, sizeof out);
    EXPECT_EQ(hex_to_bytes(sizeof out, out, "0g12"), 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(hex_to_bytes(sizeof out, out, ""), 0u);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // A character that is no hex digit gives 0, the same as '0', so the caller has to check
    // validity separately.
    EXPECT_EQ(hex_digit_value('g'), 0);
    EXPECT_EQ(hex_digit_value(-1), 0);
}

}  // namespace
