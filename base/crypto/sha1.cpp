/*
 * Computes SHA-1 over data given in pieces, with mbedtls doing the hashing in a temporary context.
 * The caller's record carries the state between calls, from sha1_init to sha1_final, which zeroes
 * it.
 */
#include "base/crypto/sha1.h"

#include <mbedtls/sha1.h>

#include <cstring>

#include "base/crypto/digest_record.h"

// These are visible to other files only through the header's extern declarations; a plain
// namespace-scope const is local to its file in C++.
const uint32_t SHA_K0 = 0x5a827999u;
const uint32_t SHA_K1 = 0x6ed9eba1u;
const uint32_t SHA_K2 = 0x8f1bbcdcu;
const uint32_t SHA_K3 = 0xca62c1d6u;

using base_crypto::lib_to_record;
using base_crypto::record_to_lib;

void sha1_init(SHA1_CTX_S* ctx) {
  if (!ctx) return;
  mbedtls_sha1_context m;
  mbedtls_sha1_init(&m);
  mbedtls_sha1_starts_ret(&m);
  lib_to_record(m, *ctx);
  ctx->buffered = 0;
  mbedtls_sha1_free(&m);
}

void sha1_update(SHA1_CTX_S* ctx, const uint8_t* data, size_t len) {
  if (!ctx || (!data && len)) return;
  mbedtls_sha1_context m;
  mbedtls_sha1_init(&m);
  record_to_lib(*ctx, m);
  mbedtls_sha1_update_ret(&m, data, len);
  lib_to_record(m, *ctx);
  // Bytes past the last whole 64-byte block, 36 after 100 bytes in total; lib_to_record does not
  // set this field.
  ctx->buffered = m.total[0] & 63;
  mbedtls_sha1_free(&m);
}

void sha1_update_text(SHA1_CTX_S* ctx, const char* text) {
  if (!text) return;
  sha1_update(ctx, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void sha1_final(SHA1_CTX_S* ctx, uint8_t digest[20]) {
  if (!ctx || !digest) return;
  mbedtls_sha1_context m;
  mbedtls_sha1_init(&m);
  record_to_lib(*ctx, m);
  mbedtls_sha1_finish_ret(&m, digest);
  mbedtls_sha1_free(&m);
  std::memset(ctx, 0, sizeof *ctx);
}
