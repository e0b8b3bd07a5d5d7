// AES-128-CBC over OpenSSL's EVP interface with the padding done here, so that the bytes are
// those of the plain AES block API: PKCS#7 always appended on encrypt, checked strictly on decrypt.
#include "camera/encryptor/aes_cbc.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "base/log/log.h"

namespace {

constexpr uint32_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Runs CBC over whole blocks of buf in place with a private copy of the IV; false when the
// context or key cannot be set up.
bool cbc_in_place(bool encrypt, uint8_t* buf, uint32_t len, const uint8_t* key, const uint8_t* iv) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  uint8_t ivc[kBlock];
  std::memcpy(ivc, iv, kBlock);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, ivc, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  int n = 0, fin = 0;
  return EVP_CipherUpdate(ctx.get(), buf, &n, buf, static_cast<int>(len)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), buf + n, &fin) == 1 && static_cast<uint32_t>(n + fin) == len;
}

// The padding count of a decrypted text, or 0 when its padding is not PKCS#7.
uint32_t pkcs7_count(const uint8_t* buf, uint32_t len) {
  const uint32_t pad = buf[len - 1];
  if (pad < 1 || pad > kBlock || pad > len) return 0;
  for (uint32_t i = len - pad; i < len; ++i)
    if (buf[i] != pad) return 0;
  return pad;
}

}  // namespace

extern "C" uint32_t __pkcs7_pad16(uint8_t* buf, uint32_t len) {
  const uint32_t pad = kBlock - len % kBlock;
  std::memset(buf + len, static_cast<int>(pad), pad);
  return len + pad;
}

extern "C" int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out,
                                         uint32_t* out_len, const uint8_t* key, const uint8_t* iv) {
  if ((!in && len) || !out || !out_len || !key || !iv || len > UINT32_MAX - kBlock) {
    PR_ERR("parameter error \r\n");
    return -2;
  }
  if (len) std::memmove(out, in, len);
  const uint32_t padded = __pkcs7_pad16(out, len);
  if (!cbc_in_place(true, out, padded, key, iv)) {
    PR_ERR("Unable to set encryption key in AES...\n");
    return -2;
  }
  *out_len = padded;
  return 0;
}

extern "C" int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out,
                                         uint32_t* out_len, const uint8_t* key, const uint8_t* iv) {
  if (!in || !out || !out_len || !key || !iv || len == 0 || len % kBlock) {
    PR_ERR("parameter error \r\n");
    return -2;
  }
  std::memmove(out, in, len);
  if (!cbc_in_place(false, out, len, key, iv)) {
    PR_ERR("Unable to set decryption key in AES...\n");
    return -2;
  }
  const uint32_t pad = pkcs7_count(out, len);
  if (pad == 0) {
    // A count of 0 or above 16, or mixed padding bytes, means a wrong key or damaged data: cutting
    // by the last byte alone would hand out a wrong length.
    *out_len = 0;
    PR_ERR("have some error\r\n");
    return -1;
  }
  *out_len = len - pad;
  return 0;
}
