// Images of the surface: creation, the name cache through which scripts reach their artwork,
// loading by name (the "*name" user-folder rule and the choice of decoder), the screenshot as
// JPEG, and colour texts.
//
// Every Img is one block from Img_Alloc (header, then pixels), released with Img_Free. The cache
// is a singly linked list through Img::next, newest first and never pruned: an image in it is
// shared by every caller and lives until the program ends. The cache is used only from the
// window thread, so it has no lock. The decoders live in img_png.cpp and img_jpeg.cpp.
#include "host/gui/img.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/platform/data_folder.h"
#include "common/util/str.h"
#include "host/web/http.h"
#include "host/gui/gui.h"
#include "host/gui/img_internal.h"

namespace {

constexpr char kEmptyName[] = "<--empty-->";
constexpr size_t kNameMax = sizeof(Img::name) - 1;

Img* g_cache = nullptr;

// The decoder is chosen by the name alone: only an exact ".jpg" means JPEG.
Img* LoadByExtension(const char* path) {
    const char* extension = Str_Extension(path);
    if (extension != nullptr && std::strcmp(extension, ".jpg") == 0) return Img_LoadJpegFile(path);
    return Img_LoadPngFile(path);
}

struct ColorName {
    const char* name;
    uint32_t rgb;
};

constexpr ColorName kColorNames[] = {
    {"aqua", 0x00ffff},   {"black", 0x000000}, {"blue", 0x0000ff},   {"fuchsia", 0xff00ff},
    {"gray", 0x808080},   {"green", 0x008000}, {"lime", 0x00ff00},   {"maroon", 0x800000},
    {"navy", 0x000080},   {"olive", 0x808000}, {"purple", 0x800080}, {"red", 0xff0000},
    {"silver", 0xc0c0c0}, {"teal", 0x008080},  {"white", 0xffffff},  {"yellow", 0xffff00},
};

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

}  // namespace

Img* Img_Alloc(int32_t w, int32_t h, uint32_t alpha) {
    if (w < 1 || h < 1 || w > kImgMaxSide || h > kImgMaxSide) return nullptr;
    const uint64_t pixel_bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4u;
    // The header's size is a multiple of its pointer alignment, so the pixels that follow it
    // are aligned for 32-bit access.
    static_assert(sizeof(Img) % alignof(uint32_t) == 0);
    void* block = std::malloc(sizeof(Img) + pixel_bytes);
    if (block == nullptr) return nullptr;
    Img* img = static_cast<Img*>(block);
    std::memset(img, 0, sizeof(Img));
    Str_Copy(img->name, sizeof img->name, kEmptyName);
    img->width = w;
    img->height = h;
    img->alpha = alpha;
    img->pixels = reinterpret_cast<uint32_t*>(img + 1);
    return img;
}

Img* Img_New(int32_t w, int32_t h, uint32_t alpha) {
    Img* img = Img_Alloc(w, h, alpha);
    if (img == nullptr) return nullptr;
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4u;
    // With alpha the picture starts fully transparent; without, as a white page.
    std::memset(img->pixels, alpha != 0 ? 0x00 : 0xFF, bytes);
    return img;
}

void Img_Free(Img* img) {
    std::free(img);
}

Img* Img_Get(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    // The hash is of the whole name while the stored name is cut to 63 characters: comparing the
    // stored part and the whole-name hash lets a long name find its image again instead of
    // loading (and keeping) another copy on every request.
    const uint32_t hash = static_cast<uint32_t>(Str_Hash(name));
    for (Img* img = g_cache; img != nullptr; img = img->next) {
        if (img->hash == hash && std::strncmp(img->name, name, kNameMax) == 0) return img;
    }
    Img* img = Img_Load(name);
    if (img == nullptr) return nullptr;  // not remembered: the next request tries again
    Str_Copy(img->name, sizeof img->name, name);
    img->hash = hash;
    img->next = g_cache;
    g_cache = img;
    return img;
}

Img* Img_Load(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    Img* img = nullptr;
    if (name[0] == '*') {
        // The user's own copy below the data folder wins over the shipped one.
        char path[4096];
        if (Str_Format(path, sizeof path, "%s/user/%s", Sys_DataFolder(), name + 1) >= 0) {
            img = LoadByExtension(path);
        }
        if (img == nullptr) img = LoadByExtension(name + 1);
    } else {
        img = LoadByExtension(name);
    }
    if (img != nullptr) Str_Copy(img->name, sizeof img->name, name);
    return img;
}

void Img_SendJpeg(int quality, HttpConn* conn) {
    // A resize may replace the screen image at any moment; encoding takes long, so only the copy
    // is made under the GUI lock.
    ImgPtr copy;
    {
        std::lock_guard<std::recursive_mutex> lock(Gui_Lock());
        const Img* screen = Gui_ScreenImage();
        if (screen == nullptr || screen->pixels == nullptr || screen->width <= 0 ||
            screen->height <= 0) {
            return;
        }
        copy.reset(Img_Alloc(screen->width, screen->height, screen->alpha));
        if (!copy) return;
        std::memcpy(copy->pixels, screen->pixels,
                    static_cast<size_t>(screen->width) * static_cast<size_t>(screen->height) * 4u);
    }
    std::unique_ptr<uint8_t[]> jpeg;
    size_t length = 0;
    if (!Img_EncodeJpeg(copy.get(), quality, &jpeg, &length)) return;
    Http_Write(conn, jpeg.get(), length);
}

uint32_t Img_ParseColor(const char* text) {
    if (text == nullptr || text[0] == '\0') return kOpaqueBlack;
    if (text[0] == '#') {
        unsigned red = 0, green = 0, blue = 0;
        if (std::sscanf(text + 1, "%2x%2x%2x", &red, &green, &blue) < 3) return kOpaqueBlack;
        // A field like "-1" reads as a huge value; only its low byte is a channel.
        return kOpaqueBlack | (red & 0xFFu) << 16 | (green & 0xFFu) << 8 | (blue & 0xFFu);
    }
    for (const ColorName& entry : kColorNames) {
        if (Str_ICmp(text, entry.name) == 0) return kOpaqueBlack | entry.rgb;
    }
    return kOpaqueBlack;
}
