// SHA-1 message digest (FIPS 180-1) over data given in pieces.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint32_t SHA_K0;  // 0x5a827999, rounds 0..19
extern const uint32_t SHA_K1;  // 0x6ed9eba1, rounds 20..39
extern const uint32_t SHA_K2;  // 0x8f1bbcdc, rounds 40..59
extern const uint32_t SHA_K3;  // 0xca62c1d6, rounds 60..79

typedef struct {
  uint32_t state[5];  // chaining values
  uint32_t count[2];  // bit count, low word first
  uint8_t buffer[64];
  uint32_t buffered;  // bytes waiting in buffer
} SHA1_CTX_S;

void sha1_init(SHA1_CTX_S* ctx);
void sha1_update(SHA1_CTX_S* ctx, const uint8_t* data, size_t len);
// Adds a NUL-terminated text (without its NUL).
void sha1_update_text(SHA1_CTX_S* ctx, const char* text);
void sha1_final(SHA1_CTX_S* ctx, uint8_t digest[20]);

#ifdef __cplusplus
}
#endif
