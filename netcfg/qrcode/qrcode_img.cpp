/*
 * Cuts a centred square out of a luma plane, doubles its size on request, then binarises and
 * erodes the interior in place to prepare a QR code for reading. All argument checks come before
 * the first allocation. Upscaling swaps the working buffer for a larger one, and the buffer left
 * at the end passes to the caller.
 */
#include "netcfg/qrcode/qrcode_img.h"

#include <cstdlib>
#include <cstring>

#include "netcfg/qrcode/img_utils.h"

namespace {

constexpr uint32_t kThresholdMin = 100, kThresholdMax = 150;

void binarise_interior(uint8_t* img, int n, uint32_t threshold) {
  for (int r = 1; r < n - 1; ++r)
    for (int c = 1; c < n - 1; ++c) {
      uint8_t& p = img[static_cast<size_t>(r) * n + c];
      p = p < threshold ? 0 : 255;
    }
}

// Each (r, c) takes the AND of the eight pixels around (r + 1, c + 1); row by row, no pixel
// written is read again.
void erode(uint8_t* img, int n) {
  for (int r = 1; r <= n - 3; ++r)
    for (int c = 1; c <= n - 3; ++c) {
      // Starting from 0xFF, the AND stays 255 only when all eight pixels are 255; a single 0 gives
      // 0.
      uint8_t v = 0xFF;
      for (int dr = 0; dr < 3; ++dr)
        for (int dc = 0; dc < 3; ++dc)
          if (dr != 1 || dc != 1) v &= img[static_cast<size_t>(r + dr) * n + c + dc];
      img[static_cast<size_t>(r) * n + c] = v;
    }
}

}  // namespace

int vexo_ipc_qrcode_img_prepare(const uint8_t* luma, int stride, int size, uint8_t** out,
                                int* out_w, int* out_h, uint32_t threshold, uint32_t upscale) {
  if (!luma || !out || !out_w || !out_h) return IMG_ERR_NULL;
  if (size <= 0 || stride <= 0 || size > stride) return IMG_ERR_SIZE;
  if (threshold < kThresholdMin || threshold > kThresholdMax || upscale > 1) return IMG_ERR_MODE;
  if (upscale && size < 4) return IMG_ERR_SIZE;
  const size_t sq = static_cast<size_t>(size) * size;
  auto* square = static_cast<uint8_t*>(std::malloc(sq));
  if (!square) return IMG_ERR_NULL;
  // Stride 640 and size 480 give left 80, dropping 80 columns on each side.
  const int left = (stride - size) / 2;
  for (int r = 0; r < size; ++r)
    std::memcpy(square + static_cast<size_t>(r) * size,
                luma + static_cast<size_t>(r) * stride + left, static_cast<size_t>(size));
  int n = size;
  uint8_t* img = square;
  if (upscale) {
    n = 2 * size;
    img = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) * n));
    const int r = img ? img_yuv420_resize(square, size, size, n, n, 0, 1, img) : IMG_ERR_NULL;
    // The source square is finished with whether or not the resize worked; after a failure img may
    // be NULL, which free() accepts.
    std::free(square);
    if (r != 0) {
      std::free(img);
      return r;
    }
  }
  binarise_interior(img, n, threshold);
  erode(img, n);
  *out = img;
  *out_w = *out_h = n;
  return 0;
}
