// The SDK side's one clock: monotonic tick, sleep, and the seam tests use to drive them.
#include "base/os/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "base/os/manual_clock.h"

namespace gw::base {
namespace {

uint64_t real_now_ms(clockid_t id = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void real_sleep_ms(uint32_t ms) {
  // Whole seconds first, then the rest, each resumed after a signal.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0) req = rem;
}

// The installed test clock and the number of threads inside it. Without one, reads take
// the fast path and never touch the lock.
struct ClockSeam {
  std::atomic<bool> installed{false};
  std::mutex m;
  Clock* clock = nullptr;
  std::atomic<int> users{0};
};
ClockSeam& seam() {
  static ClockSeam s;
  return s;
}

Clock* acquire() {
  ClockSeam& s = seam();
  if (!s.installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> g(s.m);
  if (s.clock) s.users.fetch_add(1, std::memory_order_acq_rel);
  return s.clock;
}
void release_user() {
  seam().users.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

void set_clock(Clock* clock) {
  ClockSeam& s = seam();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.clock = clock;
    s.installed.store(clock != nullptr, std::memory_order_release);
  }
  // Let threads that are still inside the old clock leave it.
  while (s.users.load(std::memory_order_acquire) != 0) real_sleep_ms(1);
}

uint64_t clock_now_ms() {
  if (Clock* c = acquire()) {
    uint64_t v = c->now_ms();
    release_user();
    return v;
  }
  return real_now_ms();
}

uint64_t clock_now_coarse_ms() {
  if (Clock* c = acquire()) {
    uint64_t v = c->now_coarse_ms();
    release_user();
    return v;
  }
  // The kernel's last stored time, read without the clock source: never ahead of the fine one.
  return real_now_ms(CLOCK_MONOTONIC_COARSE);
}

uint64_t ManualClock::now_ms() {
  std::lock_guard<std::mutex> g(m_);
  return now_;
}

uint64_t ManualClock::now_coarse_ms() {
  std::lock_guard<std::mutex> g(m_);
  return now_ > coarse_lag_ ? now_ - coarse_lag_ : 0;
}

void ManualClock::sleep_ms(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_);
  const uint64_t until = now_ + ms;
  ++sleepers_;
  ++sleeps_started_;
  cv_.notify_all();
  // Re-check now and then so that a missed wake-up costs at most a few real milliseconds.
  while (!released_ && now_ < until) cv_.wait_for(l, std::chrono::milliseconds(5));
  --sleepers_;
}

void ManualClock::set(uint64_t ms) {
  std::lock_guard<std::mutex> g(m_);
  now_ = ms;
  cv_.notify_all();
}

void ManualClock::release() {
  std::lock_guard<std::mutex> g(m_);
  released_ = true;
  cv_.notify_all();
}

uint64_t ManualClock::sleeps_started() {
  std::lock_guard<std::mutex> g(m_);
  return sleeps_started_;
}

int ManualClock::sleepers() {
  std::lock_guard<std::mutex> g(m_);
  return sleepers_;
}

}  // namespace gw::base

extern "C" uint64_t uni_get_tick_ms(void) {
  return gw::base::clock_now_ms() & 0xFFFFFFFFull;
}

extern "C" uint64_t uni_get_tick_coarse_ms(void) {
  return gw::base::clock_now_coarse_ms() & 0xFFFFFFFFull;
}

extern "C" uint32_t uni_get_tick_rate_ms(void) {
  return 1;
}

extern "C" void uni_sleep_ms(uint32_t ms) {
  if (ms == 0) return;
  if (gw::base::Clock* c = gw::base::acquire()) {
    c->sleep_ms(ms);
    gw::base::release_user();
    return;
  }
  gw::base::real_sleep_ms(ms);
}
