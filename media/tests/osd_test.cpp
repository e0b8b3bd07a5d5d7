// OSD: text layout on region canvases, font bounds, GB2312 conversion, the BMP loader, the status
// icons.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media/osd/bmp_loader.h"
#include "media/osd/osd_canvas.h"
#include "media/osd/osd_icon.h"
#include "media_test_env.h"
#include "platform/soc/mi_rgn.h"
#include "platform/soc/soc_trace.h"

namespace {

// A region of its own for drawing tests.
struct Canvas {
  int handle;
  MI_RGN_CanvasInfo_t info{};
  Canvas(int h, uint32_t w, uint32_t ht, uint32_t fmt = E_MI_RGN_PIXEL_FORMAT_ARGB4444)
      : handle(h) {
    MI_RGN_Attr_t a{};
    a.stOsdInitParam = {fmt, w, ht};
    MI_RGN_Create(MI_RGN_HANDLE(h), &a);
    OSD_RgnRegister(h, &a);
    OSD_GetCanvas(h, &info);
  }
  ~Canvas() { MI_RGN_Destroy(MI_RGN_HANDLE(handle)); }
  uint16_t px(int x, int y) const {
    return reinterpret_cast<const uint16_t*>(info.virtAddr)[size_t(y) * info.u32Stride / 2 + x];
  }
  // Columns [x0, x1) that hold a drawn pixel in rows [y0, y1).
  bool any(int x0, int x1, int y0, int y1) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (px(x, y)) return true;
    return false;
  }
};

class OsdTest : public mt::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_EQ(OSD_RgnInit(), 0);
    _OSD_BitmapFile_DeInit();
    _OSD_BitmapFile_Init();  // the fonts of this test's root
  }
};

TEST_F(OsdTest, StampGlyphsAdvanceSeventeenPixelsFromOneOne) {
  Canvas one(100, 600, 40), many(101, 600, 40);
  OSD_DrawText(one.handle, 0, 0, "8", 0xFFFF, 1);
  OSD_DrawText(many.handle, 0, 0, "12-05-2024 88:00:09", 0xFFFF, 1);
  EXPECT_FALSE(one.any(0, 600, 0, 1));    // top margin
  EXPECT_FALSE(one.any(0, 1, 0, 40));     // left margin
  EXPECT_FALSE(one.any(17, 600, 0, 40));  // a 16-pixel glyph
  // The 12th character ('8') is the single glyph moved right by 11 x 17 pixels.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 17; ++x) ASSERT_EQ(many.px(x + 11 * 17, y), one.px(x, y)) << x << "," << y;
  EXPECT_TRUE(many.any(1 + 18 * 17, 1 + 18 * 17 + 16, 0, 40));  // the 19th glyph
  EXPECT_FALSE(many.any(1 + 19 * 17, 600, 0, 40));
}

TEST_F(OsdTest, LongTextWrapsAfterThirtyTwoCharactersAndControlsEndIt) {
  Canvas c(102, 600, 80);
  OSD_DrawText(c.handle, 0, 0, std::string(40, 'H').c_str(), 0xFFFF, 0);
  EXPECT_TRUE(c.any(1 + 31 * 9, 1 + 32 * 9, 1, 17));  // 32 on the first line
  EXPECT_FALSE(c.any(1 + 32 * 9, 600, 0, 80));
  EXPECT_TRUE(c.any(1 + 7 * 9, 1 + 8 * 9, 18, 34));  // 8 on the second, one line of 16 + 1 below
  EXPECT_FALSE(c.any(1 + 8 * 9, 600, 18, 80));
  Canvas d(103, 600, 40);
  OSD_DrawText(d.handle, 0, 0, "AB\nCD", 0xFFFF, 0);
  EXPECT_TRUE(d.any(1 + 9, 1 + 18, 0, 40));
  EXPECT_FALSE(d.any(1 + 18, 600, 0, 40));
}

TEST_F(OsdTest, GlyphsAreClippedAtTheCanvasEdge) {
  Canvas c(104, 64, 40);
  OSD_DrawText(c.handle, 64 - 2, 0, "HHHH", 0xFFFF, 1);  // the first glyph starts at x = 63
  EXPECT_TRUE(c.any(63, 64, 0, 40) || !c.any(0, 64, 0, 40));
  EXPECT_FALSE(c.any(0, 63, 0, 40));
  EXPECT_EQ(OSD_DrawPixel(c.handle, 64, 0, 0xFFFF), 1);
  EXPECT_EQ(OSD_DrawPixel(1023, 0, 0, 0xFFFF), 1);  // a free slot
  EXPECT_EQ(OSD_DrawText(2000, 0, 0, "x", 0xFFFF, 0), 1);
}

TEST_F(OsdTest, FourBitCanvasTakesOddPixelsInTheHighNibble) {
  Canvas c(105, 16, 4, E_MI_RGN_PIXEL_FORMAT_I4);
  auto* b = static_cast<uint8_t*>(c.info.virtAddr);
  b[1] = 0x0A;
  OSD_DrawPixel(c.handle, 3, 0, 5);
  EXPECT_EQ(b[1], 0x5A);
  OSD_DrawPixel(c.handle, 2, 0, 7);
  EXPECT_EQ(b[1], 0x57);
}

TEST(OsdText, ConversionToGb2312) {
  uint8_t out[16];
  // With the UTF-8 mark, characters are looked up: the mark itself has no code (FF FF), U+4E2D is
  // D6D0.
  EXPECT_EQ(OSD_ConvertText("\xEF\xBB\xBF\xE4\xB8\xAD"
                            "A",
                            out, sizeof out),
            3);
  const uint8_t want[] = {0xFF, 0xFF, 0xD6, 0xD0, 'A', 0};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
  EXPECT_EQ(OSD_ConvertText("\xEF\xBB\xBF\xF0\x9F\x98\x80", out, sizeof out), -1);
  // Other multi-byte text is taken as GB2312 already and copied.
  EXPECT_EQ(OSD_ConvertText("\xD6\xD0", out, sizeof out), 2);
  EXPECT_EQ(out[0], 0xD6);
  struct {
    const char* text;
    int cls;
  } cases[] = {{nullptr, 3},        {"plain", 0},    {"\xEF\xBB\xBFx", 1},
               {"\xE4\xB8\xAD", 2}, {"\xFF\xFE", 2}, {"\xF0\x9F\x98\x80", 0}};
  for (auto& c : cases) EXPECT_EQ(OSD_TextEncoding(c.text), c.cls) << (c.text ? c.text : "null");
}

TEST_F(OsdTest, CharactersBeyondAShortFontFileAreBlank) {
  Canvas c(106, 200, 40);
  OSD_DrawText(c.handle, 0, 0, "\xD6\xD0", 0xFFFF,
               0);  // row 0xD6 lies past the symbol rows of the file
  EXPECT_FALSE(c.any(0, 200, 0, 40));
  OSD_DrawText(c.handle, 0, 0, "\xA1\xA2", 0xFFFF, 0);  // a symbol row: in the file
  EXPECT_TRUE(c.any(0, 200, 0, 40));
}

// BMP bytes written by hand: w x h pixels of bpp bits, rows bottom-up padded to 4 bytes.
std::vector<uint8_t> bmp(int w, int h, int bpp, const std::vector<uint8_t>& pixels_top_down,
                         uint32_t compression = 0, int32_t height_field = 0) {
  int row = (w * bpp / 8 + 3) & ~3;
  std::vector<uint8_t> f(54 + size_t(row) * h, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, uint32_t(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(height_field ? height_field : h));
  f[26] = 1;
  f[28] = uint8_t(bpp);
  put32(30, compression);
  int bytes = bpp / 8;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * bytes; ++x)
      f[54 + size_t(h - 1 - y) * row + x] = pixels_top_down[size_t(y) * w * bytes + x];
  return f;
}

class BmpTest : public mt::MediaTest {
 protected:
  std::string put(const std::string& name, const std::vector<uint8_t>& data) {
    std::ofstream(dev("/" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return "/" + name;
  }
};

TEST_F(BmpTest, TwentyFourBitPixelsConvertToTheRequestedFormat) {
  // top-down: blue, red / green, white
  auto path = put("a.bmp", bmp(2, 2, 24, {0xFF, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0xFF, 0xFF}));
  uint16_t px[4];
  OSD_SURFACE_S s{2, 2, 0, reinterpret_cast<uint8_t*>(px)};
  ASSERT_EQ(OSD_LoadBMPEx(path.c_str(), &s, OSD_PF_565), 0);
  EXPECT_EQ(s.stride, 4u);
  EXPECT_EQ(px[0], 0x001F);
  EXPECT_EQ(px[1], 0xF800);
  EXPECT_EQ(px[2], 0x07E0);
  EXPECT_EQ(px[3], 0xFFFF);
  OSD_SURFACE_S s4{2, 2, 0, reinterpret_cast<uint8_t*>(px)};
  ASSERT_EQ(OSD_LoadBMPEx(path.c_str(), &s4, OSD_PF_4444), 0);
  EXPECT_EQ(px[1], 0xFF00);  // pure red: the icons' transparent colour
  uint8_t px32[16];
  OSD_SURFACE_S s8{2, 2, 0, px32};
  ASSERT_EQ(OSD_LoadBMPEx(path.c_str(), &s8, OSD_PF_8888), 0);
  EXPECT_EQ(px32[3], 255);
  EXPECT_EQ(px32[7], 255);
}

TEST_F(BmpTest, UnusableFilesAreRefused) {
  uint16_t px[64];
  struct Case {
    std::vector<uint8_t> data;
    const char* why;
  };
  std::vector<Case> cases = {
      {bmp(2, 2, 8, std::vector<uint8_t>(4)), "8-bit"},
      {bmp(2, 2, 24, std::vector<uint8_t>(12), 1), "RLE"},
      {bmp(2, 2, 24, std::vector<uint8_t>(12), 0, -2), "top-down (negative height)"},
      {{'B', 'M', 1, 2, 3}, "too short"},
      {{'P', 'K', 3, 4}, "not a bitmap"},
  };
  for (auto& c : cases) {
    OSD_SURFACE_S s{8, 8, 0, reinterpret_cast<uint8_t*>(px)};
    EXPECT_EQ(OSD_LoadBMPEx(put("bad.bmp", c.data).c_str(), &s, OSD_PF_4444), -1) << c.why;
  }
  // A picture larger than the buffer its surface names is refused, not written past the buffer.
  OSD_SURFACE_S small{2, 2, 0, reinterpret_cast<uint8_t*>(px)};
  EXPECT_EQ(OSD_LoadBMPEx(put("big.bmp", bmp(8, 8, 24, std::vector<uint8_t>(192))).c_str(), &small,
                          OSD_PF_4444),
            -1);
  OSD_SURFACE_S canvas{4, 4, 8, reinterpret_cast<uint8_t*>(px)};
  EXPECT_EQ(OSD_LoadBMPCanvas("/big.bmp", &canvas, OSD_PF_4444), -1);
}

TEST_F(BmpTest, ATruncatedFileLoadsWithBlankRows) {
  auto data = bmp(4, 4, 24, std::vector<uint8_t>(48, 0xFF));
  data.resize(data.size() - 20);
  uint16_t px[16];
  std::memset(px, 0xAB, sizeof px);
  OSD_SURFACE_S s{4, 4, 0, reinterpret_cast<uint8_t*>(px)};
  EXPECT_EQ(OSD_LoadBMPEx(put("cut.bmp", data).c_str(), &s, OSD_PF_565), 0);
  EXPECT_EQ(px[15], 0xFFFF);  // the last row is stored first in the file
  EXPECT_EQ(px[0], 0x0000);   // the first row was cut off
}

TEST(BmpNames, ExtensionsAreCaseSensitive) {
  EXPECT_STREQ(GetExtName("LOCK_L.BMP"), "BMP");
  EXPECT_STREQ(GetExtName("noext"), "oext");
  EXPECT_EQ(GetExtName(nullptr), nullptr);
  OSD_SURFACE_S s{};
  EXPECT_EQ(LoadImageEx("/customer/res/LOCK_L.BMP", &s, OSD_PF_4444), -1);
}

class IconTest : public OsdTest {
 protected:
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      if (gOsdIcon.row[i].shown) OSD_HideIcon(i);
      gOsdIcon.row[i].blink = -1;
      gOsdIcon.row[i].display = -1;
    }
    OsdTest::TearDown();
  }
  static bool region(int h) {
    MI_RGN_CanvasInfo_t c{};
    return MI_RGN_GetCanvasInfo(MI_RGN_HANDLE(h), &c) == MI_SUCCESS;
  }
};

TEST_F(IconTest, ShowingOneIconReplacesTheOtherAndRedIsTransparent) {
  ASSERT_EQ(OSD_ShowIcon(1, 50, 400), 0);
  EXPECT_TRUE(region(2) && region(3));
  ASSERT_EQ(OSD_ShowIcon(0, 50, 400), 0);
  EXPECT_FALSE(region(2) || region(3));
  EXPECT_EQ(gOsdIcon.row[1].display.load(), -1);
  EXPECT_TRUE(region(0) && region(1));
  MI_RGN_CanvasInfo_t c{};
  ASSERT_EQ(MI_RGN_GetCanvasInfo(0, &c), MI_SUCCESS);
  EXPECT_EQ(static_cast<uint16_t*>(c.virtAddr)[0], 0x0F00);  // the red corner became transparent
  plat::soc::trace_clear();
  EXPECT_EQ(OSD_ShowIcon(0, 50, 400), 0);  // already shown: nothing happens
  EXPECT_TRUE(plat::soc::trace_lines().empty());
}

TEST_F(IconTest, AnIconBlinksForFourSecondsThenDisappears) {
  ASSERT_EQ(OSD_ShowIcon(0, 50, 400), 0);
  std::vector<int> shown_at;
  for (int t = 1; t <= 400; ++t) {
    OSD_IconTick();
    if (t % 50 == 0) shown_at.push_back(gOsdIcon.row[0].shown);
  }
  EXPECT_EQ(shown_at, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(gOsdIcon.row[0].display.load(), -1);
  EXPECT_EQ(gOsdIcon.row[0].blink.load(), -1);
  EXPECT_FALSE(region(0));
}

TEST_F(IconTest, AnIconFileOfTheWrongSizeIsNotShown) {
  std::ofstream(dev("/customer/res/LOCK_L.bmp"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bmp(200, 200, 24, std::vector<uint8_t>(120000)).data()),
             54 + 120000);
  EXPECT_NE(OSD_ShowIcon(0, 50, 400), 0);
  EXPECT_EQ(gOsdIcon.row[0].shown, 0);
  EXPECT_EQ(gOsdIcon.row[0].display.load(), -1);
  MI_RGN_ChnPort_t p0{0, 0, 0, 0};
  MI_RGN_DetachFromChn(0, &p0);
  MI_RGN_Destroy(0);
}

TEST_F(OsdTest, PrimitivesStayInsideTheirRectangleAndTheCanvas) {
  Canvas c(107, 64, 32);
  OSD_FillRect(c.handle, 10, 5, 4, 3, 0xF0F0);
  int set = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) set += c.px(x, y) != 0;
  EXPECT_EQ(set, 12);
  EXPECT_TRUE(c.any(10, 14, 5, 8));
  OSD_DrawLine(c.handle, -50, 31, 500, 31, 1, 0xFFFF);  // clamped to the canvas
  EXPECT_EQ(c.px(0, 31), 0xFFFF);
  EXPECT_EQ(c.px(63, 31), 0xFFFF);
  Canvas f(108, 16, 8, E_MI_RGN_PIXEL_FORMAT_I4);
  OSD_FrameRect4(f.handle, 0, 0, 8, 6, 2, 3);
  auto* b = static_cast<uint8_t*>(f.info.virtAddr);
  EXPECT_EQ(b[0], 0x33);                         // top band
  EXPECT_EQ(b[2 * f.info.u32Stride + 0], 0x33);  // side of a middle row
  EXPECT_EQ(b[2 * f.info.u32Stride + 1], 0x00);  // inside
  EXPECT_EQ(b[2 * f.info.u32Stride + 3], 0x33);
  OSD_ClearRect4(f.handle, 0, 0, 8, 6);
  EXPECT_EQ(b[0], 0x00);
}

}  // namespace
