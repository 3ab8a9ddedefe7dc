// mkfont: renders an outline font at one pixel size into deckhost's bitmap font file.
//
//   mkfont <font.ttf> <pixel size> <out.font>
//
// Character codes 0-255 are taken as Latin-1 code points, so the surface's byte text shows the
// Western European letters. Control codes (0-31, 127-159) get empty glyphs with no advance. Each
// glyph is rendered with light hinting into 8-bit coverage; its position follows the outline
// font's metrics: y offset = ascent - bitmap top, line height = ascent + descent, both rounded up
// to whole pixels. The output layout ("FNT2", 256 records of six i32, line height, data size,
// data; all little-endian) is written here from the bytes up, not through the surface's loader.
//
// The output is written to a temporary name and renamed into place, so a failed run leaves no
// half-written font for the build to take as done.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 4 + 256 * 24 + 4 + 4;

void PutI32(std::vector<uint8_t>& bytes, size_t at, int64_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsControl(int code) {
    return code < 32 || (code >= 127 && code < 160);
}

struct FreeTypeLibrary {
    FT_Library library = nullptr;
    ~FreeTypeLibrary() {
        if (library) FT_Done_FreeType(library);
    }
};

struct FreeTypeFace {
    FT_Face face = nullptr;
    ~FreeTypeFace() {
        if (face) FT_Done_Face(face);
    }
};

// Appends the glyph's coverage rows to data and fills its record; false on a FreeType failure.
bool RenderGlyph(FT_Face face, int code, int32_t ascent, std::vector<uint8_t>& header,
                 std::vector<uint8_t>& data) {
    const size_t record = 4 + 24 * size_t(code);
    PutI32(header, record + 20, int64_t(data.size()));
    if (IsControl(code)) return true;  // all zero: no advance, no bitmap
    const FT_UInt index = FT_Get_Char_Index(face, FT_ULong(code));
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return false;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows > 0 && bitmap.width > 0) {
        return false;
    }
    int32_t width = int32_t(bitmap.width), height = int32_t(bitmap.rows);
    if (width == 0 || height == 0) width = height = 0;
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* line = bitmap.buffer + int64_t(row) * bitmap.pitch;
        data.insert(data.end(), line, line + width);
    }
    PutI32(header, record, (slot->advance.x + 32) >> 6);
    PutI32(header, record + 4, slot->bitmap_left);
    PutI32(header, record + 8, ascent - slot->bitmap_top);
    PutI32(header, record + 12, width);
    PutI32(header, record + 16, height);
    return true;
}

bool WriteAll(const std::string& path, const std::vector<uint8_t>& header,
              const std::vector<uint8_t>& data) {
    const std::string temp = path + ".tmp";
    FILE* file = std::fopen(temp.c_str(), "wbe");
    if (!file) return false;
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
              std::fwrite(data.data(), 1, data.size(), file) == data.size();
    ok = std::fclose(file) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    std::remove(temp.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mkfont <font.ttf> <pixel size> <out.font>\n");
        return 2;
    }
    char* end = nullptr;
    const long pixels = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || pixels < 4 || pixels > 256) {
        std::fprintf(stderr, "mkfont: pixel size %s out of range (4-256)\n", argv[2]);
        return 2;
    }
    FreeTypeLibrary library;
    if (FT_Init_FreeType(&library.library) != 0) {
        std::fprintf(stderr, "mkfont: cannot start FreeType\n");
        return 1;
    }
    FreeTypeFace face;
    if (FT_New_Face(library.library, argv[1], 0, &face.face) != 0) {
        std::fprintf(stderr, "mkfont: cannot open %s\n", argv[1]);
        return 1;
    }
    if (FT_Set_Pixel_Sizes(face.face, 0, FT_UInt(pixels)) != 0) {
        std::fprintf(stderr, "mkfont: %s has no size %ld\n", argv[1], pixels);
        return 1;
    }
    const int32_t ascent = int32_t((face.face->size->metrics.ascender + 63) >> 6);
    const int32_t descent = int32_t((-face.face->size->metrics.descender + 63) >> 6);

    std::vector<uint8_t> header(kHeaderSize, 0);
    std::memcpy(header.data(), "FNT2", 4);
    std::vector<uint8_t> data;
    for (int code = 0; code < 256; ++code) {
        if (!RenderGlyph(face.face, code, ascent, header, data)) {
            std::fprintf(stderr, "mkfont: %s: cannot render character %d\n", argv[1], code);
            return 1;
        }
    }
    if (data.size() > INT32_MAX) {
        std::fprintf(stderr, "mkfont: %s: glyph data too large\n", argv[3]);
        return 1;
    }
    PutI32(header, 6148, ascent + descent);
    PutI32(header, 6152, int64_t(data.size()));
    if (!WriteAll(argv[3], header, data)) {
        std::fprintf(stderr, "mkfont: cannot write %s: %s\n", argv[3], std::strerror(errno));
        return 1;
    }
    return 0;
}
