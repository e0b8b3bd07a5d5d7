// The hardware AES hooks of the RTC library over the SDK's AES context operations.
#include "p2p/transfer/transfer_aes.h"

#include <cstring>

#include "base/crypto/aes_hw.h"

namespace {

constexpr uint32_t kKeyBits = 128;

// Looked up on every call instead of cached, into a zeroed struct, so an operation the lookup does
// not fill stays null for the callers' checks.
AES_CTX_OPS_S ctx_ops() {
  AES_CTX_OPS_S ops{};
  aes_hw_get_ctx_ops(&ops);
  return ops;
}

// Serves both directions, since the direction was fixed when the context was created. A negative
// len is refused before the cast, which would turn -16 into 4294967280.
int crypt(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
  AES_CTX_OPS_S ops = ctx_ops();
  if (!ops.crypt || len < 0) return -1;
  return ops.crypt(ctx, iv, kKeyBits, in, static_cast<uint32_t>(len), out);
}

}  // namespace

int vexo_p2p_hw_aes_create(void** ctx, const char*, const char* direction, const uint8_t* key,
                           int) {
  AES_CTX_OPS_S ops = ctx_ops();
  if (!ops.create || !ops.set_key || !ctx || !direction || !key) return -1;
  // Any leading part of "encrypt" asks for encryption.
  const uint32_t param[2] = {std::strncmp(direction, "encrypt", std::strlen(direction)) ? 1u : 0u,
                             1u};
  int r = ops.create(ctx, param, 1);
  if (r < 0) return r;
  r = ops.set_key(*ctx, key, kKeyBits);
  // A context without its key cannot be used, so it is destroyed here, and *ctx is cleared so that
  // the caller does not destroy it again.
  if (r != 0) {
    if (ops.destroy) ops.destroy(*ctx, 0);
    *ctx = nullptr;
  }
  return r;
}

void vexo_p2p_hw_aes_destroy(void* ctx) {
  AES_CTX_OPS_S ops = ctx_ops();
  if (ops.destroy && ctx) ops.destroy(ctx, 0);
}

int vexo_p2p_hw_aes_encrypt(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
  return crypt(ctx, len, iv, in, out);
}

int vexo_p2p_hw_aes_decrypt(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
  return crypt(ctx, len, iv, in, out);
}

bool transfer_aes_hooks(vexo_p2p_rtc_aes_cb* out) {
  *out = vexo_p2p_rtc_aes_cb{};
  AES_CTX_OPS_S ops = ctx_ops();
  // Only these two decide whether hooks are offered; a missing set_key or crypt shows as -1 from
  // the call that needs it.
  if (!ops.create || !ops.destroy) return false;
  *out = vexo_p2p_rtc_aes_cb{vexo_p2p_hw_aes_create, vexo_p2p_hw_aes_destroy,
                             vexo_p2p_hw_aes_encrypt, vexo_p2p_hw_aes_decrypt};
  return true;
}
