// Label and list widgets: their class data, message handling and drawing. See widget_lists.h.
//
// The class data lives in the window record's data area, which the tree allocates raw and frees
// without running destructors; so the data is constructed in place by the widget's constructor
// and its owning members (image, rows) are released on GuiMsg_Destroy, after which the widget
// draws nothing. Indexes (selection, cursor, first shown row) are always checked against the row
// count before a row is touched.
#include "host/gui/widget_lists.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/platform/log.h"
#include "host/gui/draw.h"
#include "host/gui/font.h"
#include "host/gui/img.h"

namespace {

// The longest text kept, in bytes; the fields are 256 bytes so that the closing NUL still fits
// behind 255 characters.
constexpr size_t kTextMax = 255;
constexpr uint32_t kRestoreBlend = 3;  // Gui_DrawImage: restore behind, then blend
constexpr int32_t kFirstCapacity = 16;

// Copies at most kTextMax bytes of text (stopping at its NUL) into a 256-byte field.
void CopyText(char (&field)[256], const char* text) {
    // The bounded length means a text with no NUL in its first 255 bytes is cut there and read no
    // further.
    const size_t n = strnlen(text, kTextMax);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Byte-wise comparison of unsigned characters: -1, 0 or 1.
int Compare(const char* a, const char* b) {
    const int r = std::strcmp(a, b);  // compares as unsigned char
    // Reduced to -1, 0 or 1 because callers multiply the result by the sort direction, and strcmp
    // promises only a sign; the product then stays in -1..1.
    return (r > 0) - (r < 0);
}

// An unknown name gives null, which the callers store in place of the previous font, so a failed
// change does not keep the old one.
Font* FindFont(const char* name) {
    Font* font = Font_Get(name);
    if (font == nullptr)
        Log_Printf(quenda::kLogWarning, "gui: font %s not found", name != nullptr ? name : "");
    return font;
}

// A widget without a positive width and height gets no image. The draw functions return at once on
// a null image, so such a widget still takes messages and keeps its state.
ImgPtr OwnImage(int32_t w, int32_t h) {
    return ImgPtr(w > 0 && h > 0 ? Img_New(w, h, 1) : nullptr);
}

// ---- label ----

struct LabelData {
    ImgPtr image;
    int32_t w = 0, h = 0;
    Font* font = nullptr;
    char text[256] = {};
    uint32_t colour = 0xFFFFFFFFu;
    uint32_t background = 0;
    uint32_t halign = 0;  // text flags: 0 left, kFontCenter, kFontRight
    uint32_t valign = 0;  // 0 top, kFontVCenter, kFontBottom
};

// Declared ahead because Label() recognises its windows by this procedure's address.
int32_t LabelProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);

// The procedure is compared before the cast: the data area has a different layout for each widget
// class, so a handle of another widget must yield null here rather than a wrongly typed pointer.
LabelData* Label(GuiHandle handle) {
    const GuiWnd* wnd = Gui_GetWnd(handle);
    if (wnd == nullptr || wnd->proc != &LabelProc) return nullptr;
    return static_cast<LabelData*>(Gui_GetWndData(handle));
}

void LabelDraw(GuiHandle handle, LabelData& d) {
    Img* img = d.image.get();
    if (img == nullptr) return;
    Draw_FillRect(img, 0, 0, d.w, d.h, d.background);
    // A background of 0 adds the mask flag to the text drawing; any other value is passed as a
    // plain background colour.
    const uint32_t flags =
        d.halign | d.valign | kFontMultiLine | (d.background == 0 ? kFontMask : 0u);
    Font_DrawText(img, nullptr, d.font, d.text, d.colour, d.background, flags);
    Gui_DrawImage(handle, img, 0, 0, 0, 0, d.w, d.h, kRestoreBlend);
}

// Shared by LabelProc and GuiLabel_Send. Cases that change the look break out of the switch and
// reach the one LabelDraw at the end; those that return leave the image as it is.
int32_t LabelMsg(GuiHandle handle, LabelData& d, uint32_t msg, uint32_t p1, const char* p3) {
    switch (msg) {
        case GuiMsg_Paint:
            // A paint only copies the finished image to the window; the text is not laid out
            // again, since every change has already redrawn the image.
            if (d.image) Gui_DrawImage(handle, d.image.get(), 0, 0, 0, 0, d.w, d.h, kRestoreBlend);
            return 0;
        case GuiMsg_Destroy:
            d.image.reset();
            return 0;
        case GuiMsg_LabelFont:
            d.font = FindFont(p3);
            break;
        case GuiMsg_LabelText:
            // A null text is ignored and the old one kept; an empty string is what clears the
            // label.
            if (p3 == nullptr) return 0;
            CopyText(d.text, p3);
            break;
        case GuiMsg_LabelColor:
            d.colour = p1;
            break;
        case GuiMsg_LabelAlign:
            d.halign = p1 == 1 ? kFontCenter : p1 == 2 ? kFontRight : 0u;
            break;
        case GuiMsg_LabelValign:
            d.valign = p1 == 1 ? kFontVCenter : p1 == 2 ? kFontBottom : 0u;
            break;
        case GuiMsg_LabelBgColor:
            d.background = p1;
            break;
        default:
            return 0;
    }
    LabelDraw(handle, d);
    return 0;
}

// Passes a null p3 on, so a text message arriving this way changes nothing, while colours and
// alignment work in full.
int32_t LabelProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t, uint32_t) {
    LabelData* d = Label(handle);
    return d != nullptr ? LabelMsg(handle, *d, msg, p1, nullptr) : 0;
}

// ---- list ----

struct ListData {
    ImgPtr image;
    Img* icons = nullptr;  // cache-owned
    int32_t w = 0, h = 0;
    Font* font = nullptr;
    int32_t line_height = 0;
    int32_t bar_width = 0, icon_width = 0, border_width = 0;
    int32_t columns = 0;
    int32_t column_width[8] = {};
    uint32_t background = 0, border = 0xFFFFFFFFu, bar = 0xFFFFFFFFu, text = 0xFFFFFFFFu,
             sel_text = 0xFF000000u, active = 0xFFFF0000u, sel_active = 0xFF00FFFFu,
             disabled = 0xFF808080u, sel_disabled = 0xFF808080u, sel_background = 0xFFFFFFFFu;
    std::unique_ptr<GuiListRow[]> rows;
    int32_t count = 0, capacity = 0;
    int32_t first = 0, selection = -1, sort = 0, cursor = -1;

    // The one range check for selection and cursor, both of which may hold -1 or a stale index;
    // with count 0 it is false for every index.
    bool IsRow(int32_t i) const { return i >= 0 && i < count; }
};

int32_t ListProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3);

ListData* List(GuiHandle handle) {
    const GuiWnd* wnd = Gui_GetWnd(handle);
    if (wnd == nullptr || wnd->proc != &ListProc) return nullptr;
    return static_cast<ListData*>(Gui_GetWndData(handle));
}

// Sets the first shown row so that the selection sits in the middle, except near the ends. Without
// a valid selection or a line height, first stays as it was.
void Recentre(ListData& d) {
    if (!d.IsRow(d.selection) || d.line_height <= 0) return;
    // Only whole lines count. The 2 is the one-pixel gap ListDraw leaves inside the border at top
    // and bottom: height 100, border 1 and lines of 16 give 96 / 16 = 6 visible rows.
    const int32_t visible =
        std::max<int64_t>(0, (int64_t{d.h} - 2 * int64_t{d.border_width} - 2) / d.line_height);
    const int32_t half = visible / 2;
    // With 6 visible of 20 rows, half is 3: selection 2 shows from row 0, selection 10 from row 7,
    // and selection 18 from 20 - 6 = 14, so no blank lines appear below the last row.
    if (half >= d.selection || visible >= d.count)
        d.first = 0;
    else if (d.selection < d.count - half)
        d.first = d.selection - half;
    else
        d.first = d.count - visible;
}

// Icon cell n - 1 of the icon image at (x, y), w wide and h high; copied in mask mode.
void DrawIcon(Img* img, const ListData& d, int32_t n, int32_t x, int32_t y, int32_t h, bool mask) {
    if (n < 1) return;
    // Formed in 64 bits because n comes from row data and can be as large as INT32_MAX; the check
    // against the image width then guarantees that the offset fits 32 bits. With cells 16 wide, n
    // = 3 starts at 32.
    const int64_t sx = int64_t{n - 1} * d.icon_width;
    if (sx >= d.icons->width || h <= 0) return;
    if (mask)
        Draw_Copy(img, x, y, d.icons, int32_t(sx), 0, d.icon_width, h);
    else
        Draw_Blend(img, x, y, d.icons, int32_t(sx), 0, d.icon_width, h);
}

// A field of an icon column: a decimal number (saturating, so no text can overflow it).
int32_t FieldNumber(const char* field) {
    bool negative = false;
    // One optional sign is consumed before the digits. Reading stops at the first other character,
    // so "12ab" gives 12 and an empty field gives 0, which draws no icon.
    if (*field == '+' || *field == '-') negative = *field++ == '-';
    int64_t n = 0;
    // Capping after each digit keeps the next n * 10 well inside 64 bits however long the run of
    // digits is.
    for (; *field >= '0' && *field <= '9'; ++field)
        n = std::min<int64_t>(n * 10 + (*field - '0'), INT32_MAX);
    return int32_t(negative ? -n : n);
}

// Works from the outside in: border, background, scroll bar, then rows. The rectangle x0, y0, cw,
// ch shrinks with each step and always describes the area still free for what follows.
void ListDraw(GuiHandle handle, ListData& d) {
    Img* img = d.image.get();
    if (img == nullptr) return;
    const int32_t w = d.w, h = d.h, b = d.border_width;
    int32_t x0 = 0, y0 = 0, cw = w, ch = h;
    // The top and bottom strips span the full width, so the side strips leave out b pixels at each
    // end and do not overlap them at the corners.
    if (b > 0) {
        Draw_FillRect(img, 0, 0, w, b, d.border);
        Draw_FillRect(img, 0, h - b, w, b, d.border);
        Draw_FillRect(img, 0, b, b, h - 2 * b, d.border);
        Draw_FillRect(img, w - b, b, b, h - 2 * b, d.border);
        x0 = y0 = b;
        cw = w - 2 * b;
        ch = h - 2 * b;
    }
    Draw_FillRect(img, x0, y0, cw, ch, d.background);
    // A one-pixel gap inside the border. For 200 × 100 with border 1, the content starts at (2, 2)
    // and measures 196 × 96. Recentre counts on the same gap.
    x0 += 1, y0 += 1, cw -= 2, ch -= 2;

    const int32_t lh = d.line_height;
    // The bar needs its own width plus one pixel of gap; in a narrower list it is left out and the
    // rows keep the full width.
    if (d.bar_width > 0 && d.bar_width + 1 <= cw && ch > 0) {
        // Bar length and offset are the shown part and the skipped part scaled to the height. With
        // ch 96, lines of 16, 20 rows and first 14: total 320, height 96 × 96 / 320 = 28, top 14 ×
        // 16 × 96 / 320 = 67. If all rows fit, the bar fills the height.
        const int64_t total = int64_t{d.count} * lh;
        int64_t top = 0, height = ch;
        if (total > ch) {
            height = int64_t{ch} * ch / total;
            top = int64_t{d.first} * lh * ch / total;
        }
        // Keeps the bar from running below the content area when the offset is large.
        height = std::min<int64_t>(height, ch - top);
        if (height > 0) {
            Draw_FillRect(img, x0 + cw - d.bar_width, y0 + int32_t(top), d.bar_width,
                          int32_t(height), d.bar);
            cw -= d.bar_width + 1;
        }
    }

    const bool icons = d.icons != nullptr && d.icon_width > 0;
    // The indent depends on the icon width alone, so text keeps its place whether or not an icon
    // image has been loaded.
    const int32_t tx = d.icon_width > 0 ? x0 + d.icon_width + 1 : x0;
    const int32_t tw = d.icon_width > 0 ? cw - d.icon_width - 1 : cw;
    // Centres the icon in the line; an icon taller than the line starts at the line's top instead
    // of above it.
    const int32_t offset = icons ? std::max(0, (lh - d.icons->height) / 2) : 0;

    // Without a font the line height is 0, and no rows are drawn; the border, background and bar
    // still are.
    if (lh > 0) {
        int32_t y = y0;
        for (int32_t r = std::max(d.first, 0); r < d.count && y < y0 + ch; ++r, y += lh) {
            const GuiListRow& row = d.rows[r];
            // The last row may be cut at the bottom edge. Recentre counts whole lines only, so
            // this partial row is an extra below them.
            const int32_t rh = std::min(lh, y0 + ch - y);
            const bool selected = r == d.selection;
            uint32_t fg, bg;
            if (selected) {
                bg = d.sel_background;
                // Active wins over disabled when a row carries both flags, here and for unselected
                // rows below.
                fg = row.flags & kGuiListRowActive     ? d.sel_active
                     : row.flags & kGuiListRowDisabled ? d.sel_disabled
                                                       : d.sel_text;
            } else {
                bg = d.background;
                fg = row.flags & kGuiListRowActive     ? d.active
                     : row.flags & kGuiListRowDisabled ? d.disabled
                                                       : d.text;
            }
            // A selected row brings its own background, so mask drawing applies only to unselected
            // rows of a list whose background is 0.
            const bool mask = !selected && d.background == 0;
            const uint32_t text_flags = mask ? kFontMask : 0u;
            if (icons) {
                // Fills the strip beside the text, including the one-pixel gap, so that the
                // selection shows as one unbroken band.
                if (selected) Draw_FillRect(img, x0, y, d.icon_width + 1, rh, bg);
                DrawIcon(img, d, row.icon, x0, y + offset, rh - offset, mask);
            }
            if (d.columns == 0) {
                const FontRect rect{tx, y, tw, rh};
                Font_DrawText(img, &rect, d.font, row.text, fg, bg, text_flags);
                continue;
            }
            // Columns: field j (split at tabs) in column j, until a column would pass the right
            // edge of the text area.
            const int64_t right = int64_t{tx} + tw;
            // Column widths come straight from the caller and may be huge; in 64 bits the sum with
            // a width cannot wrap and slip past the edge test.
            int64_t cx = tx;
            const char* p = row.text;
            for (int32_t j = 0; j < d.columns; ++j) {
                char field[256];
                // A row's text is at most 255 characters, so a field and its NUL always fit the
                // buffer. Once the text is used up, the remaining columns get empty fields.
                const size_t n = std::strcspn(p, "\t");
                std::memcpy(field, p, n);
                field[n] = '\0';
                p += n;
                if (*p == '\t') ++p;
                const int32_t width = d.column_width[j];
                // A positive width is a text column; zero or less marks an icon column, whose
                // field is a cell number. With widths 50, 0, 60, icon width 16 and tx 19,
                // "A\t3\tB" puts A at 19, icon cell 2 at 70 and B at 87. Without icons, such a
                // column uses up its field but takes no space.
                if (width > 0) {
                    if (cx + width > right) break;
                    const FontRect rect{int32_t(cx), y, width, rh};
                    Font_DrawText(img, &rect, d.font, field, fg, bg, text_flags);
                    cx += width;
                } else if (icons) {
                    if (cx + d.icon_width + 2 > right) break;
                    if (selected) Draw_FillRect(img, int32_t(cx), y, d.icon_width + 2, rh, bg);
                    DrawIcon(img, d, FieldNumber(field), int32_t(cx) + 1, y + offset, rh - offset,
                             mask);
                    cx += d.icon_width + 2;
                }
            }
        }
    }
    Gui_DrawImage(handle, img, 0, 0, 0, 0, w, h, kRestoreBlend);
}

// Inserts a row at its sorted place (appended without a sort order); false when the array cannot
// grow.
bool Insert(ListData& d, const GuiListNewRow& in) {
    // Capacity goes 16, 32, 64 and so on. The new array is filled before it replaces the old one,
    // so a failed allocation leaves the list as it was.
    if (d.count == d.capacity) {
        // Doubling beyond this would overflow the 32-bit capacity.
        if (d.capacity > INT32_MAX / 2) return false;
        const int32_t capacity = d.capacity == 0 ? kFirstCapacity : d.capacity * 2;
        std::unique_ptr<GuiListRow[]> grown(new (std::nothrow) GuiListRow[size_t(capacity)]);
        if (!grown) return false;
        if (d.count > 0)
            std::memcpy(grown.get(), d.rows.get(), sizeof(GuiListRow) * size_t(d.count));
        d.rows = std::move(grown);
        d.capacity = capacity;
    }
    GuiListRow row{in.id, in.flags, in.icon, {}};
    CopyText(row.text, in.text);
    int32_t at = d.count;
    if (d.sort != 0) {
        for (int32_t i = 0; i < d.count; ++i) {
            // Stops at the first row that does not belong before the new one, so a duplicate goes
            // in front of its equals: ascending "a", "c", "c" takes another "c" at index 1. For
            // descending order the factor -1 turns the test round.
            if (Compare(d.rows[i].text, row.text) * d.sort >= 0) {
                at = i;
                break;
            }
        }
    }
    // Opens the gap by shifting the tail one row; the growth step above guarantees the extra slot,
    // and nothing moves when appending.
    std::memmove(&d.rows[at + 1], &d.rows[at], sizeof(GuiListRow) * size_t(d.count - at));
    d.rows[at] = row;
    ++d.count;
    // The cursor goes to the new row so that cursor messages can refine it straight away. The
    // selection is dropped because rows behind the new one have changed index.
    d.cursor = at;
    d.selection = -1;
    return true;
}

void Sort(ListData& d) {
    const int sign = d.sort;
    std::sort(d.rows.get(), d.rows.get() + d.count,
              [sign](const GuiListRow& a, const GuiListRow& b) {
                  // Strictly less, as std::sort requires of its ordering. That sort is not stable,
                  // so rows with equal text may change places.
                  return Compare(a.text, b.text) * sign < 0;
              });
}

// Moves the selection n rows; true when it changed.
bool Advance(ListData& d, int32_t n, uint32_t flags) {
    if (n == 0 || d.count == 0) return false;
    const int32_t step = n > 0 ? 1 : -1;
    // Negated in 64 bits, since INT32_MIN has no positive 32-bit counterpart.
    int64_t left = n > 0 ? int64_t{n} : -int64_t{n};
    if (flags & kGuiListWrap) {
        // With wrap the selection cycles through the k selectable rows with period k (after the
        // first step), so a step count from a script never has to be walked out row by row.
        int64_t k = 0;
        for (int32_t i = 0; i < d.count; ++i)
            k += (flags & kGuiListSelDisabled) || (d.rows[i].flags & kGuiListRowDisabled) == 0;
        if (k == 0) return false;
        // Keeps the count in 1..k: with 3 selectable rows, 10 steps become (10 - 1) % 3 + 1 = 1,
        // and 3 steps stay 3 instead of becoming 0.
        left = (left - 1) % k + 1;
    }
    const int32_t start = d.selection;
    // Without a valid selection the walk starts just before row 0: a step down lands on row 0,
    // while a step up wraps to the last row or, without wrap, ends at once.
    int32_t at = d.IsRow(d.selection) ? d.selection : -1;
    int32_t passed = 0;  // rows looked at since the last selectable one
    while (left > 0) {
        at += step;
        if (at >= d.count || at < 0) {
            // Without wrap, running off the end keeps what was reached: with 5 enabled rows,
            // selection 3 and n = 5, row 4 is selected and the call still reports a change.
            if ((flags & kGuiListWrap) == 0) break;
            at = at < 0 ? d.count - 1 : 0;
        }
        if ((flags & kGuiListSelDisabled) || (d.rows[at].flags & kGuiListRowDisabled) == 0) {
            d.selection = at;
            --left;
            passed = 0;
        } else if (++passed >= d.count) {
            break;  // a full pass found nothing to select
        }
    }
    // A wrapped walk can return to where it began; that counts as no change, and the caller skips
    // the redraw.
    return d.selection != start;
}

// The cursor row, or null.
GuiListRow* CursorRow(ListData& d) {
    // The pointer is good only until rows are inserted, sorted or cleared, so callers fetch it
    // afresh for each message.
    return d.IsRow(d.cursor) ? &d.rows[d.cursor] : nullptr;
}

// Copies text into a caller's buffer of size bytes (cut, always terminated).
void CopyOut(void* buffer, int32_t size, const char* text) {
    // The size must be at least 1, or the subtraction would wrap to a huge length; both callers
    // test for that first. A size of 1 yields just the NUL.
    const size_t n = strnlen(text, size_t(size) - 1);
    std::memcpy(buffer, text, n);
    static_cast<char*>(buffer)[n] = '\0';
}

// Stores a colour; true when the widget must be redrawn.
bool SetColour(uint32_t& field, uint32_t value, bool shown) {
    const bool changed = field != value;
    // Stored even when nothing on screen uses it at the moment; the next draw picks it up.
    field = value;
    return changed && shown;
}

bool SetWidth(int32_t& field, uint32_t p1) {
    // Read as signed, so 0xFFFFFFFF is -1 and becomes 0.
    const int32_t value = std::max(int32_t(p1), 0);
    const bool changed = field != value;
    field = value;
    return changed;
}

// Shared by ListProc and GuiList_Send. Queries and cursor moves return directly; changes set
// redraw and leave the switch, so that one message causes at most one ListDraw, after all state is
// consistent.
int32_t ListMsg(GuiHandle handle, ListData& d, uint32_t msg, uint32_t p1, uint32_t p2, void* p3) {
    const int32_t n = int32_t(p1);
    const bool selected = d.IsRow(d.selection);
    bool redraw = false;
    int32_t result = 0;
    switch (msg) {
        case GuiMsg_Paint:
            if (d.image) Gui_DrawImage(handle, d.image.get(), 0, 0, 0, 0, d.w, d.h, kRestoreBlend);
            return 0;
        case GuiMsg_Destroy:
            d.image.reset();
            d.rows.reset();
            // With the rows gone the count must be 0 too, so that any later index fails IsRow and
            // no freed row is touched.
            d.count = d.capacity = 0;
            return 0;
        case GuiMsg_ListFont:
            d.font = FindFont(static_cast<const char*>(p3));
            // A copy of the font's line height, which both Recentre and ListDraw use; it has to
            // change together with the font.
            d.line_height = d.font != nullptr ? d.font->line_height : 0;
            redraw = true;
            break;
        case GuiMsg_ListBarWidth:
            redraw = SetWidth(d.bar_width, p1);
            break;
        case GuiMsg_ListBarColor:
            redraw = SetColour(d.bar, p1, d.bar_width > 0);
            break;
        case GuiMsg_ListBgColor:
            redraw = SetColour(d.background, p1, true);
            break;
        case GuiMsg_ListTextColor:
            redraw = SetColour(d.text, p1, true);
            break;
        case GuiMsg_ListSelTextColor:
            redraw = SetColour(d.sel_text, p1, selected);
            break;
        case GuiMsg_ListActiveColor:
            redraw = SetColour(d.active, p1, true);
            break;
        case GuiMsg_ListSelActiveColor:
            redraw = SetColour(d.sel_active, p1, selected);
            break;
        case GuiMsg_ListDisabledColor:
            redraw = SetColour(d.disabled, p1, true);
            break;
        case GuiMsg_ListSelDisabledColor:
            redraw = SetColour(d.sel_disabled, p1, selected);
            break;
        case GuiMsg_ListSelBgColor:
            redraw = SetColour(d.sel_background, p1, selected);
            break;
        case GuiMsg_ListBorderColor:
            redraw = SetColour(d.border, p1, d.border_width > 0);
            break;
        case GuiMsg_ListIconWidth:
            redraw = SetWidth(d.icon_width, p1);
            break;
        case GuiMsg_ListBorderWidth:
            redraw = SetWidth(d.border_width, p1);
            // A different border changes how many rows fit, so the first shown row is worked out
            // again.
            if (redraw) Recentre(d);
            break;
        case GuiMsg_ListSort: {
            const int32_t sort = std::clamp(n, -1, 1);
            if (sort != d.sort) {
                d.sort = sort;
                // Switching to 0 leaves the rows in their present order; only later inserts are
                // affected, as they are then appended.
                if (sort != 0) {
                    d.selection = -1;
                    Sort(d);
                    redraw = true;
                }
            }
            break;
        }
        case GuiMsg_ListSelect: {
            // An index outside the rows clears the selection; Recentre then does nothing, and the
            // list stays scrolled where it is.
            const int32_t selection = d.IsRow(n) ? n : -1;
            if (selection != d.selection) {
                d.selection = selection;
                Recentre(d);
                redraw = true;
            }
            break;
        }
        case GuiMsg_ListInsert: {
            const auto* in = static_cast<const GuiListNewRow*>(p3);
            if (in == nullptr || in->text == nullptr) return 0;
            if (!Insert(d, *in)) return 0;
            result = 1;
            redraw = true;
            break;
        }
        case GuiMsg_ListClear:
            d.rows.reset();
            d.count = d.capacity = 0;
            d.selection = d.cursor = -1;
            d.first = 0;
            redraw = true;
            break;
        case GuiMsg_ListCount:
            return d.count;
        case GuiMsg_ListSelection:
            return selected ? d.selection : -1;
        case GuiMsg_ListSelText:
            // Here n is the buffer size. The id is returned even without a usable buffer, and with
            // no selection the buffer receives an empty string.
            if (p3 != nullptr && n > 0) CopyOut(p3, n, selected ? d.rows[d.selection].text : "");
            return selected ? d.rows[d.selection].id : 0;
        case GuiMsg_ListAdvance:
            if (!Advance(d, n, p2)) return 0;
            Recentre(d);
            result = 1;
            redraw = true;
            break;
        case GuiMsg_ListIconImage:
            d.icons = Img_Get(static_cast<const char*>(p3));
            redraw = true;
            break;
        case GuiMsg_ListColumns:
            // Cleared first, so a count outside 1..8 or a null array switches back to plain rows.
            // The limit of 8 is the size of column_width.
            d.columns = 0;
            if (n >= 1 && n <= 8 && p3 != nullptr) {
                d.columns = n;
                std::memcpy(d.column_width, p3, sizeof(int32_t) * size_t(n));
            }
            redraw = true;
            break;
        case GuiMsg_ListCurFirst:
            if (d.count == 0) return 0;
            d.cursor = 0;
            return 1;
        case GuiMsg_ListCurLast:
            if (d.count == 0) return 0;
            d.cursor = d.count - 1;
            return 1;
        case GuiMsg_ListCurNext:
        case GuiMsg_ListCurPrev:
            if (!d.IsRow(d.cursor)) d.cursor = 0;
            // The cursor may step to one place before or behind the rows. The result 0 tells a
            // loop to stop, and reads through the cursor then find no row.
            d.cursor += msg == GuiMsg_ListCurNext ? 1 : -1;
            return d.IsRow(d.cursor) ? 1 : 0;
        case GuiMsg_ListCurGo:
            // Stored even when out of range; the cursor messages that read or change a row then
            // answer 0.
            d.cursor = n;
            return d.IsRow(n) ? 1 : 0;
        case GuiMsg_ListCurId:
            return CursorRow(d) ? CursorRow(d)->id : 0;
        case GuiMsg_ListCurFlags:
            return CursorRow(d) ? int32_t(CursorRow(d)->flags) : 0;
        case GuiMsg_ListCurIcon:
            return CursorRow(d) ? CursorRow(d)->icon : 0;
        case GuiMsg_ListCurText:
            if (p3 == nullptr || n <= 0) return 0;
            CopyOut(p3, n, CursorRow(d) ? CursorRow(d)->text : "");
            return 1;
        case GuiMsg_ListCurSetId:
            if (!CursorRow(d)) return 0;
            CursorRow(d)->id = n;
            return 1;
        case GuiMsg_ListCurSetFlags: {
            GuiListRow* row = CursorRow(d);
            if (row == nullptr) return 0;
            // The result is 1 whenever the row exists; only a real change costs a redraw.
            redraw = row->flags != p1;
            row->flags = p1;
            result = 1;
            break;
        }
        case GuiMsg_ListCurSetIcon: {
            GuiListRow* row = CursorRow(d);
            if (row == nullptr) return 0;
            redraw = row->icon != n;
            row->icon = n;
            result = 1;
            break;
        }
        case GuiMsg_ListCurSetText: {
            GuiListRow* row = CursorRow(d);
            if (row == nullptr || p3 == nullptr) return 0;
            char text[256];
            // Cut to 255 characters before comparing, so an overlong text equal to the stored part
            // does not cause a redraw. The row keeps its place even when a sort order is set.
            CopyText(text, static_cast<const char*>(p3));
            redraw = std::strcmp(row->text, text) != 0;
            std::memcpy(row->text, text, sizeof text);
            result = 1;
            break;
        }
        default:
            return 0;
    }
    if (redraw) ListDraw(handle, d);
    return result;
}

// Passes a null p3 on: inserting does nothing, a column message turns columns off, and the
// selected-text query gives only the id.
int32_t ListProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    ListData* d = List(handle);
    return d != nullptr ? ListMsg(handle, *d, msg, p1, p2, nullptr) : 0;
}

// Common to both constructors. On failure it returns 0 and leaves *out untouched, so the callers
// use their data pointer only after checking the handle.
template <typename Data>
GuiHandle NewWidget(GuiHandle parent, const char* class_name, int32_t x, int32_t y, int32_t w,
                    int32_t h, const char* bg_name, GuiWndProc proc, Data** out) {
    Img* bg = bg_name != nullptr && bg_name[0] != '\0' ? Img_Get(bg_name) : nullptr;
    const GuiHandle handle = Gui_CreateWnd(parent, class_name, x, y, w, h, sizeof(Data), proc, bg);
    if (handle == 0) return 0;
    // Runs the member initialisers in the raw area. Without this, the owning pointers would hold
    // arbitrary bytes, and the first assignment to image would try to free one.
    Data* d = new (Gui_GetWndData(handle)) Data;
    d->w = w;
    d->h = h;
    d->image = OwnImage(w, h);
    *out = d;
    return handle;
}

}  // namespace

GuiHandle GuiLabel_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* bg_name) {
    LabelData* d = nullptr;
    const GuiHandle handle = NewWidget(parent, "label", x, y, w, h, bg_name, &LabelProc, &d);
    // The first draw uses the defaults, an empty text on background 0, so the image has defined
    // content before any message arrives.
    if (handle != 0) LabelDraw(handle, *d);
    return handle;
}

GuiHandle GuiList_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                      const char* bg_name) {
    ListData* d = nullptr;
    const GuiHandle handle = NewWidget(parent, "list", x, y, w, h, bg_name, &ListProc, &d);
    // There is no font yet, so this shows just the background; rows appear once a font has given
    // the list a line height.
    if (handle != 0) ListDraw(handle, *d);
    return handle;
}

// Calls the handler directly instead of going through the window procedure; Label() makes the same
// check on both paths.
int32_t GuiLabel_Send(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t, const char* p3) {
    LabelData* d = Label(handle);
    return d != nullptr ? LabelMsg(handle, *d, msg, p1, p3) : 0;
}

// What p3 points to depends on the message: a name, a text, a row record, a width array or a
// buffer to be filled. The caller must match it to msg, because the type is not checked here.
int32_t GuiList_Send(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, void* p3) {
    ListData* d = List(handle);
    return d != nullptr ? ListMsg(handle, *d, msg, p1, p2, p3) : 0;
}
