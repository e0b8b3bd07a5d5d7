// The RTC library's AES hooks over a pretend hardware engine registered with the SDK, and none
// without one.
#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto/aes_hw.h"
#include "p2p/transfer/transfer_aes.h"

namespace {

struct Engine {
  // Neither 0 (encrypt) nor 1 (decrypt), so a later match proves that create ran.
  uint32_t dir = 99;
  int created = 0, destroyed = 0, key_bits = 0, crypt_bits = 0;
  bool refuse_key = false;
} g_engine;

int engine_create(void** h, const uint32_t param[2], int) {
  g_engine.dir = param[0];
  g_engine.created++;
  *h = &g_engine;
  return 0;
}
int engine_destroy(void*, int) {
  g_engine.destroyed++;
  return 0;
}
int engine_set_key(void*, const uint8_t*, uint32_t bits) {
  g_engine.key_bits = static_cast<int>(bits);
  return g_engine.refuse_key ? -7 : 0;
}
// XOR with 0x5A stands for the cipher.
int engine_crypt(void*, uint8_t*, uint32_t bits, const uint8_t* in, uint32_t len, uint8_t* out) {
  g_engine.crypt_bits = static_cast<int>(bits);
  for (uint32_t i = 0; i < len; ++i) out[i] = in[i] ^ 0x5A;
  return 0;
}

TEST(TransferAes, HooksOnlyWithAnEngineAndTheyDriveIt) {
  vexo_p2p_rtc_aes_cb cb;
  EXPECT_FALSE(transfer_aes_hooks(&cb));
  EXPECT_EQ(nullptr, cb.on_create);
  const uint8_t key[16] = {1, 2, 3};
  void* ctx = nullptr;
  EXPECT_EQ(-1, vexo_p2p_hw_aes_create(&ctx, "cbc", "encrypt", key, 128));
  uint8_t iv[16] = {}, in[16] = {1}, out[16] = {};
  EXPECT_EQ(-1, vexo_p2p_hw_aes_encrypt(ctx, 16, iv, in, out));

  AES_CTX_OPS_S ops{};
  ops.create = engine_create;
  ops.destroy = engine_destroy;
  ops.set_key = engine_set_key;
  ops.crypt = engine_crypt;
  ASSERT_EQ(0, aes_hw_register(nullptr, &ops));
  ASSERT_TRUE(transfer_aes_hooks(&cb));
  ASSERT_EQ(0, cb.on_create(&ctx, "cbc", "decrypt", key, 128));
  EXPECT_EQ(1u, g_engine.dir);
  EXPECT_EQ(128, g_engine.key_bits);
  ASSERT_EQ(0, cb.on_create(&ctx, "cbc", "enc", key, 128));  // a leading part of "encrypt"
  EXPECT_EQ(0u, g_engine.dir);
  ASSERT_EQ(0, cb.on_encrypt(ctx, 16, iv, in, out));
  // The first input byte is 1, and 1 ^ 0x5A = 0x5B.
  EXPECT_EQ(0x5B, out[0]);
  EXPECT_EQ(128, g_engine.crypt_bits);
  cb.on_destroy(ctx);
  EXPECT_EQ(1, g_engine.destroyed);

  g_engine.refuse_key = true;
  EXPECT_EQ(-7, cb.on_create(&ctx, "cbc", "encrypt", key, 128));
  // One from on_destroy above, one from the refused create.
  EXPECT_EQ(2, g_engine.destroyed);  // a refused key leaves no context behind
  EXPECT_EQ(nullptr, ctx);

  // The registration outlives this test, so an empty table replaces the engine.
  AES_CTX_OPS_S none{};
  aes_hw_register(nullptr, &none);
}

}  // namespace
