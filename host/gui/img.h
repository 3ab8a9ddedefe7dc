// Pictures of the surface: one header and 32-bit pixels in one allocation. Pixels are stored as
// the bytes blue, green, red, alpha (a little-endian u32 reads 0xAARRGGBB), rows top-down, each
// row exactly width × 4 bytes. The alpha flag only says whether the alpha is meaningful (PNG
// colour type on output, depth on /guiinfo); drawing always uses every pixel's alpha byte.
//
// Ownership: Img_New and the loaders hand out an image that the caller frees with Img_Free
// (ImgPtr does it on scope exit). Images from the cache (Img_Get) belong to the cache and live
// until the program ends; never free them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct HttpConn;

struct Img {
    char name[64];
    uint32_t hash;
    Img* next;  // cache list
    int32_t width;
    int32_t height;
    uint32_t alpha;
    uint32_t* pixels;  // directly after the header
};

// Largest side accepted from any file or caller.
inline constexpr int32_t kImgMaxSide = 8192;

Img* Img_New(int32_t w, int32_t h, uint32_t alpha);
void Img_Free(Img* img);
struct ImgDeleter {
    void operator()(Img* img) const { Img_Free(img); }
};
using ImgPtr = std::unique_ptr<Img, ImgDeleter>;

Img* Img_Get(const char* name);
Img* Img_Load(const char* name);
Img* Img_LoadPngFile(const char* path);
Img* Img_LoadPngMem(const uint8_t* bytes, size_t length);
Img* Img_LoadJpegFile(const char* path);
// Writes img as PNG to path, or through write(context, bytes, length) when both are given.
using ImgWriteFn = void (*)(void* context, const uint8_t* bytes, size_t length);
bool Img_WritePng(const char* path, const Img* img, void* context, ImgWriteFn write);
// JPEG of img into memory at quality 0-100; false when it cannot be encoded.
bool Img_EncodeJpeg(const Img* img, int quality, std::unique_ptr<uint8_t[]>* out, size_t* length);
// The screen image as JPEG into the connection's response body.
void Img_SendJpeg(int quality, HttpConn* conn);
uint32_t Img_ParseColor(const char* text);
