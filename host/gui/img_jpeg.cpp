// JPEG pictures through libjpeg: reading a colour picture from a file into the surface's pixel
// layout, and encoding an image into memory for the screenshot page.
//
// The library's extended colour space JCS_EXT_BGRA is exactly our pixel layout (blue, green, red,
// then a byte it sets to 0xFF), so rows go straight between the library and the pixel block in
// both directions. Only pictures stored as YCbCr or RGB are asked for that layout; a greyscale
// or CMYK picture keeps the library's own output form and is refused by its component count.
//
// Fatal library errors end in error_exit, which longjmps back to the setjmp point of the decode
// or encode in progress; warnings about damaged or missing data do the same, so a corrupt or
// truncated file is a failed load instead of a grey-filled picture. The function holding the
// setjmp point keeps only C structs and volatile pointers, and its error path releases the
// decoder, the encoder's buffer and the partly built image. The file belongs to the caller.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "host/gui/img.h"
#include "host/gui/img_internal.h"

namespace {

struct JpegError {
    jpeg_error_mgr pub;  // first, so the library's pointer to it is a pointer to the whole
    std::jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1);
}

// Level -1 is a warning; higher levels are trace output.
void EmitMessage(j_common_ptr common, int level) {
    if (level >= 0) return;
    switch (common->err->msg_code) {
        // Harmless oddities of well-formed files.
        case JWRN_JFIF_MAJOR:
        case JWRN_ADOBE_XFORM:
        case JWRN_BOGUS_ICC:
            return;
        default:
            ErrorExit(common);
    }
}

void OutputMessage(j_common_ptr) {}

void InitErrors(JpegError* error) {
    jpeg_std_error(&error->pub);
    error->pub.error_exit = ErrorExit;
    error->pub.emit_message = EmitMessage;
    error->pub.output_message = OutputMessage;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Img* DecodeJpeg(std::FILE* file) {
    jpeg_decompress_struct decoder;
    std::memset(&decoder, 0, sizeof decoder);
    JpegError error;
    InitErrors(&error);
    decoder.err = &error.pub;
    Img* volatile img = nullptr;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&decoder);
        Img_Free(img);
        return nullptr;
    }
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    if (decoder.jpeg_color_space == JCS_YCbCr || decoder.jpeg_color_space == JCS_RGB) {
        decoder.out_color_space = JCS_EXT_BGRA;
    }
    if (decoder.image_width < 1 || decoder.image_height < 1 ||
        decoder.image_width > static_cast<JDIMENSION>(kImgMaxSide) ||
        decoder.image_height > static_cast<JDIMENSION>(kImgMaxSide)) {
        std::longjmp(error.jump, 1);
    }
    jpeg_start_decompress(&decoder);
    if (decoder.output_components != 4 || decoder.out_color_space != JCS_EXT_BGRA) {
        std::longjmp(error.jump, 1);
    }
    img = Img_Alloc(static_cast<int32_t>(decoder.output_width),
                    static_cast<int32_t>(decoder.output_height), 0);
    if (img == nullptr) std::longjmp(error.jump, 1);
    const size_t width = decoder.output_width;
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(img->pixels + decoder.output_scanline * width);
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    // Reads up to the end marker, so data cut off after the last row is noticed too.
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    // The fourth byte of every pixel is already 0xFF: JCS_EXT_BGRA fills it.
    return img;
}

// The compressed data grow in 64 KB steps; the whole old block counts as written when the
// library asks for room.
constexpr size_t kJpegStep = 64 * 1024;

struct GrowingDest {
    jpeg_destination_mgr pub;  // first, as for JpegError
    uint8_t* buffer;
    size_t size;
};

// The encoder's error manager is always ours, so this ends in ErrorExit's jump.
[[noreturn]] void OutOfMemory(j_compress_ptr encoder) {
    encoder->err->msg_code = JERR_OUT_OF_MEMORY;
    ErrorExit(reinterpret_cast<j_common_ptr>(encoder));
}

void InitDest(j_compress_ptr encoder) {
    auto* dest = reinterpret_cast<GrowingDest*>(encoder->dest);
    dest->buffer = new (std::nothrow) uint8_t[kJpegStep];
    if (dest->buffer == nullptr) OutOfMemory(encoder);
    dest->size = kJpegStep;
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kJpegStep;
}

boolean GrowDest(j_compress_ptr encoder) {
    auto* dest = reinterpret_cast<GrowingDest*>(encoder->dest);
    auto* bigger = new (std::nothrow) uint8_t[dest->size + kJpegStep];
    if (bigger == nullptr) OutOfMemory(encoder);
    std::memcpy(bigger, dest->buffer, dest->size);
    delete[] dest->buffer;
    dest->buffer = bigger;
    dest->pub.next_output_byte = bigger + dest->size;
    dest->pub.free_in_buffer = kJpegStep;
    dest->size += kJpegStep;
    return TRUE;
}

void TermDest(j_compress_ptr) {}

bool EncodeJpeg(const Img* img, int quality, uint8_t** out, size_t* length) {
    jpeg_compress_struct encoder;
    std::memset(&encoder, 0, sizeof encoder);
    JpegError error;
    InitErrors(&error);
    encoder.err = &error.pub;
    GrowingDest dest;
    std::memset(&dest, 0, sizeof dest);
    dest.pub.init_destination = InitDest;
    dest.pub.empty_output_buffer = GrowDest;
    dest.pub.term_destination = TermDest;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&encoder);
        delete[] dest.buffer;
        return false;
    }
    jpeg_create_compress(&encoder);
    encoder.dest = &dest.pub;
    encoder.image_width = static_cast<JDIMENSION>(img->width);
    encoder.image_height = static_cast<JDIMENSION>(img->height);
    // The alpha byte is read and ignored: the library takes blue, green, red from each pixel.
    encoder.input_components = 4;
    encoder.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, quality < 1 ? 1 : quality > 100 ? 100 : quality, FALSE);
    jpeg_start_compress(&encoder, TRUE);
    const size_t width = static_cast<size_t>(img->width);
    while (encoder.next_scanline < encoder.image_height) {
        // The library only reads input rows; its row type lacks const.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(
            const_cast<uint32_t*>(img->pixels + encoder.next_scanline * width));
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    *out = dest.buffer;
    *length = dest.size - dest.pub.free_in_buffer;
    jpeg_destroy_compress(&encoder);
    return true;
}

}  // namespace

Img* Img_LoadJpegFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    FilePtr file(std::fopen(path, "rbe"));
    if (!file) return nullptr;
    return DecodeJpeg(file.get());
}

bool Img_EncodeJpeg(const Img* img, int quality, std::unique_ptr<uint8_t[]>* out, size_t* length) {
    if (img == nullptr || img->pixels == nullptr || img->width <= 0 || img->height <= 0 ||
        out == nullptr || length == nullptr) {
        return false;
    }
    uint8_t* bytes = nullptr;
    size_t used = 0;
    if (!EncodeJpeg(img, quality, &bytes, &used)) return false;
    out->reset(bytes);
    *length = used;
    return true;
}
