// AES helpers: padding rules, argument checks, OpenSSL EVP as reference, hardware hooks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/crypto/aes_helpers.h"
#include "base/crypto/aes_hw.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte is 0, which matters to xor_ecb: XOR with it leaves the data as it was.
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Reference result from OpenSSL. An empty iv is passed as null, for ECB. With padding false the
// input must be whole blocks.
Bytes evp(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv,
          const Bytes& in, bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough; the resize below cuts
  // the buffer to the bytes really written.
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, padding);
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n1 + n2));
  return out;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

TEST(Aes, PaddedFormsFollowTheLengthRules) {
  uint8_t data[32] = {};
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  ASSERT_EQ(aes128_ecb_encode(data, 16, &out, &out_len, kKey), 0);
  // PKCS#7 pads whole blocks too: 16 bytes of data take 16 more, each of value 16.
  EXPECT_EQ(out_len, 32u);  // a whole block of padding
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  ASSERT_EQ(aes128_ecb_decode(out, out_len, &plain, &plain_len, kKey), 0);
  // Decoding keeps the padding in plain_len; aes128_unpad_len then gives the data length, 32 - 16
  // = 16.
  EXPECT_EQ(plain_len, 32u);
  EXPECT_EQ(plain[32], 0);  // NUL after the decrypted bytes
  EXPECT_EQ(aes128_unpad_len(plain, plain_len), 16);
  EXPECT_EQ(aes128_free_data(out), 0);
  EXPECT_EQ(aes128_free_data(plain), 0);
  EXPECT_EQ(aes128_free_data(nullptr), -2);

  // A non-null marker, so the check for nullptr proves that the refused call cleared the output
  // itself.
  out = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(aes128_ecb_encode(data, 0, &out, &out_len, kKey), -2);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(aes128_ecb_encode(nullptr, 4, &out, &out_len, kKey), -2);
  // 20 is not a multiple of 16, so it cannot be a ciphertext of whole blocks; the raw encode below
  // refuses it for the same reason.
  EXPECT_EQ(aes128_ecb_decode(data, 20, &out, &out_len, kKey), -2);
  EXPECT_EQ(aes128_cbc_encode(data, 4, kKey, nullptr, &out, &out_len), -2);
  EXPECT_EQ(aes128_ecb_encode_raw(data, 20, data, kKey), -2);
  EXPECT_EQ(aes128_cbc_decode_raw(data, 0, kKey, kKey, data), -2);
}

// A pad count outside 1..16 or pad bytes that differ are refused, so a wrong key does not
// yield a length.
TEST(Aes, UnpadChecksThePadding) {
  // Each tail is the last four bytes of a zeroed buffer, and its last byte is the pad count. {3,
  // 2, 2, 2} has count 2, so only the final two bytes must match and 16 - 2 = 14 remain. {2, 3, 4,
  // 4} has count 4 but only two bytes of 4, so it is refused. Length 15 fails because it is not
  // whole blocks.
  const struct {
    uint8_t tail[4];
    uint32_t len;
    int want;
  } cases[] = {
      {{1, 1, 1, 1}, 16, 15},     {{4, 4, 4, 4}, 16, 12}, {{0, 0, 0, 0}, 16, -1},
      {{17, 17, 17, 17}, 32, -1}, {{3, 2, 2, 2}, 16, 14}, {{2, 3, 4, 4}, 16, -1},
      {{1, 1, 1, 1}, 15, -1},
  };
  for (const auto& c : cases) {
    uint8_t buf[32] = {};
    std::memcpy(buf + c.len - 4, c.tail, 4);
    EXPECT_EQ(aes128_unpad_len(buf, c.len), c.want) << int(c.tail[3]);
  }
  uint8_t full[32];
  std::memset(full, 16, sizeof full);
  // Only the last 16 bytes count as padding, though all 32 hold the same value: 32 - 16 = 16.
  EXPECT_EQ(aes128_unpad_len(full, 32), 16);
  EXPECT_EQ(aes128_unpad_len(nullptr, 16), -1);
  uint8_t b[32] = {};
  // 13 bytes need 3 to fill the block, so b[13] to b[15] become 3. A length of 16 gets a full
  // extra block, which is why b has room for 32.
  EXPECT_EQ(aes128_pkcs7_pad(b, 13), 16u);
  EXPECT_EQ(b[13], 3);
  EXPECT_EQ(aes128_pkcs7_pad(b, 16), 32u);
  EXPECT_EQ(b[31], 16);
}

TEST(Aes, RandomDifferentialAgainstOpenSsl) {
  // The fixed seed makes each run use the same keys and data, so a failing round can be
  // reproduced.
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) {
    Bytes key = random_bytes(rng, 16), key24 = random_bytes(rng, 24), iv = random_bytes(rng, 16);
    // Lengths run from 1 to 100, covering partial and whole blocks; 0 is left out because the
    // encoders refuse it.
    Bytes data = random_bytes(rng, 1 + rng() % 100);
    // Kept for the comparison after the CBC encode, since CBC code that chains in the caller's
    // buffer would change iv and spoil the later steps that use it again.
    const Bytes iv_before = iv;
    uint8_t* out = nullptr;
    uint32_t out_len = 0;

    ASSERT_EQ(aes128_ecb_encode(data.data(), uint32_t(data.size()), &out, &out_len, key.data()), 0);
    Bytes ecb(out, out + out_len);
    aes128_free_data(out);
    ASSERT_EQ(ecb, evp(EVP_aes_128_ecb(), true, key, {}, data, true));

    ASSERT_EQ(aes128_cbc_encode(data.data(), uint32_t(data.size()), key.data(), iv.data(), &out,
                                &out_len),
              0);
    Bytes cbc(out, out + out_len);
    aes128_free_data(out);
    ASSERT_EQ(cbc, evp(EVP_aes_128_cbc(), true, key, iv, data, true));
    ASSERT_EQ(iv, iv_before);  // the caller's IV is not advanced

    // Decodes the ciphertext already matched against OpenSSL, so a failure here points to the
    // decoder or the unpadding, not to the encoder.
    ASSERT_EQ(
        aes128_cbc_decode(cbc.data(), uint32_t(cbc.size()), key.data(), iv.data(), &out, &out_len),
        0);
    ASSERT_EQ(aes128_unpad_len(out, out_len), int(data.size()));
    ASSERT_EQ(Bytes(out, out + data.size()), data);
    aes128_free_data(out);

    ASSERT_EQ(aes192_cbc_encode(data.data(), uint32_t(data.size()), key24.data(), iv.data(), &out,
                                &out_len),
              0);
    Bytes c192(out, out + out_len);
    aes128_free_data(out);
    ASSERT_EQ(c192, evp(EVP_aes_192_cbc(), true, key24, iv, data, true));

    // Raw whole blocks, in place.
    Bytes blocks = random_bytes(rng, 16 * (1 + rng() % 6));
    // The same buffer is input and output. When decoding in place, CBC needs each ciphertext block
    // for the next one after its own place has been overwritten, so this checks that it is saved
    // in time.
    Bytes inplace = blocks;
    ASSERT_EQ(aes128_cbc_encode_raw(inplace.data(), uint32_t(inplace.size()), key.data(), iv.data(),
                                    inplace.data()),
              0);
    ASSERT_EQ(inplace, evp(EVP_aes_128_cbc(), true, key, iv, blocks, false));
    ASSERT_EQ(aes128_cbc_decode_raw(inplace.data(), uint32_t(inplace.size()), key.data(), iv.data(),
                                    inplace.data()),
              0);
    ASSERT_EQ(inplace, blocks);
    Bytes e(blocks.size());
    // Random blocks serve as ciphertext, since without padding any whole number of blocks decrypts
    // to something that can be compared.
    ASSERT_EQ(aes128_ecb_decode_raw(blocks.data(), uint32_t(blocks.size()), e.data(), key.data()),
              0);
    ASSERT_EQ(e, evp(EVP_aes_128_ecb(), false, key, {}, blocks, false));
  }
}

// Recording hooks of a pretend engine: XOR with the first key byte.
int g_block_calls = 0;
int xor_ecb(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out) {
  ++g_block_calls;
  for (uint32_t i = 0; i < len; ++i) out[i] = in[i] ^ key[0];
  return 0;
}
// The handle is a made-up number, not memory; none of these hooks dereferences it.
int ctx_create(void** h, const uint32_t param[2], int) {
  *h = reinterpret_cast<void*>(uintptr_t(0x10 + param[0]));
  return 0;
}
int ctx_destroy(void*, int) {
  return 0;
}
// Accepts 128 bits only, so a successful aes_hw_ctx_create also shows that the key size reached
// the hook in bits.
int ctx_setkey_ok(void*, const uint8_t*, uint32_t bits) {
  return bits == 128 ? 0 : -1;
}
// -7 differs from the -1 used for missing hooks, so the test can tell that the hook's own code was
// passed on.
int ctx_setkey_bad(void*, const uint8_t*, uint32_t) {
  return -7;
}
int ctx_crypt(void*, uint8_t*, uint32_t, const uint8_t* in, uint32_t len, uint8_t* out) {
  for (uint32_t i = 0; i < len; ++i) out[i] = uint8_t(in[i] + 1);
  return 0;
}

// Needs to start with no hooks registered, so a test that registers some has to remove them at its
// end.
TEST(AesHw, NoHooksMeansSoftwareAndCreateFails) {
  AES_HW_CTX_S ctx{};
  EXPECT_EQ(aes_hw_ctx_create(&ctx, kKey), -1);
  EXPECT_EQ(ctx.state, 0u);
  EXPECT_EQ(aes_hw_ctx_setkey(&ctx, kKey), -1);
  uint8_t iv[16] = {}, out[32];
  uint32_t out_len = sizeof out;
  EXPECT_EQ(aes_hw_ctx_encrypt(&ctx, iv, 128, kKey, 5, out, &out_len), -1);
  AES_CTX_OPS_S ops;
  ASSERT_EQ(aes_hw_get_ctx_ops(&ops), 0);
  EXPECT_EQ(ops.create, nullptr);
}

TEST(AesHw, RegisteredHooksServeAndUnregisterClearsBlockHooks) {
  AES_BLOCK_OPS_S block{};
  block.ecb_encrypt = xor_ecb;
  AES_CTX_OPS_S ops{};
  ops.create = ctx_create;
  ops.destroy = ctx_destroy;
  ops.set_key = ctx_setkey_ok;
  ops.crypt = ctx_crypt;
  ASSERT_EQ(aes_hw_register(&block, &ops), 0);

  uint8_t in[16] = {1, 2, 3}, out[16];
  g_block_calls = 0;
  ASSERT_EQ(aes128_ecb_encode_raw(in, 16, out, kKey), 0);
  // The counter is what shows that the hook was used once: with kKey[0] equal to 0 the output is
  // just a copy of the input.
  EXPECT_EQ(g_block_calls, 1);
  EXPECT_EQ(out[1], 2 ^ kKey[0]);

  AES_HW_CTX_S ctx{};
  ASSERT_EQ(aes_hw_ctx_create(&ctx, kKey), 0);
  EXPECT_EQ(ctx.state, 1u);
  uint8_t iv[16] = {}, buf[32];
  uint32_t buf_len = 31;  // below the padded length of 16 + 16
  EXPECT_EQ(aes_hw_ctx_encrypt(&ctx, iv, 128, in, 16, buf, &buf_len), -1);
  // The length is both input and output: room in the buffer before the call, bytes written after
  // it. It is set again here to the full 32.
  buf_len = sizeof buf;
  ASSERT_EQ(aes_hw_ctx_encrypt(&ctx, iv, 128, in, 16, buf, &buf_len), 0);
  EXPECT_EQ(buf_len, 32u);
  EXPECT_EQ(buf[31], 17);  // pad 16, then the pretend engine's +1
  EXPECT_EQ(aes_hw_ctx_destroy(&ctx), 0);

  // Changes only set_key and registers the table again, so create still succeeds and the failure
  // comes from the key step that follows it.
  ops.set_key = ctx_setkey_bad;
  aes_hw_register(nullptr, &ops);
  AES_HW_CTX_S bad{};
  EXPECT_EQ(aes_hw_ctx_create(&bad, kKey), -7);
  EXPECT_EQ(bad.state, 0u);

  EXPECT_EQ(aes_hw_unregister(5), 5);
  g_block_calls = 0;
  ASSERT_EQ(aes128_ecb_encode_raw(in, 16, out, kKey), 0);
  EXPECT_EQ(g_block_calls, 0);
  // Unregistering is followed by an empty context table, so that neither kind of hook from this
  // test stays behind for others in the same process.
  AES_CTX_OPS_S none{};
  aes_hw_register(nullptr, &none);
}

}  // namespace
