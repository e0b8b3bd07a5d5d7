// Test helpers for the "cmmod" thread: wait until it has run everything queued, and stop it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "cloud/dp/dp_internal.h"
#include "cloud/dp/timer_task_internal.h"
#include "cloud/log/log_serv_internal.h"
#include "cloud/port/cmmod.h"

// Waits (bounded) until "cmmod" has run everything posted before the call: the steps run one
// at a time, in order. True at once when the thread is not running.
inline bool cmmod_drain(uint32_t timeout_ms = 5000) {
  static std::atomic<uintptr_t> posted{0};
  static std::atomic<uintptr_t> ran{0};
  uint16_t id = 0;
  if (cmmod_get_free_msgid(&id) != 0) return true;
  if (cmmod_reg_msgcb(id, [](MESSAGE_S* m) { ran = reinterpret_cast<uintptr_t>(m->data); }) != 0) {
    cmmod_unreg_msgcb(id);
    return false;
  }
  const uintptr_t token = ++posted;
  bool done = cmmod_post_msg(id, reinterpret_cast<void*>(token), 0) == 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (done && ran.load() < token) {
    if (std::chrono::steady_clock::now() > end) {
      done = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cmmod_unreg_msgcb(id);
  return done;
}

inline void cmmod_barrier() {
  ASSERT_TRUE(cmmod_drain(60000));
}

// Lets the thread finish what it runs and ends it, so no step runs while the process exits;
// the modules that keep messages and timers on it forget them first.
inline void cmmod_quiesce() {
  cmmod_barrier();
  smart_frame_reset_for_restart();
  log_serv_reset_for_restart();
  timer_task_reset_for_restart();
  cmmod_release();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
