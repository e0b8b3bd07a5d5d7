#include "base/crypto/hmac_sha1.h"

#include <cstring>

#include "base/crypto/sha1.h"

int hmac_sha1(uint8_t out[20], const uint8_t *key, size_t key_len, const uint8_t *data,
              size_t data_len) {
  if (!out || (!key && key_len) || (!data && data_len)) return -1;
  uint8_t k[64] = {};
  if (key_len > sizeof k) {
    SHA1_CTX_S kc;
    sha1_init(&kc);
    sha1_update(&kc, key, key_len);
    sha1_final(&kc, k);
  } else if (key_len) {
    std::memcpy(k, key, key_len);
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = uint8_t(k[i] ^ 0x36);
    opad[i] = uint8_t(k[i] ^ 0x5c);
  }
  uint8_t inner[20];
  SHA1_CTX_S c;
  sha1_init(&c);
  sha1_update(&c, ipad, sizeof ipad);
  sha1_update(&c, data, data_len);
  sha1_final(&c, inner);
  sha1_init(&c);
  sha1_update(&c, opad, sizeof opad);
  sha1_update(&c, inner, sizeof inner);
  sha1_final(&c, out);
  std::memset(k, 0, sizeof k);
  std::memset(ipad, 0, sizeof ipad);
  std::memset(opad, 0, sizeof opad);
  return 0;
}
