// Region slots, font files and text drawing.
#include "media/osd/osd_canvas.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/log/app_log.h"
#include "platform/device_root.h"

namespace {

// Keeps the region slots, the memory-mapped bitmap fonts and the text drawing built on them.
// OSD_RgnInit comes first, then a region is registered, and OSD_GetCanvas stores its canvas
// description in the slot. OSD_DrawPixel writes through that stored description, so drawing before
// it does nothing. Text is turned into GB2312 bytes, each character becomes an offset into a
// mapped font file, and its set bits are drawn as pixels. The drawing functions leave
// MI_RGN_UpdateCanvas to the caller.
const uint16_t kGb2312Table[][2] = {
#include "media/osd/gb2312_table.inc"
};

const MI_RGN_PaletteElement_t kPalette[16] = {
    {255, 0, 0, 0},     {255, 255, 0, 0},   {255, 0, 255, 0},     {255, 0, 0, 255},
    {255, 255, 255, 0}, {255, 0, 112, 255}, {255, 0, 255, 255},   {255, 255, 255, 255},
    {255, 128, 0, 0},   {255, 128, 128, 0}, {255, 128, 0, 128},   {255, 0, 128, 0},
    {255, 0, 0, 0},     {255, 0, 128, 128}, {255, 128, 128, 128}, {255, 64, 64, 64},
};

// OSD_ConvertText zeroes the buffer and stops short of its end, so the converted bytes are
// followed by a zero.
constexpr int kTextBuf = 2048;
// With 32 characters a line this caps a text at 512 characters.
constexpr int kMaxLines = 16;

struct OsdState {
  std::mutex mu;  // initialisation and teardown only
  bool init = false;
  OSD_RGN_SLOT_S slots[OSD_MAX_RGN];
  // Indexed by kind (0 ASCII, 1 hanzi), then size 0 to 3. An ASCII cell is half as wide as the
  // hanzi cell of the same height.
  OSD_FONT_S fonts[2][4] = {{{"/customer/res/font/ascii_8x16", -1, nullptr, {}, 8, 16},
                             {"/customer/res/font/ascii_16x32", -1, nullptr, {}, 16, 32},
                             {"/customer/res/font/ascii_24x48", -1, nullptr, {}, 24, 48},
                             {"/customer/res/font/ascii_32x64", -1, nullptr, {}, 32, 64}},
                            {{"/customer/res/font/hanzi_16x16", -1, nullptr, {}, 16, 16},
                             {"/customer/res/font/hanzi_32x32", -1, nullptr, {}, 32, 32},
                             {"/customer/res/font/hanzi_48x48", -1, nullptr, {}, 48, 48},
                             {"/customer/res/font/hanzi_64x64", -1, nullptr, {}, 64, 64}}};
};
OsdState g_osd;

const OSD_TEXT_LAYOUT_S kLayout = {32, 8995, 0xFFFFFF, 1, 1, 1, 1, 0, 1, 1};

bool slot_ok(int handle) {
  return handle >= 0 && handle < OSD_MAX_RGN && g_osd.slots[handle].handle != -1;
}

// Zeroing alone would leave handle 0, which is a valid handle, so the free mark has to be written
// afterwards. The regions themselves are not destroyed here.
void free_slots() {
  for (auto& s : g_osd.slots) {
    std::memset(&s, 0, sizeof s);
    s.handle = -1;
  }
}

// Linear search, first match wins. A character without an entry gives 0xFFFF, which ends up as two
// 0xFF bytes that render_text stops at.
uint16_t lookup_gb2312(uint32_t cp) {
  for (const auto& p : kGb2312Table)
    if (p[0] == cp) return p[1];
  return 0xFFFF;
}

// Draws one glyph; the glyph must lie wholly inside its font file (else nothing is drawn).
void draw_glyph(int handle, int x, int y, const OSD_FONT_S* font, uint64_t offset, uint32_t gw,
                uint32_t gh, uint16_t colour) {
  if (!font || !font->addr) return;
  // Rows are padded to whole bytes: a width of 24 takes 3.
  uint32_t row_bytes = (gw + 7) / 8;
  uint64_t len = uint64_t(row_bytes) * gh;
  if (offset + len > uint64_t(font->st.st_size)) return;
  const uint8_t* g = font->addr + offset;
  // The leftmost pixel is the top bit: column 10 tests byte 1 with 0x80 >> 2 = 0x20. Clear bits
  // leave the canvas as it is, so old text must be wiped by the caller.
  for (int r = int(gh) - 1; r >= 0; --r)
    for (uint32_t c = 0; c < gw; ++c)
      if (g[size_t(r) * row_bytes + c / 8] & (0x80 >> (c % 8)))
        OSD_DrawPixel(handle, x + int(c), y + r, colour);
}

// Text that ends early, converts to nothing or fails to convert still returns 0; only a bad font
// size for convertible text gives 1.
int render_text(int handle, int x0, int y0, const char* text, uint16_t colour, int size) {
  uint8_t buf[kTextBuf];
  int n = OSD_ConvertText(text, buf, kTextBuf);
  if (n <= 0) return 0;
  const OSD_FONT_S* ascii = OSD_GetFont(0, size);
  const OSD_FONT_S* hanzi = OSD_GetFont(1, size);
  if (!ascii || !hanzi) return 1;
  int pos = 0;
  // For text copied unconverted, n counts bytes rather than characters, so the loop also needs the
  // real byte length to know where to stop.
  size_t blen = strnlen(reinterpret_cast<const char*>(buf), kTextBuf);
  for (int line = 0; line < kMaxLines && line * kLayout.chars_per_line < n; ++line) {
    int advance = 0;
    for (int j = 0; j < kLayout.chars_per_line && line * kLayout.chars_per_line + j < n; ++j) {
      if (size_t(pos) >= blen) return 0;
      uint8_t b = buf[pos];
      const OSD_FONT_S* font;
      uint64_t off;
      uint32_t gw, gh;
      // Lead bytes run from 0xA1 to 0xFE; 0xFF is left out because it marks an unmapped character.
      if (b > 0xA0 && b != 0xFF) {
        if (size_t(pos + 1) >= blen) return 0;
        uint8_t trail = buf[pos + 1];
        if (trail < 0xA1) return 0;  // not a GB2312 pair: nothing further is drawn
        font = hanzi;
        gw = gh = hanzi->width;
        // The font holds rows of 94 characters, both bytes counted from 0xA1. Bytes B0 A1 in the
        // 16x16 font: (15 * 94 + 0) * 32 = 45120.
        off = (uint64_t(b - 0xA1) * 94 + (trail - 0xA1)) * (uint64_t(gh) * gh / 8);
        pos += 2;
      } else if (b >= 0x20 && b <= 0x7F) {
        font = ascii;
        gw = ascii->width;
        gh = ascii->height;
        // The ASCII file is indexed by the byte itself, without subtracting 0x20: 'A' (65) in 8x16
        // starts at 65 * 1 * 16 = 1040.
        off = uint64_t(b) * (gw / 8) * gh;
        pos += 1;
      } else {
        return 0;  // control characters and unmapped text end the drawing
      }
      int x, y;
      if (kLayout.direction == 0) {
        // advance sums the glyph widths and spacing * j the gaps: with x0 = 0, two 8-pixel
        // characters start at x = 1 and x = 10.
        x = x0 + kLayout.margin_left + advance + kLayout.spacing * j;
        y = y0 + kLayout.margin_top + line * (int(gh) + kLayout.spacing);
        advance += int(gw);
      } else {
        x = x0 + kLayout.margin_left + line * (int(gw) + kLayout.spacing);
        y = y0 + kLayout.margin_top + advance + kLayout.spacing * j;
        advance += int(gh);
      }
      draw_glyph(handle, x, y, font, off, gw, gh, colour);
    }
  }
  return 0;
}

}  // namespace

// A font that cannot be opened or mapped keeps a null addr; the others still load, and draw_glyph
// skips the missing one.
void _OSD_BitmapFile_Init(void) {
  for (auto& kind : g_osd.fonts) {
    for (auto& f : kind) {
      // Already mapped fonts are kept, so a repeated call only retries the ones that failed.
      if (f.addr) continue;
      std::string path = plat::device_path(f.path);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::printf("%s %d, open %s fail\n", __func__, __LINE__, f.path);
        continue;
      }
      // mmap refuses a length of zero, so an empty file is rejected here. The size stored in st
      // later bounds draw_glyph and gives munmap its length.
      if (fstat(fd, &f.st) != 0 || f.st.st_size <= 0) {
        std::printf("%s %d, fstat %s fail\n", __func__, __LINE__, f.path);
        close(fd);
        continue;
      }
      void* p = mmap(nullptr, size_t(f.st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        close(fd);
        continue;
      }
      f.fd = fd;
      f.addr = static_cast<const uint8_t*>(p);
      std::printf("%s %d, %s pBitMapAddr:%p, end:%p\n", __func__, __LINE__, f.path, p,
                  static_cast<const void*>(f.addr + f.st.st_size));
    }
  }
}

// Puts addr and fd back to their starting values so that the fonts can be mapped again. Drawing
// must have stopped, as glyphs are read straight from these mappings.
void _OSD_BitmapFile_DeInit(void) {
  for (auto& kind : g_osd.fonts) {
    for (auto& f : kind) {
      if (f.addr) munmap(const_cast<uint8_t*>(f.addr), size_t(f.st.st_size));
      if (f.fd >= 0) close(f.fd);
      f.addr = nullptr;
      f.fd = -1;
    }
  }
}

// The entry is returned even when its file is not mapped; users have to check addr.
const OSD_FONT_S* OSD_GetFont(int kind, int size) {
  if (kind < 0 || kind > 1 || size < 0 || size > 3) return nullptr;
  return &g_osd.fonts[kind][size];
}

// If MI_RGN_Init fails, init stays false and the next call tries again, reusing the fonts already
// mapped.
int OSD_RgnInit(void) {
  std::lock_guard lock(g_osd.mu);
  if (g_osd.init) return 0;
  free_slots();
  _OSD_BitmapFile_Init();
  MI_RGN_PaletteTable_t pal{};
  for (int i = 0; i < 16; ++i) pal.astElement[i] = kPalette[i];
  int ret = MI_RGN_Init(&pal);
  if (ret != MI_SUCCESS) return ret;
  g_osd.init = true;
  return 0;
}

int OSD_RgnDeInit(void) {
  std::lock_guard lock(g_osd.mu);
  if (!g_osd.init) return 0;
  g_osd.init = false;
  free_slots();
  _OSD_BitmapFile_DeInit();
  return MI_RGN_DeInit();
}

// Only records the region; the caller creates it with MI_RGN_Create. Registering again wipes the
// stored canvas, so OSD_GetCanvas is needed before the next drawing.
int OSD_RgnRegister(int handle, const MI_RGN_Attr_t* attr) {
  if (handle < 0 || handle >= OSD_MAX_RGN || !attr) return 1;
  auto& s = g_osd.slots[handle];
  std::memset(&s, 0, sizeof s);
  s.handle = handle;
  s.pix_fmt = attr->stOsdInitParam.ePixelFmt;
  return 0;
}

// The slot is freed only after the library has destroyed the region, so a failed call can be
// repeated.
int OSD_RgnDestroy(int handle) {
  if (!slot_ok(handle)) return 1;
  int ret = MI_RGN_Destroy(MI_RGN_HANDLE(handle));
  if (ret != MI_SUCCESS) return ret;
  std::memset(&g_osd.slots[handle], 0, sizeof g_osd.slots[handle]);
  g_osd.slots[handle].handle = -1;
  return 0;
}

int OSD_GetCanvas(int handle, MI_RGN_CanvasInfo_t* out) {
  if (!slot_ok(handle) || !out) return 1;
  int ret = MI_RGN_GetCanvasInfo(MI_RGN_HANDLE(handle), &g_osd.slots[handle].canvas);
  if (ret != MI_SUCCESS) return ret;
  *out = g_osd.slots[handle].canvas;
  return 0;
}

// Wipes the stored description, not the pixels. OSD_DrawPixel then returns 1 until OSD_GetCanvas
// is called again.
int OSD_ClearCanvasInfo(int handle) {
  if (!slot_ok(handle)) return 1;
  std::memset(&g_osd.slots[handle].canvas, 0, sizeof g_osd.slots[handle].canvas);
  MI_RGN_UpdateCanvas(MI_RGN_HANDLE(handle));
  return 0;
}

// Pixels outside the canvas are dropped, which clips glyphs at its edges. A format other than the
// two below returns 0 without writing.
int OSD_DrawPixel(int handle, int x, int y, uint16_t colour) {
  if (!slot_ok(handle)) return 1;
  const auto& s = g_osd.slots[handle];
  const auto& c = s.canvas;
  if (x < 0 || y < 0 || uint32_t(x) >= c.u32Width || uint32_t(y) >= c.u32Height || !c.virtAddr)
    return 1;
  uint8_t* base = static_cast<uint8_t*>(c.virtAddr);
  if (s.pix_fmt == E_MI_RGN_PIXEL_FORMAT_ARGB4444) {
    reinterpret_cast<uint16_t*>(base)[size_t(x) + size_t(y) * (c.u32Stride / 2)] = colour;
  } else if (s.pix_fmt == E_MI_RGN_PIXEL_FORMAT_I4) {
    // Two pixels share a byte, the even x in the low half: x = 5 is the high half of byte 2. The
    // neighbour's half must be preserved.
    uint8_t& b = base[size_t(y) * c.u32Stride + size_t(x) / 2];
    if (x & 1)
      b = uint8_t((b & 0x0F) | ((colour & 0x0F) << 4));
    else
      b = uint8_t((b & 0xF0) | (colour & 0x0F));
  }
  return 0;
}

// Results of single pixels are not passed on, so a slot without a fetched canvas still returns 0.
int OSD_DrawText(int handle, int x, int y, const char* text, uint16_t colour, int font_size) {
  if (!slot_ok(handle)) return 1;
  return render_text(handle, x, y, text, colour, font_size);
}

int OSD_TextEncoding(const char* text) {
  if (!text) return 3;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return 1;
  bool multi = false;
  for (size_t i = 0; p[i];) {
    uint8_t b = p[i];
    int len = b < 0x80             ? 1
              : (b & 0xE0) == 0xC0 ? 2
              : (b & 0xF0) == 0xE0 ? 3
              : (b & 0xF8) == 0xF0 ? 4
                                   : 0;
    if (len == 0) return 2;
    // The terminating zero is no continuation byte, so a sequence cut off by the end of the string
    // stops here before reading past it.
    for (int k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return 2;
    // The first four-byte sequence settles the class, whatever came before it.
    if (len == 4) return 0;
    if (len > 1) multi = true;
    i += size_t(len);
  }
  return multi ? 2 : 0;
}

// The result counts characters for classes 0 and 1 but bytes for class 2, which is copied without
// conversion.
int OSD_ConvertText(const char* text, uint8_t* out, int out_size) {
  if (!out || out_size < 3) return -1;
  std::memset(out, 0, size_t(out_size));
  int cls = OSD_TextEncoding(text);
  if (cls == 3) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  if (cls == 2) {
    size_t n = strnlen(text, size_t(out_size - 2));
    std::memcpy(out, text, n);
    return int(n);
  }
  int o = 0, count = 0;
  // Leaves room for a two-byte character and a closing zero.
  for (size_t i = 0; p[i] && o + 2 < out_size;) {
    uint8_t b = p[i];
    uint32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && p[i + 1]) {
      cp = uint32_t(b & 0x1F) << 6 | (p[i + 1] & 0x3F);
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && p[i + 1] && p[i + 2]) {
      // E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D.
      cp = uint32_t(b & 0x0F) << 12 | uint32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
      i += 3;
    } else {
      return -1;  // four-byte sequences have no GB2312 character
    }
    // ASCII goes through the table as well, so it needs entries there.
    uint16_t gb = lookup_gb2312(cp);
    // Table values hold the first byte in their low half: 0xA1B0 is written as B0 A1. Values below
    // 256 take one byte.
    out[o++] = uint8_t(gb & 0xFF);
    if (gb >= 256) out[o++] = uint8_t(gb >> 8);
    ++count;
  }
  return count;
}
