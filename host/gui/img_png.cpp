// PNG pictures through libpng: reading from a file or a memory block into the surface's pixel
// layout (bytes blue, green, red, alpha; rows top-down), and writing an image to a file or to a
// caller's write function.
//
// The library reports errors by longjmp to the setjmp point of the call in progress. Each
// function holding a setjmp point (DecodePng, EncodePng) keeps only trivially destructible
// locals, and whatever it allocates sits in a volatile pointer that the error path releases; the
// library's own structures and the file are owned by the caller's RAII holders, outside the jump.
//
// All transforms are set up before the first row so that rows decode straight into the pixel
// block. Grey samples below 8 bits are unpacked to one byte each and are not rescaled (a 1-bit
// white reads as 1): libpng's own grey-to-RGB step would rescale them, so grey is spread to four
// bytes by a row transform of ours instead.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/gui/img.h"
#include "host/gui/img_internal.h"

namespace {

[[noreturn]] void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// A warning never changes the outcome; the library's default would print to stderr.
void PngWarning(png_structp, png_const_charp) {}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class PngReader {
public:
    PngReader() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngReader() {
        if (png_ != nullptr)
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    bool ok() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

class PngWriter {
public:
    PngWriter() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngWriter() {
        if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    bool ok() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// One grey byte per pixel (after unpacking and 16-bit stripping) becomes grey, grey, grey, 0xFF.
// Works backwards so the row can grow in place; libpng sized the row for 4 bytes per pixel from
// png_set_user_transform_info.
void GreyToBgra(png_structp, png_row_infop row, png_bytep data) {
    if (row->color_type != PNG_COLOR_TYPE_GRAY || row->channels != 1 || row->bit_depth != 8) return;
    const size_t width = row->width;
    for (size_t i = width; i-- > 0;) {
        const png_byte grey = data[i];
        png_bytep out = data + 4 * i;
        out[0] = grey;
        out[1] = grey;
        out[2] = grey;
        out[3] = 0xFF;
    }
    row->color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    row->channels = 4;
    row->bit_depth = 8;
    row->pixel_depth = 32;
    row->rowbytes = width * 4;
}

// Sets the transforms for the picture's colour type; false for a type we do not read.
bool SetTransforms(png_structp png, png_infop info, int depth, int colour) {
    if (depth == 16) png_set_strip_16(png);
    if (depth < 8) png_set_packing(png);
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY:
            png_set_read_user_transform_fn(png, GreyToBgra);
            png_set_user_transform_info(png, nullptr, 8, 4);
            return true;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            png_set_gray_to_rgb(png);
            return true;
        case PNG_COLOR_TYPE_PALETTE:
            png_set_palette_to_rgb(png);
            if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
                png_set_tRNS_to_alpha(png);
            } else {
                png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
            }
            png_set_bgr(png);
            return true;
        case PNG_COLOR_TYPE_RGB:
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
            png_set_bgr(png);
            return true;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            png_set_bgr(png);
            return true;
        default:
            return false;
    }
}

// The reader's input is already attached. Null on any library error, unsupported layout or
// allocation failure; nothing stays allocated then.
Img* DecodePng(png_structp png, png_infop info) {
    Img* volatile img = nullptr;
    if (setjmp(png_jmpbuf(png)) != 0) {
        Img_Free(img);
        return nullptr;
    }
    // Checked by the library while it reads the header, before any row buffer exists.
    png_set_user_limits(png, kImgMaxSide, kImgMaxSide);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (width < 1 || height < 1 || width > kImgMaxSide || height > kImgMaxSide) return nullptr;
    if (!SetTransforms(png, info, depth, colour)) return nullptr;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Every row must land as exactly width 32-bit pixels; anything else would overrun the block.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) return nullptr;
    const uint32_t alpha =
        (colour == PNG_COLOR_TYPE_GRAY_ALPHA || colour == PNG_COLOR_TYPE_RGB_ALPHA) ? 1 : 0;
    img = Img_Alloc(static_cast<int32_t>(width), static_cast<int32_t>(height), alpha);
    if (img == nullptr) return nullptr;
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, reinterpret_cast<png_bytep>(img->pixels + size_t{y} * width),
                         nullptr);
        }
    }
    return img;
}

struct MemSource {
    const uint8_t* bytes;
    size_t left;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t count) {
    auto* source = static_cast<MemSource*>(png_get_io_ptr(png));
    if (count > source->left) png_error(png, "Read overflow error.");
    std::memcpy(out, source->bytes, count);
    source->bytes += count;
    source->left -= count;
}

bool EncodePng(png_structp png, png_infop info, const Img* img) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    const bool alpha = img->alpha != 0;
    png_set_IHDR(png, info, static_cast<png_uint_32>(img->width),
                 static_cast<png_uint_32>(img->height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    // Without alpha the fourth byte of each pixel is dropped on the way out.
    if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int32_t y = 0; y < img->height; ++y) {
        const uint32_t* row =
            img->pixels + static_cast<size_t>(y) * static_cast<size_t>(img->width);
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
    }
    png_write_end(png, nullptr);
    return true;
}

struct WriteTarget {
    void* context;
    ImgWriteFn write;
};

void WriteToCallback(png_structp png, png_bytep bytes, size_t length) {
    auto* target = static_cast<WriteTarget*>(png_get_io_ptr(png));
    target->write(target->context, bytes, length);
}

void NoFlush(png_structp) {}

}  // namespace

Img* Img_LoadPngFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    FilePtr file(std::fopen(path, "rbe"));
    if (!file) return nullptr;
    png_byte signature[8];
    if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature) return nullptr;
    if (png_sig_cmp(signature, 0, sizeof signature) != 0) return nullptr;
    PngReader reader;
    if (!reader.ok()) return nullptr;
    png_init_io(reader.png(), file.get());
    png_set_sig_bytes(reader.png(), sizeof signature);
    return DecodePng(reader.png(), reader.info());
}

Img* Img_LoadPngMem(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return nullptr;
    PngReader reader;
    if (!reader.ok()) return nullptr;
    MemSource source{bytes, length};
    png_set_read_fn(reader.png(), &source, ReadFromMemory);
    return DecodePng(reader.png(), reader.info());
}

bool Img_WritePng(const char* path, const Img* img, void* context, ImgWriteFn write) {
    if (img == nullptr || img->pixels == nullptr || img->width <= 0 || img->height <= 0)
        return false;
    PngWriter writer;
    if (!writer.ok()) return false;
    if (context != nullptr && write != nullptr) {
        WriteTarget target{context, write};
        png_set_write_fn(writer.png(), &target, WriteToCallback, NoFlush);
        return EncodePng(writer.png(), writer.info(), img);
    }
    if (path == nullptr || path[0] == '\0') return false;
    FilePtr file(std::fopen(path, "wbe"));
    if (!file) return false;
    png_init_io(writer.png(), file.get());
    const bool encoded = EncodePng(writer.png(), writer.info(), img);
    // Buffered bytes reach the file only at close; a failure there is a failed write.
    return std::fclose(file.release()) == 0 && encoded;
}
