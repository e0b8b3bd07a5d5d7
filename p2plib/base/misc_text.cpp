/*
 * Draws randomness from the kernel and turns it into text, and converts bytes to and from
 * hexadecimal. The string, digit and byte makers go through random_below, which draws from
 * misc_random_u32, and that in turn reads through misc_random_fill.
 */
#include "p2plib/base/misc_text.h"

#include <sys/random.h>
#include <cerrno>

namespace {

constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Uniform value below bound, without modulo bias.
uint32_t random_below(uint32_t bound) {
  // The largest multiple of bound that fits. For bound 10 it is 4294967290, so the six values from
  // there up are drawn again; otherwise 0 to 5 would come up slightly more often. bound must not
  // be 0.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    const uint32_t v = misc_random_u32();
    if (v < limit) return v % bound;
  }
}

int lower(int c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

}  // namespace

int misc_random_fill(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until len reaches 0.
    const ssize_t r = getrandom(p, len, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += r;
    len -= static_cast<size_t>(r);
  }
  return 0;
}

uint32_t misc_random_u32() {
  uint32_t v = 0;
  if (misc_random_fill(&v, sizeof v) != 0)
    __builtin_trap();  // no randomness: never go on with a guessable value
  return v;
}

void misc_random_string(char* buf, int n) {
  if (!buf || n <= 0) return;
  for (int i = 0; i < n - 1; i++) buf[i] = kAlnum[random_below(62)];
  buf[n - 1] = 0;
}

void misc_random_digits(char* buf, int n) {
  if (!buf || n <= 0) return;
  for (int i = 0; i < n - 1; i++) buf[i] = static_cast<char>('0' + random_below(10));
  buf[n - 1] = 0;
}

void misc_random_bytes(uint8_t* buf, int n) {
  for (int i = 0; buf && i < n; i++) buf[i] = static_cast<uint8_t>(random_below(255));
}

char misc_hex_digit(int v) {
  if (v >= 0 && v <= 9) return static_cast<char>('0' + v);
  if (v >= 10 && v <= 15) return static_cast<char>('a' + v - 10);
  return '0';
}

int misc_bytes_to_hex(char* out, size_t size, const uint8_t* bytes, size_t n, const char* sep) {
  if (!out || size == 0) return -1;
  const size_t per = sep ? 3 : 2;
  // Three bytes with a separator need 3 * 3 - 1 + 1 = 9, as in "aa:bb:cc" and its zero. The size
  // is checked before anything is written.
  const size_t need = n == 0 ? 1 : n * per - (sep ? 1 : 0) + 1;
  if (need > size) return -1;
  size_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    if (i && sep) out[pos++] = *sep;
    out[pos++] = misc_hex_digit(bytes[i] >> 4);
    out[pos++] = misc_hex_digit(bytes[i] & 15);
  }
  out[pos] = 0;
  return static_cast<int>(pos);
}

// A character that is not a hex digit gives 0, the same as '0', so callers must validate
// beforehand if they need to tell them apart.
int misc_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int misc_strncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const int ca = lower(static_cast<unsigned char>(a[i]));
    const int cb = lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}
