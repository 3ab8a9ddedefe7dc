// Bitmap fonts of the surface and the drawing of text with them.
//
// A font is a file font/<name>.font (relative to the working folder) holding 256 pre-rendered
// glyphs, one per character code, each an 8-bit coverage bitmap (0 none, 255 full). Text is bytes:
// every byte is its own glyph, so what a byte looks like is decided when the font file is made.
// The file layout, all numbers 32-bit little-endian:
//
//   0     magic "FNT2", or "FNT3" for a font marked per-channel
//   4     256 glyph records of six i32 (advance, x offset, y offset, width, height, data offset)
//   6148  line height (i32)
//   6152  data size (u32)
//   6156  glyph data; anything after it is ignored
//
// Invariant of a loaded Font: every glyph's bitmap lies inside the data block (offset >= 0,
// width, height >= 0, offset + width × height × b <= data size, b = 4 for "FNT3", else 1). The
// loader refuses the whole file otherwise, so drawing never reads outside the block and needs no
// checks of its own. "FNT3" fonts are drawn like "FNT2" ones, one coverage byte per pixel.
//
// Ownership and threads: Font_Get's fonts belong to the cache and live until the program ends;
// Font_Load hands its font to the caller. Everything here runs on the window thread; the cache
// has no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "host/gui/img.h"

struct FontGlyph {
    int32_t advance;   // how far the pen moves after this glyph
    int32_t x_offset;  // bitmap start relative to the pen
    int32_t y_offset;  // bitmap start relative to the line's top
    int32_t width;     // bitmap size (0 for an empty glyph)
    int32_t height;
    int32_t data_offset;  // start of the bitmap within the glyph data
};

struct Font {
    FontGlyph glyphs[256];
    int32_t line_height;
    uint32_t data_size;
    std::unique_ptr<uint8_t[]> data;  // data_size bytes
    uint32_t per_channel;             // 1 for "FNT3" files
    char name[64];
    uint32_t hash;  // Str_Hash of name
    Font* next;     // cache list, newest first
};
using FontPtr = std::unique_ptr<Font>;

inline constexpr uint32_t kFontCenter = 0x01;     // centre each line horizontally
inline constexpr uint32_t kFontRight = 0x02;      // right-align each line (without kFontCenter)
inline constexpr uint32_t kFontVCenter = 0x04;    // centre the block of lines vertically
inline constexpr uint32_t kFontBottom = 0x08;     // block at the bottom (without kFontVCenter)
inline constexpr uint32_t kFontMultiLine = 0x10;  // a line feed starts a new line
inline constexpr uint32_t kFontMask = 0x40;       // add coverage to the alpha, paint no colour
inline constexpr uint32_t kFontNoFill = 0x80;     // leave the background as it is
inline constexpr uint32_t kFontIgnored = 0x100;   // accepted, no effect

// The area text is drawn into, in picture coordinates; it may reach past the picture's edges.
struct FontRect {
    int32_t x, y, w, h;
};

// The cached font of that name, else loaded and cached; null when it cannot be had (a failed load
// is tried again next time). Null for a null or empty name, and for a name longer than 63
// characters (it could not be found again in the cache).
Font* Font_Get(const char* name);
// Loads font/<name>.font; null when the file is missing or refused (refusals are logged).
FontPtr Font_Load(const char* name);
// Width in pixels of the text's first line (up to the first line feed); the font's line height
// (0 without a font) goes to *line_height when it is given.
int32_t Font_TextWidth(const Font* font, const char* text, int32_t* line_height);
// Draws text into picture inside rect (the whole picture when rect is null); flags as above.
void Font_DrawText(Img* picture, const FontRect* rect, const Font* font, const char* text,
                   uint32_t colour, uint32_t background, uint32_t flags);
