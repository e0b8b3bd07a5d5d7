/*
 * Encrypts and decrypts with AES-128 in ECB and CBC and with AES-192 in CBC, over raw whole blocks
 * or with PKCS#7 padding. The padded calls allocate a buffer and run a raw call on it in place
 * through a RawFn pointer. The AES-128 raw calls look for a hook from aes_hw_block_ops and fall
 * back to software(); the AES-192 ones go straight to software(). Decryption leaves the padding in
 * its result, so the message length comes from aes128_unpad_len afterwards.
 */
#include "base/crypto/aes_helpers.h"

#include <mbedtls/aes.h>

#include <cstring>

#include "base/crypto/aes_hw.h"
#include "base/mem/mem_pool.h"

namespace {

constexpr uint32_t kBlock = 16;

enum class Mode { kEcb, kCbc };

bool whole_blocks(const uint8_t* data, uint32_t len, const void* out, const void* key) {
  // The length must be whole blocks and at least one, so 0 and 20 fail while 16 and 32 pass. The
  // IV is not covered here; the CBC callers test it themselves.
  return data && out && key && len != 0 && len % kBlock == 0;
}

// One pass of the software cipher with a fresh context. The IV is copied, so the caller's
// IV buffer is never changed by the chaining.
int software(Mode mode, bool encrypt, const uint8_t* key, unsigned key_bits, const uint8_t* iv,
             const uint8_t* in, uint32_t len, uint8_t* out) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int ret = encrypt ? mbedtls_aes_setkey_enc(&ctx, key, key_bits)
                    : mbedtls_aes_setkey_dec(&ctx, key, key_bits);
  if (ret == 0) {
    const int op = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if (mode == Mode::kEcb) {
      for (uint32_t off = 0; off < len && ret == 0; off += kBlock)
        ret = mbedtls_aes_crypt_ecb(&ctx, op, in + off, out + off);
    } else {
      uint8_t chain[kBlock];
      std::memcpy(chain, iv, kBlock);
      ret = mbedtls_aes_crypt_cbc(&ctx, op, len, chain, in, out);
      std::memset(chain, 0, sizeof chain);
    }
  }
  // Reached after a failed key setup too, since mbedtls_aes_free also wipes the expanded key from
  // the stack context.
  mbedtls_aes_free(&ctx);
  return ret == 0 ? 0 : -1;
}

// The hooks take a writable IV; they get a copy.
int hook_cbc(int (*fn)(const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint8_t*),
             const uint8_t* in, uint32_t len, const uint8_t* key, const uint8_t* iv, uint8_t* out) {
  uint8_t chain[kBlock];
  std::memcpy(chain, iv, kBlock);
  fn(in, len, key, chain, out);
  return 0;
}

using RawFn = int (*)(const uint8_t* data, uint32_t len, const uint8_t* key, const uint8_t* iv,
                      uint8_t* out);

// Adapts the ECB call, which takes out before key, to the RawFn order; the IV slot is ignored, and
// the ECB callers fill it with nullptr.
int ecb_enc(const uint8_t* d, uint32_t l, const uint8_t* k, const uint8_t*, uint8_t* o) {
  return aes128_ecb_encode_raw(d, l, o, k);
}
int ecb_dec(const uint8_t* d, uint32_t l, const uint8_t* k, const uint8_t*, uint8_t* o) {
  return aes128_ecb_decode_raw(d, l, o, k);
}

// Padded encryption: copy into a buffer 16 bytes longer, pad, encrypt in place.
int encode_padded(RawFn raw, const uint8_t* data, uint32_t len, const uint8_t* key,
                  const uint8_t* iv, uint8_t** out, uint32_t* out_len) {
  if (out) *out = nullptr;
  // The upper limit keeps len + kBlock from wrapping: a length of 0xFFFFFFF0 would ask for 0
  // bytes.
  if (!data || !len || !out || !out_len || !key || len > UINT32_MAX - kBlock) return -2;
  // Padding adds between 1 and 16 bytes, so 16 extra covers the worst case: 32 bytes become 48 and
  // fill the buffer, 20 become 32 of its 36.
  auto* buf = static_cast<uint8_t*>(Malloc(len + kBlock));
  if (!buf) return -3;
  std::memcpy(buf, data, len);
  uint32_t padded = aes128_pkcs7_pad(buf, len);
  // Source and destination are the same buffer, so whatever serves the RawFn must work in place,
  // hooks included.
  int ret = raw(buf, padded, key, iv, buf);
  if (ret != 0) {
    // The caller gets the buffer only on success, so a failure has to release it here; *out is
    // still nullptr.
    Free(buf);
    return ret;
  }
  *out = buf;
  *out_len = padded;
  return 0;
}

// Padded decryption: copy into a buffer 1 byte longer, decrypt in place, NUL-terminate.
int decode_padded(RawFn raw, const uint8_t* data, uint32_t len, const uint8_t* key,
                  const uint8_t* iv, uint8_t** out, uint32_t* out_len) {
  if (out) *out = nullptr;
  // A multiple of 16 is at most 0xFFFFFFF0, so len + 1 below cannot wrap and needs no limit of its
  // own.
  if (!data || !len || len % kBlock || !out || !out_len || !key) return -2;
  auto* buf = static_cast<uint8_t*>(Malloc(len + 1));
  if (!buf) return -3;
  std::memcpy(buf, data, len);
  int ret = raw(buf, len, key, iv, buf);
  if (ret != 0) {
    Free(buf);
    return ret;
  }
  // The NUL comes after the padding, not after the message: 20 message bytes stored as 32 are
  // followed by 12 pad bytes, then the NUL at index 32.
  buf[len] = 0;
  *out = buf;
  *out_len = len;
  return 0;
}

int cbc192_enc(const uint8_t* d, uint32_t l, const uint8_t* k, const uint8_t* iv, uint8_t* o) {
  return aes192_cbc_encode_raw(d, l, k, iv, o);
}
int cbc192_dec(const uint8_t* d, uint32_t l, const uint8_t* k, const uint8_t* iv, uint8_t* o) {
  return aes192_cbc_decode_raw(d, l, k, iv, o);
}

}  // namespace

int aes128_ecb_encrypt_sw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  if (!whole_blocks(data, len, out, key)) return -2;
  return software(Mode::kEcb, true, key, 128, nullptr, data, len, out);
}
int aes128_ecb_decrypt_sw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  if (!whole_blocks(data, len, out, key)) return -2;
  return software(Mode::kEcb, false, key, 128, nullptr, data, len, out);
}
int aes128_cbc_encrypt_sw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out) {
  if (!whole_blocks(data, len, out, key) || !iv) return -2;
  return software(Mode::kCbc, true, key, 128, iv, data, len, out);
}
int aes128_cbc_decrypt_sw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out) {
  if (!whole_blocks(data, len, out, key) || !iv) return -2;
  return software(Mode::kCbc, false, key, 128, iv, data, len, out);
}

int aes128_ecb_encode_raw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  if (!whole_blocks(data, len, out, key)) return -2;
  // The table is fetched anew as a copy, so a hook registered or removed between calls takes
  // effect on the next one.
  AES_BLOCK_OPS_S hw = aes_hw_block_ops();
  if (hw.ecb_encrypt) {
    hw.ecb_encrypt(data, len, key, out);
    return 0;
  }
  return aes128_ecb_encrypt_sw(data, len, out, key);
}
int aes128_ecb_decode_raw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  if (!whole_blocks(data, len, out, key)) return -2;
  AES_BLOCK_OPS_S hw = aes_hw_block_ops();
  if (hw.ecb_decrypt) {
    hw.ecb_decrypt(data, len, key, out);
    return 0;
  }
  return aes128_ecb_decrypt_sw(data, len, out, key);
}
int aes128_cbc_encode_raw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out) {
  // The IV needs its own test, as hook_cbc and the CBC software path copy 16 bytes from it without
  // looking.
  if (!whole_blocks(data, len, out, key) || !iv) return -2;
  AES_BLOCK_OPS_S hw = aes_hw_block_ops();
  if (hw.cbc_encrypt) return hook_cbc(hw.cbc_encrypt, data, len, key, iv, out);
  return aes128_cbc_encrypt_sw(data, len, key, iv, out);
}
int aes128_cbc_decode_raw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out) {
  if (!whole_blocks(data, len, out, key) || !iv) return -2;
  AES_BLOCK_OPS_S hw = aes_hw_block_ops();
  if (hw.cbc_decrypt) return hook_cbc(hw.cbc_decrypt, data, len, key, iv, out);
  return aes128_cbc_decrypt_sw(data, len, key, iv, out);
}

int aes128_ecb_encode(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                      const uint8_t key[16]) {
  return encode_padded(ecb_enc, data, len, key, nullptr, out, out_len);
}
int aes128_ecb_decode(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                      const uint8_t key[16]) {
  return decode_padded(ecb_dec, data, len, key, nullptr, out, out_len);
}
int aes128_cbc_encode(const uint8_t* data, uint32_t len, const uint8_t key[16],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len) {
  if (!iv) return -2;
  return encode_padded(aes128_cbc_encode_raw, data, len, key, iv, out, out_len);
}
int aes128_cbc_decode(const uint8_t* data, uint32_t len, const uint8_t key[16],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len) {
  if (!iv) return -2;
  return decode_padded(aes128_cbc_decode_raw, data, len, key, iv, out, out_len);
}

int aes192_cbc_encode_raw(const uint8_t* data, uint32_t len, const uint8_t key[24],
                          const uint8_t iv[16], uint8_t* out) {
  if (!whole_blocks(data, len, out, key) || !iv) return -2;
  // No hook is consulted: the block hooks receive a key pointer without a key size, and the
  // AES-128 calls pass them 16-byte keys.
  return software(Mode::kCbc, true, key, 192, iv, data, len, out);
}
int aes192_cbc_decode_raw(const uint8_t* data, uint32_t len, const uint8_t key[24],
                          const uint8_t iv[16], uint8_t* out) {
  if (!whole_blocks(data, len, out, key) || !iv) return -2;
  return software(Mode::kCbc, false, key, 192, iv, data, len, out);
}
int aes192_cbc_encode(const uint8_t* data, uint32_t len, const uint8_t key[24],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len) {
  if (!iv) return -2;
  return encode_padded(cbc192_enc, data, len, key, iv, out, out_len);
}
int aes192_cbc_decode(const uint8_t* data, uint32_t len, const uint8_t key[24],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len) {
  if (!iv) return -2;
  return decode_padded(cbc192_dec, data, len, key, iv, out, out_len);
}

uint32_t aes128_pkcs7_pad(uint8_t* buf, uint32_t len) {
  if (!buf) return len;
  // A full block is added when the length is already whole, so that the last byte is a pad count
  // in every case: 20 bytes get twelve bytes of 12, 16 bytes get sixteen of 16.
  uint8_t pad = uint8_t(kBlock - len % kBlock);
  std::memset(buf + len, pad, pad);
  return len + pad;
}

int aes128_unpad_len(const uint8_t* buf, uint32_t len) {
  // The INT32_MAX limit is there because the result is an int whose negative value means failure.
  if (!buf || len == 0 || len % kBlock || len > INT32_MAX) return -1;
  uint8_t pad = buf[len - 1];
  if (pad < 1 || pad > kBlock) return -1;
  // With 32 bytes ending in 12, indexes 20 to 31 must all be 12 and the result is 20. A lone block
  // of sixteen 16s gives 0, an empty message rather than an error.
  for (uint32_t i = len - pad; i < len; ++i)
    if (buf[i] != pad) return -1;
  return int(len - pad);
}

int aes128_free_data(uint8_t* buf) {
  if (!buf) return -2;
  Free(buf);
  return 0;
}
