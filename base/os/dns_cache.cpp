// Name resolution of the SDK side through a small cache of 8 names.
#include "base/os/dns_cache.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

namespace {

int32_t system_resolve(const char* host, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || !res) return rc != 0 ? rc : -1;
  *addr = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return 0;
}

struct DnsCache {
  std::mutex mutex;
  bool inited = false;
  DNS_CACHE_ENTRY_S entries[DNS_CACHE_NUM] = {};
};
DnsCache g_dns;
std::atomic<UNW_GETHOSTBYNAME_CB> g_hook{nullptr};
std::atomic<gw::base::SystemResolver> g_resolver{system_resolve};

// The whole name must match (case does not matter in host names): a cached "abc.com" is
// no answer for "abc.com.cn".
int find_locked(const char* host) {
  for (int i = 0; i < DNS_CACHE_NUM; ++i) {
    if (g_dns.entries[i].host[0] && strcasecmp(g_dns.entries[i].host, host) == 0) return i;
  }
  return -1;
}

}  // namespace

namespace gw::base {
void set_system_resolver(SystemResolver resolver) {
  g_resolver.store(resolver ? resolver : system_resolve);
}
}  // namespace gw::base

extern "C" int32_t unw_dns_cache_init(void) {
  std::lock_guard<std::mutex> g(g_dns.mutex);
  if (g_dns.inited) return -1;
  g_dns.inited = true;
  return 0;
}

extern "C" int32_t unw_gethostbyname(const char* host, uint32_t* addr, void* extra) {
  if (UNW_GETHOSTBYNAME_CB hook = g_hook.load()) return hook(host, addr, extra);
  if (!host || !addr) return -3000;
  {
    std::lock_guard<std::mutex> g(g_dns.mutex);
    const int i = find_locked(host);
    if (i >= 0) {
      *addr = g_dns.entries[i].ip;
      return 0;
    }
  }
  // Resolve without the cache lock, so that look-ups of other names do not wait on this one.
  uint32_t ip = 0;
  if (g_resolver.load()(host, &ip) != 0) {
    printf("gethostbyname error %d\n", errno);
    if (res_init() != 0) {
      printf("res init failed %d\n", errno);
    } else {
      printf("call vexo_hal_net_res_init\n");
    }
    return -3000;
  }
  *addr = ip;
  std::lock_guard<std::mutex> g(g_dns.mutex);
  if (find_locked(host) >= 0) return 0;
  int free_slot = -1;
  for (int i = 0; i < DNS_CACHE_NUM; ++i) {
    if (!g_dns.entries[i].host[0]) free_slot = i;  // the last free entry
  }
  // With all entries used nothing is evicted: the name is resolved again next time.
  if (free_slot >= 0) {
    printf("store dns info to position %d for %s 0x%08x\n", free_slot, host, ip);
    snprintf(g_dns.entries[free_slot].host, DNS_HOST_LEN, "%s", host);
    g_dns.entries[free_slot].ip = ip;
  }
  return 0;
}

extern "C" int32_t unw_clear_dns_cache(const char* host) {
  if (!host) return -1;
  std::lock_guard<std::mutex> g(g_dns.mutex);
  if (!g_dns.inited) return -1;
  const int i = find_locked(host);
  if (i >= 0) {
    g_dns.entries[i].host[0] = '\0';
    g_dns.entries[i].ip = 0;
  }
  printf("clean dns info for %s\n", host);
  return 0;
}

extern "C" int32_t unw_clear_all_dns_cache(void) {
  std::lock_guard<std::mutex> g(g_dns.mutex);
  if (!g_dns.inited) return -1;
  memset(g_dns.entries, 0, sizeof(g_dns.entries));
  return 0;
}

extern "C" int32_t unw_reg_gethostbyname(UNW_GETHOSTBYNAME_CB cb) {
  printf("register extern gethostbyname\n");
  g_hook.store(cb);
  return 0;
}
