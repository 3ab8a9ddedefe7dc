// What the picture loaders share inside the image module: the one allocator behind every Img.
//
// An Img is one malloc block, the header followed by width × height 32-bit pixels, so Img_Free is
// a single free. The size is worked out in 64 bits and both sides are bounded by kImgMaxSide, so
// a file's header can never make the block smaller than the rows later written into it.
#pragma once

#include <cstdint>

#include "host/gui/img.h"

// A new image whose pixels are not yet set (the loaders write every row); null when a side is
// below 1 or above kImgMaxSide, or when memory runs out. Named "<--empty-->", hash 0, no link.
Img* Img_Alloc(int32_t w, int32_t h, uint32_t alpha);
