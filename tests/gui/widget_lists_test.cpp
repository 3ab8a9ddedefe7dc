// Label and list widgets on a small screen image of the test's own (Gui_InitWithImage), with a
// hand-made font and icon strip written into a scratch folder. The list's behaviour (re-centring,
// sorted insertion, advancing the selection, the row cursor, redraw rules) is checked as tables;
// what the widgets draw is checked against golden images.
//
// Which row a list shows first is read off the screen: every row carries the icon whose cell
// colour names its row, so the colour at the first row's icon position tells the row.
//
// Golden images: tests/gui/golden/widget_lists_*.png. After a deliberate change to drawing,
// run with QUENDA_REGEN_GOLDEN=1: the test rewrites them in the source tree instead of comparing;
// look at them before committing.
#include "host/gui/widget_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "host/gui/draw.h"
#include "host/gui/gui.h"
#include "tests/support/scratch.h"
#include "tests/gui/golden.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kRgb = 0x00FFFFFF;

void PutI32(std::vector<uint8_t>& bytes, size_t at, int64_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(uint64_t(value) >> (8 * i));
}

// A font file from the layout: every character from '!' to '~' (and 0xC4) is a 3 × 5 glyph
// whose pattern comes from its code, advance 4; ' ' is blank with advance 2; '.' is blank with
// advance 0 (so a run of dots takes no room).
void WriteFont(const std::string& name, int32_t line_height) {
    std::vector<uint8_t> bytes(6156, 0);
    std::memcpy(bytes.data(), "FNT2", 4);
    std::vector<uint8_t> data;
    auto record = [&](int code, int32_t advance, int32_t w, int32_t h, int32_t offset) {
        const int32_t fields[6] = {advance, 0, 1, w, h, offset};
        for (int i = 0; i < 6; ++i) PutI32(bytes, 4 + 24 * size_t(code) + 4 * i, fields[i]);
    };
    for (int code = 0; code < 256; ++code) {
        if (code == ' ') {
            record(code, 2, 0, 0, 0);
        } else if (code == '.') {
            record(code, 0, 0, 0, 0);
        } else if ((code > ' ' && code <= '~') || code == 0xC4) {
            const int32_t offset = int32_t(data.size());
            const uint32_t bits = uint32_t(code) * 2654435761u | 0x4001u;
            for (int i = 0; i < 15; ++i) data.push_back(bits >> (i + 7) & 1 ? 255 : 0);
            record(code, 4, 3, 5, offset);
        }
    }
    PutI32(bytes, 6148, line_height);
    PutI32(bytes, 6152, int64_t(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    FILE* file = std::fopen(("font/" + name + ".font").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

// Icon strip: 12 cells 8 × 8, cell i filled with CellColour(i) and a dark dot in its corner.
constexpr int32_t kIconW = 8, kCells = 12;
uint32_t CellColour(int32_t i) {
    return 0xFF000000u | uint32_t(40 + 17 * i) << 16 | uint32_t(250 - 19 * i) << 8 |
           uint32_t(60 + 13 * i);
}
void WriteIcons(const char* path) {
    ImgPtr img(Img_New(kIconW * kCells, 8, 1));
    for (int32_t i = 0; i < kCells; ++i) {
        Draw_FillRect(img.get(), i * kIconW, 0, kIconW, 8, CellColour(i));
        Draw_FillRect(img.get(), i * kIconW + 6, 6, 2, 2, 0xFF101010);
    }
    ASSERT_TRUE(Img_WritePng(path, img.get(), nullptr, nullptr));
}

std::vector<std::string> g_log;
void Sink(int, const char* text) {
    g_log.push_back(text);
}

class Widgets : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory("font");
        WriteFont("l10", 10);
        WriteFont("l20", 20);
        WriteIcons("icons.png");
        g_log.clear();
        old_sink_ = Log_SetSink(&Sink);
    }
    void TearDown() override {
        Gui_Shutdown();
        Log_SetSink(old_sink_);
    }

    void Screen(int32_t w, int32_t h, uint32_t colour) {
        screen_.reset(Img_New(w, h, 0));
        Gui_SetBgColor(colour);
        ASSERT_TRUE(Gui_InitWithImage(screen_.get()));
    }
    uint32_t Px(int32_t x, int32_t y) const {
        return screen_->pixels[y * screen_->width + x] & kRgb;
    }
    GuiHandle List(int32_t x, int32_t y, int32_t w, int32_t h) {
        return GuiList_New(0, x, y, w, h, "");
    }
    GuiHandle Label(int32_t x, int32_t y, int32_t w, int32_t h, const char* bg = "") {
        return GuiLabel_New(0, x, y, w, h, bg);
    }
    static int32_t Send(GuiHandle l, uint32_t msg, int64_t p1 = 0, uint32_t p2 = 0,
                        void* p3 = nullptr) {
        return GuiList_Send(l, msg, uint32_t(p1), p2, p3);
    }
    static int32_t Named(GuiHandle l, uint32_t msg, std::string name) {
        return GuiList_Send(l, msg, 0, 0, name.data());
    }
    static int32_t Insert(GuiHandle l, const char* text, int32_t id = 0, uint32_t flags = 0,
                          int32_t icon = 0) {
        GuiListNewRow row{id, flags, icon, text};
        return GuiList_Send(l, GuiMsg_ListInsert, 0, 0, &row);
    }
    // Ids of all rows, walked with the cursor.
    static std::vector<int32_t> Ids(GuiHandle l) {
        std::vector<int32_t> ids;
        for (int ok = Send(l, GuiMsg_ListCurFirst); ok; ok = Send(l, GuiMsg_ListCurNext))
            ids.push_back(Send(l, GuiMsg_ListCurId));
        return ids;
    }
    static std::string CurText(GuiHandle l, int32_t size = 400) {
        std::vector<char> buffer(size_t(size), 'x');
        EXPECT_EQ(Send(l, GuiMsg_ListCurText, size, 0, buffer.data()), 1);
        return buffer.data();
    }

    // Compares the screen with the golden image (RGB), or rewrites it.
    void Golden(const char* name) {
        ExpectMatchesGolden(screen_.get(), std::string("widget_lists_") + name, old_cwd_.string(),
                            kGoldenRgb, GoldenRegen::kContinue);
    }

    // Where failure pictures go: the folder the test started in, which outlives the scratch
    // folder. Declared before dir_ so it is read before dir_ moves the working folder.
    fs::path old_cwd_ = fs::current_path();
    ScratchWorkDir dir_{"widget_lists_test"};
    LogSink old_sink_ = nullptr;
    ImgPtr screen_;
};

// ---- list tables ----

// Visible rows = (h - 2 × border - 2) / line height; which row is shown first for a selection.
TEST_F(Widgets, SelectionIsCentred) {
    struct Case {
        int32_t h, border, rows, select, first;
    };
    const Case cases[] = {
        // 10 rows, 100 high, line height 20: visible = 4.
        {100, 0, 10, 1, 0},
        {100, 0, 10, 2, 0},
        {100, 0, 10, 5, 3},
        {100, 0, 10, 7, 5},
        {100, 0, 10, 8, 6},
        {100, 0, 10, 9, 6},
        // A border of 10: visible = 78 / 20 = 3.
        {100, 10, 10, 5, 4},
        {100, 10, 10, 9, 7},
        // Everything fits: always from row 0.
        {100, 0, 4, 3, 0},
        // Less than one row of room: visible 0, first = selection (its row cut to 18 pixels).
        {20, 0, 10, 5, 5},
    };
    Screen(40, 110, 0xFF000000);
    for (const Case& c : cases) {
        const GuiHandle l = List(0, 0, 30, c.h);
        Named(l, GuiMsg_ListFont, "l20");
        Named(l, GuiMsg_ListIconImage, "icons.png");
        Send(l, GuiMsg_ListIconWidth, kIconW);
        Send(l, GuiMsg_ListBgColor, 0xFF000000);
        Send(l, GuiMsg_ListBorderWidth, c.border);
        for (int32_t i = 0; i < c.rows; ++i) Insert(l, "r", i, 0, i + 1);
        Send(l, GuiMsg_ListSelect, c.select);
        // First row's icon: row top y0 = border + 1, icon offset (20 - 8) / 2.
        const uint32_t seen = Px(c.border + 1, c.border + 1 + 6);
        int32_t first = -1;
        for (int32_t i = 0; i < kCells; ++i)
            if ((CellColour(i) & kRgb) == seen) first = i;
        EXPECT_EQ(first, c.first) << "h " << c.h << " border " << c.border << " select "
                                  << c.select;
        Gui_DestroyWnd(l);
    }
}

TEST_F(Widgets, InsertionKeepsTheSortOrder) {
    struct Case {
        const char* name;
        int32_t sort;
        std::vector<const char*> texts;  // inserted in this order, ids 1, 2, ...
        std::vector<int32_t> ids;        // the rows' ids top-down afterwards
    };
    const Case cases[] = {
        {"unsorted appends", 0, {"b", "a", "c"}, {1, 2, 3}},
        {"ascending", 1, {"b", "a", "c"}, {2, 1, 3}},
        {"ascending: equal text goes before", 1, {"b", "a", "c", "b"}, {2, 4, 1, 3}},
        {"descending", -1, {"b", "a", "c", "b"}, {3, 4, 1, 2}},
        {"bytes compare unsigned", 1, {"\xC4", "z", "A"}, {3, 2, 1}},
        {"prefix sorts first", 1, {"ab", "a", "abc"}, {2, 1, 3}},
        {"sort order is clamped", 5, {"b", "a"}, {2, 1}},
        {"and clamped below", -9, {"a", "b"}, {2, 1}},
    };
    Screen(40, 40, 0xFF000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuiHandle l = List(0, 0, 30, 30);
        Send(l, GuiMsg_ListSort, c.sort);
        for (size_t i = 0; i < c.texts.size(); ++i) {
            Send(l, GuiMsg_ListSelect, 0);
            ASSERT_EQ(Insert(l, c.texts[i], int32_t(i + 1)), 1);
            // Each insertion drops the selection and puts the cursor on the new row.
            EXPECT_EQ(Send(l, GuiMsg_ListSelection), -1);
            EXPECT_EQ(Send(l, GuiMsg_ListCurId), int32_t(i + 1));
        }
        EXPECT_EQ(Ids(l), c.ids);
        Gui_DestroyWnd(l);
    }
}

TEST_F(Widgets, SwitchingSortingOnSortsAndDropsTheSelection) {
    Screen(40, 40, 0xFF000000);
    const GuiHandle l = List(0, 0, 30, 30);
    const char* texts[] = {"m", "\xC4", "a", "q", "B"};
    for (int32_t i = 0; i < 5; ++i) Insert(l, texts[i], i + 1);
    Send(l, GuiMsg_ListSelect, 2);
    Send(l, GuiMsg_ListSort, 0);  // no change: nothing happens
    EXPECT_EQ(Send(l, GuiMsg_ListSelection), 2);
    Send(l, GuiMsg_ListSort, -1);
    EXPECT_EQ(Send(l, GuiMsg_ListSelection), -1);
    EXPECT_EQ(Ids(l), (std::vector<int32_t>{2, 4, 1, 3, 5}));
    Send(l, GuiMsg_ListSelect, 1);
    Send(l, GuiMsg_ListSort, 0);  // switching off keeps the order and the selection
    EXPECT_EQ(Send(l, GuiMsg_ListSelection), 1);
    Send(l, GuiMsg_ListSort, 1);
    EXPECT_EQ(Ids(l), (std::vector<int32_t>{5, 3, 1, 4, 2}));
}

TEST_F(Widgets, AdvanceMovesTheSelection) {
    constexpr uint32_t W = kGuiListWrap, D = kGuiListSelDisabled;
    constexpr uint32_t x = kGuiListRowDisabled;
    struct Case {
        const char* name;
        std::vector<uint32_t> rows;  // row flags
        int32_t start;               // selection before
        int64_t n;
        uint32_t flags;
        int32_t selection;  // after
        int32_t result;
    };
    const Case cases[] = {
        {"down one", {0, 0, 0, 0}, 1, 1, 0, 2, 1},
        {"up one", {0, 0, 0, 0}, 2, -1, 0, 1, 1},
        {"from none down", {0, 0, 0, 0}, -1, 1, 0, 0, 1},
        {"from none up, no wrap", {0, 0, 0, 0}, -1, -1, 0, -1, 0},
        {"from none up, wrap", {0, 0, 0, 0}, -1, -1, W, 3, 1},
        {"last row, no wrap", {0, 0, 0, 0}, 3, 1, 0, 3, 0},
        {"last row, wrap", {0, 0, 0, 0}, 3, 1, W, 0, 1},
        {"last row, wrap, row 0 disabled", {x, 0, 0, 0}, 3, 1, W, 1, 1},
        {"first row up, wrap", {0, 0, 0, 0}, 0, -1, W, 3, 1},
        {"stops at the end", {0, 0, 0, 0}, 1, 5, 0, 3, 1},
        {"disabled rows are not counted", {0, x, 0, 0}, 0, 2, 0, 3, 1},
        {"disabled rows may be selected", {0, x, 0, 0}, 0, 2, D, 2, 1},
        {"only disabled rows ahead", {0, 0, x, x}, 1, 1, 0, 1, 0},
        {"all disabled, wrap", {x, x, x}, -1, 1, W, -1, 0},
        {"all disabled, wrap, from a disabled selection", {x, x, x}, 1, -1, W, 1, 0},
        {"all disabled, onto disabled", {x, x, x}, -1, 1, D, 0, 1},
        {"zero rows", {0, 0}, 1, 0, W, 1, 0},
        {"wrap around many times", {0, x, 0, 0, x}, 0, 7, W, 2, 1},
        {"a huge count with wrap", {0, 0, 0, 0}, 0, 1000000001, W, 1, 1},
        {"the most negative count with wrap", {0, 0, 0}, 0, INT32_MIN, W, 1, 1},
        {"wrap back onto the same row", {0, 0, 0}, 1, 3, W, 1, 0},
        {"empty list", {}, -1, 1, W, -1, 0},
    };
    Screen(40, 40, 0xFF000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuiHandle l = List(0, 0, 30, 30);
        for (uint32_t flags : c.rows) Insert(l, "r", 0, flags);
        Send(l, GuiMsg_ListSelect, c.start);
        EXPECT_EQ(Send(l, GuiMsg_ListAdvance, c.n, c.flags), c.result);
        EXPECT_EQ(Send(l, GuiMsg_ListSelection), c.selection);
        Gui_DestroyWnd(l);
    }
}

TEST_F(Widgets, CursorWalksTheRows) {
    struct Step {
        uint32_t msg;
        int32_t p1;
        int32_t result;
        int32_t id;  // the cursor row's id afterwards, 0 when off the rows
    };
    struct Case {
        const char* name;
        int32_t rows;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // The last insertion leaves the cursor on row 2; go(-1) takes it off.
        {"next from a fresh cursor lands on row 1",
         3,
         {{GuiMsg_ListCurGo, -1, 0, 0}, {GuiMsg_ListCurNext, 0, 1, 11}}},
        {"prev from no row goes off the top",
         3,
         {{GuiMsg_ListCurGo, 9, 0, 0}, {GuiMsg_ListCurPrev, 0, 0, 0}}},
        {"walk down and off",
         3,
         {{GuiMsg_ListCurFirst, 0, 1, 10},
          {GuiMsg_ListCurNext, 0, 1, 11},
          {GuiMsg_ListCurNext, 0, 1, 12},
          {GuiMsg_ListCurNext, 0, 0, 0},
          {GuiMsg_ListCurNext, 0, 1, 11}}},
        {"walk up and off",
         3,
         {{GuiMsg_ListCurLast, 0, 1, 12},
          {GuiMsg_ListCurPrev, 0, 1, 11},
          {GuiMsg_ListCurPrev, 0, 1, 10},
          {GuiMsg_ListCurPrev, 0, 0, 0}}},
        {"go", 3, {{GuiMsg_ListCurGo, 1, 1, 11}, {GuiMsg_ListCurGo, 3, 0, 0}}},
        {"empty list",
         0,
         {{GuiMsg_ListCurFirst, 0, 0, 0},
          {GuiMsg_ListCurLast, 0, 0, 0},
          {GuiMsg_ListCurNext, 0, 0, 0},
          {GuiMsg_ListCurPrev, 0, 0, 0},
          {GuiMsg_ListCurGo, 0, 0, 0}}},
    };
    Screen(40, 40, 0xFF000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuiHandle l = List(0, 0, 30, 30);
        for (int32_t i = 0; i < c.rows; ++i) Insert(l, "r", 10 + i);
        for (const Step& s : c.steps) {
            EXPECT_EQ(Send(l, s.msg, s.p1), s.result) << std::hex << s.msg;
            EXPECT_EQ(Send(l, GuiMsg_ListCurId), s.id) << std::hex << s.msg;
        }
        Gui_DestroyWnd(l);
    }
}

TEST_F(Widgets, CursorRowIsReadAndChanged) {
    Screen(40, 40, 0xFF000000);
    const GuiHandle l = List(0, 0, 30, 30);
    // Without a cursor row: getters answer 0 or the empty text, setters do nothing.
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(Send(l, GuiMsg_ListCurId), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurFlags), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurIcon), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurText, 8, 0, buffer), 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Send(l, GuiMsg_ListCurSetId, 5), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurSetFlags, 1), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurSetIcon, 1), 0);
    EXPECT_EQ(Named(l, GuiMsg_ListCurSetText, "t"), 0);

    Insert(l, "first", 1, 2, 3);
    EXPECT_EQ(Send(l, GuiMsg_ListCurFlags), 2);
    EXPECT_EQ(Send(l, GuiMsg_ListCurIcon), 3);
    EXPECT_EQ(CurText(l), "first");
    EXPECT_EQ(CurText(l, 4), "fir");  // cut to the buffer
    EXPECT_EQ(Send(l, GuiMsg_ListCurText, 0, 0, buffer), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurText, 8, 0, nullptr), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCurSetText, 0, 0, nullptr), 0);

    // An id of 3000000000 reads back unchanged as a u32 through the cursor, and as the signed
    // value through the selection.
    EXPECT_EQ(Send(l, GuiMsg_ListCurSetId, 3000000000u), 1);
    EXPECT_EQ(uint32_t(Send(l, GuiMsg_ListCurId)), 3000000000u);
    EXPECT_EQ(GuiList_Send(l, GuiMsg_ListSelText, 0, 0, nullptr), 0);  // no selection
    Send(l, GuiMsg_ListSelect, 0);
    EXPECT_EQ(GuiList_Send(l, GuiMsg_ListSelText, 0, 0, nullptr), -1294967296);
    std::vector<char> sel(256, 'x');
    EXPECT_EQ(GuiList_Send(l, GuiMsg_ListSelText, 256, 0, sel.data()), -1294967296);
    EXPECT_STREQ(sel.data(), "first");

    EXPECT_EQ(Send(l, GuiMsg_ListCurSetFlags, 1), 1);
    EXPECT_EQ(Send(l, GuiMsg_ListCurSetIcon, -4), 1);
    EXPECT_EQ(Named(l, GuiMsg_ListCurSetText, "second"), 1);
    EXPECT_EQ(Send(l, GuiMsg_ListCurFlags), 1);
    EXPECT_EQ(Send(l, GuiMsg_ListCurIcon), -4);
    EXPECT_EQ(CurText(l), "second");

    // Clearing drops rows, selection and cursor.
    Send(l, GuiMsg_ListClear);
    EXPECT_EQ(Send(l, GuiMsg_ListCount), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListSelection), -1);
    EXPECT_EQ(GuiList_Send(l, GuiMsg_ListSelText, 256, 0, sel.data()), 0);
    EXPECT_STREQ(sel.data(), "");
    EXPECT_EQ(Send(l, GuiMsg_ListCurId), 0);
}

// Texts from outside are cut to 255 characters and never read past that: each is handed over in
// a heap buffer of exactly 300 bytes with no NUL, so any read beyond it is an address error.
TEST_F(Widgets, TextsAreCutAndNeverOverRead) {
    Screen(40, 40, 0xFF000000);
    const GuiHandle l = List(0, 0, 30, 30);
    std::vector<char> text(300);
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    const std::string cut(text.begin(), text.begin() + 255);

    ASSERT_EQ(Insert(l, text.data()), 1);
    EXPECT_EQ(CurText(l), cut);
    Insert(l, "x");
    EXPECT_EQ(GuiList_Send(l, GuiMsg_ListCurSetText, 0, 0, text.data()), 1);
    EXPECT_EQ(CurText(l), cut);
    EXPECT_EQ(Send(l, GuiMsg_ListCount), 2);
    // A null text inserts nothing.
    EXPECT_EQ(Insert(l, nullptr), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListInsert), 0);
    EXPECT_EQ(Send(l, GuiMsg_ListCount), 2);

    // The label: 255 zero-width dots, then visible glyphs that must not be drawn.
    std::vector<char> label(300, '.');
    for (size_t i = 255; i < label.size(); ++i) label[i] = 'X';
    const GuiHandle lab = Label(0, 0, 40, 40);
    GuiLabel_Send(lab, GuiMsg_LabelFont, 0, 0, "l10");
    GuiLabel_Send(lab, GuiMsg_LabelBgColor, 0xFF000080, 0);
    GuiLabel_Send(lab, GuiMsg_LabelText, 0, 0, label.data());
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(Px(x, y), 0x000080u) << x << "," << y;
    // The same with 254 dots shows the X.
    label[254] = 'X';
    GuiLabel_Send(lab, GuiMsg_LabelText, 0, 0, label.data());
    bool glyph = false;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) glyph |= Px(x, y) == 0xFFFFFFu;
    EXPECT_TRUE(glyph);
}

// Which messages repaint: the widget's area is scribbled over on the screen, the message sent, and
// the scribble is either painted over or still there.
TEST_F(Widgets, RedrawsOnlyWhatShows) {
    struct Case {
        const char* name;
        bool select, bar, border;
        uint32_t msg;
        int64_t p1;
        bool redraw;
    };
    const Case cases[] = {
        {"background changed", false, false, false, GuiMsg_ListBgColor, 0xFF102030, true},
        {"background unchanged", false, false, false, GuiMsg_ListBgColor, 0, false},
        {"text colour unchanged", false, false, false, GuiMsg_ListTextColor, 0xFFFFFFFF, false},
        {"selected colour without a selection", false, false, false, GuiMsg_ListSelTextColor,
         0xFF00FF00, false},
        {"selected colour with a selection", true, false, false, GuiMsg_ListSelTextColor,
         0xFF00FF00, true},
        {"selection background without a selection", false, false, false, GuiMsg_ListSelBgColor,
         0xFF00FF00, false},
        {"bar colour without a bar", false, false, false, GuiMsg_ListBarColor, 1, false},
        {"bar colour with a bar", false, true, false, GuiMsg_ListBarColor, 1, true},
        {"border colour without a border", false, false, false, GuiMsg_ListBorderColor, 1, false},
        {"border colour with a border", false, false, true, GuiMsg_ListBorderColor, 1, true},
        {"negative bar width is 0: unchanged", false, false, false, GuiMsg_ListBarWidth, -5, false},
        {"sort switched off", false, false, false, GuiMsg_ListSort, 0, false},
        {"sort switched on", false, false, false, GuiMsg_ListSort, 1, true},
        {"select the same row", true, false, false, GuiMsg_ListSelect, 0, false},
        {"select none", true, false, false, GuiMsg_ListSelect, 99, true},
        {"cursor id", false, false, false, GuiMsg_ListCurSetId, 7, false},
        {"cursor flags unchanged", false, false, false, GuiMsg_ListCurSetFlags, 0, false},
        {"cursor flags changed", false, false, false, GuiMsg_ListCurSetFlags, 1, true},
        {"cursor icon changed", false, false, false, GuiMsg_ListCurSetIcon, 2, true},
        {"clear", false, false, false, GuiMsg_ListClear, 0, true},
    };
    Screen(30, 30, 0xFF000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuiHandle l = List(0, 0, 20, 20);
        Send(l, GuiMsg_ListBgColor, 0);  // start value: no change, no redraw
        Insert(l, "r");
        if (c.select) Send(l, GuiMsg_ListSelect, 0);
        if (c.bar) Send(l, GuiMsg_ListBarWidth, 2);
        if (c.border) Send(l, GuiMsg_ListBorderWidth, 2);
        Draw_FillRect(screen_.get(), 0, 0, 20, 20, 0xFFABCDEF);
        Send(l, c.msg, c.p1);
        EXPECT_EQ(Px(10, 10) != 0xABCDEFu, c.redraw);
        Gui_DestroyWnd(l);
    }
}

TEST_F(Widgets, UnknownFontIsLoggedAndShowsNoRows) {
    Screen(30, 30, 0xFF000000);
    const GuiHandle l = List(0, 0, 30, 30);
    Send(l, GuiMsg_ListSelBgColor, 0xFFFF0000);
    Named(l, GuiMsg_ListFont, "l10");
    Insert(l, "r");
    Send(l, GuiMsg_ListSelect, 0);
    EXPECT_EQ(Px(5, 5), 0xFF0000u);  // the selected row's background
    Named(l, GuiMsg_ListFont, "nosuch");
    EXPECT_EQ(g_log, std::vector<std::string>{"gui: font nosuch not found"});
    EXPECT_EQ(Px(5, 5), 0u);  // line height 0: no rows

    const GuiHandle lab = Label(0, 0, 30, 30);
    GuiLabel_Send(lab, GuiMsg_LabelFont, 0, 0, "missing");
    EXPECT_EQ(g_log.back(), "gui: font missing not found");
    // Messages for another widget's window, or a stale handle, do nothing.
    EXPECT_EQ(GuiList_Send(lab, GuiMsg_ListCount, 0, 0), 0);
    EXPECT_EQ(GuiLabel_Send(l, GuiMsg_LabelText, 0, 0, "x"), 0);
    // Integer messages also work through the window tree.
    EXPECT_EQ(Gui_SendMsg(l, GuiMsg_ListCount, 0, 0, 0), 1);
    EXPECT_STREQ(Gui_GetWnd(l)->class_name, "list");
    EXPECT_STREQ(Gui_GetWnd(lab)->class_name, "label");
}

// ---- golden images ----

TEST_F(Widgets, LabelsMatchGoldenImage) {
    Screen(96, 40, 0xFF305030);
    // Navy background, centred both ways, two lines.
    const GuiHandle a = Label(2, 2, 44, 24);
    GuiLabel_Send(a, GuiMsg_LabelFont, 0, 0, "l10");
    GuiLabel_Send(a, GuiMsg_LabelBgColor, 0xFF000080, 0);
    GuiLabel_Send(a, GuiMsg_LabelAlign, 1, 0);
    GuiLabel_Send(a, GuiMsg_LabelValign, 1, 0);
    GuiLabel_Send(a, GuiMsg_LabelText, 0, 0, "Navy\nmid");
    // Transparent background: only the glyphs, right and bottom, in yellow.
    const GuiHandle b = Label(50, 2, 44, 24);
    GuiLabel_Send(b, GuiMsg_LabelFont, 0, 0, "l10");
    GuiLabel_Send(b, GuiMsg_LabelColor, 0xFFFFFF00, 0);
    GuiLabel_Send(b, GuiMsg_LabelAlign, 2, 0);
    GuiLabel_Send(b, GuiMsg_LabelValign, 2, 0);
    GuiLabel_Send(b, GuiMsg_LabelText, 0, 0, "Right\nbottom");
    // Left and top (anything else than 1 or 2), over a background image.
    const GuiHandle c = Label(2, 28, 92, 11, "icons.png");
    GuiLabel_Send(c, GuiMsg_LabelFont, 0, 0, "l10");
    GuiLabel_Send(c, GuiMsg_LabelAlign, 7, 0);
    GuiLabel_Send(c, GuiMsg_LabelValign, 7, 0);
    GuiLabel_Send(c, GuiMsg_LabelColor, 0xFF000000, 0);
    GuiLabel_Send(c, GuiMsg_LabelText, 0, 0, "Over an image");
    Gui_RepaintAll();
    Golden("labels");
}

TEST_F(Widgets, ListMatchesGoldenImage) {
    Screen(128, 64, 0xFF202020);
    // Border, scroll bar, icons, the row states, a selection scrolled into view.
    const GuiHandle l = List(2, 2, 60, 60);
    Named(l, GuiMsg_ListFont, "l10");
    Send(l, GuiMsg_ListBgColor, 0xFF000040);
    Send(l, GuiMsg_ListBorderWidth, 2);
    Send(l, GuiMsg_ListBorderColor, 0xFF8080FF);
    Send(l, GuiMsg_ListBarWidth, 3);
    Send(l, GuiMsg_ListBarColor, 0xFFC0C000);
    Send(l, GuiMsg_ListSelBgColor, 0xFFE0E0E0);
    Named(l, GuiMsg_ListIconImage, "icons.png");
    Send(l, GuiMsg_ListIconWidth, kIconW);
    const char* texts[] = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Fox", "Golf", "Hotel"};
    const uint32_t flags[] = {0, kGuiListRowActive, kGuiListRowDisabled, 0, 0, 0, 3, 0};
    for (int32_t i = 0; i < 8; ++i) Insert(l, texts[i], i, flags[i], i % 3 == 2 ? 0 : i + 1);
    Send(l, GuiMsg_ListSelect, 6);  // an active and disabled row: the selected active colour

    // Columns with an icon column, no background (mask mode) over the screen, one selected row.
    const GuiHandle m = List(66, 2, 60, 40);
    Named(m, GuiMsg_ListFont, "l10");
    Named(m, GuiMsg_ListIconImage, "icons.png");
    Send(m, GuiMsg_ListIconWidth, kIconW);
    int32_t widths[] = {0, 24, 30};
    Send(m, GuiMsg_ListColumns, 3, 0, widths);
    Insert(m, "12\tName\tx", 1, 0);
    Insert(m, "3\tSel\tthird\tnot shown", 2, 0);
    Insert(m, "0\tOff", 3, kGuiListRowDisabled);
    Insert(m, "-2\tAct\t", 4, kGuiListRowActive);
    Send(m, GuiMsg_ListSelect, 1);

    Gui_RepaintAll();
    Golden("list");

    // Row 0's icon column (at the text area, x0 + icon width + 1) shows cell 11 one pixel in and
    // one pixel down ((10 - 8) / 2).
    EXPECT_EQ(Px(66 + 1 + kIconW + 1 + 1, 2 + 1 + 1), CellColour(11) & kRgb);
}

}  // namespace
