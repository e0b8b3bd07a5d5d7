// Object-store uploads end to end: credentials from the cloud double's API, one HTTPS PUT
// through the request driver to the double's store (which checks each provider's signature and
// headers and keeps the body), and the object read back byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/http/http_client.h"
#include "cloud/port/sdk_port.h"
#include "cloud/upload/append_upload.h"
#include "cloud/upload/cloud_storage.h"
#include "dp_fixture.h"
#include "full_double_fixture.h"

using namespace fulldbl;

namespace {

std::atomic<uint16_t> g_store_port{0};

// The store's names ("<bucket>.store.test", "<account>.blob.store.test") lead to the double.
int to_store(const char* host, struct in_addr* addr, uint16_t* port) {
  size_t n = strlen(host);
  const char* suffix = ".store.test";
  if (n < strlen(suffix) || strcmp(host + n - strlen(suffix), suffix) != 0) return -1;
  addr->s_addr = htonl(INADDR_LOOPBACK);
  *port = g_store_port.load();
  return 0;
}

struct StoreUpload : ::testing::Test {
  static FullDouble* dbl;
  static void SetUpTestSuite() {
    dbl = new FullDouble;
    ASSERT_TRUE(dbl->start());
    g_store_port = dbl->store_tls_port;
    http_set_connect_map(to_store);
  }
  static void TearDownTestSuite() {
    http_set_connect_map(nullptr);
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override { dpfix::ensure_table(kDevId); }

  static void set_store(const char* provider, const char* ak, const char* endpoint,
                        const char* token, const char* sk = "store-secret") {
    cJSON* c = cJSON_CreateObject();
    cJSON_AddStringToObject(c, "provider", provider);
    cJSON_AddStringToObject(c, "ak", ak);
    cJSON_AddStringToObject(c, "sk", sk);
    cJSON_AddStringToObject(c, "bucket", "bkt");
    cJSON_AddStringToObject(c, "endpoint", endpoint);
    cJSON_AddStringToObject(c, "region", "eu-west-1");
    cJSON_AddStringToObject(c, "token", token);
    char* t = cJSON_PrintUnformatted(c);
    dbl->post("/store/creds", t);
    cJSON_free(t);
    cJSON_Delete(c);
  }
  // The object as the store keeps it (empty when it has none under that path), and the
  // request head it came with as "Name: value" lines.
  static std::string stored(const std::string& path, std::string* head = nullptr) {
    std::string r = dbl->post("/store/object", R"({"path":")" + path + "\"}");
    cJSON* j = cJSON_Parse(r.c_str());
    cJSON* b = cJSON_GetObjectItem(j, "b64");
    std::string out;
    if (cJSON_IsString(b)) sdk_base64_decode(b->valuestring, strlen(b->valuestring), out);
    cJSON* h;
    cJSON_ArrayForEach(h, cJSON_GetObjectItem(j, "headers")) {
      if (head && cJSON_IsString(h)) *head += std::string(h->string) + ": " + h->valuestring + "\n";
    }
    cJSON_Delete(j);
    return out;
  }
  static std::string last_store_verdict() {
    std::string r = dbl->post("/store/log", "{}");
    cJSON* j = cJSON_Parse(r.c_str());
    cJSON* log = cJSON_GetObjectItem(j, "log");
    cJSON* last = cJSON_GetArrayItem(log, cJSON_GetArraySize(log) - 1);
    std::string v = last ? std::to_string(cJSON_GetObjectItem(last, "status")->valueint) + " " +
                               cJSON_GetObjectItem(last, "why")->valuestring
                         : "none";
    cJSON_Delete(j);
    return v;
  }
};
FullDouble* StoreUpload::dbl = nullptr;

TEST_F(StoreUpload, EachProviderStoresTheEncryptedPictureByteForByte) {
  struct Case {
    const char* provider;
    const char* ak;
    const char* endpoint;
    const char* token;
    const char* object_path;  // where the store keeps it
    const char* host;
    const char* verdict;
  } cases[] = {
      {"oss", "AK-oss", "store.test", "sts-token-1", "/media/oss.jpg", "bkt.store.test", "200 ok"},
      {"s3", "AK-s3", "store.test", "session-token-2", "/media/s3.jpg", "bkt.store.test", "200 ok"},
      {"azure", "acct", ".blob.store.test", "?sv=2021-08-06&ss=b&sig=c2ln",
       "/bkt/media/azure.jpg?sv=2021-08-06&ss=b&sig=c2ln", "acct.blob.store.test", "201 ok"},
  };
  // A picture as the notifications send it: larger than one driver buffer, encrypted.
  std::vector<uint8_t> pic(150000);
  for (size_t i = 0; i < pic.size(); i++) pic[i] = (uint8_t)(i * 131 + (i >> 9));
  uint8_t* enc = nullptr;
  uint32_t elen = 0;
  ASSERT_EQ(
      cloud_encrypt_pic_with_random_iv(pic.data(), (uint32_t)pic.size(), &enc, &elen, kLocalKey),
      0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.provider);
    set_store(c.provider, c.ak, c.endpoint, c.token);
    CLOUD_STORAGE_CFG_S cfg{};
    ASSERT_EQ(cloud_get_storage_config(&cfg, 1), 0);
    EXPECT_STREQ(cfg.provider, c.provider);
    EXPECT_STREQ(cfg.media_path, "/media");
    std::string name = std::string(c.provider) + ".jpg";
    ASSERT_EQ(cloud_put_data_to_file(&cfg, "https", 0, name.c_str(), "image/jpeg", enc, elen), 0);
    EXPECT_EQ(last_store_verdict(), c.verdict);
    std::string head;
    std::string back = stored(c.object_path, &head);
    // The store's name without a port (as signed), the picture's type, and no User-Agent.
    EXPECT_NE(head.find(std::string("Host: ") + c.host + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: image/jpeg\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    ASSERT_EQ(back.size(), elen);
    EXPECT_EQ(memcmp(back.data(), enc, elen), 0);
    // What the store keeps opens to the picture again.
    std::vector<uint8_t> plain(back.size());
    uint32_t plen = 0;
    ASSERT_EQ(cloud_decrypt_pic_with_random_iv((const uint8_t*)back.data(), (uint32_t)back.size(),
                                               plain.data(), &plen, kLocalKey),
              0);
    ASSERT_EQ(plen, pic.size());
    EXPECT_EQ(memcmp(plain.data(), pic.data(), plen), 0);
  }
  free(enc);
}

// A file sent in pieces: OSS appends them to one object (each append signed with its verb and
// position, which the store checks against the object's length); S3 keeps one object per part.
TEST_F(StoreUpload, FileInPiecesAppendedOrAsParts) {
  std::vector<uint8_t> file(250000);  // three pieces of at most 100 KiB
  for (size_t i = 0; i < file.size(); i++) file[i] = (uint8_t)(i * 7 + (i >> 11));
  char tmpl[] = "/tmp/gw-append-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)file.size(), write(fd, file.data(), file.size()));
  close(fd);
  struct Case {
    const char* provider;
    const char* parts;
    std::vector<std::string> objects;  // the store's objects and what each holds of the file
  } cases[] = {
      {"oss", "1", {"/media/clip.bin1"}},
      {"s3", "1,2,3", {"/media/clip.bin1", "/media/clip.bin2", "/media/clip.bin3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    set_store(c.provider, "AK", "store.test", "tok");
    CLOUD_STORAGE_CFG_S cfg{};
    ASSERT_EQ(cloud_get_storage_config(&cfg, 1), 0);
    char parts[32] = "untouched";
    ASSERT_EQ(0, post_file_to_oss(&cfg, 1, 0, tmpl, "/clip.bin", "video/mp4", parts, sizeof parts));
    EXPECT_STREQ(c.parts, parts);
    std::string whole;
    for (const auto& o : c.objects) whole += stored(o);
    ASSERT_EQ(file.size(), whole.size());
    EXPECT_EQ(0, memcmp(whole.data(), file.data(), file.size()));
  }
  // An append at a position other than the object's end is refused by the store.
  set_store("oss", "AK", "store.test", "tok");
  CLOUD_STORAGE_CFG_S cfg{};
  ASSERT_EQ(cloud_get_storage_config(&cfg, 1), 0);
  const uint8_t piece[4] = {1, 2, 3, 4};
  EXPECT_EQ(-1, cloud_append_post_data_to_file(&cfg, "https", 0, "clip.bin", "video/mp4", piece, 4,
                                               7, 1));
  EXPECT_EQ(last_store_verdict(), "409 position");
  char parts[4];
  EXPECT_EQ(-2, post_file_to_oss(&cfg, 1, 0, "/nonexistent/file", "x", "video/mp4", parts, 4));
  EXPECT_EQ(-1, post_file_to_oss(&cfg, 2, 0, tmpl, "x", "video/mp4", parts, 4));
  strcpy(cfg.provider, "azure");
  EXPECT_EQ(-2, cloud_append_post_data_to_file(&cfg, "https", 0, "clip.bin", "video/mp4", piece, 4,
                                               0, 1));
  unlink(tmpl);
}

// A host's CA fetched from the cloud loads into a chain; a host without one is refused.
TEST_F(StoreUpload, CachedCaLoadsIntoAChain) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  EXPECT_EQ(-901, cloud_load_ca(&chain, "ca.bkt.store.test"));
  ASSERT_EQ(0, cloud_require_new_ca("ca.bkt.store.test", 1));
  ASSERT_EQ(0, cloud_load_ca(&chain, "ca.bkt.store.test"));
  EXPECT_NE(0u, chain.raw.len);
  EXPECT_EQ(-2, cloud_load_ca(nullptr, "ca.bkt.store.test"));
  EXPECT_EQ(-2, cloud_load_ca(&chain, nullptr));
  mbedtls_x509_crt_free(&chain);
}

TEST_F(StoreUpload, StoreRefusalsAreFailuresAndKeepNothing) {
  const uint8_t body[] = "log file body";
  struct Case {
    const char* provider;
    const char* fault;     // statuses the store answers instead of checking
    const char* store_sk;  // the store's secret after the device fetched its credentials
    const char* verdict;
  } cases[] = {
      {"s3", R"({"statuses":[403]})", "store-secret", "403 fault"},
      {"oss", R"({"statuses":[500]})", "store-secret", "500 fault"},
      {"s3", "", "rotated-secret", "403 signature"},
      {"oss", "", "rotated-secret", "403 signature"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.verdict);
    set_store(c.provider, "AK", "store.test", "tok");
    CLOUD_STORAGE_CFG_S cfg{};
    ASSERT_EQ(cloud_get_storage_config(&cfg, 1), 0);
    set_store(c.provider, "AK", "store.test", "tok", c.store_sk);
    if (*c.fault) dbl->post("/store/fault", c.fault);
    std::string name = "refused" + std::to_string(n++) + ".log";
    EXPECT_EQ(cloud_put_data_to_file(&cfg, "https", 0, name.c_str(), "media/av", body, sizeof body),
              -5);
    EXPECT_EQ(last_store_verdict(), c.verdict);
    EXPECT_EQ(stored("/media/" + name), "");
  }
}

}  // namespace
