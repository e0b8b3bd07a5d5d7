// Base start-up of the SDK side: system hook, log manager, DNS cache, memory pool, JSON hooks,
// time.
#include "base/os/adapter_init.h"

#include <cJSON.h>

#include <mutex>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/dns_cache.h"
#include "base/os/system.h"
#include "base/time/service_time.h"

namespace {
constexpr int32_t kLogBufSize = 1024;

void* json_malloc(size_t size) {
  return Malloc(size);
}
void json_free(void* p) {
  Free(p);
}
}  // namespace

extern "C" int32_t adapter_platform_init(void) {
  int32_t ret = uni_system_init();
  if (ret != 0) return ret;
  ret = log_mng_init(LOG_LEVEL_DEBUG, kLogBufSize, uni_log_output);
  if (ret != 0) return ret;
  ret = unw_dns_cache_init();
  if (ret != 0) return ret;
  ret = SysMemPoolSetup();
  if (ret != 0) return ret;
  adapter_json_hooks_init();
  return uni_time_init();
}

// All JSON objects of the SDK come from Malloc; their texts are freed with cJSON_free. Set once:
// the library puts malloc and free back for a moment while it takes new hooks, and the SDK's
// start-up runs while the program's threads already make JSON objects.
extern "C" void adapter_json_hooks_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    cJSON_Hooks hooks{json_malloc, json_free};
    cJSON_InitHooks(&hooks);
  });
}
