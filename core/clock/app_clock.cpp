/*
 * Supplies running time, sleep and wall time through a replaceable table of functions. The
 * built-in wall clock is the system time plus an offset, so setting it never changes the system
 * clock. AppSetWallTime also totals how far successful sets moved the clock, which lets a caller
 * tell a jump from time that really passed.
 */
#include "core/clock/app_clock.h"

#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::atomic<long long> g_wall_offset{0};  // host: seconds added to the machine's clock

uint64_t real_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
void real_sleep_ms(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000 us; the split keeps the microseconds below a million.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  select(0, nullptr, nullptr, nullptr, &tv);
}
time_t real_wall_time() {
  return time(nullptr) + static_cast<time_t>(g_wall_offset.load());
}
// The system clock holds local time; on this board the clock is an offset of our own.
int real_set_wall_time(time_t t) {
  // With the system at 1000, setting 4600 stores an offset of 3600.
  g_wall_offset.store(static_cast<long long>(t) - static_cast<long long>(time(nullptr)));
  return 0;
}

const APP_CLOCK_OPS_S kReal{real_now_ms, real_sleep_ms, real_wall_time, real_set_wall_time};
std::atomic<const APP_CLOCK_OPS_S*> g_ops{&kReal};

std::mutex g_set_mu;    // a set and the steps' total change together
long long g_steps = 0;  // under g_set_mu

}  // namespace

const APP_CLOCK_OPS_S& AppClockReal(void) {
  return kReal;
}
void AppClockInstall(const APP_CLOCK_OPS_S* ops) {
  // Null brings the real clock back. Only the pointer is kept, so the table must outlive its use.
  g_ops.store(ops ? ops : &kReal);
}
uint64_t AppNowMs(void) {
  return g_ops.load()->now_ms();
}
void AppSleepMs(uint32_t ms) {
  g_ops.load()->sleep_ms(ms);
}
time_t AppWallTime(void) {
  return g_ops.load()->wall_time();
}
int AppSetWallTime(time_t t) {
  std::lock_guard lock(g_set_mu);
  const APP_CLOCK_OPS_S* ops = g_ops.load();
  const time_t before = ops->wall_time();
  const int r = ops->set_wall_time(t);
  // The step is measured from the clock itself, and a set backwards adds a negative amount.
  if (r == 0) g_steps += static_cast<long long>(ops->wall_time()) - before;
  return r;
}
time_t AppWallTimeAndSteps(long long* steps) {
  std::lock_guard lock(g_set_mu);
  // Total and time are read under the mutex that a set holds, so they belong together.
  if (steps) *steps = g_steps;
  return g_ops.load()->wall_time();
}
struct tm* AppWallTm(time_t wall, struct tm* out) {
  // Wall time already holds local time, so the UTC conversion is used; a zone conversion would
  // shift it twice.
  return out ? gmtime_r(&wall, out) : nullptr;
}
time_t AppWallFromTm(struct tm* fields) {
  return fields ? timegm(fields) : static_cast<time_t>(-1);
}
