#include "base/crypto/sha1.h"

#include <cstring>

const uint32_t SHA_K0 = 0x5a827999u;
const uint32_t SHA_K1 = 0x6ed9eba1u;
const uint32_t SHA_K2 = 0x8f1bbcdcu;
const uint32_t SHA_K3 = 0xca62c1d6u;

namespace {

constexpr uint32_t kInit[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
           uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = SHA_K0;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = SHA_K1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = SHA_K2;
    } else {
      f = b ^ c ^ d;
      k = SHA_K3;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void sha1_init(SHA1_CTX_S *ctx) {
  if (!ctx) return;
  std::memcpy(ctx->state, kInit, sizeof kInit);
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buffered = 0;
}

void sha1_update(SHA1_CTX_S *ctx, const uint8_t *data, size_t len) {
  if (!ctx || (!data && len)) return;
  uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(len) * 8;
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);
  while (len > 0) {
    size_t room = 64 - ctx->buffered;
    size_t take = room < len ? room : len;
    std::memcpy(ctx->buffer + ctx->buffered, data, take);
    ctx->buffered += uint32_t(take);
    data += take;
    len -= take;
    if (ctx->buffered == 64) {
      transform(ctx->state, ctx->buffer);
      ctx->buffered = 0;
    }
  }
}

void sha1_update_text(SHA1_CTX_S *ctx, const char *text) {
  if (!text) return;
  sha1_update(ctx, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

void sha1_final(SHA1_CTX_S *ctx, uint8_t digest[20]) {
  if (!ctx || !digest) return;
  uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = uint8_t(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = uint8_t(ctx->count[0] >> (24 - 8 * i));
  }
  static const uint8_t pad[64] = {0x80};
  uint32_t have = ctx->buffered;
  sha1_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
  sha1_update(ctx, length, 8);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(ctx->state[i] >> (24 - 8 * j));
  std::memset(ctx, 0, sizeof *ctx);
}
