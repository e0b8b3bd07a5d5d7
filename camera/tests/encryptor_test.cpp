// The media encryptor: the raw cipher byte for byte against the openssl command, strict padding
// on decrypt, and the key singleton against the cloud double (fetch, store, MD5 check, redaction).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/md5.h"
#include "camera/encryptor/encryptor.h"
#include "camera_cloud_fixture.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_records.h"
#include "log_capture.h"

namespace {

const uint8_t kKey[16] = {'k', 'e', 'y', '0', '1', '2', '3', '4',
                          '5', '6', '7', '8', '9', 'a', 'b', 'c'};
const uint8_t kIv[16] = {'0', '0', '1', '1', '2', '2', '3', '3',
                         '4', '4', '5', '5', '6', '6', '7', '7'};

std::string hex(const uint8_t* p, size_t n) {
  return sdk_hex(p, n);
}

// What `openssl enc -aes-128-cbc` makes of the data with that key and IV.
std::vector<uint8_t> openssl_enc(const std::vector<uint8_t>& plain, const uint8_t* key,
                                 const uint8_t* iv) {
  char tmpl[] = "/tmp/gw_enc_XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  if (!plain.empty()) {
    EXPECT_EQ(write(fd, plain.data(), plain.size()), (ssize_t)plain.size());
  }
  close(fd);
  const std::string cmd =
      "openssl enc -aes-128-cbc -K " + hex(key, 16) + " -iv " + hex(iv, 16) + " -in " + tmpl;
  std::vector<uint8_t> out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(tmpl);
  return out;
}

// Encrypts whole blocks as they stand (no padding), to make cipher texts with any last bytes.
std::vector<uint8_t> raw_cbc(const std::vector<uint8_t>& blocks) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(blocks.size() + 16);
  int n = 0, f = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, blocks.data(), (int)blocks.size());
  EVP_EncryptFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(n + f);
  return out;
}

TEST(MediaCipher, EncryptIsByteIdenticalToOpensslAndRoundTrips) {
  for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> plain(len);
    for (uint32_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> out(len + 16);
    uint32_t out_len = 0;
    uint8_t iv[16];
    std::memcpy(iv, kIv, 16);
    ASSERT_EQ(OpensslAES_CBC128_encrypt(plain.data(), len, out.data(), &out_len, kKey, iv), 0);
    EXPECT_EQ(out_len, (len / 16 + 1) * 16);  // 0 -> 16, 15 -> 16, 16 -> 32
    EXPECT_EQ(std::memcmp(iv, kIv, 16), 0) << "the caller's IV changed";
    out.resize(out_len);
    EXPECT_EQ(out, openssl_enc(plain, kKey, kIv));

    std::vector<uint8_t> back(out_len);
    uint32_t back_len = 99;
    ASSERT_EQ(OpensslAES_CBC128_decrypt(out.data(), out_len, back.data(), &back_len, kKey, iv), 0);
    back.resize(back_len);
    EXPECT_EQ(back, plain);
  }
}

TEST(MediaCipher, DecryptRefusesWhatIsNotPkcs7) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // the last plain bytes; the rest of the 32 bytes are 'x'
    int result;
    uint32_t out_len;
  } cases[] = {
      {"one byte of padding", {0x01}, 0, 31},
      {"a whole block of padding", std::vector<uint8_t>(16, 0x10), 0, 16},
      {"count 0x40 above the data", {0x40}, -1, 0},
      {"count 0", {0x00}, -1, 0},
      {"count 17", std::vector<uint8_t>(17, 0x11), -1, 0},
      {"padding bytes that differ", {0x02, 0x03, 0x03}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> plain(32, 'x');
    std::copy(c.tail.begin(), c.tail.end(), plain.end() - c.tail.size());
    const auto cipher = raw_cbc(plain);
    std::vector<uint8_t> out(32);
    uint32_t out_len = 77;
    EXPECT_EQ(OpensslAES_CBC128_decrypt(cipher.data(), 32, out.data(), &out_len, kKey, kIv),
              c.result);
    EXPECT_EQ(out_len, c.out_len);
  }
  uint8_t buf[32] = {};
  uint32_t n = 0;
  EXPECT_EQ(OpensslAES_CBC128_decrypt(buf, 20, buf, &n, kKey, kIv), -2);  // no whole block
  EXPECT_EQ(OpensslAES_CBC128_decrypt(buf, 0, buf, &n, kKey, kIv), -2);
  EXPECT_EQ(OpensslAES_CBC128_decrypt(nullptr, 16, buf, &n, kKey, kIv), -2);
  EXPECT_EQ(OpensslAES_CBC128_encrypt(buf, 16, buf, &n, nullptr, kIv), -2);
}

std::string md5_hex(const char* s, size_t n) {
  MD5_CTX_S ctx;
  uint8_t d[16];
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(s), n);
  md5_final(&ctx, d);
  return hex(d, 16);
}

// The singleton lives for the process: one test walks it from "no key to be had" onwards.
TEST(MediaEncryptor, KeyFromCloudStoredCheckedAndNeverLogged) {
  camfix::CloudAndStore env;
  ASSERT_TRUE(env.start());
  const char* api = "vexo.device.ipc.storage.secret.get";
  LogCapture log(LOG_LEVEL_TRACE);

  // The cloud refuses once: nothing is loaded and the check says so.
  env.dbl.post("/fault", R"({"api":"vexo.device.ipc.storage.secret.get",)"
                         R"("fault":{"error":"SYSTEM_ERROR","once":true}})");
  IPC_ENCRYPTOR_S* enc = GetEncryptorInstance();
  EXPECT_EQ(enc->inited, 0u);
  EXPECT_EQ(enc->CheckAndUpdateEncKey(md5_hex("x", 1).c_str()), -1);

  // The next use fetches the key and keeps it in the store.
  env.dbl.post("/camera/secret", R"({"key":"Secret-Key-0001!"})");
  enc = GetEncryptorInstance();
  ASSERT_EQ(enc->inited, 1u);
  uint8_t* stored = nullptr;
  uint32_t stored_len = 0;
  ASSERT_EQ(iot_wd_common_read("cloud_enc_key", &stored, &stored_len), 0);
  EXPECT_EQ(stored_len, 17u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stored)), "Secret-Key-0001!");
  iot_wd_common_free_data(stored);

  // Encrypt draws a fresh 16-hex-digit IV per call, and the cipher text is the key's.
  const char plain[] = "a picture of the door";
  uint8_t out[64], iv1[16], iv2[16], back[64];
  uint32_t out_len = 0, back_len = 0;
  ASSERT_EQ(enc->Encrypt(reinterpret_cast<const uint8_t*>(plain), sizeof plain, out, &out_len, iv1),
            0);
  ASSERT_EQ(enc->Encrypt(reinterpret_cast<const uint8_t*>(plain), sizeof plain, out, &out_len, iv2),
            0);
  for (uint8_t ch : iv1) EXPECT_TRUE(std::strchr("0123456789abcdef", ch)) << ch;
  EXPECT_NE(std::memcmp(iv1, iv2, 16), 0);  // same second, yet another IV
  ASSERT_EQ(OpensslAES_CBC128_decrypt(out, out_len, back, &back_len,
                                      reinterpret_cast<const uint8_t*>("Secret-Key-0001!"), iv2),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), back_len), std::string(plain, sizeof plain));
  ASSERT_EQ(enc->Decrypt(out, out_len, back, &back_len, iv2), 0);
  EXPECT_EQ(back_len, sizeof plain);

  // A matching MD5 asks the cloud nothing; another one fetches the key again.
  const int asked = env.count(api);
  EXPECT_EQ(enc->CheckAndUpdateEncKey(md5_hex("Secret-Key-0001!", 16).c_str()), 0);
  EXPECT_EQ(env.count(api), asked);
  env.dbl.post("/camera/secret", R"({"key":"Secret-Key-0002?"})");
  EXPECT_EQ(enc->CheckAndUpdateEncKey(md5_hex("Secret-Key-0002?", 16).c_str()), 0);
  EXPECT_EQ(env.count(api), asked + 1);
  EXPECT_EQ(enc->CheckAndUpdateEncKey(md5_hex("Secret-Key-0002?", 16).c_str()), 0);
  EXPECT_EQ(env.count(api), asked + 1);

  // A key the cloud hands out too long is refused and the one in use stays.
  env.dbl.post("/camera/secret", R"({"key":"Secret-Key-00003-too-long"})");
  EXPECT_EQ(UpdateEncryptInfo(), -803);
  EXPECT_EQ(enc->CheckAndUpdateEncKey(md5_hex("Secret-Key-0002?", 16).c_str()), 0);

  for (const auto& l : log.lines())
    for (const char* secret : {"Secret-Key-0001", "Secret-Key-0002", "Secret-Key-00003"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  EXPECT_FALSE(log.find("use key :").empty());  // the line is there, the key is not
}

}  // namespace
