// Bitmap fonts: the file check (every way a glyph can point outside its data refuses the file),
// the cache, line widths, and text drawing against a small hand-made font whose glyphs are
// written out below as pictures, so that each pixel of the golden image can be traced to them.
//
// Golden image: tests/gui/golden/font_text.png. After a deliberate change to text drawing,
// run this test with QUENDA_REGEN_GOLDEN=1 in the environment: it rewrites the file in the source
// tree instead of comparing; look at the new picture before committing it.
//
// Font_Load reads font/<name>.font relative to the working folder, so each case works in a
// folder of its own and changes into it; the generated DejaVu fonts are read from the build's
// bin folder.
#include "host/gui/font.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "host/gui/img.h"
#include "tests/support/scratch.h"
#include "tests/gui/golden.h"

namespace {

namespace fs = std::filesystem;

// A picture whose pixels live in a vector of exactly its size, so that any write past an edge is
// caught by the address sanitizer.
class TestImg {
public:
    TestImg(int32_t w, int32_t h, uint32_t fill) : pixels_(size_t(w) * size_t(h), fill) {
        std::memset(&img_, 0, sizeof(img_));
        img_.width = w;
        img_.height = h;
        img_.alpha = 1;
        img_.pixels = pixels_.data();
    }
    Img* get() { return &img_; }
    uint32_t& at(int32_t x, int32_t y) { return pixels_[size_t(y) * size_t(img_.width) + x]; }
    const std::vector<uint32_t>& pixels() const { return pixels_; }
    int32_t width() const { return img_.width; }
    int32_t height() const { return img_.height; }

private:
    Img img_;
    std::vector<uint32_t> pixels_;
};

void PutI32(std::vector<uint8_t>& bytes, size_t at, int64_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(uint64_t(value) >> (8 * i));
}

// Writes font files byte by byte from the layout, not through the loader's own structures.
class FontFile {
public:
    explicit FontFile(const char* magic = "FNT2", int32_t line_height = 8) : header_(6156, 0) {
        std::memcpy(header_.data(), magic, 4);
        PutI32(header_, 6148, line_height);
    }
    // Glyph from a picture: '#' full coverage, '+' 160, '-' 64, anything else none.
    FontFile& Glyph(int code, int32_t advance, int32_t x_offset, int32_t y_offset,
                    std::vector<std::string> rows) {
        const int32_t width = rows.empty() ? 0 : int32_t(rows[0].size());
        const int32_t offset = int32_t(data_.size());
        for (const std::string& row : rows) {
            for (char c : row) data_.push_back(c == '#' ? 255 : c == '+' ? 160 : c == '-' ? 64 : 0);
        }
        return Record(code, advance, x_offset, y_offset, width, int32_t(rows.size()), offset);
    }
    FontFile& Record(int code, int32_t advance, int32_t x_offset, int32_t y_offset, int32_t width,
                     int32_t height, int32_t offset) {
        const size_t at = 4 + 24 * size_t(code);
        const int32_t fields[6] = {advance, x_offset, y_offset, width, height, offset};
        for (int i = 0; i < 6; ++i) PutI32(header_, at + 4 * i, fields[i]);
        return *this;
    }
    FontFile& Data(size_t size) {
        data_.resize(size, 0x55);
        return *this;
    }
    std::vector<uint8_t> Bytes(int64_t data_size_delta = 0) const {
        std::vector<uint8_t> bytes = header_;
        PutI32(bytes, 6152, int64_t(data_.size()) + data_size_delta);
        bytes.insert(bytes.end(), data_.begin(), data_.end());
        return bytes;
    }
    void Write(const std::string& name, int64_t data_size_delta = 0) const {
        WriteBytes(name, Bytes(data_size_delta));
    }
    static void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
        FILE* file = std::fopen(("font/" + name + ".font").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }

private:
    std::vector<uint8_t> header_;
    std::vector<uint8_t> data_;
};

// The fixture font: line height 8. 'A' 5×7 (advance 6), 'B' 4×7 one column in (advance 5),
// line feed a 3×3 box (advance 4) so that a line feed drawn as a glyph shows, blank advance 3,
// 0xC4 a 6×2 bar (advance 7) to show bytes above 127 index their own glyph.
FontFile TinyFont(int32_t line_height = 8) {
    FontFile font("FNT2", line_height);
    // clang-format off
    font.Glyph('A', 6, 0, 1,
               {"..#..",
                ".+#+.",
                ".#.#.",
                "#+.+#",
                "#####",
                "#...#",
                "#-..#"})
        .Glyph('B', 5, 1, 1,
               {"###.",
                "#..#",
                "#..#",
                "###.",
                "#..#",
                "#..+",
                "###."})
        .Glyph('\n', 4, 0, 3,
               {"###",
                "#.#",
                "###"})
        .Glyph(' ', 3, 0, 0, {})
        .Glyph(0xC4, 7, 0, 0,
               {"######",
                "++++++"});
    // clang-format on
    return font;
}

std::vector<std::string> g_log;
void CaptureLog(int, const char* text) {
    g_log.push_back(text);
}

class FontTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory("font");
        g_log.clear();
        old_sink_ = Log_SetSink(&CaptureLog);
    }
    void TearDown() override { Log_SetSink(old_sink_); }

    ScratchWorkDir dir_{"font_test"};
    LogSink old_sink_ = nullptr;
};

TEST_F(FontTest, LoadsTheFileAsWritten) {
    TinyFont().Write("tiny");
    FontPtr font = Font_Load("tiny");
    ASSERT_NE(font, nullptr);
    EXPECT_STREQ(font->name, "tiny");
    EXPECT_EQ(font->line_height, 8);
    EXPECT_EQ(font->per_channel, 0u);
    EXPECT_EQ(font->data_size, 35u + 28u + 9u + 12u);
    const FontGlyph& b = font->glyphs[unsigned{'B'}];
    EXPECT_EQ(b.advance, 5);
    EXPECT_EQ(b.x_offset, 1);
    EXPECT_EQ(b.y_offset, 1);
    EXPECT_EQ(b.width, 4);
    EXPECT_EQ(b.height, 7);
    EXPECT_EQ(b.data_offset, 35);
    EXPECT_EQ(font->data[35 + 5], 0);  // second row of 'B': "#..#"
    EXPECT_EQ(font->data[35 + 7], 255);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(FontTest, RefusesEveryGlyphOutsideItsData) {
    struct Case {
        const char* what;
        const char* magic;
        int32_t width, height, offset;
        size_t data;
        bool loads;
    };
    const Case cases[] = {
        {"fits exactly", "FNT2", 3, 2, 4, 10, true},
        {"one byte over", "FNT2", 3, 2, 5, 10, false},
        {"negative offset inside the size", "FNT2", 2, 2, -2, 10, false},
        {"negative offset of an empty glyph", "FNT2", 0, 0, -1, 10, false},
        {"negative width and height", "FNT2", -2, -3, 0, 10, false},
        {"negative width alone", "FNT2", -1, 0, 0, 10, false},
        {"size that wraps 32 bits", "FNT2", 65536, 65536, 0, 10, false},
        {"size that wraps with four bytes", "FNT3", 32768, 32768, 0, 10, false},
        {"four bytes a pixel, exact", "FNT3", 2, 2, 0, 16, true},
        {"four bytes a pixel, one short", "FNT3", 2, 2, 1, 16, false},
        {"one byte a pixel read as four", "FNT3", 2, 2, 0, 4, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_log.clear();
        const std::string name = "bad" + std::to_string(n++);
        FontFile(c.magic)
            .Record('x', 1, 0, 0, c.width, c.height, c.offset)
            .Data(c.data)
            .Write(name);
        FontPtr font = Font_Load(name.c_str());
        EXPECT_EQ(font != nullptr, c.loads);
        if (font) {
            EXPECT_EQ(font->per_channel, std::strcmp(c.magic, "FNT3") == 0 ? 1u : 0u);
            EXPECT_TRUE(g_log.empty());
        } else {
            ASSERT_EQ(g_log.size(), 1u);
            EXPECT_EQ(g_log[0],
                      "font: font/" + name + ".font refused (glyph 120 outside the glyph data)");
        }
    }
}

TEST_F(FontTest, RefusesDamagedFiles) {
    const std::vector<uint8_t> good = TinyFont().Bytes();
    std::vector<uint8_t> bad_magic = good;
    bad_magic[3] = '1';
    FontFile::WriteBytes("magic", bad_magic);
    FontFile::WriteBytes("header", std::vector<uint8_t>(good.begin(), good.begin() + 6155));
    FontFile::WriteBytes("data", std::vector<uint8_t>(good.begin(), good.end() - 1));
    TinyFont().Write("claims", 1);  // data size one beyond what follows
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), 100, 0xEE);
    FontFile::WriteBytes("trailing", trailing);

    EXPECT_EQ(Font_Load("magic"), nullptr);
    EXPECT_EQ(Font_Load("header"), nullptr);
    EXPECT_EQ(Font_Load("data"), nullptr);
    EXPECT_EQ(Font_Load("claims"), nullptr);
    EXPECT_EQ(Font_Load("missing"), nullptr);
    EXPECT_EQ(Font_Load(nullptr), nullptr);
    EXPECT_EQ(g_log.size(), 4u);  // a missing file is the caller's to report
    FontPtr font = Font_Load("trailing");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->data_size, 84u);
}

TEST_F(FontTest, CacheKeepsFontsByExactName) {
    EXPECT_EQ(Font_Get(nullptr), nullptr);
    EXPECT_EQ(Font_Get(""), nullptr);
    // A failed load is not remembered: the font is found once its file exists.
    EXPECT_EQ(Font_Get("cached"), nullptr);
    TinyFont().Write("cached");
    Font* font = Font_Get("cached");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(Font_Get("cached"), font);
    fs::remove("font/cached.font");
    EXPECT_EQ(Font_Get("cached"), font);  // kept, not read again
    EXPECT_EQ(Font_Get("Cached"), nullptr);

    TinyFont(9).Write("cached2");
    Font* other = Font_Get("cached2");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, font);
    EXPECT_EQ(other->line_height, 9);
    EXPECT_EQ(Font_Get("cached"), font);

    // A name that cannot be stored whole could never be found again; it is refused rather than
    // loaded anew on every call.
    const std::string longest(63, 'n'), too_long(64, 'n');
    TinyFont().Write(longest);
    TinyFont().Write(too_long);
    Font* kept = Font_Get(longest.c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Font_Get(longest.c_str()), kept);
    EXPECT_EQ(Font_Get(too_long.c_str()), nullptr);
}

TEST_F(FontTest, LineWidth) {
    TinyFont().Write("width");
    FontPtr font = Font_Load("width");
    ASSERT_NE(font, nullptr);
    const std::map<std::string, int32_t> cases = {
        {"A", 5},           // x offset 0 + width 5
        {"B", 5},           // x offset 1 + width 4
        {"AB", 6 + 1 + 4},  // A's advance, then B's x offset + width
        {"BA", 5 + 5},
        {"A B", 6 + 3 + 5},
        {"AB ", 6 + 5 + 0},  // a blank at the end counts with no bitmap
        {"", 0},
        {"\nAB", 0},
        {"AB\nBBBB", 11},  // only the first line
        {"\xC4", 6},       // bytes above 127 have glyphs of their own
        {"\xC4\xC4", 13},
    };
    for (const auto& [text, width] : cases) {
        int32_t line_height = -1;
        EXPECT_EQ(Font_TextWidth(font.get(), text.c_str(), &line_height), width) << text;
        EXPECT_EQ(line_height, 8);
    }
    EXPECT_EQ(Font_TextWidth(font.get(), "AB", nullptr), 11);
    EXPECT_EQ(Font_TextWidth(font.get(), nullptr, nullptr), 0);
    int32_t line_height = -1;
    EXPECT_EQ(Font_TextWidth(nullptr, "AB", &line_height), 0);
    EXPECT_EQ(line_height, 0);
}

// Every kind of placement in one picture; the background is painted by the test, so only the
// text routines are under test (no background fills here).
TEST_F(FontTest, TextMatchesGoldenImage) {
    TinyFont().Write("golden");
    FontPtr font = Font_Load("golden");
    ASSERT_NE(font, nullptr);
    TestImg img(64, 48, 0xFF203040);
    const uint32_t kNoFill = kFontNoFill;
    const FontRect top{1, 1, 62, 9};
    Font_DrawText(img.get(), &top, font.get(), "AB", 0xFFFFFFFF, 0, kNoFill);
    Font_DrawText(img.get(), &top, font.get(), "BA", 0xFFFF4040, 0, kNoFill | kFontRight);
    // Two lines centred both ways in a 20-pixel box.
    const FontRect middle{0, 10, 40, 20};
    Font_DrawText(img.get(), &middle, font.get(), "A\nBAB", 0xFFFFE060, 0,
                  kNoFill | kFontMultiLine | kFontCenter | kFontVCenter);
    // Without the multi-line flag the line feed is glyph 10, on the same line; bottom-aligned.
    const FontRect bottom{40, 10, 24, 20};
    Font_DrawText(img.get(), &bottom, font.get(), "A\nB", 0xFF60FF60, 0, kNoFill | kFontBottom);
    // Cut on the left and at the picture's bottom edge: the text keeps its place.
    const FontRect cut{-3, 42, 30, 10};
    Font_DrawText(img.get(), &cut, font.get(), "BAB", 0xFF80C0FF, 0, kNoFill);
    // Mask mode over a transparent patch: the colour bytes stay, the alpha becomes the coverage.
    for (int32_t y = 31; y < 41; ++y) {
        for (int32_t x = 30; x < 64; ++x) img.at(x, y) = 0x00406080;
    }
    const FontRect mask{30, 31, 34, 10};
    Font_DrawText(img.get(), &mask, font.get(), "\xC4 AB", 0xFFFFFFFF, 0,
                  kNoFill | kFontMask | kFontIgnored);

    ExpectMatchesGolden(img.get(), "font_text", dir_.path().parent_path().string(), kGoldenArgb);
}

TEST_F(FontTest, BlendsCoverageIntoThePixel) {
    // Coverage bytes 0, 160, 255 by hand.
    std::vector<uint8_t> bytes = FontFile("FNT2", 4).Record('x', 4, 0, 0, 3, 1, 0).Bytes();
    PutI32(bytes, 6152, 3);
    bytes.insert(bytes.end(), {0, 160, 255});
    FontFile::WriteBytes("blend", bytes);
    FontPtr font = Font_Load("blend");
    ASSERT_NE(font, nullptr);

    TestImg img(3, 1, 0x80102030);
    Font_DrawText(img.get(), nullptr, font.get(), "x", 0x7FF0C080, 0, kFontNoFill);
    EXPECT_EQ(img.at(0, 0), 0x80102030u);  // no coverage: untouched
    // Each of blue, green, red: p + (((c - p) × 160) >> 8), the shift arithmetic; alpha kept.
    const uint32_t r = 0x10 + (((0xF0 - 0x10) * 160) >> 8);
    const uint32_t g = 0x20 + (((0xC0 - 0x20) * 160) >> 8);
    const uint32_t b = 0x30 + (((0x80 - 0x30) * 160) >> 8);
    EXPECT_EQ(img.at(1, 0), 0x80000000u | r << 16 | g << 8 | b);
    EXPECT_EQ(img.at(2, 0), 0x7FF0C080u);  // full coverage: the colour whole, alpha included

    // Toward a darker colour the difference is negative and the shift rounds down.
    TestImg dark(3, 1, 0xFF808080);
    Font_DrawText(dark.get(), nullptr, font.get(), "x", 0xFF000001, 0, kFontNoFill);
    const uint32_t down = 0x80 + ((-0x80 * 160) >> 8);  // 0x30
    const uint32_t blue = 0x80 + (((1 - 0x80) * 160) >> 8);
    EXPECT_EQ(dark.at(1, 0), 0xFF000000u | down << 16 | down << 8 | blue);

    // Mask mode adds to the alpha, saturating, and leaves the colour bytes.
    TestImg mask(3, 1, 0xC8123456);
    Font_DrawText(mask.get(), nullptr, font.get(), "x", 0xFFFFFFFF, 0, kFontNoFill | kFontMask);
    EXPECT_EQ(mask.at(0, 0), 0xC8123456u);
    EXPECT_EQ(mask.at(1, 0), 0xFF123456u);  // 200 + 160 saturates
    EXPECT_EQ(mask.at(2, 0), 0xFF123456u);
}

// The first row and column of the picture that differ from its fill, or -1.
int32_t FirstInkRow(TestImg& img, uint32_t fill) {
    for (int32_t y = 0; y < img.height(); ++y) {
        for (int32_t x = 0; x < img.width(); ++x) {
            if (img.at(x, y) != fill) return y;
        }
    }
    return -1;
}
int32_t FirstInkColumn(TestImg& img, uint32_t fill) {
    for (int32_t x = 0; x < img.width(); ++x) {
        for (int32_t y = 0; y < img.height(); ++y) {
            if (img.at(x, y) != fill) return x;
        }
    }
    return -1;
}

TEST_F(FontTest, PlacesLinesAndCutsAtTheEdges) {
    TinyFont(20).Write("tall");
    FontPtr font = Font_Load("tall");
    ASSERT_NE(font, nullptr);
    const uint32_t kFill = 0xFF000000;

    // Three lines of 20 in 100 start 20 below the top ('A' has its first row 1 lower).
    TestImg img(40, 120, kFill);
    const FontRect box{0, 10, 40, 100};
    Font_DrawText(img.get(), &box, font.get(), "A\nA\nA", 0xFFFFFFFF, 0,
                  kFontNoFill | kFontMultiLine | kFontVCenter);
    EXPECT_EQ(FirstInkRow(img, kFill), 10 + 20 + 1);
    TestImg bottom(40, 120, kFill);
    Font_DrawText(bottom.get(), &box, font.get(), "A\nA\nA", 0xFFFFFFFF, 0,
                  kFontNoFill | kFontMultiLine | kFontBottom);
    EXPECT_EQ(FirstInkRow(bottom, kFill), 10 + 40 + 1);
    // Centring takes the line's own width: "A" (5 wide) in 40 starts at 17.
    TestImg centred(40, 20, kFill);
    Font_DrawText(centred.get(), nullptr, font.get(), "A", 0xFFFFFFFF, 0,
                  kFontNoFill | kFontCenter);
    EXPECT_EQ(FirstInkColumn(centred, kFill), 17);

    // A rectangle reaching out left or up draws the same pixels as one inside a larger picture:
    // the vertical placement is worked out before the cut, left-aligned lines are moved by it.
    for (const FontRect& outside :
         {FontRect{-3, 2, 30, 30}, FontRect{2, -4, 30, 30}, FontRect{-7, -5, 40, 30}}) {
        TestImg small(20, 12, kFill), large(40, 40, kFill);
        const FontRect inside{outside.x + 10, outside.y + 10, outside.w, outside.h};
        for (uint32_t flags : {0u, kFontVCenter | kFontMultiLine, kFontBottom | kFontMultiLine}) {
            Font_DrawText(small.get(), &outside, font.get(), "AB\nBA", 0xFFFFFFFF, 0,
                          flags | kFontNoFill);
            Font_DrawText(large.get(), &inside, font.get(), "AB\nBA", 0xFFFFFFFF, 0,
                          flags | kFontNoFill);
            for (int32_t y = 0; y < small.height(); ++y) {
                for (int32_t x = 0; x < small.width(); ++x) {
                    if (x - outside.x >= outside.w || y - outside.y >= outside.h) continue;
                    ASSERT_EQ(small.at(x, y), large.at(x + 10, y + 10))
                        << x << "," << y << " flags " << flags;
                }
            }
        }
    }

    // Centred and right-aligned lines are placed within the cut width, then moved by the cut:
    // "A" (5 wide) centred in 40 from x = -10 on a 40-wide picture: (30 - 5) / 2 - 10 = 2.
    TestImg cut_centre(40, 20, kFill), cut_right(40, 20, kFill);
    const FontRect left_out{-10, 0, 40, 20}, right_out{-10, 0, 60, 20};
    Font_DrawText(cut_centre.get(), &left_out, font.get(), "A", 0xFFFFFFFF, 0,
                  kFontNoFill | kFontCenter);
    EXPECT_EQ(FirstInkColumn(cut_centre, kFill), 2);
    // Cut to 40 on the right as well: 40 - 5 - 10 = 25.
    Font_DrawText(cut_right.get(), &right_out, font.get(), "A", 0xFFFFFFFF, 0,
                  kFontNoFill | kFontRight);
    EXPECT_EQ(FirstInkColumn(cut_right, kFill), 25);

    // Glyphs are cut at the rectangle, not only at the picture.
    TestImg narrow(30, 30, kFill);
    const FontRect clip{2, 2, 3, 4};
    Font_DrawText(narrow.get(), &clip, font.get(), "AB\nAB", 0xFFFFFFFF, 0,
                  kFontNoFill | kFontMultiLine);
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 30; ++x) {
            if (x < 2 || x >= 5 || y < 2 || y >= 6) {
                ASSERT_EQ(narrow.at(x, y), kFill) << x << "," << y;
            }
        }
    }
    // Far edges beyond the picture, right-aligned text hanging off both sides.
    TestImg edge(6, 5, kFill);
    const FontRect wide{-20, -20, 60, 60};
    Font_DrawText(edge.get(), &wide, font.get(), "ABABABAB\nABAB", 0xFFFFFFFF, 0xFF0000FF,
                  kFontRight | kFontBottom | kFontMultiLine | kFontNoFill);
}

TEST_F(FontTest, DrawsNothingWithoutSomethingToDraw) {
    TinyFont().Write("none");
    FontPtr font = Font_Load("none");
    ASSERT_NE(font, nullptr);
    const uint32_t kFill = 0xFF112233;
    TestImg img(20, 10, kFill);
    const std::vector<uint32_t> before = img.pixels();
    const FontRect empty_w{0, 0, 0, 10}, empty_h{0, 0, 10, -1}, off_right{20, 0, 10, 10},
        off_left{-10, 0, 10, 10}, below{0, 10, 20, 5};
    for (const FontRect* rect : {&empty_w, &empty_h, &off_right, &off_left, &below}) {
        Font_DrawText(img.get(), rect, font.get(), "AB", 0xFFFFFFFF, 0xFF0000FF, 0);
    }
    Font_DrawText(nullptr, nullptr, font.get(), "AB", 0xFFFFFFFF, 0xFF0000FF, 0);
    Font_DrawText(img.get(), nullptr, nullptr, "AB", 0xFFFFFFFF, 0xFF0000FF, 0);
    Font_DrawText(img.get(), nullptr, font.get(), nullptr, 0xFFFFFFFF, 0xFF0000FF, 0);
    EXPECT_EQ(img.pixels(), before);
}

// The background is filled over the cut rectangle with the drawing primitives.
TEST_F(FontTest, FillsTheBackgroundFirst) {
    TinyFont().Write("fill");
    FontPtr font = Font_Load("fill");
    ASSERT_NE(font, nullptr);
    TestImg img(20, 12, 0xFF000000);
    const FontRect rect{-2, 1, 10, 9};
    Font_DrawText(img.get(), &rect, font.get(), " ", 0xFFFFFFFF, 0xFF0000FF, 0);
    for (int32_t y = 0; y < 12; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            EXPECT_EQ(img.at(x, y), x < 8 && y >= 1 && y < 10 ? 0xFF0000FFu : 0xFF000000u)
                << x << "," << y;
        }
    }
    // Mask mode over transparency: the text colour with the coverage as alpha.
    TestImg mask(8, 8, 0x00000000);
    Font_DrawText(mask.get(), nullptr, font.get(), "A", 0xFFC08040, 0xFF0000FF, kFontMask);
    EXPECT_EQ(mask.at(2, 1), 0xFFC08040u);  // '#'
    EXPECT_EQ(mask.at(1, 2), 0xA0C08040u);  // '+'
    EXPECT_EQ(mask.at(1, 7), 0x40C08040u);  // '-'
    EXPECT_EQ(mask.at(0, 1), 0x00C08040u);  // nothing
    EXPECT_EQ(mask.at(7, 7), 0x00C08040u);
}

// The fonts the build makes from DejaVu load and draw.
TEST(FontShipped, GeneratedFontsLoadAndDraw) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(QUENDA_TEST_BIN_DIR);
    struct Shipped {
        const char* name;
        int32_t size;
    };
    for (const Shipped& s : {Shipped{"sans10", 10},
                             {"sans12", 12},
                             {"sans14", 14},
                             {"sans18", 18},
                             {"sans24", 24},
                             {"sansbold12", 12},
                             {"sansbold14", 14},
                             {"sansbold18", 18}}) {
        SCOPED_TRACE(s.name);
        Font* font = Font_Get(s.name);
        ASSERT_NE(font, nullptr);
        EXPECT_GE(font->line_height, s.size);
        EXPECT_LE(font->line_height, 2 * s.size);
        EXPECT_GT(font->glyphs[unsigned{'A'}].width, 0);
        EXPECT_GT(font->glyphs[0xC4].height,
                  font->glyphs[unsigned{'A'}].height);  // the dots of 'Ä'
        EXPECT_EQ(font->glyphs[unsigned{'\n'}].width, 0);
        EXPECT_GT(Font_TextWidth(font, "WWW", nullptr), Font_TextWidth(font, "iii", nullptr));

        TestImg img(200, 2 * s.size + 4, 0xFF000000);
        Font_DrawText(img.get(), nullptr, font, "Quenda 0123\nMIC \xC4", 0xFFFFFFFF, 0xFF000000,
                      kFontMultiLine | kFontNoFill);
        int inked = 0;
        for (uint32_t p : img.pixels()) inked += (p & 0xFF) >= 0x80;
        EXPECT_GT(inked, 4 * s.size);
    }
    EXPECT_TRUE(fs::exists("font/LICENSE-DejaVu.txt"));
    fs::current_path(old_cwd);
}

}  // namespace
