// Fuzzes the QR-code preparation and the image utilities with sizes, positions and modes from
// the input; each works on a buffer of exactly the size its arguments call for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netcfg/qrcode/img_utils.h"
#include "netcfg/qrcode/qrcode_img.h"

namespace {
int small(const uint8_t* d, int k) {
  return static_cast<int8_t>(d[k]);  // -128..127: negatives and zero too
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const int a = small(data, 0), b = small(data, 1), c = small(data, 2), d = small(data, 3);
  const uint32_t mode = data[4] % 3, threshold = 95 + data[5] % 60, up = data[6] % 3;
  // Prepare: the plane holds stride x size bytes.
  if (a > 0 && b > 0) {
    std::vector<uint8_t> luma(static_cast<size_t>(a) * b, data[7]);
    uint8_t* out = nullptr;
    int w, h;
    if (vexo_ipc_qrcode_img_prepare(luma.data(), a, b, &out, &w, &h, threshold, up) == 0)
      std::free(out);
  }
  // Resize: a source of a x b, a destination of c x d, with chroma when even.
  if (a > 0 && b > 0 && c > 0 && d > 0) {
    std::vector<uint8_t> src(static_cast<size_t>(a) * b * 3 / 2 + 1, data[8]);
    std::vector<uint8_t> dst(static_cast<size_t>(c) * d * 3 / 2 + 1);
    img_yuv420_resize(src.data(), a, b, c, d, data[9] & 1, mode, dst.data());
  }
  // Rectangles, crop and overlay inside an a x b plane.
  if (a > 0 && b > 0) {
    std::vector<uint8_t> plane(static_cast<size_t>(a) * b * 3 / 2);
    const IMG_RECT_S r{small(data, 8) % 130, small(data, 9) % 130, small(data, 10) % 130,
                       small(data, 11) % 130};
    img_clear_rects(plane.data(), a, b, 1, &r);
    std::vector<uint8_t> out(static_cast<size_t>(a) * b * 3 / 2);
    img_crop_yuv420(plane.data(), a, b, &r, out.data());
    std::vector<uint8_t> rgb(static_cast<size_t>(a) * b * 3);
    const int bw = c > 0 ? c : 1, bh = d > 0 ? d : 1;
    std::vector<uint16_t> bmp(static_cast<size_t>(bw) * bh, 0x8421);
    img_overlay_bitmap_rgb24(rgb.data(), a, b, bmp.data(), data[4] & 1, data[5] & 1, bw, bh);
  }
  return 0;
}
