// Random numbers of the SDK side, all from the kernel's CSPRNG (getrandom).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills n bytes, each uniform in 0 .. range - 1; range 0 means 255 (bytes 0 .. 254), and
// ranges above 256 act as 256. 0, or -2 for a NULL buffer with n > 0.
int32_t uni_random_bytes(uint8_t* out, uint32_t n, uint32_t range);
// Fills n characters from "0123456789abcdef"; writes no terminator. 0, or -2.
int32_t uni_random_hex_string(char* out, uint32_t n);
// Four bytes of uni_random_bytes with range 255, read as a u32.
uint32_t uni_random_u32(void);
// Fills n bytes uniform in 0 .. 255 (key material, IVs, TLS seeding). 0, or -2.
int32_t uni_random_fill(void* out, uint32_t n);

#ifdef __cplusplus
}

namespace gw::base {

// A source of random bytes; the default reads getrandom. Tests may install a
// deterministic one (and only tests: nullptr restores the CSPRNG).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(uint8_t* out, uint32_t n) = 0;
};
void set_random_source(RandomSource* source);

}  // namespace gw::base
#endif
