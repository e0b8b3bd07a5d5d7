// Fuzzes the BMP loader's header checks and pixel conversion with arbitrary file bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/osd/bmp_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  BMP_INFO_S info{};
  if (BmpParseHeader(data + 1, uint32_t(size - 1), &info) != 0) return 0;
  // Only pictures of an icon's size are converted, as the icon code allocates for exactly that.
  if (info.width > 256 || info.height > 256) return 0;
  int fmt = data[0] % 9;
  bool raw = fmt == 8;
  uint32_t bpp = raw ? 4 : (fmt < 6 ? 2 : 4);
  std::vector<uint8_t> buf(size_t(info.width) * size_t(info.height) * bpp);
  OSD_SURFACE_S s{uint32_t(info.width), uint32_t(info.height), uint32_t(info.width) * bpp,
                  buf.data()};
  BmpDecode(data + 1, uint32_t(size - 1), &info, &s, raw ? 0 : fmt, raw);
  return 0;
}
