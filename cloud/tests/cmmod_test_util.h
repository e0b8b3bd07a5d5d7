// Test helpers for the "cmmod" thread: wait until it has run everything queued, and stop it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud/port/cmmod.h"

// Runs after everything already queued on "cmmod": the steps run one at a time, in order.
inline void cmmod_barrier() {
  static std::atomic<bool> done{false};
  done = false;
  uint16_t id = 0;
  ASSERT_EQ(0, cmmod_get_free_msgid(&id));
  ASSERT_EQ(0, cmmod_reg_msgcb(id, [](MESSAGE_S*) { done = true; }));
  ASSERT_EQ(0, cmmod_post_msg(id, nullptr, 0));
  for (int i = 0; i < 3000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cmmod_unreg_msgcb(id);
  ASSERT_TRUE(done.load());
}

// Lets the thread finish what it runs and ends it, so no step runs while the process exits.
inline void cmmod_quiesce() {
  cmmod_barrier();
  cmmod_release();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
