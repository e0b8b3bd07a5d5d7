#include "base/crypto/hmac_sha1.h"

#include <mbedtls/md.h>

int hmac_sha1(uint8_t out[20], const uint8_t* key, size_t key_len, const uint8_t* data,
              size_t data_len) {
  if (!out || (!key && key_len) || (!data && data_len)) return -1;
  // mbedtls hashes a key longer than the block first, as RFC 2104 asks.
  const mbedtls_md_info_t* sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  return mbedtls_md_hmac(sha1, key, key_len, data, data_len, out) == 0 ? 0 : -1;
}
