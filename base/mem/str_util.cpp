// Small string helpers of the base layer: case-insensitive compare, hex, search, version texts.
#include "base/mem/str_util.h"

#include <string.h>

#include "base/mem/mem_pool.h"

namespace {
constexpr uint32_t kVersionMaxLen = 20;
constexpr uint32_t kVersionMaxDigits = 8;
constexpr uint32_t kVersionMaxDots = 5;

// Folds ASCII A to Z only, whatever the locale. Going through unsigned char keeps bytes above 127
// positive, so they sort after ASCII.
int fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u - 'A' + 'a' : u;
}
}  // namespace

extern "C" int32_t uni_strncasecmp(const char* a, const char* b, uint32_t n) {
  if (a == b) return 0;
  if (!a || !b) return -1;
  // b may be a text of exactly n characters without a terminator (a received MQTT topic).
  for (uint32_t i = 0; i < n; ++i) {
    // An a shorter than n gives -1, even where b ends at the same place. A b that ends first
    // differs from a below, so neither text is read past its terminator.
    if (a[i] == '\0') return -1;
    const int d = fold(a[i]) - fold(b[i]);
    if (d != 0) return d;
  }
  return 0;
}

extern "C" int32_t uni_strcmp(const char* a, const char* b) {
  const int d = strcmp(a, b);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// A character that is not a hex digit gives 0, just as '0' does, so callers cannot tell them
// apart.
extern "C" uint8_t uni_hex_char_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

extern "C" void uni_hex_to_bin(uint8_t* out, const char* hex, uint32_t len) {
  for (uint32_t i = 0; i + 1 < len; i += 2) {
    out[i / 2] =
        static_cast<uint8_t>((uni_hex_char_value(hex[i]) << 4) | uni_hex_char_value(hex[i + 1]));
  }
}

// out must have room for 2 * n + 1 characters.
extern "C" void uni_bin_to_hex(char* out, const uint8_t* data, uint32_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  out[2 * n] = '\0';
}

extern "C" int32_t uni_find_char_backward(const char* text, uint32_t skip, char c) {
  if (!text) return -1;
  const size_t len = strlen(text);
  if (skip >= len) return -1;
  // The unsigned i is tested before it is decremented, so the loop ends after index 0 without
  // wrapping. For "a/b/c" with skip 2 the search starts at index 2 and finds '/' at 1.
  for (size_t i = len - skip; i-- > 0;) {
    if (text[i] == c) return static_cast<int32_t>(i);
  }
  return -2;
}

extern "C" void uni_sort_bytes(int32_t ascending, uint8_t* buf, uint32_t len) {
  if (!buf) return;
  for (uint32_t i = 0; i + 1 < len; ++i) {
    // After i passes the last i bytes are in their final place, so each pass stops earlier.
    for (uint32_t j = 0; j + 1 < len - i; ++j) {
      const bool swap = ascending ? buf[j] > buf[j + 1] : buf[j] < buf[j + 1];
      if (swap) {
        const uint8_t t = buf[j];
        buf[j] = buf[j + 1];
        buf[j + 1] = t;
      }
    }
  }
}

extern "C" char* uni_strdup(const char* text) {
  if (!text) return nullptr;
  const size_t n = strlen(text) + 1;
  // The caller owns the copy and must release it with Free, not free().
  auto* p = static_cast<char*>(Malloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

extern "C" int32_t uni_is_valid_version(const char* text) {
  if (!text) return 0;
  const size_t len = strlen(text);
  if (len == 0 || len > kVersionMaxLen) return 0;
  // The loop below would not notice a dot at the end, as it rejects a dot only when no digit
  // precedes it.
  if (text[0] == '.' || text[len - 1] == '.') return 0;
  uint32_t digits = 0;
  uint32_t dots = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // The limit holds for each group between dots, since a dot resets the count.
      if (++digits > kVersionMaxDigits) return 0;
    } else if (c == '.') {
      if (digits == 0) return 0;  // doubled dot
      digits = 0;
      if (++dots > kVersionMaxDots) return 0;
    } else {
      return 0;
    }
  }
  return 1;
}
