/*
 * Turns bytes into Base64 text, three bytes to four characters, and back. Both directions use one
 * alphabet, which value_of inverts by character range. The decoder checks capacity byte by byte,
 * so on -2 the bytes that fitted are already in out.
 */
#include "base/crypto/base64.h"

#include <cstring>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet ('=' included) count as 63, as stored texts expect.
uint8_t value_of(char c) {
  if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A');
  if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return uint8_t(c - '0' + 52);
  if (c == '+') return 62;
  return 63;
}
}  // namespace

const char* base64char = kAlphabet;

char* base64_encode(const uint8_t* data, char* out, int len) {
  if (!out) return nullptr;
  int o = 0;
  if (data) {
    for (int i = 0; i < len; i += 3) {
      uint32_t b0 = data[i];
      // Missing bytes count as 0 in the shifts: the single byte 0x4D gives indexes 19 and 16, then
      // two '=', so TQ==.
      uint32_t b1 = i + 1 < len ? data[i + 1] : 0;
      uint32_t b2 = i + 2 < len ? data[i + 2] : 0;
      out[o++] = kAlphabet[b0 >> 2];
      out[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
      out[o++] = i + 1 < len ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
      out[o++] = i + 2 < len ? kAlphabet[b2 & 63] : '=';
    }
  }
  out[o] = '\0';
  return out;
}

int base64_decode(const char* text, uint8_t* out, size_t out_cap) {
  if (!text || !out) return -1;
  size_t n = std::strlen(text);
  if (n % 4 != 0) return -1;
  size_t o = 0;
  auto put = [&](uint8_t b) {
    if (o >= out_cap) return false;
    out[o++] = b;
    return true;
  };
  for (size_t i = 0; i < n; i += 4) {
    uint8_t v0 = value_of(text[i]), v1 = value_of(text[i + 1]);
    uint8_t v2 = value_of(text[i + 2]), v3 = value_of(text[i + 3]);
    if (!put(uint8_t(v0 << 2 | v1 >> 4))) return -2;
    // A group yields at least one byte, so '=' is tested only now: TQ== stores 19 << 2 | 16 >> 4 =
    // 77 and returns 1.
    if (text[i + 2] == '=') return int(o);
    if (!put(uint8_t(v1 << 4 | v2 >> 2))) return -2;
    if (text[i + 3] == '=') return int(o);
    if (!put(uint8_t(v2 << 6 | v3))) return -2;
  }
  return int(o);
}
