// Name resolution of the SDK side through a small cache of 8 names.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DNS_CACHE_NUM 8
#define DNS_HOST_LEN 128

typedef struct {
  char host[DNS_HOST_LEN];  // empty: a free entry
  uint32_t ip;              // host byte order
} DNS_CACHE_ENTRY_S;

// A resolver that replaces the whole lookup: 0 with *addr (host byte order), else non-zero.
typedef int32_t (*UNW_GETHOSTBYNAME_CB)(const char* host, uint32_t* addr, void* extra);

// Creates the cache mutex; -1 when it exists.
int32_t unw_dns_cache_init(void);
// 0 with *addr in host byte order; -3000 when the name cannot be resolved.
int32_t unw_gethostbyname(const char* host, uint32_t* addr, void* extra);
// Empties the entry of that name; 0; -1 without cache or name.
int32_t unw_clear_dns_cache(const char* host);
// Empties all entries; 0; -1 without cache.
int32_t unw_clear_all_dns_cache(void);
// Installs a resolver hook (NULL removes it); 0.
int32_t unw_reg_gethostbyname(UNW_GETHOSTBYNAME_CB cb);

#ifdef __cplusplus
}

namespace gw::base {
// The system resolution under the cache; tests replace it to count and fake look-ups.
// Returns 0 with the address in host byte order, else non-zero with errno-like code.
using SystemResolver = int32_t (*)(const char* host, uint32_t* addr);
void set_system_resolver(SystemResolver resolver);
}  // namespace gw::base
#endif
