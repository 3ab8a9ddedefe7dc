// Module output: the bytes of every encoder, the Working checks, and the display text fields
// (static, scrolling, paged) with the 250 ms refresh, all seen through the send sink.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/modules/mod_output_sink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs each test against a manager built together with the fixture, so module states, text fields
// and modes set in one test cannot reach the next. Frames travel from a Mod_ call through the sink
// into the one static list behind SentCmds, which the base constructor clears. TakeSent empties
// that list, so an expectation covers exactly the calls made since the previous TakeSent; a
// forgotten take would spill frames into the next comparison.
class ModOutput : public ::testing::Test, public OwnModManager {
protected:
    // Must come before the first send of a test body, because the expectations read only what this
    // sink has recorded.
    void SetUp() override { Mod_SetSendSink(mm, RecordSentFrame); }
};

// Takes the bytes by value so that a braced list such as {3, 0} can be passed directly and then
// moved into the command.
SentCmd Cmd(uint8_t addr, uint8_t cmd, Bytes data) {
    return SentCmd{addr, cmd, std::move(data)};
}

// The shown characters of a field with '.' in place of NUL.
std::string Shown(const TextField& f) {
    // The length is given explicitly because the field is a fixed array in which NUL is an
    // ordinary filler, possibly at the front; building from a plain pointer would stop at the
    // first one.
    std::string s(f.shown, sizeof f.shown);
    for (char& c : s)
        if (c == '\0') c = '.';
    return s;
}

TEST_F(ModOutput, NumberDisplayRows) {
    struct Case {
        int32_t n;
        Bytes rows;
    };
    // Five rows from top to bottom, with bit 0 as the left column. In 42 the third row 0x67 has
    // low bits 7, the crossbar of the 4, and high bits 6 from the 2. From 100 on, the hundred is
    // only bit 6 in the first two rows: 100 is the pattern of 0 with 0x08 and 0x14 turned into
    // 0x48 and 0x54.
    const Case cases[] = {
        {7, {0x1C, 0x10, 0x08, 0x08, 0x08}},  // one digit, centred
        {0, {0x08, 0x14, 0x14, 0x14, 0x08}},
        {42, {0x35, 0x45, 0x67, 0x14, 0x74}},  // tens in bits 0-2, units in bits 4-6
        {10, {0x22, 0x53, 0x52, 0x52, 0x27}},
        {142, {0x5D, 0x65, 0x37, 0x0C, 0x3C}},  // narrow form, marker in rows 0 and 1
        {105, {0x5C, 0x44, 0x1C, 0x10, 0x0C}},  // narrow one digit
        {100, {0x48, 0x54, 0x14, 0x14, 0x08}},
    };
    for (const Case& c : cases) {
        Mod_SendNumber(mm, 3, c.n, 0x12);
        // The field number leads the data and the five rows follow, six bytes in one frame.
        Bytes data = {3};
        data.insert(data.end(), c.rows.begin(), c.rows.end());
        EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x12, 0x33, data)}) << "n = " << c.n;
    }
    // -1 switches the display off; other negatives have no digits and do the same.
    Mod_SendNumber(mm, 3, -1, 0x12);
    Mod_SendNumber(mm, 3, -7, 0x12);
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{Cmd(0x12, 0x31, {3, 0}), Cmd(0x12, 0x31, {3, 0})}));
}

TEST_F(ModOutput, DotLevelBarGraphAndLedRow) {
    // Levels 1 to 7 light a single column, 1 << (level - 1), so 3 gives 4 and 7 gives 0x40. Level
    // 8 lights the full width of seven columns, and 0 lights none. The same byte is repeated in
    // the five rows.
    const std::pair<int32_t, uint8_t> dots[] = {{0, 0}, {1, 1}, {3, 4}, {7, 0x40}, {8, 0x7F}};
    for (const auto& [level, p] : dots) {
        Mod_SendDotLevel(mm, level, 1, 0x10);
        EXPECT_EQ(TakeSent(), std::vector<SentCmd>{Cmd(0x10, 0x33, {1, p, p, p, p, p})})
            << "level " << level;
    }

    struct Bar {
        int32_t level;
        std::vector<SentCmd> sent;
    };
    // Levels 1 to 50 clear the field and then send a character cell and five row bytes. The cell
    // is (level - 1) / 5 and the column bit is 0x08 << ((level - 1) % 5): level 7 gives cell 1 and
    // 0x10, level 50 gives cell 9 and 0x80. The low three bits of the bytes run 0, 4, 2, 6, 1
    // whatever the level. Level 0 is the clear alone, and 51 uses a different command without a
    // clear.
    const Bar bars[] = {
        {0, {Cmd(0x10, 0x34, {2})}},
        {1, {Cmd(0x10, 0x34, {2}), Cmd(0x10, 0x37, {2, 0, 0x08, 0x0C, 0x0A, 0x0E, 0x09})}},
        {7, {Cmd(0x10, 0x34, {2}), Cmd(0x10, 0x37, {2, 1, 0x10, 0x14, 0x12, 0x16, 0x11})}},
        {50, {Cmd(0x10, 0x34, {2}), Cmd(0x10, 0x37, {2, 9, 0x80, 0x84, 0x82, 0x86, 0x81})}},
        {51, {Cmd(0x10, 0x36, {2, 0xA0, 0x1B})}},
    };
    for (const Bar& b : bars) {
        Mod_SendBarGraph(mm, 2, 0x10, b.level);
        EXPECT_EQ(TakeSent(), b.sent) << "level " << b.level;
    }

    struct Row {
        int32_t n;
        std::vector<SentCmd> sent;
    };
    // After the clear 0xFE, the last byte is (n - 1) * 8, so 1 gives 0 and 32 gives 0xF8. For 33
    // the product would be 0x100, which no longer fits a byte; it is sent as a bare 0xFF with no
    // clear before it.
    const Row rows[] = {
        {0, {Cmd(0x10, 0x3A, {4, 0xFE})}},
        {1, {Cmd(0x10, 0x3A, {4, 0xFE}), Cmd(0x10, 0x3A, {4, 0xFF, 0})}},
        {32, {Cmd(0x10, 0x3A, {4, 0xFE}), Cmd(0x10, 0x3A, {4, 0xFF, 0xF8})}},
        {33, {Cmd(0x10, 0x3A, {4, 0xFF})}},
    };
    for (const Row& r : rows) {
        Mod_SendLedRow(mm, r.n, 0x10, 4);
        EXPECT_EQ(TakeSent(), r.sent) << "n " << r.n;
    }
}

TEST_F(ModOutput, IconDispatchByFlagsOnlyToWorkingModules) {
    // A new manager has no Working module, so this has to be tried before MakeWorking below.
    Mod_SetIcon(mm, 1, 2, 9, 0x10);  // not Working
    EXPECT_TRUE(TakeSent().empty());

    MakeWorking(mm, 0x10, 4, 0, 64);
    Mod_SetIcon(mm, 1, 2, 9, 0x10);
    Mod_SetIcon(mm, 0, 2, 9, 0x10);
    // 0x301 carries 0x100, 0x200 and bit 0 together, yet only the number 7 goes out. A changed
    // order of the flag tests would show up here as a dot level or a plain icon.
    Mod_SetIcon(mm, 0x301, 2, 7, 0x10);  // the number display wins over the later flags
    Mod_SetIcon(mm, 0x200, 2, 1, 0x10);
    Mod_SetIcon(mm, 0x400, 2, 1, 0x10);
    Mod_SetIcon(mm, 0x400, 16, 1, 0x10);  // no LED row beyond field 15
    Mod_SetIcon(mm, 0x800, 2, 51, 0x10);
    // Seven frames from seven calls: the LED row for 1 takes two (clear, then position), while the
    // call for field 16 adds none. Without any of the high flags, bit 0 chooses between commands
    // 0x32 and 0x31.
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0x10, 0x32, {2, 9}),
                              Cmd(0x10, 0x31, {2, 9}),
                              Cmd(0x10, 0x33, {2, 0x1C, 0x10, 0x08, 0x08, 0x08}),
                              Cmd(0x10, 0x33, {2, 1, 1, 1, 1, 1}),
                              Cmd(0x10, 0x3A, {2, 0xFE}),
                              Cmd(0x10, 0x3A, {2, 0xFF, 0}),
                              Cmd(0x10, 0x36, {2, 0xA0, 0x1B}),
                          }));
}

TEST_F(ModOutput, KeyLedsInFramesOfFourPairs) {
    std::vector<ModKeyLed> pairs;
    // Key number and value differ by 0x10, so swapped bytes or a pair taken from the wrong place
    // would be visible in the expected frames.
    for (uint8_t i = 0; i < 9; ++i) pairs.push_back({i, uint8_t(0x10 + i)});
    Mod_SendKeyLeds(mm, pairs.data(), 0x40, pairs.size());
    Mod_SetKeyLed(mm, 5, 1, 0x40);
    Mod_SendLedPair(mm, 0x40, 3, 3);
    EXPECT_TRUE(TakeSent().empty()) << "module not Working";

    MakeWorking(mm, 0x40, 0, 0, 64);
    // Nine pairs split into 4 + 4 + 1. A pair is two bytes, so four of them fill the eight data
    // bytes of a CAN frame. The following calls cover the edges: exactly four pairs leave no empty
    // frame behind, and a count of zero sends nothing.
    Mod_SendKeyLeds(mm, pairs.data(), 0x40, 9);
    Mod_SendKeyLeds(mm, pairs.data(), 0x40, 4);
    Mod_SendKeyLeds(mm, pairs.data(), 0x40, 0);
    Mod_SetKeyLed(mm, 5, 1, 0x40);
    Mod_SetKeyLed(mm, 0x80, 1, 0x40);  // encoder pushes have no LED
    // Pair p covers keys 2p and 2p + 1, and the last argument holds one bit for each. Pair 3 with
    // value 2 therefore sends key 6 off and key 7 on (0xFF); pair 0 with value 1 lights key 0 and
    // turns key 1 off.
    Mod_SendLedPair(mm, 0x40, 3, 2);
    Mod_SendLedPair(mm, 0x40, 0, 1);
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0x40, 0x30, {0, 0x10, 1, 0x11, 2, 0x12, 3, 0x13}),
                              Cmd(0x40, 0x30, {4, 0x14, 5, 0x15, 6, 0x16, 7, 0x17}),
                              Cmd(0x40, 0x30, {8, 0x18}),
                              Cmd(0x40, 0x30, {0, 0x10, 1, 0x11, 2, 0x12, 3, 0x13}),
                              Cmd(0x40, 0x30, {5, 1}),
                              Cmd(0x40, 0x30, {6, 0, 7, 0xFF}),
                              Cmd(0x40, 0x30, {0, 0xFF, 1, 0}),
                          }));
}

TEST_F(ModOutput, ParseKeyLabel) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    // A label holds at most three lines of six characters. The 23-letter text is cut after 18, and
    // in "A\n\nB" the empty middle line still counts as one of the three.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"MIC", {"MIC"}},
        {"ABCDEFGH", {"ABCDEF", "GH"}},  // the seventh character starts a line
        {"AB\nCD", {"AB", "CD"}},
        {"ABCDEF\nGH", {"ABCDEF", "GH"}},  // a full line's feed starts only one line
        {"A\nB\nC\nD", {"A", "B", "C"}},   // beyond the third line is dropped
        {"ABCDEFGHIJKLMNOPQRSTUVW", {"ABCDEF", "GHIJKL", "MNOPQR"}},
        {"A\n\nB", {"A", "", "B"}},
    };
    for (const Case& c : cases) {
        const KeyLabel label = Mod_ParseKeyLabel(c.text);
        // Asserted and not merely expected, since the loop below indexes the label's lines by the
        // expected count.
        ASSERT_EQ(label.lines, c.lines.size()) << (c.text ? c.text : "(null)");
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_STREQ(label.line[i], c.lines[i].c_str());
    }
}

TEST_F(ModOutput, KeyLabelLinesAtTheirHeights) {
    MakeWorking(mm, 0x52, 0, 0, 10);
    // Lines are 16 apart and the block is centred on height 20: one line at 20, two at 12 and 28,
    // three at 4, 20 and 36. The height is the second data byte, after the key number.
    Mod_SetKeyText(mm, Mod_ParseKeyLabel("ON"), 0x52, 4);
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{Cmd(0x52, 0x3A, {4, 0xFE}),
                                                Cmd(0x52, 0x39, {4, 20, 'O', 'N'})}));
    Mod_SetKeyText(mm, Mod_ParseKeyLabel("AB\nCD"), 0x52, 4);
    EXPECT_EQ(TakeSent(),
              (std::vector<SentCmd>{Cmd(0x52, 0x3A, {4, 0xFE}), Cmd(0x52, 0x39, {4, 12, 'A', 'B'}),
                                    Cmd(0x52, 0x39, {4, 28, 'C', 'D'})}));
    // A label of three lines goes out without the leading clear that one and two lines get.
    Mod_SetKeyText(mm, Mod_ParseKeyLabel("ABCDEF\nG\nH"), 0x52, 4);
    EXPECT_EQ(TakeSent(),
              (std::vector<SentCmd>{Cmd(0x52, 0x39, {4, 4, 'A', 'B', 'C', 'D', 'E', 'F'}),
                                    Cmd(0x52, 0x39, {4, 20, 'G'}), Cmd(0x52, 0x39, {4, 36, 'H'})}));
    Mod_SetKeyText(mm, Mod_ParseKeyLabel(""), 0x52, 4);  // an empty label only clears
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{Cmd(0x52, 0x3A, {4, 0xFE})}));

    // Multi-byte values go out high byte first: the colour 0x112233 becomes 0x11, 0x22, 0x33, and
    // 0x1234 further down becomes 0x12, 0x34.
    Mod_SetKeyColors(mm, 0x52, 7, 0x112233, 0xAABBCC);
    Mod_SendDispSetting(mm, 5, 0x52);
    Mod_SendCbg(mm, 0x1234, 13, 0x52);
    Mod_SendCbg(mm, 0x1234, 16, 0x52);  // no circular bar graph 16
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0x52, 0x3B, {7, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC}),
                              Cmd(0x52, 0x3C, {0, 5}),
                              Cmd(0x52, 0x3D, {13, 0x12, 0x34}),
                          }));
}

TEST_F(ModOutput, FaderTargetNeedsWorkingMotorisedFaderInRange) {
    EXPECT_FALSE(Mod_SendFaderTarget(mm, 0x1234, 1, 0x10, 0));  // not Working
    MakeWorking(mm, 0x10, 4, 0, 64, false);
    EXPECT_FALSE(Mod_SendFaderTarget(mm, 0x1234, 1, 0x10, 0));  // no motors
    // Only the motor flag changes here, so the next refusal can come only from the fader number:
    // with four analog inputs the valid numbers are 0 to 3.
    mm.state[0x10].motorised = 1;
    EXPECT_FALSE(Mod_SendFaderTarget(mm, 0x1234, 4, 0x10, 0));  // beyond the analog count
    // Covers the three refused calls at once: a false result also means that no frame was sent.
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_TRUE(Mod_SendFaderTarget(mm, 0x1234, 1, 0x10, 0));
    EXPECT_TRUE(Mod_SendFaderTarget(mm, 0xFFFF, 3, 0x10, 1));
    // The target follows the fader number high byte first. The last byte reflects the final
    // argument: 0 gives 0x80 and 1 gives 0x7F.
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{Cmd(0x10, 0x48, {1, 0x12, 0x34, 0x80}),
                                                Cmd(0x10, 0x48, {3, 0xFF, 0xFF, 0x7F})}));
}

TEST_F(ModOutput, DisplayTextAndNames) {
    // Not a C string: NULs stand between blanks and the last byte is a blank again. The ten bytes
    // count as empty because each is a blank or NUL, and the result is a clear instead of two text
    // frames.
    const char blank[10] = {' ', ' ', 0, 0, 0, 0, 0, 0, 0, ' '};
    Mod_SendDispText(mm, blank, 1, 0x10);
    Mod_SendDispText(mm, "ABCDEFGHIJ", 1, 0x10);
    Mod_SendDispTextAt(mm, "ABCDEFGHIJ", 1, 0x10);  // not Working: nothing
    // Names are centred in ten characters: "Inactive" has eight, so one NUL goes on either side.
    // The twelve letters in the next call lose one at each end, leaving B to K. Neither call needs
    // a Working module, unlike Mod_SendDispTextAt above.
    Mod_SetDispName(mm, "Inactive", 0x10, 2);
    Mod_SetDispName(mm, "ABCDEFGHIJKL", 0x10, 2);
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0x10, 0x34, {1}),
                              Cmd(0x10, 0x35, {1, 0, 'A', 'B', 'C', 'D', 'E'}),
                              Cmd(0x10, 0x35, {1, 5, 'F', 'G', 'H', 'I', 'J'}),
                              Cmd(0x10, 0x35, {2, 0, 0, 'I', 'n', 'a', 'c'}),
                              Cmd(0x10, 0x35, {2, 5, 't', 'i', 'v', 'e', 0}),
                              Cmd(0x10, 0x35, {2, 0, 'B', 'C', 'D', 'E', 'F'}),
                              Cmd(0x10, 0x35, {2, 5, 'G', 'H', 'I', 'J', 'K'}),
                          }));
    MakeWorking(mm, 0x10, 4, 0, 64);
    Mod_SendDispTextAt(mm, "ABCDEFGHIJ", 1, 0x10);
    EXPECT_EQ(TakeSent().size(), 2u);
    // The two arrows are the same five rows in opposite order, so true has its head in the upper
    // rows and false in the lower ones.
    Mod_SendPassArrow(mm, 2, 0x10, true);
    Mod_SendPassArrow(mm, 2, 0x10, false);
    EXPECT_EQ(TakeSent(),
              (std::vector<SentCmd>{Cmd(0x10, 0x33, {2, 0x08, 0x1C, 0x2A, 0x08, 0x08}),
                                    Cmd(0x10, 0x33, {2, 0x08, 0x08, 0x2A, 0x1C, 0x08})}));
}

TEST_F(ModOutput, OledTextRunsDiffsAndMenu) {
    // Font 6 is 9 wide: "AB CDEFGH" centred on 48 starts at 48 - 81 / 2 = 8; runs of five.
    Mod_SendOledText(mm, "AB CDEFGH", 0xC0, 2, 6, 48, 12, false);
    // Leading blanks are skipped, each one glyph wide; font 2 is 6 wide.
    Mod_SendOledText(mm, "  XY", 0xC0, 1, 2, 10, 5, true);
    Mod_SendOledText(mm, "XY", 0xC0, 1, 8, 10, 5, true);  // no such font
    // The first byte holds the field in the high nibble and the font in the low one, then come x,
    // y and up to five characters, eight bytes at most. The second run starts at 8 + 5 * 9 = 53.
    // With the last argument true, x is the left edge instead of the centre, so two skipped blanks
    // give 10 + 2 * 6 = 22.
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0xC0, 0x3E, {0x26, 8, 12, 'A', 'B', ' ', 'C', 'D'}),
                              Cmd(0xC0, 0x3E, {0x26, 53, 12, 'E', 'F', 'G', 'H'}),
                              Cmd(0xC0, 0x3E, {0x12, 22, 5, 'X', 'Y'}),
                          }));

    // Only from the first difference on: "HELLO" -> "HELXO" starts at 48 - 45 / 2 = 26.
    Mod_SendOledTextDiff(mm, "HELXO", 0xC0, 3, 38, "HELLO");
    Mod_SendOledTextDiff(mm, "HELLO", 0xC0, 3, 38, "HELLO");
    // Three equal characters of width 9 move the start to 26 + 27 = 53. The rest is sent from
    // there on, including the O that did not change; the identical text of the second call sends
    // nothing.
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{Cmd(0xC0, 0x3E, {0x36, 53, 38, 'X', 'O'})}));

    IcomMenu menu;
    std::strcpy(menu.line[0], "One");
    std::strcpy(menu.line[1], "Two");
    std::strcpy(menu.line[3], "Four");
    // The selection counts from 1, so 2 marks line[1], "Two". That line gets an extra frame ahead
    // of its text and uses font 7 instead of 6. Lines are 15 apart starting at 3, and the unset
    // line[2] sends nothing but keeps its place, which puts "Four" at 48.
    menu.selected = 2;
    Mod_SendIcomMenu(mm, 0xC0, 10, menu);
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0xC0, 0x3E, {0xA6, 3, 3, 'O', 'n', 'e'}),
                              Cmd(0xC0, 0x3E, {0xA1, 0, 17, 0x60, 15}),
                              Cmd(0xC0, 0x3E, {0xA7, 3, 18, 'T', 'w', 'o'}),
                              Cmd(0xC0, 0x3E, {0xA6, 3, 48, 'F', 'o', 'u', 'r'}),
                          }));
}

TEST_F(ModOutput, StaticTextFieldPlacement) {
    struct Case {
        const char* text;
        uint32_t flags;
        const char* shown;
    };
    // Centring rounds the left margin down: (10 - 3) / 2 = 3 for "ABC". Text that is too long
    // loses its end when left-aligned, its start when right-aligned, and one character at each end
    // when twelve letters are centred.
    const Case cases[] = {
        {"ABC", 0, "ABC......."},
        {"ABC", kTextRight, ".......ABC"},
        {"ABC", kTextCenter, "...ABC...."},
        {"ABCDEFGHIJKL", 0, "ABCDEFGHIJ"},
        {"ABCDEFGHIJKL", kTextRight, "CDEFGHIJKL"},
        {"ABCDEFGHIJKL", kTextCenter, "BCDEFGHIJK"},
        {nullptr, kTextCenter, ".........."},
        {"ABCDEFGHIJ", kTextScroll, "ABCDEFGHIJ"},   // not longer than the display
        {"ABCDEFGHIJKL", kTextBlink, "ABCDEFGHIJ"},  // not of the paged form
    };
    for (const Case& c : cases) {
        TextField f;
        // Leaves the field scrolling first, so the checks below prove that a static text resets
        // the mode, drops the stored text and overwrites the old characters.
        Mod_SetTextField("leftover text that scrolls", f, kTextScroll);
        Mod_SetTextField(c.text, f, c.flags);
        EXPECT_EQ(f.mode, 0);
        EXPECT_EQ(Shown(f), c.shown) << (c.text ? c.text : "(null)") << " flags " << c.flags;
        EXPECT_TRUE(f.text.empty());
        EXPECT_FALSE(Mod_ScrollTextField(f, 1));
    }
}

TEST_F(ModOutput, ScrollingTextLeavesAndReEnters) {
    TextField f;
    Mod_SetTextField("ABCDEFGHIJKL", f, kTextScroll);
    ASSERT_EQ(f.mode, 1);
    EXPECT_EQ(Shown(f), "ABCDEFGHIJ");
    // Each tick shows the window at the position, then moves it on by one.
    const std::vector<std::string> expected = {
        "ABCDEFGHIJ", "BCDEFGHIJK", "CDEFGHIJKL", "DEFGHIJKL.", "EFGHIJKL..", "FGHIJKL...",
        "GHIJKL....", "HIJKL.....", "IJKL......", "JKL.......", "KL........", "L.........",
        ".........A", "........AB", ".......ABC", "......ABCD", ".....ABCDE", "....ABCDEF",
        "...ABCDEFG", "..ABCDEFGH", ".ABCDEFGHI", "ABCDEFGHIJ", "BCDEFGHIJK",
    };
    // The first tick repeats the initial window, because a tick draws before it moves. After the
    // last letter has reached the left edge, the position jumps to -9 with A at the right edge, so
    // no fully blank window appears. The cycle is 12 + 9 = 21 ticks, and the 22nd shows the start
    // again.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(Mod_ScrollTextField(f, uint32_t(i)));
        EXPECT_EQ(Shown(f), expected[i]) << "tick " << i + 1;
    }
}

TEST_F(ModOutput, PagedTextCyclesEveryFourSeconds) {
    TextField f;
    // Sixteen slot digits, a colon, then pages of ten characters. The digit in a slot names the
    // page for that tick, counted from 0; the highest digit here is 1, which makes two pages.
    Mod_SetTextField("0000000011111111:Page one  Page two  ", f, kTextBlink);
    ASSERT_EQ(f.mode, 2);
    EXPECT_EQ(f.size, 2);
    EXPECT_EQ(Shown(f), "Page one  ");
    // 16 ticks of 250 ms: page one for 2 s, page two for 2 s, and again.
    for (uint32_t tick = 1; tick <= 32; ++tick) {
        const bool changed = Mod_ScrollTextField(f, tick);
        // A change is reported only when the page differs from the one showing: at slot 8, and at
        // slot 0 when the sequence wraps, for example at tick 16.
        EXPECT_EQ(changed, tick % 8 == 0) << "tick " << tick;
        EXPECT_EQ(Shown(f), (tick % 16) < 8 ? "Page one  " : "Page two  ") << "tick " << tick;
    }
    // The same text without the paging flag scrolls.
    Mod_SetTextField("0000000011111111:Page one  Page two  ", f, kTextScroll);
    EXPECT_EQ(f.mode, 1);
}

TEST_F(ModOutput, PagedTextShorterThanPromisedIsPaddedWithBlanks) {
    TextField f;
    // Slots promise pages 1-10, the text brings one and a bit.
    Mod_SetTextField("0123456789 12345:ABCDEFGHIJKL", f, kTextBlink);
    ASSERT_EQ(f.mode, 2);
    EXPECT_EQ(f.size, 10);
    // Ten pages and the blank page make 11 * 10 = 110 characters. Padding to the full size keeps
    // the later slots within the stored text although only twelve characters were supplied.
    EXPECT_EQ(f.text.size(), 110u);
    EXPECT_EQ(Shown(f), "ABCDEFGHIJ");
    // Ticks are passed out of sequence here: the slot follows from the tick value, not from the
    // number of calls.
    EXPECT_TRUE(Mod_ScrollTextField(f, 1));
    EXPECT_EQ(Shown(f), "KL        ");
    EXPECT_TRUE(Mod_ScrollTextField(f, 5));
    EXPECT_EQ(Shown(f), "          ");
    // Reported as changed although the characters stay blank, since the page has changed from an
    // empty one to page 0.
    EXPECT_TRUE(Mod_ScrollTextField(f, 10));  // slot 10 is blank page 0
    EXPECT_EQ(Shown(f), "          ");
    // Nothing after the colon at all.
    Mod_SetTextField("1111111111111111:", f, kTextBlink);
    EXPECT_EQ(f.mode, 2);
    EXPECT_EQ(Shown(f), "          ");
}

TEST_F(ModOutput, RefreshSendsChangedFieldsToWorkingModules) {
    MakeWorking(mm, 0x10, 4, 0, 64);
    MakeWorking(mm, 0x11, 4, 0, 64);
    // One channel shown on two modules: its text advances once a tick, and the same window goes to
    // both addresses, with the strip number as the first data byte.
    ModChannel& ch = mm.ch[5];
    ch.has1 = true, ch.addr1 = 0x10, ch.strip1 = 2;
    ch.has2 = true, ch.addr2 = 0x11, ch.strip2 = 1;
    Mod_SetTextField("ABCDEFGHIJKL", ch.text, kTextScroll);
    // A static field in the same manager; it must add no frames to the refreshes below.
    Mod_SetTextField("static", mm.ch[6].text, 0);
    ModUser& user = mm.user[3];
    user.has = true, user.addr = 0x53;
    MakeWorking(mm, 0x53, 0, 0, 10);
    Mod_SetTextField("user text that scrolls", user.text, kTextScroll);
    mm.acc[2].has = false;  // an accessory without a module advances but sends nothing
    Mod_SetTextField("accessory text scrolls", mm.acc[2].text, kTextScroll);

    // Two ticks, so the expected list shows both the first window and the one moved on by a
    // character. Within a tick the channel's modules come before the user's, whose field number is
    // 0.
    Mod_RefreshDisplays(mm);
    Mod_RefreshDisplays(mm);
    EXPECT_EQ(TakeSent(), (std::vector<SentCmd>{
                              Cmd(0x10, 0x35, {2, 0, 'A', 'B', 'C', 'D', 'E'}),
                              Cmd(0x10, 0x35, {2, 5, 'F', 'G', 'H', 'I', 'J'}),
                              Cmd(0x11, 0x35, {1, 0, 'A', 'B', 'C', 'D', 'E'}),
                              Cmd(0x11, 0x35, {1, 5, 'F', 'G', 'H', 'I', 'J'}),
                              Cmd(0x53, 0x35, {0, 0, 'u', 's', 'e', 'r', ' '}),
                              Cmd(0x53, 0x35, {0, 5, 't', 'e', 'x', 't', ' '}),
                              Cmd(0x10, 0x35, {2, 0, 'B', 'C', 'D', 'E', 'F'}),
                              Cmd(0x10, 0x35, {2, 5, 'G', 'H', 'I', 'J', 'K'}),
                              Cmd(0x11, 0x35, {1, 0, 'B', 'C', 'D', 'E', 'F'}),
                              Cmd(0x11, 0x35, {1, 5, 'G', 'H', 'I', 'J', 'K'}),
                              Cmd(0x53, 0x35, {0, 0, 's', 'e', 'r', ' ', 't'}),
                              Cmd(0x53, 0x35, {0, 5, 'e', 'x', 't', ' ', 't'}),
                          }));
    // Two ticks from position 0. The accessory keeps its place in the text even though nothing was
    // sent for it.
    EXPECT_EQ(mm.acc[2].text.position, 2);

    // A module that is not Working is skipped; test and capture mode stop the tick altogether.
    mm.state[0x11].state = kModSignUp3;
    Mod_RefreshDisplays(mm);
    // Taking the frames also empties the record, so the checks in the loop below see only their
    // own refresh.
    for (const SentCmd& c : TakeSent()) EXPECT_NE(c.addr, 0x11);
    // The flags are set one at a time and cleared again at the end of each pass, which shows that
    // either of them alone stops the refresh.
    for (bool* mode : {&mm.test, &mm.capture}) {
        *mode = true;
        // Compared after the call because silence alone would not be enough: the text must not
        // advance either, so it goes on from the same place once the mode ends.
        const int32_t before = ch.text.position;
        Mod_RefreshDisplays(mm);
        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(ch.text.position, before);
        *mode = false;
    }
}

}  // namespace
