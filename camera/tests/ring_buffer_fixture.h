// A single-threaded stepper for ring-buffer tests: a clock that moves on by itself when the code
// under test sleeps, a hook that appends frames while a reader waits, and tagged frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/os/clock.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"

namespace rbtest {

// Sleeping advances time at once; on_sleep lets a test act "while" the caller waits.
class StepClock : public gw::base::Clock {
 public:
  uint64_t now_ms() override { return now_.load(); }
  void sleep_ms(uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
    if (on_sleep) on_sleep(ms);
  }
  std::atomic<uint64_t> now_{5'000'000'000ull};  // never goes back between tests
  std::atomic<uint64_t> slept_{0};
  std::function<void(uint32_t)> on_sleep;
};

inline StepClock& step_clock() {
  static StepClock c;
  return c;
}

// Frame bytes: the tag in the first 4 bytes (when there is room), then a pattern of the tag.
inline std::vector<uint8_t> frame_bytes(uint32_t tag, uint32_t size) {
  std::vector<uint8_t> b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(tag * 31 + i);
  if (size >= 4) std::memcpy(b.data(), &tag, 4);
  return b;
}

inline uint32_t tag_of(const RING_BUFFER_NODE_S* n) {
  uint32_t t = 0;
  if (n && n->size >= 4) std::memcpy(&t, n->data.load(), 4);
  return t;
}

class RingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera::rb::reset_all_channels_for_tests();
    step_clock().on_sleep = nullptr;
    step_clock().slept_ = 0;
    gw::base::set_clock(&step_clock());
  }
  void TearDown() override {
    step_clock().on_sleep = nullptr;
    gw::base::set_clock(nullptr);
    camera::rb::reset_all_channels_for_tests();
  }
  // Appends a frame tagged with tag; returns the append's result.
  int put(int ch, MEDIA_FRAME_TYPE_E type, uint32_t tag, uint32_t size = 64) {
    auto b = frame_bytes(tag, size);
    return vexo_ipc_ring_buffer_append_data(ch, b.data(), size, type, tag);
  }
  camera::rb::RING_BUFFER_CHANNEL_S& chan(int ch) { return camera::rb::g_channels[ch]; }
};

}  // namespace rbtest
