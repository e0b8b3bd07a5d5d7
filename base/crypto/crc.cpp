#include "base/crypto/crc.h"

#include <zlib.h>

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t c = uint8_t(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? uint8_t(0x8C ^ (c >> 1)) : uint8_t(c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc32 = make_crc32_table();
constexpr auto kCrc8 = make_crc8_table();

}  // namespace

// Exported for readers that walk the table themselves; the sums come from zlib.
const uint32_t crc_tab[256] = {
#define R(i) kCrc32[i], kCrc32[i + 1], kCrc32[i + 2], kCrc32[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

uint32_t crc32_init_value(void) {
  return 0xFFFFFFFFu;
}

// The register is the complemented sum; zlib takes and gives the finished one. The length is
// a size_t: values above 64 KiB are summed whole.
uint32_t crc32_update(uint32_t reg, const uint8_t* data, size_t len) {
  if (!data) return reg;
  return ~uint32_t(crc32_z(~reg, data, len));
}

uint32_t crc32_final_value(uint32_t reg) {
  return ~reg;
}

uint32_t hash_crc32(const uint8_t* data, size_t len) {
  if (!data || len == 0) return 0;
  return uint32_t(crc32_z(0, data, len));
}

uint8_t hash_crc8(const uint8_t* data, size_t len) {
  if (!data) return 0;
  uint8_t c = 0;
  for (size_t i = 0; i < len; ++i) c = kCrc8[c ^ data[i]];
  return c;
}
