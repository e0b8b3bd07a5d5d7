/*
 * Puts the library's own contexts around the mbedtls SHA-1, HMAC-SHA1 and MD5 and zlib's CRC-32. A
 * digest runs through init, updates and final; final frees the mbedtls context, so the context
 * needs init again before another use. The one-call forms run the same steps on a local context.
 */
#include "p2plib/stun/stun_digest.h"

#include <zlib.h>

#include <cstring>

#include "p2plib/base/log.h"

namespace {

const uint8_t* bytes(const void* data) {
  return static_cast<const uint8_t*>(data);
}

}  // namespace

void vexo_p2p_sha1_init(vexo_p2p_sha1_ctx* c) {
  mbedtls_sha1_init(&c->lib);
  mbedtls_sha1_starts_ret(&c->lib);
}

void vexo_p2p_sha1_update(vexo_p2p_sha1_ctx* c, const void* data, size_t len) {
  mbedtls_sha1_update_ret(&c->lib, bytes(data), len);
}

void vexo_p2p_sha1_final(vexo_p2p_sha1_ctx* c, uint8_t out[20]) {
  mbedtls_sha1_finish_ret(&c->lib, out);
  mbedtls_sha1_free(&c->lib);
}

void vexo_p2p_hmac_sha1_init(vexo_p2p_hmac_sha1_ctx* c, const uint8_t* key, size_t key_len) {
  mbedtls_md_init(&c->lib);
  // The last argument of setup asks for HMAC buffers. If setup fails, the key step is skipped and
  // ready stays false, which turns later updates into no-ops.
  c->ready = mbedtls_md_setup(&c->lib, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1) == 0 &&
             mbedtls_md_hmac_starts(&c->lib, key, key_len) == 0;
  if (!c->ready) P2P_LOGE("hmac-sha1: no memory\n");
}

void vexo_p2p_hmac_sha1_update(vexo_p2p_hmac_sha1_ctx* c, const void* data, size_t len) {
  if (c->ready) mbedtls_md_hmac_update(&c->lib, bytes(data), len);
}

int vexo_p2p_hmac_sha1_final(vexo_p2p_hmac_sha1_ctx* c, uint8_t out[20]) {
  int rc = c->ready && mbedtls_md_hmac_finish(&c->lib, out) == 0 ? 0 : -1;
  // A failed HMAC gives a fixed value instead of leaving out uninitialised.
  if (rc) memset(out, 0, 20);
  mbedtls_md_free(&c->lib);
  c->ready = false;
  return rc;
}

int vexo_p2p_hmac_sha1(const uint8_t* key, size_t key_len, const void* data, size_t len,
                       uint8_t out[20]) {
  vexo_p2p_hmac_sha1_ctx c;
  vexo_p2p_hmac_sha1_init(&c, key, key_len);
  vexo_p2p_hmac_sha1_update(&c, data, len);
  return vexo_p2p_hmac_sha1_final(&c, out);
}

void vexo_p2p_md5_init(vexo_p2p_md5_ctx* c) {
  mbedtls_md5_init(&c->lib);
  mbedtls_md5_starts_ret(&c->lib);
}

void vexo_p2p_md5_update(vexo_p2p_md5_ctx* c, const void* data, size_t len) {
  mbedtls_md5_update_ret(&c->lib, bytes(data), len);
}

void vexo_p2p_md5_final(vexo_p2p_md5_ctx* c, uint8_t out[16]) {
  mbedtls_md5_finish_ret(&c->lib, out);
  mbedtls_md5_free(&c->lib);
}

void vexo_p2p_md5(const void* data, size_t len, uint8_t out[16]) {
  vexo_p2p_md5_ctx c;
  vexo_p2p_md5_init(&c);
  vexo_p2p_md5_update(&c, data, len);
  vexo_p2p_md5_final(&c, out);
}

uint32_t vexo_p2p_crc32(const void* data, size_t len) {
  // crc32_z takes a size_t length, where zlib's crc32 takes a narrower uInt.
  return uint32_t(crc32_z(0, bytes(data), len));
}

int vexo_p2p_const_time_cmp(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  // Collects differing bits without an early exit: 0x12 against 0x13 leaves 1. The result tells
  // equal from unequal but gives no order as memcmp does.
  for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
  return d;
}
