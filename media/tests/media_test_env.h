// Test environment of the media tests: the application's state and calls as test stand-ins, a device root.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mt {

// What the application stand-ins saw and answer.
struct AppStandIns {
  std::atomic<int> motion_alarm_allowed{1};
  std::atomic<int> motion_record_allowed{1};
  std::atomic<uint8_t> receiver_status{0x0B};  // locked, 1920x1080 at 25
  std::atomic<uint8_t> receiver_reg1{0};
  std::atomic<uint8_t> receiver_reg2{0};
  std::atomic<int> set_modes{0};
  std::atomic<int> resets{0};
  std::atomic<int> main_state_sets{0};
  std::atomic<int> saved_images{0};
  std::atomic<time_t> wall{0};  // 0: the real clock
};
AppStandIns& app();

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
std::string probe(const std::string& file, const std::string& entry, const std::string& stream = "v:0");
bool have_program(const char* name);

}  // namespace mt
