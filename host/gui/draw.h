// Drawing into pictures: fill, copy, blend by the source alpha, compose with both alphas,
// background tiling and rotation. Every routine clips exactly against both pictures (negative
// positions, rectangles that reach past either edge) and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/gui/img.h"

void Draw_FillRect(Img* picture, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
void Draw_Copy(Img* dst, int32_t dx, int32_t dy, const Img* src, int32_t sx, int32_t sy, int32_t w,
               int32_t h);
void Draw_Blend(Img* dst, int32_t dx, int32_t dy, const Img* src, int32_t sx, int32_t sy, int32_t w,
                int32_t h);
void Draw_Compose(Img* dst, int32_t dx, int32_t dy, const Img* src, int32_t w, int32_t h);
// A rectangle of the screen image from the screen background image, tiled from the origin.
void Draw_TileBg(int32_t x, int32_t y, int32_t w, int32_t h);
// The same tiling with both pictures given: dst is covered with copies of bg whose corners lie
// on multiples of bg's size, inside (x, y, w, h) only.
void Draw_TileFrom(Img* dst, const Img* bg, int32_t x, int32_t y, int32_t w, int32_t h);
void Draw_Image(const Img* src, Img* dst, int32_t x, int32_t y);
void Draw_Rotate(const Img* src, Img* dst, double degrees);

// One run of n pixels: src blended over dst by src's alpha (dst alpha kept), and src composed
// over dst with both alphas.
void Draw_BlendRow(uint32_t* dst, const uint32_t* src, size_t n);
// The instruction sets the blend has a path for. Draw_BlendRow takes the best this CPU runs;
// Draw_BlendRowOn takes the one named (or the next lower one the CPU runs), so that tests hold
// every path to the same bytes.
enum class DrawIsa : uint8_t { Scalar, Sse2, Avx2 };
DrawIsa Draw_BestIsa();
void Draw_BlendRowOn(DrawIsa isa, uint32_t* dst, const uint32_t* src, size_t n);
void Draw_ComposeRow(uint32_t* dst, const uint32_t* src, size_t n);
// One bilinear sample of the four neighbours at fractions fx, fy (each 0..1), all four bytes.
uint32_t Draw_Bilinear(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, double fx,
                       double fy);
