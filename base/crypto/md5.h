// MD5 message digest (RFC 1321) over data given in pieces.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t count[2];  // bit count, low word first
  uint32_t state[4];  // chaining values
  uint8_t buffer[64];
} MD5_CTX_S;

void md5_init(MD5_CTX_S* ctx);
void md5_update(MD5_CTX_S* ctx, const uint8_t* data, size_t len);
void md5_final(MD5_CTX_S* ctx, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif
