// Test environment of the media tests: the application's core as it is, the calls up to the
// application's top answered by a hook table the tests read and steer, a device root.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mt {

// One frame handed to the ring-buffer bridge.
struct PutFrame {
  int channel;
  uint32_t type;
  std::vector<uint8_t> data;
  uint64_t pts;
};

// What the top's hooks saw and answer.
struct TopHooks {
  std::atomic<int> free_size{0};     // FreeSize
  std::atomic<int> human_filter{2};  // CheckHumanFilter: filter off
  std::atomic<int> card_state{1};    // CheckSDCardState (through the core): mounted
  std::atomic<int> saved_images{0};  // SaveImageToSDCard calls with a picture of 1024 bytes or more
  std::atomic<time_t> wall{0};       // the application clock's wall time; 0: the real clock
};
TopHooks& top();
std::vector<PutFrame> frames();
void frames_clear();

// The emulated video receiver's status register (page 0, register 0): bits 0-2 the size, bit 3
// the lock, bits 4-5 the rate, bits 6-7 the sub-standard.
void set_receiver_status(uint8_t status);
// Receiver programmings and resets seen on the board's I2C register writes since the set-up.
int receiver_mode_sets();
int receiver_resets();

// A fresh device root (with the board's resources), manual clocks, cleared trace and state.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string root_;
  std::string dev(const std::string& device_path) const { return root_ + device_path; }
};

// Runs a command; returns its exit status and output.
int run(const std::string& cmd, std::string* out = nullptr);
// ffprobe's value of one stream entry ("width", "r_frame_rate", ...) of a file.
std::string probe(const std::string& file, const std::string& entry,
                  const std::string& stream = "v:0");
bool have_program(const char* name);

}  // namespace mt
