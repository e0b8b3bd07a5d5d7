// HMAC-SHA1 (RFC 2104) for request and upload signatures.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// out receives 20 bytes. Keys longer than the 64-byte block are hashed first, as
// RFC 2104 asks (identical to the plain form for every key of 64 bytes or less).
// 0; -1 when out, or key/data with a non-zero length, is NULL, or without memory.
int hmac_sha1(uint8_t out[20], const uint8_t* key, size_t key_len, const uint8_t* data,
              size_t data_len);

#ifdef __cplusplus
}
#endif
