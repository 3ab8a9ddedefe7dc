// The surface's two text widgets: the label (up to 255 characters of multi-line text in one font,
// aligned, over a background colour) and the list (rows of text, optionally in columns with icon
// columns, a selection with its own colours, row states, sorting, a scroll bar, a border, and a
// row cursor through which the scripts read and change rows).
//
// Both draw their whole state into an image of their own size and then draw that image into their
// window (restore what lies behind, blend); they take no input. Every change repaints the whole
// widget; nothing is cached per row.
//
// Ownership: the widget's class data (in the window record) owns the widget image and the list's
// row array; both are released on GuiMsg_Destroy. Fonts and icon images belong to their caches.
// Every text shown is plain bytes drawn glyph by glyph, never interpreted; texts that come in are
// cut to 255 characters and read no further than that (or their NUL).
//
// Messages that carry a pointer (names, texts, row records, buffers) cannot travel in the window
// procedure's 32-bit p3 on this platform, so they go through GuiLabel_Send / GuiList_Send, which
// take p3 at full width; integer messages may use either path. Window thread only; no locking.
#pragma once

#include <cstdint>

#include "host/gui/gui.h"

enum GuiLabelMsg : uint32_t {
    GuiMsg_LabelFont = 0xFF60,     // p3: font name
    GuiMsg_LabelText = 0xFF61,     // p3: text
    GuiMsg_LabelColor = 0xFF62,    // p1: colour
    GuiMsg_LabelAlign = 0xFF63,    // p1: 1 centre, 2 right, else left
    GuiMsg_LabelValign = 0xFF64,   // p1: 1 middle, 2 bottom, else top
    GuiMsg_LabelBgColor = 0xFF65,  // p1: colour
};

enum GuiListMsg : uint32_t {
    GuiMsg_ListFont = 0xFF70,              // p3: font name
    GuiMsg_ListBarWidth = 0xFF71,          // p1 (negative counts as 0)
    GuiMsg_ListBarColor = 0xFF72,          // p1
    GuiMsg_ListBgColor = 0xFF73,           // p1
    GuiMsg_ListTextColor = 0xFF74,         // p1
    GuiMsg_ListSelTextColor = 0xFF75,      // p1
    GuiMsg_ListActiveColor = 0xFF76,       // p1
    GuiMsg_ListSelActiveColor = 0xFF77,    // p1
    GuiMsg_ListDisabledColor = 0xFF78,     // p1
    GuiMsg_ListSelDisabledColor = 0xFF79,  // p1
    GuiMsg_ListSelBgColor = 0xFF7A,        // p1
    GuiMsg_ListSort = 0xFF7B,              // p1: -1 descending, 0 none, 1 ascending (clamped)
    GuiMsg_ListSelect = 0xFF7C,            // p1: row, or none when negative or beyond the rows
    GuiMsg_ListInsert = 0xFF7D,            // p3: GuiListNewRow
    GuiMsg_ListClear = 0xFF7E,
    GuiMsg_ListCount = 0xFF7F,        // result: rows
    GuiMsg_ListSelection = 0xFF80,    // result: selected row, -1 for none
    GuiMsg_ListSelText = 0xFF81,      // p3 buffer of p1 bytes; result: selected row's id
    GuiMsg_ListAdvance = 0xFF82,      // p1 rows, p2 kGuiListWrap | kGuiListSelDisabled
    GuiMsg_ListIconImage = 0xFF83,    // p3: image name
    GuiMsg_ListIconWidth = 0xFF84,    // p1 (negative counts as 0)
    GuiMsg_ListColumns = 0xFF85,      // p1 widths (1..8) from the int32_t array p3
    GuiMsg_ListBorderWidth = 0xFF86,  // p1 (negative counts as 0)
    GuiMsg_ListBorderColor = 0xFF87,  // p1
    GuiMsg_ListCurFirst = 0xFF90,
    GuiMsg_ListCurLast = 0xFF91,
    GuiMsg_ListCurNext = 0xFF92,
    GuiMsg_ListCurPrev = 0xFF93,
    GuiMsg_ListCurGo = 0xFF94,  // p1: row
    GuiMsg_ListCurId = 0xFF95,
    GuiMsg_ListCurFlags = 0xFF96,
    GuiMsg_ListCurText = 0xFF97,  // p3 buffer of p1 bytes
    GuiMsg_ListCurIcon = 0xFF98,
    GuiMsg_ListCurSetId = 0xFF99,     // p1
    GuiMsg_ListCurSetFlags = 0xFF9A,  // p1
    GuiMsg_ListCurSetText = 0xFF9B,   // p3: text
    GuiMsg_ListCurSetIcon = 0xFF9C,   // p1
};

// Row flags, and the flags of GuiMsg_ListAdvance.
inline constexpr uint32_t kGuiListRowActive = 1, kGuiListRowDisabled = 2;
inline constexpr uint32_t kGuiListWrap = 1, kGuiListSelDisabled = 2;

// One row as the list keeps it. icon: 0 or negative none, n >= 1 icon cell n - 1.
struct GuiListRow {
    int32_t id;
    uint32_t flags;
    int32_t icon;
    char text[256];
};

// The record GuiMsg_ListInsert points to; text is read up to its NUL or 255 characters.
struct GuiListNewRow {
    int32_t id;
    uint32_t flags;
    int32_t icon;
    const char* text;
};

// Create the widget window (with the background image of that name when it is not empty), its
// own image, and draw it. 0 when the window cannot be made.
GuiHandle GuiLabel_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* bg_name);
GuiHandle GuiList_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                      const char* bg_name);

// A widget message with p3 at full width. 0 when handle is not a window of that widget.
int32_t GuiLabel_Send(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2,
                      const char* p3 = nullptr);
int32_t GuiList_Send(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, void* p3 = nullptr);
