// The DNS cache in front of a counting resolver: whole-name matches, a full table, clearing.
#include "base/os/dns_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Puts a fake resolver behind the DNS cache and counts its calls by host name, which tells a
// cached answer from a fresh lookup. The fixture empties the cache and the counts before each
// test, and afterwards takes the fake out again.
std::map<std::string, int> g_lookups;

int32_t fake_resolver(const char* host, uint32_t* addr) {
  g_lookups[host]++;
  if (std::string(host) == "nowhere.invalid") return -1;
  uint32_t h = 0;
  // The address depends on the whole name, so a wrong match shows: "ab" gives 97 * 31 + 98 = 3105.
  for (const char* p = host; *p; ++p) h = h * 31 + static_cast<uint8_t>(*p);
  *addr = h;
  return 0;
}

class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is not checked, because a repeated init answers -1, as the first test expects.
    unw_dns_cache_init();
    ASSERT_EQ(0, unw_clear_all_dns_cache());
    g_lookups.clear();
    gw::base::set_system_resolver(fake_resolver);
  }
  void TearDown() override {
    unw_clear_all_dns_cache();
    gw::base::set_system_resolver(nullptr);
  }
  static uint32_t resolve(const char* host) {
    uint32_t a = 0;
    EXPECT_EQ(0, unw_gethostbyname(host, &a, nullptr)) << host;
    return a;
  }
};

TEST_F(DnsCacheTest, CachedNamesAreLookedUpOnceAndOnlyForTheWholeName) {
  const uint32_t abc = resolve("abc.com");
  EXPECT_EQ(abc, resolve("ABC.com"));
  EXPECT_EQ(1, g_lookups["abc.com"]);
  const uint32_t longer = resolve("abc.com.cn");
  EXPECT_NE(abc, longer);  // a cached prefix is not the answer for a longer name
  EXPECT_EQ(1, g_lookups["abc.com.cn"]);
  EXPECT_EQ(-1, unw_dns_cache_init());
}

TEST_F(DnsCacheTest, FullTableResolvesWithoutStoring) {
  for (int i = 0; i < DNS_CACHE_NUM; ++i) resolve(("h" + std::to_string(i) + ".example").c_str());
  resolve("extra.example");
  resolve("extra.example");
  EXPECT_EQ(2, g_lookups["extra.example"]);
  // Still answered from the cache: the full table did not drop an old entry for the new name.
  resolve("h0.example");
  EXPECT_EQ(1, g_lookups["h0.example"]);
  EXPECT_EQ(0, unw_clear_dns_cache("h0.example"));
  resolve("extra.example");
  resolve("extra.example");
  EXPECT_EQ(3, g_lookups["extra.example"]);  // stored in the freed entry
}

TEST_F(DnsCacheTest, FailureAndHook) {
  uint32_t a = 0;
  EXPECT_EQ(-3000, unw_gethostbyname("nowhere.invalid", &a, nullptr));
  EXPECT_EQ(-1, unw_clear_dns_cache(nullptr));
  EXPECT_EQ(0, unw_reg_gethostbyname([](const char*, uint32_t* out, void*) -> int32_t {
              *out = 42;
              return 0;
            }));
  EXPECT_EQ(0, unw_gethostbyname("anything", &a, nullptr));
  EXPECT_EQ(42u, a);
  // TearDown does not remove this hook, so without this line it would answer later lookups too.
  unw_reg_gethostbyname(nullptr);
}

}  // namespace
