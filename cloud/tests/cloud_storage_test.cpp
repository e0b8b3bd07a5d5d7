/*
 * Checks request signing, upload argument checks, preset credentials and picture encryption
 * in-process, with no server. The signing tests build a fixed configuration, add what the provider
 * needs, and compare the headers for one fixed time with known results. The cipher test carries
 * one encrypted picture through decryption, size limits, altered heads and a wrong key, so its
 * later steps depend on the buffers of the earlier ones.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/upload/cloud_storage.h"
#include "cloud/upload/object_store_sign.h"

namespace {

// Noon UTC; the signatures below hold for this second only, because the date is part of what is
// signed.
const uint32_t kTue2Jan2024Noon = 1704196800;

// Leaves `sk` empty from the zero initialisation; the oss and s3 signing tests each set their own.
// Changing a value here can invalidate the expected signatures.
CLOUD_STORAGE_CFG_S cfg(const char* provider) {
  CLOUD_STORAGE_CFG_S c{};
  snprintf(c.provider, sizeof c.provider, "%s", provider);
  snprintf(c.ak, sizeof c.ak, "AKID");
  snprintf(c.bucket, sizeof c.bucket, "bkt");
  snprintf(c.endpoint, sizeof c.endpoint, "store.test");
  snprintf(c.region, sizeof c.region, "eu-west-1");
  snprintf(c.token, sizeof c.token, "tok123");
  snprintf(c.content_type, sizeof c.content_type, "image/jpeg");
  snprintf(c.obj_key, sizeof c.obj_key, "/pics/a.jpg");
  return c;
}

// Returns a marker for a missing header, so that it cannot be mistaken for one with an empty
// value.
std::string header(const StoreHeaders& h, const std::string& name) {
  for (auto& p : h)
    if (p.first == name) return p.second;
  return "<none>";
}

// Expected values computed independently with Python's hmac/hashlib from the same inputs.
TEST(ObjectStore, OssSignatureAndDate) {
  auto c = cfg("oss");
  snprintf(c.sk, sizeof c.sk, "oss-secret");
  auto h = object_store_headers(&c, kTue2Jan2024Noon);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Date", "Tue, 02 Jan 2024 12:00:00 GMT"}));
  // The part after the colon is a base64 HMAC-SHA1: 20 bytes make 28 characters, including one
  // "=".
  EXPECT_EQ(h[1].second, "OSS AKID:D0iDHrCXX0YHExXWLLHNwxy3RKg=");
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"x-oss-security-token", "tok123"}));
}

TEST(ObjectStore, S3SignatureV4UnsignedPayload) {
  auto c = cfg("s3");
  snprintf(c.sk, sizeof c.sk, "s3-secret");
  auto h = object_store_headers(&c, kTue2Jan2024Noon);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].first, "x-amz-content-sha256");
  // The body's hash is left out of the signature, so the headers can be made without reading the
  // data.
  EXPECT_EQ(h[0].second, "UNSIGNED-PAYLOAD");
  // The day in the credential scope and `x-amz-date` come from the same time argument, and the
  // signed header names are in lower case and sorted, as Signature V4 requires.
  EXPECT_EQ(header(h, "Authorization"),
            "AWS4-HMAC-SHA256 "
            "Credential=AKID/20240102/eu-west-1/s3/aws4_request,SignedHeaders=content-type;host;"
            "x-amz-content-sha256;x-amz-date;x-amz-security-token,Signature="
            "8c44433acacd45471b6c982c9b004e637dcdc544b440dc5cd0bfdbcb32e53f32");
  EXPECT_EQ(header(h, "x-amz-date"), "20240102T120000Z");
  EXPECT_EQ(header(h, "x-amz-security-token"), "tok123");
}

TEST(ObjectStore, AzureHeadersAndUrls) {
  auto c = cfg("azure");
  snprintf(c.token, sizeof c.token, "?sv=2021-08-06&sig=abc");
  snprintf(c.endpoint, sizeof c.endpoint, ".blob.test");
  auto h = object_store_headers(&c, kTue2Jan2024Noon);
  EXPECT_EQ(header(h, "x-ms-blob-type"), "BlockBlob");
  // The version is taken from the token's `sv` field, which is why the token without one, further
  // down, yields no headers at all.
  EXPECT_EQ(header(h, "x-ms-version"), "2021-08-06");
  EXPECT_EQ(object_store_url(&c, "https", "/p", "f.jpg"),
            "https://AKID.blob.test/bkt/p/f.jpg?sv=2021-08-06&sig=abc");
  snprintf(c.token, sizeof c.token, "?sig=abc");
  EXPECT_TRUE(object_store_headers(&c, kTue2Jan2024Noon).empty());
  // A long token is refused, never cut.
  std::string longtok = "?sv=1&sig=" + std::string(600, 'x');
  snprintf(c.token, sizeof c.token, "%s", longtok.c_str());
  EXPECT_EQ(object_store_url(&c, "https", "/p", "f.jpg"), "");
  auto s3 = cfg("s3");
  EXPECT_EQ(object_store_url(&s3, "https", "/pics", "a.jpg"), "https://bkt.store.test/pics/a.jpg");
  // A folder must begin with a slash; otherwise the result is an empty URL.
  EXPECT_EQ(object_store_url(&s3, "https", "pics", "a.jpg"), "");
  EXPECT_TRUE(
      object_store_headers(&*std::make_unique<CLOUD_STORAGE_CFG_S>(cfg("other")), 0).empty());
}

TEST(ObjectStore, PutRefusesBadInput) {
  auto c = cfg("s3");
  const uint8_t b[1] = {1};
  // Each call has one bad argument: a path selector of 5, a length of 0, or a null configuration.
  EXPECT_EQ(cloud_put_data_to_file(&c, "https", 5, "f", "image/jpeg", b, 1), -2);
  EXPECT_EQ(cloud_put_data_to_file(&c, "https", 0, "f", "image/jpeg", b, 0), -2);
  EXPECT_EQ(cloud_put_data_to_file(nullptr, "https", 0, "f", "image/jpeg", b, 1), -2);
}

TEST(ObjectStore, PresetCredentialsFromTheCallersJson) {
  // With its terminator this path needs 257 bytes, and it must be refused instead of shortened.
  const std::string long_path(256, 'p');
  struct Case {
    const char* name;
    std::string json;
    int ret;
  } cases[] = {
      {"complete",
       R"({"token":"t","ak":"a","provider":"s3","pathConfig":{"preset":"/preset","log":"/l"}})", 0},
      {"no preset path", R"({"token":"t","ak":"a","pathConfig":{"log":"/l"}})", -803},
      {"no path config", R"({"token":"t","ak":"a"})", -803},
      {"preset path too long", R"({"token":"t","pathConfig":{"preset":")" + long_path + "\"}}",
       -803},
      {"no token", R"({"ak":"a","pathConfig":{"preset":"/p"}})", -803},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLOUD_STORAGE_CFG_S cf{};
    cJSON* j = cJSON_Parse(c.json.c_str());
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(c.ret, cloud_set_preset_storage_config(&cf, j));
    if (c.ret == 0) {
      EXPECT_STREQ("/preset", cf.preset_path);
      EXPECT_STREQ("s3", cf.provider);
      EXPECT_STREQ("t", cf.token);
    }
    cJSON_Delete(j);
  }
  // Null arguments give -2, distinct from the -803 for JSON that lacks something.
  EXPECT_EQ(-2, cloud_set_preset_storage_config(nullptr, nullptr));
}

TEST(PictureCipher, RoundTripLimitsAndTamperedHeads) {
  const char* key = "0123456789abcdef";
  // The largest picture accepted. Padding adds one byte and makes 307120, which is 19195 blocks of
  // 16.
  std::vector<uint8_t> pic(307119, 0x5A);
  uint8_t* enc = nullptr;
  uint32_t elen = 0;
  ASSERT_EQ(cloud_encrypt_pic_with_random_iv(pic.data(), pic.size(), &enc, &elen, key), 0);
  // A 64-byte head comes before the cipher text. The lines below read from it the IV at bytes 4 to
  // 19 and the plain length, little-endian, at 20 to 23.
  EXPECT_EQ(elen, 64u + 307120u);
  EXPECT_EQ(enc[0], 1);
  EXPECT_EQ(enc[20] | enc[21] << 8 | enc[22] << 16 | enc[23] << 24, 307119);
  for (int i = 4; i < 20; i++) EXPECT_TRUE(strchr("0123456789abcdef", enc[i])) << i;
  std::vector<uint8_t> out(elen);
  uint32_t olen = 0;
  ASSERT_EQ(cloud_decrypt_pic_with_random_iv(enc, elen, out.data(), &olen, key), 0);
  EXPECT_EQ(olen, pic.size());
  EXPECT_EQ(memcmp(out.data(), pic.data(), pic.size()), 0);
  // Two pictures in the same second get different IVs.
  uint8_t* enc2 = nullptr;
  uint32_t elen2 = 0;
  // The caller owns each returned buffer and must free it.
  ASSERT_EQ(cloud_encrypt_pic_with_random_iv(pic.data(), 100, &enc2, &elen2, key), 0);
  EXPECT_NE(memcmp(enc + 4, enc2 + 4, 16), 0);
  // One byte more is refused.
  pic.push_back(0);
  EXPECT_EQ(
      cloud_encrypt_pic_with_random_iv(pic.data(), pic.size(), &enc2 /*unchanged*/, &elen2, key),
      -2);
  // Heads that lie are refused before the caller's buffer is written.
  std::vector<uint8_t> bad(enc, enc + 64 + 112);
  // The true length is 0x4AFAF, so the two bytes turn it into 0x4FFFF, or 327679, against only 112
  // bytes of cipher text.
  bad[20] = 0xFF, bad[21] = 0xFF;  // plain length beyond the cipher text
  // The fill value shows whether a refused call has touched the output.
  std::vector<uint8_t> sink(200, 0xEE);
  EXPECT_NE(cloud_decrypt_pic_with_random_iv(bad.data(), bad.size(), sink.data(), &olen, key), 0);
  EXPECT_EQ(sink[0], 0xEE);
  // 17 bytes of cipher text are not a whole number of 16-byte blocks.
  std::vector<uint8_t> odd(enc, enc + 64 + 17);
  EXPECT_EQ(cloud_decrypt_pic_with_random_iv(odd.data(), odd.size(), sink.data(), &olen, key), -2);
  // Another key never gives the picture back; the format has no tag, so once in about 256 tries
  // the padding of the wrong plain text looks right and only the bytes tell.
  std::fill(out.begin(), out.end(), 0);
  // `out` was cleared first because it still held the right picture from the earlier decryption.
  int wrong = cloud_decrypt_pic_with_random_iv(enc, elen, out.data(), &olen, "fedcba9876543210");
  // `pic` grew by one byte above, so the comparison leaves that byte out and covers the original
  // 307119.
  EXPECT_TRUE(wrong != 0 || memcmp(out.data(), pic.data(), pic.size() - 1) != 0);
  free(enc);
  free(enc2);
}

}  // namespace
