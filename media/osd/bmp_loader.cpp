// BMP loader: header checks, bottom-up rows padded to 4 bytes, conversion to the regions' pixel
// formats.
#include "media/osd/bmp_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/device_root.h"

namespace {

constexpr uint32_t kMaxFile = 16u << 20;
// Bounds the sizes computed in 32 bits below: 4096 x 4 bytes x 4096 rows is 64 MiB.
constexpr int32_t kMaxSide = 4096;

bool read_file(const char* path, std::vector<uint8_t>& out) {
  if (!path) {
    std::printf("OSD_LoadBMP: filename=NULL\n");
    return false;
  }
  FILE* f = std::fopen(plat::device_path(path).c_str(), "rb");
  if (!f) {
    std::printf("Open file faild:%s!\n", path);
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // A file over 16 MiB is cut at this point, not refused; BmpDecode then treats what is missing
    // as a short file.
    if (out.size() + n > kMaxFile) break;
    out.insert(out.end(), buf, buf + n);
  }
  std::fclose(f);
  return true;
}

// The pixel format's bits (alpha, blue, green, red).
struct Bits {
  int a, b, g, r;
};
// Indexed by fmt. Formats 0 to 5 are written as 2-byte pixels, 6 and 7 as 4-byte ones.
const Bits kFormats[8] = {{0, 4, 4, 4}, {4, 4, 4, 4}, {0, 5, 5, 5}, {0, 5, 6, 5},
                          {1, 5, 5, 5}, {0, 0, 0, 0}, {0, 8, 8, 8}, {8, 8, 8, 8}};

// Shared path of the three loaders: header first, then the room in the target, then decoding. With
// a canvas, s is not written; otherwise s receives the picture's size and stride, and its data
// buffer must already be there, as no pixel memory is allocated here.
int load(const char* path, OSD_SURFACE_S* s, int fmt, bool raw, const OSD_SURFACE_S* canvas) {
  std::vector<uint8_t> file;
  if (!s || !read_file(path, file)) return -1;
  BMP_INFO_S info{};
  if (BmpParseHeader(file.data(), uint32_t(file.size()), &info) != 0) return -1;
  uint32_t w = uint32_t(info.width), h = uint32_t(info.height);
  uint32_t out_bpp = raw ? (info.bpp == 16 ? 2 : 4) : (fmt < 6 ? 2 : 4);
  uint32_t stride = w * out_bpp;
  if (canvas) {
    if (stride > canvas->stride) {
      std::printf("Bitmap's stride(%d) is bigger than canvas's stide(%d). Load bitmap error!\n",
                  int(stride), int(canvas->stride));
      return -1;
    }
    if (h > canvas->height) {
      std::printf("Bitmap's height(%d) is bigger than canvas's height(%d). Load bitmap error!\n",
                  int(h), int(canvas->height));
      return -1;
    }
    if (w > canvas->width) {
      std::printf("Bitmap's width(%d) is bigger than canvas's width(%d). Load bitmap error!\n",
                  int(w), int(canvas->width));
      return -1;
    }
    // The copy has the picture's size but the canvas's stride and buffer, so the picture lands in
    // the top left corner, and the rest of the canvas and its descriptor stay as they were.
    OSD_SURFACE_S out = *canvas;
    out.width = w;
    out.height = h;
    return BmpDecode(file.data(), uint32_t(file.size()), &info, &out, fmt, raw);
  }
  // A surface that names its size gives the room of its buffer: a larger picture is refused.
  if ((s->width && w > s->width) || (s->height && h > s->height)) {
    std::printf("bitmap %ux%u larger than its buffer %ux%u\n", w, h, s->width, s->height);
    return -1;
  }
  if (s->stride && s->stride < stride) return -1;
  s->width = w;
  s->height = h;
  // Raw loading keeps a wider stride the caller has set; a converted picture is packed at w x
  // out_bpp.
  if (raw) {
    if (s->stride == 0) s->stride = stride;
  } else {
    s->stride = stride;
  }
  return BmpDecode(file.data(), uint32_t(file.size()), &info, s, fmt, raw);
}

}  // namespace

// The fields are read at fixed offsets from the file start, so the 54-byte length check comes
// before them. On failure info may already be partly filled.
int BmpParseHeader(const uint8_t* d, uint32_t size, BMP_INFO_S* info) {
  if (!d || !info) return -1;
  if (size < 2 || plat::get_le16(d) != 0x4D42) {
    std::printf("not bitmap file\n");
    return -1;
  }
  if (size < 14 + 40) {
    std::printf("fread error!line:%d\n", __LINE__);
    return -1;
  }
  info->file_size = plat::get_le32(d + 2);
  info->data_offset = plat::get_le32(d + 10);
  uint32_t hdr = plat::get_le32(d + 14);
  info->width = int32_t(plat::get_le32(d + 18));
  info->height = int32_t(plat::get_le32(d + 22));
  info->bpp = plat::get_le16(d + 28);
  info->compression = plat::get_le32(d + 30);
  if (info->bpp < 16) {
    std::printf("bitmap format not supported!\n");
    return -1;
  }
  if (info->compression != 0) {
    std::printf("not support compressed bitmap file!\n");
    return -1;
  }
  // A negative height marks rows stored top-down, which does not fit BmpDecode's reading from the
  // last row back.
  if (info->height < 0) {
    std::printf("bmpInfo.bmiHeader.biHeight < 0\n");
    return -1;
  }
  if (hdr < 40 || info->width <= 0 || info->height == 0 || info->width > kMaxSide ||
      info->height > kMaxSide || (info->bpp != 16 && info->bpp != 24 && info->bpp != 32)) {
    std::printf("bitmap header not usable (%dx%d, %u bpp)\n", info->width, info->height, info->bpp);
    return -1;
  }
  return 0;
}

// With raw set, fmt is ignored. Missing pixel data is not an error: the function still returns 0,
// having filled those pixels from zero bytes.
int BmpDecode(const uint8_t* d, uint32_t size, const BMP_INFO_S* info, OSD_SURFACE_S* out, int fmt,
              bool raw) {
  if (!d || !info || !out || !out->data) return -1;
  if (!raw && (fmt < 0 || fmt > 7 || fmt == OSD_PF_NONE)) {
    std::printf("file(%s), line(%d), no such format!\n", "src/Media/loadbmp", __LINE__);
    return -1;
  }
  uint32_t w = uint32_t(info->width), h = uint32_t(info->height), in_bpp = info->bpp / 8u;
  // File rows are padded to 4 bytes: 5 pixels of 24 bits are 15 bytes, stored as 16.
  uint32_t row = (w * in_bpp + 3) & ~3u;
  uint32_t out_bpp = raw ? (info->bpp == 16 ? 2 : 4) : (fmt < 6 ? 2 : 4);
  if (out->width < w || out->height < h || out->stride < w * out_bpp) return -1;
  // Summed in 64 bits because data_offset comes from the file and could wrap a 32-bit sum.
  uint64_t need = uint64_t(info->data_offset) + uint64_t(row) * h;
  bool short_read = info->data_offset > size || need > size;
  if (short_read) std::printf("fread (%d*%d)error!line:%d\n", int(row), int(h), __LINE__);
  const Bits& bits = kFormats[raw ? 0 : fmt];
  for (uint32_t y = 0; y < h; ++y) {
    uint64_t src_off =
        uint64_t(info->data_offset) + uint64_t(h - 1 - y) * row;  // rows are stored bottom-up
    uint8_t* dst = out->data + size_t(y) * out->stride;
    for (uint32_t x = 0; x < w; ++x) {
      uint64_t po = src_off + uint64_t(x) * in_bpp;
      uint8_t px[4] = {0, 0, 0, 0};
      if (po + in_bpp <= size)
        std::memcpy(px, d + po, in_bpp);  // a short file leaves the rest blank
      uint8_t* o = dst + size_t(x) * out_bpp;
      if (raw) {
        std::memcpy(o, px, out_bpp);
        // Raw 4-byte pixels all get 128 in the last byte, whatever a 32-bit file holds there.
        if (out_bpp == 4) o[3] = 128;
        continue;
      }
      if (info->bpp != 24) {
        std::memcpy(o, px, std::min(in_bpp, out_bpp));  // 16- and 32-bit pixels as they are
        continue;
      }
      if (out_bpp == 4) {
        o[0] = px[0];
        o[1] = px[1];
        o[2] = px[2];
        o[3] = 255;
        continue;
      }
      // Keeps the top bits of each colour and packs blue lowest, then green, red and alpha. In
      // 5-6-5, blue 8, green 128 and red 255 become 1, 32 and 31, giving 0xFC01. Alpha, where the
      // format has it, is all ones, that is opaque.
      uint32_t b = px[0] >> (8 - bits.b), g = px[1] >> (8 - bits.g), r = px[2] >> (8 - bits.r);
      uint32_t a = bits.a ? ((1u << bits.a) - 1) : 0;
      uint16_t v =
          uint16_t(b | g << bits.b | r << (bits.b + bits.g) | a << (bits.b + bits.g + bits.r));
      o[0] = uint8_t(v & 0xFF);
      o[1] = uint8_t(v >> 8);
    }
  }
  if (short_read) std::perror("fread:");
  return 0;
}

// The two magic bytes are read apart, so file_header gets the 12 after them. Only 40 bytes of
// info_header come from the file; the last 4 stay zero. Size, depth and compression are not
// checked here.
int OSD_ReadBMPHeader(const char* path, uint8_t file_header[12], uint8_t info_header[44]) {
  if (!path) {
    std::printf("OSD_LoadBMP: filename=NULL\n");
    return -1;
  }
  FILE* f = std::fopen(plat::device_path(path).c_str(), "rb");
  if (!f) {
    std::printf("Open file faild:%s!\n", path);
    return -1;
  }
  uint8_t magic[2] = {0, 0};
  int ret = -1;
  if (std::fread(magic, 1, 2, f) != 2 || plat::get_le16(magic) != 0x4D42) {
    std::printf("not bitmap file\n");
  } else if (file_header && info_header && std::fread(file_header, 1, 12, f) == 12) {
    std::memset(info_header, 0, 44);
    if (std::fread(info_header, 1, 40, f) == 40) ret = 0;
  }
  std::fclose(f);
  return ret;
}

int OSD_LoadBMP(const char* path, OSD_SURFACE_S* s) {
  return load(path, s, 0, true, nullptr);
}
int OSD_LoadBMPEx(const char* path, OSD_SURFACE_S* s, int fmt) {
  return load(path, s, fmt, false, nullptr);
}
int OSD_LoadBMPCanvas(const char* path, OSD_SURFACE_S* canvas, int fmt) {
  if (!canvas) return -1;
  // Only satisfies load's null check; the canvas branch does not touch it.
  OSD_SURFACE_S dummy{};
  return load(path, &dummy, fmt, false, canvas);
}

// Returns a pointer into name, not a copy. The search runs from the end, so a.b.bmp gives bmp; it
// stops at index 1, and name + 1 covers a bare .bmp. Null and empty names give null.
const char* GetExtName(const char* name) {
  if (!name) {
    std::printf("filename can't be null!\n");
    return nullptr;
  }
  size_t n = std::strlen(name);
  if (n == 0) return nullptr;
  for (size_t i = n - 1; i >= 1; --i)
    if (name[i] == '.') return name + i + 1;
  return name + 1;
}

namespace {
int checked(const char* path, const char* missing_msg) {
  const char* ext = GetExtName(path);
  if (!ext) {
    std::printf("%s\n", missing_msg);
    return -1;
  }
  // The comparison is case-sensitive, so a name ending in BMP is refused.
  if (std::strcmp(ext, "bmp") != 0) {
    std::printf("not supported image file!\n");
    return -1;
  }
  return 0;
}
}  // namespace

int LoadImage(const char* path, OSD_SURFACE_S* s) {
  if (checked(path, "GetExtName error!") != 0) return -1;
  if (OSD_LoadBMP(path, s) != 0) {
    std::printf("OSD_LoadBMP error!\n");
    return -1;
  }
  return 0;
}

int LoadImageEx(const char* path, OSD_SURFACE_S* s, int fmt) {
  if (checked(path, "LoadImageEx error!") != 0) return -1;
  if (OSD_LoadBMPEx(path, s, fmt) != 0) {
    std::printf("OSD_LoadBMP error!\n");
    return -1;
  }
  return 0;
}

// The canvas must already have its size, stride and buffer; a picture larger than it is refused
// rather than cut.
int LoadCanvasEx(const char* path, OSD_SURFACE_S* c, int fmt) {
  if (checked(path, "LoadCanvasEx error!") != 0) return -1;
  if (OSD_LoadBMPCanvas(path, c, fmt) != 0) {
    std::printf("OSD_LoadBMP error!\n");
    return -1;
  }
  return 0;
}
