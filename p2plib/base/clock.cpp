/*
 * Supplies millisecond time and timers from either libuv or a hand-driven clock. A timer's kind is
 * fixed in p2p_timer_new, so the manual clock must be switched on before the timers it should
 * drive are created. Manual timers sit in a shared list that misc_clock_advance searches for the
 * next one due.
 */
#include "p2plib/base/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "p2plib/base/misc_net.h"

namespace {

struct ManualClock {
  std::atomic<bool> on{false};
  std::atomic<uint64_t> now{0};
  std::mutex mu;                   // guards timers
  std::vector<p2p_timer*> timers;  // active and idle manual timers
};
ManualClock g_clock;

// A one-shot is marked idle before its callback, so the callback can restart it. The timer is not
// touched afterwards, since the callback may free it.
void on_uv_timer(uv_timer_t* h) {
  auto* t = static_cast<p2p_timer*>(h->data);
  if (!uv_timer_get_repeat(h)) t->active = false;
  if (t->cb) t->cb(t);
}

}  // namespace

uint64_t misc_get_time_ms() {
  if (g_clock.on.load()) return g_clock.now.load();
  return uv_hrtime() / 1000000;
}

// Reaching the limit counts as expired: start 1000 with timeout 500 expires at 1500. start must
// not lie in the future, because the unsigned difference would wrap.
bool misc_time_expired(uint64_t start, uint32_t timeout_ms) {
  return misc_get_time_ms() - start >= timeout_ms;
}

// The time is stored before the switch, so a reader that sees manual mode also sees the start
// time.
void misc_clock_use_manual(bool on, uint64_t start_ms) {
  g_clock.now = start_ms;
  g_clock.on = on;
}

// Steps from one due timer to the next. From 0, advancing 20 with a periodic timer at 10 and a
// one-shot at 15 fires at 10, 15 and 20. The list is searched again each round because callbacks
// may add, stop or free timers.
void misc_clock_advance(uint64_t ms) {
  const uint64_t target = g_clock.now.load() + ms;
  for (;;) {
    p2p_timer* next = nullptr;
    {
      std::lock_guard<std::mutex> lk(g_clock.mu);
      for (p2p_timer* t : g_clock.timers)
        if (t->active && t->due <= target && (!next || t->due < next->due)) next = t;
      if (!next) break;
      // Keeps time from running backwards when a timer is already overdue.
      g_clock.now = std::max(g_clock.now.load(), next->due);
      if (next->repeat)
        next->due += next->repeat;
      else
        next->active = false;
    }
    // Runs outside the lock, because starting, stopping or freeing a manual timer takes the same
    // mutex.
    if (next->cb) next->cb(next);
  }
  g_clock.now = target;
}

p2p_timer* p2p_timer_new(uv_loop_t* loop, void* data) {
  auto* t = new (std::nothrow) p2p_timer;
  if (!t) return nullptr;
  t->data = data;
  if (g_clock.on.load()) {
    t->manual = true;
    std::lock_guard<std::mutex> lk(g_clock.mu);
    g_clock.timers.push_back(t);
    return t;
  }
  t->uv = static_cast<uv_timer_t*>(malloc(sizeof(uv_timer_t)));
  if (!t->uv || !loop || uv_timer_init(loop, t->uv) != 0) {
    free(t->uv);
    delete t;
    return nullptr;
  }
  t->uv->data = t;
  return t;
}

int p2p_timer_start(p2p_timer* t, p2p_timer_cb cb, uint64_t timeout_ms, uint64_t repeat_ms) {
  if (!t) return -1;
  t->cb = cb;
  t->repeat = repeat_ms;
  if (t->manual) {
    std::lock_guard<std::mutex> lk(g_clock.mu);
    t->due = g_clock.now.load() + timeout_ms;
    t->active = true;
    return 0;
  }
  t->active = true;
  return uv_timer_start(t->uv, on_uv_timer, timeout_ms, repeat_ms);
}

void p2p_timer_stop(p2p_timer* t) {
  if (!t) return;
  if (t->manual) {
    std::lock_guard<std::mutex> lk(g_clock.mu);
    t->active = false;
    return;
  }
  t->active = false;
  uv_timer_stop(t->uv);
}

void p2p_timer_free(p2p_timer* t) {
  if (!t) return;
  if (t->manual) {
    std::lock_guard<std::mutex> lk(g_clock.mu);
    auto& v = g_clock.timers;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
  } else {
    uv_timer_stop(t->uv);
    t->uv->data = nullptr;
    // uv_close finishes later on the loop, so the handle's memory must outlive the timer object
    // deleted below.
    uv_close(reinterpret_cast<uv_handle_t*>(t->uv), vexo_p2p_misc_release_uv_handle);
  }
  delete t;
}
