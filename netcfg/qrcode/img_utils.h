// Image utilities on caller buffers: YUV 4:2:0 resize (nearest or bicubic), conversion to RGB
// planes, rectangle outlines, cropping and an ARGB1555 bitmap overlay.
#pragma once

#include <cstdint>

extern "C" {

enum {
  IMG_ERR_SIZE = -1202,    // bad size or position
  IMG_ERR_NULL = -1203,    // NULL buffer (also: no memory)
  IMG_ERR_ASPECT = -1205,  // the aspect ratio of a resize differs
  IMG_ERR_MODE = -1206,    // bad mode or option
};

typedef struct {
  int x0, y0, x1, y1;  // corners, inclusive
} IMG_RECT_S;

// Y (w x h), then U and V (w/2 x h/2 each). mode 0 nearest neighbour, 1 bicubic luma (at least
// 4 x 4 source pixels) with nearest-neighbour chroma; with_chroma 1 also makes U and V (even
// sizes only).
int img_yuv420_resize(const uint8_t* src, int sw, int sh, int dw, int dh, int with_chroma,
                      uint32_t mode, uint8_t* dst);
// Planar B, G, R of width x height (even sizes).
int img_yuv420_to_rgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                      uint8_t* b_plane, uint8_t* g_plane, uint8_t* r_plane);
// Draws the outline of each rectangle with value 0; every rectangle must lie in the plane.
int img_clear_rects(uint8_t* luma, int stride, int height, int count, const IMG_RECT_S* rects);
// Copies the rectangle's (x1 - x0) x (y1 - y0) luma bytes, then (y1 - y0) / 2 rows of
// interleaved chroma (semi-planar source: h/2 rows of w bytes after the luma).
int img_crop_yuv420(const uint8_t* src, int w, int h, const IMG_RECT_S* rect, uint8_t* dst);
// Pixels with bit 15 set are written as RGB (5 bits each, << 3) over the image's top-left
// corner; only x = y = 0 is defined (any other position gives -1202).
int img_overlay_bitmap_rgb24(uint8_t* rgb, int width, int height, const uint16_t* bitmap, int x,
                             int y, int bw, int bh);

}  // extern "C"
