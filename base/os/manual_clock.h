// A clock that tests move by hand: time stands still until advanced, sleepers wake on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/os/clock.h"

namespace gw::base {

// Installed with set_clock() by a test. now_ms() returns what the test set; sleep_ms()
// returns once the test has advanced the time by at least ms, or when the clock is
// released (so no sleeper waits for ever on a test that has ended).
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 0) : now_(start_ms) {}
  ~ManualClock() override { release(); }

  uint64_t now_ms() override;
  // now_ms() less the lag set (as a coarse clock trails the fine one), never below 0.
  uint64_t now_coarse_ms() override;
  void sleep_ms(uint32_t ms) override;
  void set_coarse_lag(uint64_t ms) {
    std::lock_guard<std::mutex> g(m_);
    coarse_lag_ = ms;
  }

  void set(uint64_t ms);
  void advance(uint64_t ms) {
    std::lock_guard<std::mutex> g(m_);
    now_ += ms;
    cv_.notify_all();
  }
  // Wakes every sleeper for good; later sleeps return at once.
  void release();
  // Number of threads inside sleep_ms() right now.
  int sleepers();
  // Number of sleep_ms() calls so far: a thread that sleeps in a loop (the timer thread)
  // has finished its work for the last advance once this grows past the count taken then.
  uint64_t sleeps_started();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t now_;
  uint64_t coarse_lag_ = 0;
  int sleepers_ = 0;
  uint64_t sleeps_started_ = 0;
  bool released_ = false;
};

// Installs a ManualClock for the lifetime of the guard and restores the real clock after.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(uint64_t start_ms = 0) : clock_(start_ms) { set_clock(&clock_); }
  ~ScopedManualClock() {
    clock_.release();
    set_clock(nullptr);
  }
  ManualClock& operator*() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
};

}  // namespace gw::base
