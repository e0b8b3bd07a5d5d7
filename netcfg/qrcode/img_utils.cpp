/*
 * Resizes, crops and converts YUV 4:2:0 images, zeroes rectangle outlines in a luma plane and lays
 * a 16-bit bitmap over RGB. The functions share no state and write only to buffers the caller
 * supplies and sizes. Arguments are checked before anything is written, so a refusal leaves the
 * output as it was. Resizing and conversion take U and V as separate planes, while cropping takes
 * one plane of interleaved pairs, so the two layouts must not be mixed.
 */
#include "netcfg/qrcode/img_utils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Cubic convolution kernel with a = -1, in 1/256 steps.
int cubic_weight(double x) {
  // The weight is 256 at 0, 160 at 0.5, 0 at 1 and -32 at 1.5, so a point midway between two
  // pixels takes -32, 160, 160, -32, which add up to 256.
  const double a = std::fabs(x);
  double w = 0;
  if (a < 1)
    w = 1 - 2 * a * a + a * a * a;
  else if (a < 2)
    w = 4 - 8 * a + 5 * a * a - a * a * a;
  return static_cast<int>(w * 256);
}

struct Taps {
  int at;  // source index of the second of the four taps
  int w[4];
};

std::vector<Taps> taps(int dn, int sn) {
  std::vector<Taps> t(static_cast<size_t>(dn));
  for (int j = 0; j < dn; ++j) {
    const double s = static_cast<double>(j) * sn / dn;
    const int whole = static_cast<int>(s);
    const double f = s - whole;
    // Keeps the taps at - 1 to at + 2 inside 0 to sn - 1, which needs sn of at least 4. From 6
    // pixels to 4, j = 1 falls on 1.5 and uses pixels 0 to 3.
    t[j].at = whole < 1 ? 1 : whole > sn - 3 ? sn - 3 : whole;
    t[j].w[0] = cubic_weight(f + 1);
    t[j].w[1] = cubic_weight(f);
    t[j].w[2] = cubic_weight(f - 1);
    t[j].w[3] = cubic_weight(f - 2);
  }
  return t;
}

void bicubic_luma(const uint8_t* src, int sw, int sh, int dw, int dh, uint8_t* dst) {
  const std::vector<Taps> cols = taps(dw, sw), rows = taps(dh, sh);
  for (int i = 0; i < dh; ++i)
    for (int j = 0; j < dw; ++j) {
      int64_t sum = 0;
      for (int r = 0; r < 4; ++r) {
        const uint8_t* line = src + static_cast<size_t>(rows[i].at - 1 + r) * sw;
        int64_t row = 0;
        for (int c = 0; c < 4; ++c)
          row += static_cast<int64_t>(cols[j].w[c]) * line[cols[j].at - 1 + c];
        sum += row * rows[i].w[r];
      }
      // Two weights in 1/256 steps scale the sum by 65536, hence the shift by 16. Negative weights
      // can push it below 0 or past 255, so it is clamped.
      dst[static_cast<size_t>(i) * dw + j] = sum >= (1 << 24) ? 255
                                             : sum < 0        ? 0
                                                              : static_cast<uint8_t>(sum >> 16);
    }
}

int clampi(int v, int lo, int hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// One scale, taken from the widths, serves both axes. From 640x480 to 320x300 it is 0.5, and rows
// 240 to 299 are clamped to the last source row.
void nearest_plane(const uint8_t* src, int sw, int sh, int dw, int dh, double s, uint8_t* dst) {
  for (int i = 0; i < dh; ++i) {
    const int si = clampi(static_cast<int>(i / s), 0, sh - 1);
    for (int j = 0; j < dw; ++j)
      dst[static_cast<size_t>(i) * dw + j] =
          src[static_cast<size_t>(si) * sw + clampi(static_cast<int>(j / s), 0, sw - 1)];
  }
}

// Bicubic's chroma: nearest neighbour by integer position.
void chroma_by_index(const uint8_t* src, int sw, int sh, int dw, int dh, uint8_t* dst) {
  const int scw = sw / 2, sch = sh / 2, dcw = dw / 2, dch = dh / 2;
  for (int i = 0; i < dch; ++i) {
    // Chroma indexes are mapped with the luma sizes, whose ratio is the same; the 64-bit product
    // cannot overflow.
    const int si = clampi(static_cast<int>(static_cast<int64_t>(i) * sh / dh), 0, sch - 1);
    for (int j = 0; j < dcw; ++j) {
      const int sj = clampi(static_cast<int>(static_cast<int64_t>(j) * sw / dw), 0, scw - 1);
      dst[static_cast<size_t>(i) * dcw + j] = src[static_cast<size_t>(si) * scw + sj];
    }
  }
}

uint8_t clamp_byte(double v) {
  const int i = static_cast<int>(v + 0.5);
  return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
}

}  // namespace

int img_yuv420_resize(const uint8_t* src, int sw, int sh, int dw, int dh, int with_chroma,
                      uint32_t mode, uint8_t* dst) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return IMG_ERR_SIZE;
  // Whole quotients are compared, so 640x480 and 320x300 both give 0 and pass.
  if (sh / sw != dh / dw) return IMG_ERR_ASPECT;
  if (mode > 1) return IMG_ERR_MODE;
  if (!src || !dst) return IMG_ERR_NULL;
  // The four taps need four source pixels; the planes' layout needs even sizes.
  if (mode == 1 && (sw < 4 || sh < 4)) return IMG_ERR_SIZE;
  if (with_chroma && ((sw | sh | dw | dh) & 1)) return IMG_ERR_SIZE;
  const size_t sy = static_cast<size_t>(sw) * sh, dy = static_cast<size_t>(dw) * dh;
  // U follows Y and V follows U, each a quarter of Y's size, so with chroma dst needs dw * dh * 3
  // / 2 bytes.
  const size_t sc = sy / 4, dc = dy / 4;
  if (mode == 1) {
    bicubic_luma(src, sw, sh, dw, dh, dst);
    if (with_chroma) {
      chroma_by_index(src + sy, sw, sh, dw, dh, dst + dy);
      chroma_by_index(src + sy + sc, sw, sh, dw, dh, dst + dy + dc);
    }
    return 0;
  }
  const double s = static_cast<double>(dw) / sw;
  nearest_plane(src, sw, sh, dw, dh, s, dst);
  if (with_chroma) {
    nearest_plane(src + sy, sw / 2, sh / 2, dw / 2, dh / 2, s, dst + dy);
    nearest_plane(src + sy + sc, sw / 2, sh / 2, dw / 2, dh / 2, s, dst + dy + dc);
  }
  return 0;
}

int img_yuv420_to_rgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                      uint8_t* b_plane, uint8_t* g_plane, uint8_t* r_plane) {
  if (!y || !u || !v || !b_plane || !g_plane || !r_plane) return IMG_ERR_NULL;
  if (width <= 0 || height <= 0 || ((width | height) & 1)) return IMG_ERR_SIZE;
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      const size_t p = static_cast<size_t>(i) * width + j;
      // A 2x2 block shares one chroma sample: at width 8, row 5, column 7 is luma 47 and chroma 2
      // * 4 + 3 = 11.
      const size_t c = static_cast<size_t>(i / 2) * (width / 2) + j / 2;
      const double Y = y[p], U = u[c] - 128.0, V = v[c] - 128.0;
      // Full-range BT.601 factors: Y 100, U 128, V 228 gives red 240, green 29, blue 100.
      b_plane[p] = clamp_byte(Y + 1.772 * U);
      g_plane[p] = clamp_byte(Y - 0.34414 * U - 0.71414 * V);
      r_plane[p] = clamp_byte(Y + 1.402 * V);
    }
  return 0;
}

int img_clear_rects(uint8_t* luma, int stride, int height, int count, const IMG_RECT_S* rects) {
  if (!luma || !rects) return IMG_ERR_NULL;
  if (stride < 1 || height < 1) return IMG_ERR_SIZE;
  for (int k = 0; k < count; ++k) {
    const IMG_RECT_S& r = rects[k];
    if (r.x0 < 0 || r.y0 < 0 || r.x1 >= stride || r.y1 >= height || r.x0 > r.x1 || r.y0 > r.y1)
      return IMG_ERR_SIZE;
  }
  auto px = [&](int x, int y) -> uint8_t& { return luma[static_cast<size_t>(y) * stride + x]; };
  for (int k = 0; k < count; ++k) {
    const IMG_RECT_S& r = rects[k];
    // Each side stops short of the corner where the next begins. (2,3) to (5,6), corners included,
    // zeroes 12 pixels, and a single point zeroes none.
    for (int x = r.x0; x < r.x1; ++x) px(x, r.y0) = 0;
    for (int y = r.y0; y < r.y1; ++y) px(r.x1, y) = 0;
    for (int x = r.x1; x > r.x0; --x) px(x, r.y1) = 0;
    for (int y = r.y1; y > r.y0; --y) px(r.x0, y) = 0;
  }
  return 0;
}

int img_crop_yuv420(const uint8_t* src, int w, int h, const IMG_RECT_S* rect, uint8_t* dst) {
  if (!src || !rect || !dst) return IMG_ERR_NULL;
  const IMG_RECT_S& r = *rect;
  if (w <= 0 || h <= 0 || r.x1 >= w || r.y1 >= h || r.x0 < 0 || r.y0 < 0 || r.x0 > r.x1 ||
      r.y0 > r.y1)
    return IMG_ERR_SIZE;
  // Column x1 and row y1 are left out: 10 to 30 copies columns 10 to 29.
  const int cw = r.x1 - r.x0, ch = r.y1 - r.y0;
  for (int i = 0; i < ch; ++i)
    std::memcpy(dst + static_cast<size_t>(i) * cw, src + static_cast<size_t>(r.y0 + i) * w + r.x0,
                static_cast<size_t>(cw));
  // Chroma rows are w bytes of interleaved pairs, half as many as luma rows. An even x0 makes the
  // copy start on a whole pair.
  const uint8_t* chroma = src + static_cast<size_t>(w) * h;
  uint8_t* out = dst + static_cast<size_t>(cw) * ch;
  for (int i = 0; i < ch / 2; ++i)
    std::memcpy(out + static_cast<size_t>(i) * cw,
                chroma + static_cast<size_t>(r.y0 / 2 + i) * w + r.x0, static_cast<size_t>(cw));
  return 0;
}

int img_overlay_bitmap_rgb24(uint8_t* rgb, int width, int height, const uint16_t* bitmap, int x,
                             int y, int bw, int bh) {
  if (!rgb || !bitmap) return IMG_ERR_NULL;
  if (width <= 0 || height <= 0 || width < bw || height < bh || x < 0 || y < 0 || bw < 0 || bh < 0)
    return IMG_ERR_SIZE;
  // Another position had no defined placement: refused rather than drawn somewhere.
  if (x != 0 || y != 0) return IMG_ERR_SIZE;
  for (int i = 0; i < bh; ++i)
    for (int j = 0; j < bw; ++j) {
      const uint16_t p = bitmap[static_cast<size_t>(i) * bw + j];
      // Bit 15 marks a pixel to draw. The five-bit fields are shifted up by 3, so 0xFC00 writes
      // 248, 0, 0.
      if (!(p & 0x8000)) continue;
      uint8_t* o = rgb + (static_cast<size_t>(i) * width + j) * 3;
      o[0] = static_cast<uint8_t>(((p >> 10) & 0x1F) << 3);
      o[1] = static_cast<uint8_t>(((p >> 5) & 0x1F) << 3);
      o[2] = static_cast<uint8_t>((p & 0x1F) << 3);
    }
  return 0;
}
