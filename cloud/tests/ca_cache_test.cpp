// The per-host CA cache against the cloud double's certificate API: identical certificates,
// a full cache, the API host's own CA fetched again after the cloud's CA changed (and only then,
// not while the cloud is away), and the cloud's storage key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/api/cloud_api.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud/upload/ca_cache.h"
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

// A front end on loopback that counts the connections made to it: it either resets each one (a
// cloud whose servers behind it are gone) or passes it through to the double, each connection on
// a thread of its own (a client may open the next before it closes the last).
struct FrontEnd {
  enum Mode { kReset, kForward };
  int fd = -1;
  int port = 0;
  int backend_port = 0;
  std::atomic<int> mode{kReset};
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<std::thread> pumps;  // touched by th only, joined after it

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  explicit FrontEnd(int backend) : backend_port(backend) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if (fd < 0 || bind(fd, sa, n) != 0 || listen(fd, 16) != 0 || getsockname(fd, sa, &n) != 0)
      return;
    port = ntohs(a.sin_port);
    th = std::thread([this] { serve(); });
  }
  ~FrontEnd() {
    stop = true;
    if (th.joinable()) th.join();
    for (auto& t : pumps) t.join();
    if (fd >= 0) close(fd);
  }
  void pump(int c) {
    int b = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(backend_port);
    if (b >= 0 && connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
      char buf[4096];
      for (bool open = true; open && !stop;) {
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; i++) {
          if (!p[i].revents) continue;
          ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
          open = k > 0 && send(p[1 - i].fd, buf, static_cast<size_t>(k), MSG_NOSIGNAL) == k;
        }
      }
    }
    if (b >= 0) close(b);
    close(c);
  }
  void serve() {
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      accepted++;
      if (mode == kForward) {
        pumps.emplace_back([this, c] { pump(c); });
        continue;
      }
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(c);
    }
  }
};

void set_api_url(const std::string& url) {
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  snprintf(g->gw_actv.hs_url, sizeof g->gw_actv.hs_url, "%s", url.c_str());
  gw_cntl_rec_unlock();
}

void set_broker_url(const char* host) {
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  snprintf(g->gw_actv.mq_url, sizeof g->gw_actv.mq_url, "%s", host);
  gw_cntl_rec_unlock();
}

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

// A failed handshake fetches a CA only where a new one may help. With the cloud away (its front
// end resets every connection) a call to the API host is not followed by certificate calls, nor is
// a failed connection to the broker, also once a rotation of the cloud's CA put these hosts in the
// cache; a store host's CA is fetched with the three certificate calls alone; a certificate refused
// by the trust held still brings the cloud's new CA, and the call after it succeeds.
TEST_F(CaCache, FailedHandshakeFetchesCaOnlyWhenTheCertificateWasRefused) {
  FrontEnd fe(dbl->d.https_port);
  ASSERT_GT(fe.port, 0);
  vexo_tls_set_replace_ca_hook(cloud_refetch_ca);
  const std::string front = "https://localhost:" + std::to_string(fe.port) + "/d.json";
  const char* broker = "mq.broker.test";
  set_broker_url(broker);
  std::string ours = b64_of_file(dbl->d.ca_der);
  for (const char* h : {"a.store.test", "localhost", broker}) serve_cert(h, ours);
  struct {
    const char* what;
    FrontEnd::Mode mode;
    bool refused;        // the trust held does not match the cloud's CA
    const char* cached;  // a host in the cache beforehand (the cloud's own hosts after a rotation)
    const char* failed;  // a host whose handshake failed, else the API call itself
    int want;            // what the fetch after the failed host's handshake gives
    int connections;
    bool call_ok;
  } cases[] = {
      {"API host away", FrontEnd::kReset, false, nullptr, nullptr, 0, 1, false},
      {"API host away, its CA changed too", FrontEnd::kReset, true, nullptr, nullptr, 0, 1, false},
      {"store host failed, API host away", FrontEnd::kReset, false, "a.store.test", "a.store.test",
       -803, 3, false},
      {"API host away, its CA cached", FrontEnd::kReset, false, "localhost", nullptr, 0, 1, false},
      {"broker away, its CA cached", FrontEnd::kReset, false, broker, broker, 0, 0, false},
      {"API host's certificate refused", FrontEnd::kForward, true, nullptr, nullptr, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_ca_cache_reset();
    set_api_url(dbl->d.api_url());
    ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl->d.ca_der.c_str()));
    if (c.cached) {
      const int kind = std::string(c.cached) == "a.store.test" ? 1 : CLOUD_CA_KIND_OWN;
      ASSERT_EQ(0, cloud_require_new_ca(c.cached, kind));
    }
    ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(c.refused ? dbl->unrelated_ca.c_str()
                                                        : dbl->d.ca_der.c_str()));
    set_api_url(front);
    fe.mode = c.mode;
    fe.accepted = 0;
    if (c.failed) {
      vexo_tls_take_cert_refused();
      EXPECT_EQ(c.want, cloud_refetch_ca(c.failed));
    } else {
      EXPECT_FALSE(api_reachable());
    }
    EXPECT_EQ(c.connections, fe.accepted.load());
    EXPECT_EQ(c.call_ok, api_reachable());
  }
  vexo_tls_set_replace_ca_hook(nullptr);
  set_api_url(dbl->d.api_url());
  set_broker_url("");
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
