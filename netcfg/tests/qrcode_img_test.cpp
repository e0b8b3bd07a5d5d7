// QR-code image preparation and the image utilities: crop position, borders, the binarised and
// eroded interior, the refusals that keep every read inside the caller's buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "netcfg/qrcode/img_utils.h"
#include "netcfg/qrcode/qrcode_img.h"

namespace {

// The crop is centred across the width only: (640 - 360) / 2 = 140 columns are left out on each
// side, and the rows start at 0.
TEST(QrcodeImg, PrepareCropsTheTopCentreSquareAndCleansItsInterior) {
  const int w = 640, h = 360;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
  // Neighbouring pixels differ in this pattern, so a crop that is off by one column or row shows
  // up in the border checks.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) luma[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(c ^ r);
  for (uint32_t up : {0u, 1u}) {
    uint8_t* out = nullptr;
    int ow = 0, oh = 0;
    // On success the buffer belongs to the caller, who releases it with free().
    ASSERT_EQ(vexo_ipc_qrcode_img_prepare(luma.data(), w, 360, &out, &ow, &oh, 128, up), 0);
    const int n = up ? 720 : 360;
    ASSERT_EQ(ow, n);
    ASSERT_EQ(oh, n);
    // Only without doubling does a border pixel match one source pixel directly.
    if (!up) {
      // Columns 140 to 499 of rows 0 to 359; the border keeps its grey values.
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(out[k], luma[140 + k]) << k;
        EXPECT_EQ(out[static_cast<size_t>(k) * n], luma[static_cast<size_t>(k) * w + 140]) << k;
      }
    }
    // The eroded interior holds only black and white (its last row and column AND in the
    // grey border).
    int grey = 0;
    for (int r = 1; r < n - 3; ++r)
      for (int c = 1; c < n - 3; ++c) {
        const uint8_t v = out[static_cast<size_t>(r) * n + c];
        // Counts the grey pixels instead of checking each one, which keeps a failure to a single
        // message.
        grey += v != 0 && v != 255;
      }
    EXPECT_EQ(grey, 0) << up;
    std::free(out);
  }
}

TEST(QrcodeImg, PrepareRefusals) {
  std::vector<uint8_t> luma(64 * 64, 200);
  uint8_t* out = nullptr;
  int ow, oh;
  // Each row spoils one argument of a call that is otherwise in order: a null picture, a zero size
  // or stride, a stride of 32 under a size of 64, thresholds 99 and 151, a doubling flag of 2, and
  // a size of 3 with doubling.
  struct Case {
    const uint8_t* luma;
    int stride, size;
    uint32_t threshold, up;
    int result;
  } cases[] = {
      {nullptr, 64, 32, 128, 0, IMG_ERR_NULL},     {luma.data(), 64, 0, 128, 0, IMG_ERR_SIZE},
      {luma.data(), 0, 32, 128, 0, IMG_ERR_SIZE},  {luma.data(), 32, 64, 128, 0, IMG_ERR_SIZE},
      {luma.data(), 64, 32, 99, 0, IMG_ERR_MODE},  {luma.data(), 64, 32, 151, 0, IMG_ERR_MODE},
      {luma.data(), 64, 32, 128, 2, IMG_ERR_MODE}, {luma.data(), 64, 3, 128, 1, IMG_ERR_SIZE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        vexo_ipc_qrcode_img_prepare(c.luma, c.stride, c.size, &out, &ow, &oh, c.threshold, c.up),
        c.result)
        << c.stride << " " << c.size << " " << c.threshold << " " << c.up;
  }
}

TEST(ImgUtils, ResizeConvertDrawCropOverlay) {
  // A 4:2:0 picture takes w * h luma bytes and half as many for chroma, hence the 3 / 2.
  std::vector<uint8_t> src(100 * 50 * 3 / 2, 90), dst(200 * 100 * 3 / 2);
  EXPECT_EQ(img_yuv420_resize(src.data(), 100, 50, 200, 100, 1, 1, dst.data()), 0);
  EXPECT_EQ(dst[12345], 90);  // a flat picture stays flat
  // Halving the width but not the height changes the shape of the picture, which this mode
  // refuses.
  EXPECT_EQ(img_yuv420_resize(src.data(), 100, 50, 50, 50, 0, 0, dst.data()), IMG_ERR_ASPECT);
  EXPECT_EQ(img_yuv420_resize(src.data(), 100, 50, 200, 100, 0, 2, dst.data()), IMG_ERR_MODE);
  EXPECT_EQ(img_yuv420_resize(src.data(), 2, 2, 4, 4, 0, 1, dst.data()), IMG_ERR_SIZE);
  EXPECT_EQ(img_yuv420_resize(nullptr, 100, 50, 200, 100, 0, 0, dst.data()), IMG_ERR_NULL);

  // Chroma 128 means no colour, so a grey of 128 must come out equal in B, G and R.
  const uint8_t y[4] = {128, 128, 128, 128}, u = 128, v = 128;
  uint8_t b[4], g[4], r[4];
  ASSERT_EQ(img_yuv420_to_rgb(y, &u, &v, 2, 2, b, g, r), 0);
  EXPECT_EQ(b[3], 128);
  EXPECT_EQ(g[3], 128);
  EXPECT_EQ(r[3], 128);

  std::vector<uint8_t> plane(10 * 10, 255);
  // Both corners belong to the outline, so on a plane 10 wide the largest column is 9 and out_of,
  // with 10, is refused.
  const IMG_RECT_S in{2, 2, 5, 6}, out_of{2, 2, 10, 6};
  ASSERT_EQ(img_clear_rects(plane.data(), 10, 10, 1, &in), 0);
  EXPECT_EQ(plane[2 * 10 + 2], 0);  // corners and sides
  EXPECT_EQ(plane[6 * 10 + 5], 0);
  EXPECT_EQ(plane[4 * 10 + 3], 255);  // inside untouched
  EXPECT_EQ(img_clear_rects(plane.data(), 10, 10, 1, &out_of), IMG_ERR_SIZE);

  std::vector<uint8_t> nv(8 * 8 * 3 / 2), cut(64);
  // The 96 bytes all differ, so a copied value tells which position it came from.
  for (size_t k = 0; k < nv.size(); ++k) nv[k] = static_cast<uint8_t>(k);
  const IMG_RECT_S rc{2, 2, 6, 6};
  ASSERT_EQ(img_crop_yuv420(nv.data(), 8, 8, &rc, cut.data()), 0);
  EXPECT_EQ(cut[0], nv[2 * 8 + 2]);
  // The crop is 6 - 2 = 4 pixels each way, without its second corner. Its luma therefore fills 16
  // bytes and the chroma begins at cut[16].
  EXPECT_EQ(cut[16], nv[64 + 1 * 8 + 2]);  // chroma row y0 / 2 at column x0
  // The second corner must still lie inside the picture, so 8 on a width of 8 is refused.
  const IMG_RECT_S past{2, 2, 8, 6};
  EXPECT_EQ(img_crop_yuv420(nv.data(), 8, 8, &past, cut.data()), IMG_ERR_SIZE);

  std::vector<uint8_t> rgb(4 * 4 * 3, 7);
  // Bit 15 marks a pixel to be drawn and each colour has five bits. Red 31 becomes 31 << 3 = 248.
  const uint16_t bmp[4] = {0x8000 | (31 << 10), 0x0000, 0x801F, 0x7FFF};
  ASSERT_EQ(img_overlay_bitmap_rgb24(rgb.data(), 4, 4, bmp, 0, 0, 2, 2), 0);
  EXPECT_EQ(rgb[0], 248);  // R of the first pixel
  EXPECT_EQ(rgb[3], 7);    // bit 15 clear: unchanged
  EXPECT_EQ(img_overlay_bitmap_rgb24(rgb.data(), 4, 4, bmp, 1, 0, 2, 2), IMG_ERR_SIZE);
}

}  // namespace
