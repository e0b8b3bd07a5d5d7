/*
 * Computes MD5 over data given in pieces. Each call works in a temporary mbedtls context, so the
 * caller's record alone carries the state from md5_init through md5_update to md5_final.
 */
#include "base/crypto/md5.h"

#include <mbedtls/md5.h>

#include <cstring>

#include "base/crypto/digest_record.h"

using base_crypto::lib_to_record;
using base_crypto::record_to_lib;

void md5_init(MD5_CTX_S* ctx) {
  if (!ctx) return;
  mbedtls_md5_context m;
  mbedtls_md5_init(&m);
  mbedtls_md5_starts_ret(&m);
  lib_to_record(m, *ctx);
  mbedtls_md5_free(&m);
}

void md5_update(MD5_CTX_S* ctx, const uint8_t* data, size_t len) {
  if (!ctx || (!data && len)) return;
  mbedtls_md5_context m;
  mbedtls_md5_init(&m);
  record_to_lib(*ctx, m);
  mbedtls_md5_update_ret(&m, data, len);
  lib_to_record(m, *ctx);
  mbedtls_md5_free(&m);
}

void md5_final(MD5_CTX_S* ctx, uint8_t digest[16]) {
  if (!ctx || !digest) return;
  mbedtls_md5_context m;
  mbedtls_md5_init(&m);
  record_to_lib(*ctx, m);
  mbedtls_md5_finish_ret(&m, digest);
  mbedtls_md5_free(&m);
  // The record needs md5_init before another use, since zeros are not MD5's starting values.
  std::memset(ctx, 0, sizeof *ctx);
}
