// The media encryptor is not built yet: no key can be set, so nothing is encrypted.
#include "base/log/not_built.h"
#include "camera/encryptor/aes_cbc.h"

int OpensslAES_CBC128_encrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*, const uint8_t*,
                              const uint8_t*) {
  PR_NOT_BUILT();
  return -2;
}
