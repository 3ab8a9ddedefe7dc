// Any bytes through the in-memory PNG reader. A picture that decodes is also written back out
// and read again, which must give the same pixels (alpha forced opaque where the image has no
// alpha flag, since the writer then drops the fourth byte).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/gui/img.h"

namespace {
void Append(void* context, const uint8_t* bytes, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), bytes, bytes + length);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ImgPtr img(Img_LoadPngMem(data, size));
    if (!img) return 0;
    // Large pictures only repeat what small ones show, at a high cost per run.
    if (static_cast<int64_t>(img->width) * img->height > 1 << 20) return 0;
    std::vector<uint8_t> png;
    if (!Img_WritePng(nullptr, img.get(), &png, Append)) std::abort();
    ImgPtr back(Img_LoadPngMem(png.data(), png.size()));
    if (!back || back->width != img->width || back->height != img->height ||
        back->alpha != img->alpha) {
        std::abort();
    }
    const uint32_t force = img->alpha != 0 ? 0 : 0xFF000000u;
    for (int64_t i = 0; i < static_cast<int64_t>(img->width) * img->height; ++i) {
        if (back->pixels[i] != (img->pixels[i] | force)) std::abort();
    }
    return 0;
}
