// Service time of the cloud API: the system clock corrected by the last synced cloud time.
#include "cloud/api/cloud_clock.h"

#include <atomic>
#include <chrono>

#include "base/time/service_time.h"

namespace {
std::atomic<int64_t> g_offset{0};
std::atomic<uint32_t> g_fixed{0};
std::atomic<int> g_synced{0};

int64_t steady_s() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

uint32_t cloud_time_now(void) {
  uint32_t f = g_fixed.load();
  if (f) return f;
  return static_cast<uint32_t>(steady_s() + g_offset.load());
}

void cloud_time_set(uint32_t posix_s) {
  uint32_t now = cloud_time_now();
  // A correction of up to 5 s backwards is ignored; any forward one is taken.
  if (now < posix_s || now > posix_s + 5) g_offset = static_cast<int64_t>(posix_s) - steady_s();
  if (g_fixed.load()) g_fixed = posix_s;
  g_synced = 1;
  // The SDK's service time (camera services, the application's clock) follows the cloud too.
  uni_set_posix_time(posix_s, TIME_SRC_CLOUD);
}

int cloud_time_synced(void) {
  return g_synced.load();
}

void cloud_time_fix(uint32_t posix_s) {
  g_fixed = posix_s;
}
