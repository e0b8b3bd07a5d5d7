/*
 * Keeps two process-wide tables of hardware AES hooks and drives AES-128-CBC encryption contexts
 * built on them. The tables are copied in and out under one mutex, so hooks run from a copy with
 * the lock released. A context takes its hooks in aes_hw_ctx_create, and its later calls use that
 * copy whatever is registered since.
 */
#include "base/crypto/aes_hw.h"

#include <cstring>
#include <mutex>

namespace {

// The hook tables, written only by aes_hw_register / aes_hw_unregister.
struct HookTables {
  std::mutex mu;
  AES_BLOCK_OPS_S block{};
  AES_CTX_OPS_S ctx{};
};

HookTables& hooks() {
  static HookTables h;
  return h;
}

}  // namespace

int aes_hw_register(const AES_BLOCK_OPS_S* block_ops, const AES_CTX_OPS_S* ctx_ops) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  // Replaces the whole table: a NULL slot in the new one clears the hook held before.
  if (block_ops) h.block = *block_ops;
  if (ctx_ops) h.ctx = *ctx_ops;
  return 0;
}

int aes_hw_unregister(int arg) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  h.block = AES_BLOCK_OPS_S{};
  return arg;
}

int aes_hw_get_ctx_ops(AES_CTX_OPS_S* out) {
  if (!out) return -1;
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  *out = h.ctx;
  return 0;
}

AES_BLOCK_OPS_S aes_hw_block_ops(void) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  return h.block;
}

int aes_hw_ctx_create(AES_HW_CTX_S* ctx, const uint8_t key[16]) {
  if (!ctx || !key) return -1;
  ctx->state = 0;
  ctx->handle = nullptr;
  aes_hw_get_ctx_ops(&ctx->ops);
  if (!ctx->ops.create) return -1;
  const uint32_t param[2] = {0, 1};
  if (ctx->ops.create(&ctx->handle, param, 0) < 0) return -1;
  int ret = ctx->ops.set_key ? ctx->ops.set_key(ctx->handle, key, 128) : -1;
  if (ret == 0) {
    ctx->state = 1;
    return ret;
  }
  if (ctx->ops.destroy) ctx->ops.destroy(ctx->handle, 0);
  ctx->handle = nullptr;
  ctx->state = 0;
  // A positive set_key result counts as an error too and becomes -1, so only 0 means ready.
  return ret < 0 ? ret : -1;
}

int aes_hw_ctx_destroy(AES_HW_CTX_S* ctx) {
  if (!ctx) return 0;
  if (ctx->ops.destroy && ctx->handle) ctx->ops.destroy(ctx->handle, 0);
  ctx->handle = nullptr;
  ctx->state = 0;
  return 0;
}

int aes_hw_ctx_setkey(AES_HW_CTX_S* ctx, const uint8_t key[16]) {
  if (!ctx || !key || !ctx->ops.set_key) return -1;
  return ctx->ops.set_key(ctx->handle, key, 128);
}

int aes_hw_ctx_encrypt(AES_HW_CTX_S* ctx, uint8_t iv[16], uint32_t /*key_bits*/, const uint8_t* in,
                       uint32_t len, uint8_t* out, uint32_t* out_len) {
  if (!ctx || !ctx->ops.crypt || !iv || (!in && len) || !out || !out_len) return -1;
  // Rounds down to whole blocks and adds one, so 20 gives 32 and 16 also gives 32.
  uint32_t padded = (len & ~15u) + 16;
  if (*out_len < padded) return -1;
  // memmove because out may overlap in; padding and encryption then work within out.
  if (len) std::memmove(out, in, len);
  uint8_t pad = uint8_t(padded - len);
  std::memset(out + len, pad, pad);
  int ret = ctx->ops.crypt(ctx->handle, iv, 128, out, padded, out);
  if (ret != 0) return ret;
  *out_len = padded;
  return 0;
}
