// Random numbers of the SDK side, all from the kernel's CSPRNG (getrandom).
#include "base/os/random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

namespace gw::base {
namespace {

std::atomic<RandomSource*> g_source{nullptr};

// The kernel's device, for a kernel without the getrandom call.
bool urandom_fill(uint8_t* out, uint32_t n) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t r = read(fd, out, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      close(fd);
      return false;
    }
    out += r;
    n -= static_cast<uint32_t>(r);
  }
  close(fd);
  return true;
}

void kernel_fill(uint8_t* out, uint32_t n) {
  while (n > 0) {
    const ssize_t r = getrandom(out, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (urandom_fill(out, n)) return;
      // No source of the kernel's randomness at all: never hand out predictable bytes
      // (keys, IVs, passwords) in its place.
      __builtin_trap();
    }
    out += r;
    n -= static_cast<uint32_t>(r);
  }
}

void fill(uint8_t* out, uint32_t n) {
  if (RandomSource* s = g_source.load(std::memory_order_acquire)) {
    s->fill(out, n);
    return;
  }
  kernel_fill(out, n);
}

// One byte uniform in 0 .. range - 1, by rejection so that no value is favoured.
uint8_t uniform_byte(uint32_t range) {
  if (range >= 256) {
    uint8_t b;
    fill(&b, 1);
    return b;
  }
  const uint32_t limit = 256 - (256 % range);
  for (;;) {
    uint8_t b;
    fill(&b, 1);
    if (b < limit) return static_cast<uint8_t>(b % range);
  }
}

}  // namespace

void set_random_source(RandomSource* source) {
  g_source.store(source, std::memory_order_release);
}

}  // namespace gw::base

extern "C" int32_t uni_random_bytes(uint8_t* out, uint32_t n, uint32_t range) {
  if (n == 0) return 0;
  if (!out) return -2;
  if (range == 0) range = 255;
  for (uint32_t i = 0; i < n; ++i) out[i] = gw::base::uniform_byte(range);
  return 0;
}

extern "C" int32_t uni_random_hex_string(char* out, uint32_t n) {
  static const char kHex[] = "0123456789abcdef";
  if (n == 0) return 0;
  if (!out) return -2;
  for (uint32_t i = 0; i < n; ++i) out[i] = kHex[gw::base::uniform_byte(16)];
  return 0;
}

extern "C" uint32_t uni_random_u32(void) {
  uint8_t b[4];
  uni_random_bytes(b, 4, 255);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

extern "C" int32_t uni_random_fill(void* out, uint32_t n) {
  if (n == 0) return 0;
  if (!out) return -2;
  gw::base::fill(static_cast<uint8_t*>(out), n);
  return 0;
}
