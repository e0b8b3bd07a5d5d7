// The per-host CA cache against the cloud double's certificate API: identical certificates,
// a full cache, the API host's own CA fetched again after the cloud's CA changed, and the
// cloud's storage key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/api/cloud_api.h"
#include "cloud/port/sdk_port.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud/upload/cloud_storage.h"
#include "dp_fixture.h"
#include "full_double_fixture.h"

using namespace fulldbl;

namespace {

std::string b64_of_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string raw = ss.str();
  return sdk_base64_encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

struct CaCache : ::testing::Test {
  static FullDouble* dbl;
  static void SetUpTestSuite() {
    dbl = new FullDouble;
    ASSERT_TRUE(dbl->start());
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    dpfix::ensure_table(kDevId);
    cloud_ca_cache_reset();
    ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl->d.ca_der.c_str()));
  }
  void TearDown() override {
    dbl->post("/fault", R"({"api":"vexo.device.domain.certificate.get"})");
    cloud_ca_cache_reset();
    vexo_tls_set_builtin_ca_file(dbl->d.ca_der.c_str());
  }
  static void serve_cert(const std::string& domain, const std::string& b64) {
    dbl->post("/cert", R"({"domain":")" + domain + R"(","b64":")" + b64 + "\"}");
  }
  static bool api_reachable() {
    cJSON* res = nullptr;
    int r = httpc_iot_certificate_get_v10(&res, "localhost");
    cJSON_Delete(res);
    return r == 0;
  }
};
FullDouble* CaCache::dbl = nullptr;

bool loads(const char* host) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  int r = cloud_load_ca(&chain, host);
  mbedtls_x509_crt_free(&chain);
  return r == 0;
}

}  // namespace

// Hosts with byte-identical certificates of one kind share one block and each keeps its trust;
// another kind or another certificate gets its own; a full cache refuses a new host.
TEST_F(CaCache, IdenticalCertificatesAreSharedAndEveryHostKeepsItsEntry) {
  std::string ours = b64_of_file(dbl->d.ca_der);
  std::string other = b64_of_file(dbl->unrelated_ca);
  for (const char* h : {"a.store.test", "b.store.test", "k.store.test"}) serve_cert(h, ours);
  serve_cert("c.store.test", other);
  ASSERT_EQ(0, cloud_require_new_ca("a.store.test", 1));
  ASSERT_EQ(0, cloud_require_new_ca("b.store.test", 1));
  ASSERT_EQ(0, cloud_require_new_ca("k.store.test", 2));
  ASSERT_EQ(0, cloud_require_new_ca("c.store.test", 1));
  struct {
    const char *x, *y;
    bool shared;
  } cases[] = {
      {"a.store.test", "b.store.test", true},   // same kind, same bytes
      {"a.store.test", "k.store.test", false},  // another kind
      {"a.store.test", "c.store.test", false},  // another certificate
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(loads(c.x) && loads(c.y)) << c.x << " " << c.y;
    EXPECT_EQ(c.shared, cloud_ca_shared(c.x, c.y)) << c.x << " " << c.y;
  }
  EXPECT_EQ(0, cloud_require_new_ca("a.store.test", 1));  // already there: no second entry
  for (int i = 0; i < 6; i++) {
    std::string h = "f" + std::to_string(i) + ".store.test";
    serve_cert(h, ours);
    ASSERT_EQ(0, cloud_require_new_ca(h.c_str(), 1)) << h;
  }
  serve_cert("full.store.test", ours);
  EXPECT_EQ(-1, cloud_require_new_ca("full.store.test", 1));
  EXPECT_FALSE(loads("full.store.test"));
  // A host the cloud has no certificate for leaves no entry behind.
  cloud_ca_cache_reset();
  EXPECT_EQ(-803, cloud_require_new_ca("nothing.example.test", 1));
  EXPECT_FALSE(loads("nothing.example.test"));
}

// The gateway's trust no longer matches the cloud's CA (as after the cloud changed it): the API
// host's CA is fetched over a probe connection and kept only from a signed reply whose CA
// verifies the certificate that server presented; then signed calls work again.
TEST_F(CaCache, ApiHostCaFetchedAgainOnlyWhenSignedAndMatchingTheServer) {
  std::string ours = b64_of_file(dbl->d.ca_der);
  std::string other = b64_of_file(dbl->unrelated_ca);
  struct {
    const char* what;
    std::string served;
    const char* fault;
    int want;
  } cases[] = {
      {"unsigned reply", ours, R"({"unsigned":true})", -803},
      {"CA that did not sign the server", other, nullptr, -803},
      {"signed reply with the server's CA", ours, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_ca_cache_reset();
    ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl->unrelated_ca.c_str()));
    ASSERT_FALSE(api_reachable());
    serve_cert("localhost", c.served);
    if (c.fault)
      dbl->post("/fault", std::string(R"({"api":"vexo.device.domain.certificate.get","fault":)") +
                              c.fault + "}");
    EXPECT_EQ(c.want, cloud_refetch_ca("localhost"));
    dbl->post("/fault", R"({"api":"vexo.device.domain.certificate.get"})");
    EXPECT_EQ(c.want == 0, loads("localhost"));
    EXPECT_EQ(c.want == 0, api_reachable());
  }
  // Still trusted: nothing is stored; a host that is neither cached nor the cloud's is refused.
  cloud_ca_cache_reset();
  ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl->d.ca_der.c_str()));
  EXPECT_EQ(0, cloud_refetch_ca("localhost"));
  EXPECT_FALSE(loads("localhost"));
  EXPECT_EQ(-1, cloud_refetch_ca("stranger.store.test"));
}

// The cloud's storage key: at most 16 characters (a shorter one is padded), never empty.
TEST_F(CaCache, StorageKeyOfAtMostSixteenCharacters) {
  struct {
    const char* key;
    int want;
  } cases[] = {
      {"0123456789abcdef", 0},
      {"short-key", 0},
      {"0123456789abcdefX", -803},
      {"", -803},
  };
  std::vector<uint8_t> pic(1000, 0x5a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    dbl->post("/camera/secret", std::string(R"({"key":")") + c.key + "\"}");
    cloud_storage_key_forget();
    uint8_t* enc = nullptr;
    uint32_t elen = 0;
    ASSERT_EQ(c.want,
              cloud_encrypt_pic_with_random_iv(pic.data(), pic.size(), &enc, &elen, nullptr));
    if (c.want != 0) continue;
    std::vector<uint8_t> plain(elen);
    uint32_t plen = 0;
    EXPECT_EQ(0, cloud_decrypt_pic_with_random_iv(enc, elen, plain.data(), &plen, nullptr));
    free(enc);
    EXPECT_EQ(pic, std::vector<uint8_t>(plain.begin(), plain.begin() + plen));
  }
  dbl->post("/camera/secret", R"({"key":"0123456789abcdef"})");
  cloud_storage_key_forget();
}
