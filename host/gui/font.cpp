// Bitmap fonts: loading and checking font files, the name-keyed cache, measuring and drawing
// text. See font.h for the file layout and the invariant every loaded font keeps.
//
// Drawing blends glyph rows straight into the picture, with no temporary buffer. Positions are
// worked out in 64 bits: advances, offsets and the line height come from a file and the
// rectangle from a caller, and neither may make the pen arithmetic overflow.
#include "host/gui/font.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/log.h"
#include "common/util/str.h"
#include "host/gui/draw.h"

namespace {

constexpr size_t kHeaderSize = 4 + 256 * 24 + 4 + 4;  // 6156
constexpr size_t kMaxNameLength = 63;

Font* g_cache = nullptr;  // newest first; the fonts are owned by the list and never freed

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

int32_t ReadI32(const uint8_t* bytes) {
    return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
}

// The glyph's bitmap must lie wholly inside the data block; b bytes per pixel.
bool GlyphFits(const FontGlyph& glyph, uint32_t bytes_per_pixel, uint32_t data_size) {
    if (glyph.width < 0 || glyph.height < 0 || glyph.data_offset < 0) return false;
    // Below 2^31 × 2^31 × 4 + 2^31, so nothing here can overflow 64 bits.
    uint64_t end = uint64_t(uint32_t(glyph.width)) * uint32_t(glyph.height) * bytes_per_pixel +
                   uint32_t(glyph.data_offset);
    return end <= data_size;
}

// Coloured coverage: 0 leaves the pixel, 255 stores the colour whole, anything between moves
// blue, green and red toward the colour by c/256 and keeps the pixel's alpha.
void Font_BlendRow(uint32_t* dst, const uint8_t* coverage, int64_t count, uint32_t colour) {
    const int32_t cb = int32_t(colour & 0xFF), cg = int32_t(colour >> 8 & 0xFF),
                  cr = int32_t(colour >> 16 & 0xFF);
    for (int64_t i = 0; i < count; ++i) {
        const int32_t c = coverage[i];
        if (c == 0) continue;
        if (c == 255) {
            dst[i] = colour;
            continue;
        }
        const uint32_t p = dst[i];
        const int32_t pb = int32_t(p & 0xFF), pg = int32_t(p >> 8 & 0xFF),
                      pr = int32_t(p >> 16 & 0xFF);
        const uint32_t b = uint32_t(pb + (((cb - pb) * c) >> 8));
        const uint32_t g = uint32_t(pg + (((cg - pg) * c) >> 8));
        const uint32_t r = uint32_t(pr + (((cr - pr) * c) >> 8));
        dst[i] = (p & 0xFF000000u) | r << 16 | g << 8 | b;
    }
}

// Mask coverage: the alpha byte gains the coverage (saturating); the colour bytes stay.
void Font_MaskRow(uint32_t* dst, const uint8_t* coverage, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t alpha = std::min<uint32_t>(255, (dst[i] >> 24) + coverage[i]);
        dst[i] = (dst[i] & 0x00FFFFFFu) | alpha << 24;
    }
}

// One glyph at (gx, gy) relative to the rectangle (rx, ry, rw, rh), which lies inside the
// picture; the bitmap is cut to the rectangle.
void Font_DrawGlyph(Img* picture, int32_t rx, int32_t ry, int32_t rw, int32_t rh, int64_t gx,
                    int64_t gy, const FontGlyph& glyph, const uint8_t* data, uint32_t colour,
                    bool mask) {
    const int64_t col0 = gx < 0 ? -gx : 0;
    const int64_t row0 = gy < 0 ? -gy : 0;
    const int64_t col1 = std::min<int64_t>(glyph.width, rw - gx);
    const int64_t row1 = std::min<int64_t>(glyph.height, rh - gy);
    if (col0 >= col1 || row0 >= row1) return;
    const uint8_t* bitmap = data + glyph.data_offset;
    for (int64_t row = row0; row < row1; ++row) {
        const uint8_t* coverage = bitmap + row * glyph.width + col0;
        uint32_t* dst =
            picture->pixels + (ry + gy + row) * int64_t{picture->width} + rx + gx + col0;
        if (mask) {
            Font_MaskRow(dst, coverage, col1 - col0);
        } else {
            Font_BlendRow(dst, coverage, col1 - col0, colour);
        }
    }
}

// Why a file was refused, for the log (written into why); null when it was accepted.
const char* ParseFont(FILE* file, const char* name, Font* font, char (&why)[64]) {
    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, sizeof(header), file) != sizeof(header)) return "file too short";
    if (std::memcmp(header, "FNT2", 4) == 0) {
        font->per_channel = 0;
    } else if (std::memcmp(header, "FNT3", 4) == 0) {
        font->per_channel = 1;
    } else {
        return "not a font file";
    }
    for (int code = 0; code < 256; ++code) {
        const uint8_t* record = header + 4 + 24 * code;
        font->glyphs[code] =
            FontGlyph{ReadI32(record),      ReadI32(record + 4),  ReadI32(record + 8),
                      ReadI32(record + 12), ReadI32(record + 16), ReadI32(record + 20)};
    }
    font->line_height = ReadI32(header + 6148);
    font->data_size = static_cast<uint32_t>(ReadI32(header + 6152));
    const uint32_t bytes_per_pixel = font->per_channel ? 4 : 1;
    for (int code = 0; code < 256; ++code) {
        if (!GlyphFits(font->glyphs[code], bytes_per_pixel, font->data_size)) {
            Str_Format(why, sizeof(why), "glyph %d outside the glyph data", code);
            return why;
        }
    }
    // A data size beyond the file's end would be a short read anyway; finding it out first
    // spares allocating what a damaged header claims.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 ||
        uint64_t(info.st_size) < kHeaderSize + uint64_t{font->data_size}) {
        return "glyph data too short";
    }
    font->data = std::make_unique<uint8_t[]>(font->data_size);
    if (std::fread(font->data.get(), 1, font->data_size, file) != font->data_size) {
        return "glyph data too short";
    }
    Str_Copy(font->name, sizeof(font->name), name);
    font->hash = static_cast<uint32_t>(Str_Hash(font->name));
    font->next = nullptr;
    return nullptr;
}

}  // namespace

FontPtr Font_Load(const char* name) {
    if (name == nullptr) return nullptr;
    char path[300];
    if (Str_Format(path, sizeof(path), "font/%s.font", name) < 0) return nullptr;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rbe"));
    if (!file) return nullptr;
    auto font = std::make_unique<Font>();
    char buffer[64];
    if (const char* why = ParseFont(file.get(), name, font.get(), buffer)) {
        Log_Printf(quenda::kLogWarning, "font: %s refused (%s)", path, why);
        return nullptr;
    }
    return font;
}

Font* Font_Get(const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > kMaxNameLength) return nullptr;
    const uint32_t hash = static_cast<uint32_t>(Str_Hash(name));
    for (Font* font = g_cache; font != nullptr; font = font->next) {
        if (font->hash == hash && std::strcmp(font->name, name) == 0) return font;
    }
    FontPtr loaded = Font_Load(name);
    if (!loaded) return nullptr;
    loaded->next = g_cache;
    g_cache = loaded.release();  // lives until the program ends
    return g_cache;
}

int32_t Font_TextWidth(const Font* font, const char* text, int32_t* line_height) {
    if (line_height != nullptr) *line_height = font != nullptr ? font->line_height : 0;
    if (font == nullptr || text == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (*p == '\0' || *p == '\n') return 0;
    int64_t width = 0;
    for (; p[1] != '\0' && p[1] != '\n'; ++p) width += font->glyphs[*p].advance;
    const FontGlyph& last = font->glyphs[*p];
    width += int64_t{last.x_offset} + last.width;
    // A line can only be this wide with a font whose advances are absurd; keep it in range.
    return static_cast<int32_t>(std::clamp<int64_t>(width, INT32_MIN, INT32_MAX));
}

void Font_DrawText(Img* picture, const FontRect* rect, const Font* font, const char* text,
                   uint32_t colour, uint32_t background, uint32_t flags) {
    if (picture == nullptr || font == nullptr || text == nullptr) return;
    int64_t x = 0, y = 0, w = picture->width, h = picture->height;
    if (rect != nullptr) {
        x = rect->x, y = rect->y, w = rect->w, h = rect->h;
    }
    if (w <= 0 || h <= 0) return;

    int64_t lines = 1;
    if (flags & kFontMultiLine) {
        for (const char* p = text; *p != '\0'; ++p) lines += *p == '\n';
    }
    const int64_t block = int64_t{font->line_height} * lines;
    int64_t top = 0;
    if (flags & kFontVCenter) {
        top = (h - block) / 2;
    } else if (flags & kFontBottom) {
        top = h - block;
    }

    // Cut the rectangle to the picture, moving the text's origin with the cut so that the text
    // keeps its place on the picture.
    int64_t shift = 0;
    if (x < 0) {
        w += x;
        shift = x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        top += y;
        y = 0;
    }
    w = std::min<int64_t>(w, picture->width - x);
    h = std::min<int64_t>(h, picture->height - y);
    if (w <= 0 || h <= 0) return;

    const bool mask = flags & kFontMask;
    if (!(flags & kFontNoFill)) {
        Draw_FillRect(picture, int32_t(x), int32_t(y), int32_t(w), int32_t(h),
                      mask ? (colour & 0x00FFFFFFu) : background);
    }

    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (int64_t line = 0; line < lines; ++line) {
        const int64_t line_width = Font_TextWidth(font, reinterpret_cast<const char*>(p), nullptr);
        int64_t pen = shift;
        if (flags & kFontCenter) {
            pen += (w - line_width) / 2;
        } else if (flags & kFontRight) {
            pen += w - line_width;
        }
        for (; *p != '\0'; ++p) {
            if ((flags & kFontMultiLine) && *p == '\n') {
                ++p;
                break;
            }
            const FontGlyph& glyph = font->glyphs[*p];
            if (pen < w && top < h) {
                Font_DrawGlyph(picture, int32_t(x), int32_t(y), int32_t(w), int32_t(h),
                               pen + glyph.x_offset, top + glyph.y_offset, glyph, font->data.get(),
                               colour, mask);
            }
            pen += glyph.advance;
        }
        top += font->line_height;
    }
}
