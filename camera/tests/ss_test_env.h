// The SD stream storage's test harness: a card folder, a clock the tests drive, the
// application's SD-card helpers and the transfer module as recording doubles, a file-operations
// table that fails like a card, real H.264 from the emulated SoC's encoder, and the independent
// slice reader of sim/.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/os/clock.h"
#include "camera/av_info/media_desc.h"
#include "camera/frame_record/frame_record.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_record.h"

namespace sstest {

// The injected clock. Stepped: a sleeper waits until the test has moved the time past its
// deadline, so the recorder and the monitor run one step at a time. Free: sleeps return after a
// short real pause and time stands still unless the test moves it. Sleep requests are recorded
// per thread name.
class SsClock : public gw::base::Clock {
 public:
  uint64_t now_ms() override;
  void sleep_ms(uint32_t ms) override;
  void set(uint64_t ms);
  void advance(uint64_t ms);
  void set_free(bool free);
  // The named thread is inside sleep_ms.
  bool asleep(const std::string& thread);
  std::vector<uint32_t> sleeps_of(const std::string& thread);
  void clear_sleeps();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_ = 0;
  bool free_ = false;
  std::map<std::string, int> sleeping_;
  std::map<std::string, std::vector<uint32_t>> sleeps_;
};
SsClock& ss_clock();

// The application's SD-card helpers as the card monitor sees them.
struct SdCard {
  std::atomic<int> status{1};
  std::atomic<uint32_t> free_kb{1u << 20};
  std::atomic<int> write_mode{2};
  std::atomic<int> remounts{0};
  std::string mount;  // set before the module starts
};
SdCard& sd_card();

// What playback and download sent to the transfer module.
struct Sent {
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> fragments;  // start, end
  std::vector<std::pair<MEDIA_FRAME_HEAD_S, std::vector<uint8_t>>> frames;
  std::vector<uint32_t> statuses;
  std::atomic<int> data_result{0};
  std::atomic<int> data_delay_us{0};
  void clear();
  size_t frame_count();
};
Sent& sent();

// A card that fails: every call goes to the real one unless a rule matches its path.
struct CardFaults {
  std::mutex mu;
  std::string mkdir_fail;  // path part; mkdir fails with mkdir_errno
  int mkdir_errno = EIO;
  std::string remove_fail;     // path part; remove fails (EBUSY)
  std::string read_only;       // path part; stat drops the owner-write bit
  bool unknown_types = false;  // readdir reports DT_UNKNOWN
  std::string mkdir_gate;      // path part; mkdir waits here until released
  bool gate_open = true;
  bool gate_reached = false;
  std::condition_variable gate_cv;
  std::atomic<int> mkdir_calls{0};  // of mkdir_fail's path
  void clear();
  void hold_mkdir(const std::string& part);
  bool reached();
  void open_gate();
};
CardFaults& card_faults();
const camera::ss::FileOps& faulty_file_ops();

// One access unit of the encoder.
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool idr = false;
};
// Real H.264 of the emulated SoC (the board's synthetic door picture through the scaler and the
// libx264 encoder): frames access units of w x h at fps with an IDR every gop frames.
const std::vector<EncodedFrame>& encoded_clip(int w, int h, int fps, int gop, int frames);

// Runs a command; its standard output, and *status (exit status) when given.
std::string run(const std::string& cmd, int* status = nullptr);
// sim/media_slice/slice_reader.py with the arguments.
std::string slice_reader(const std::string& args, int* status = nullptr);
// Every path under dir (files and directories), relative, sorted, like `find`.
std::vector<std::string> find_all(const std::string& dir);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// A slice file of the given records (payloads filled with the frame's index).
struct Rec {
  uint32_t type;
  uint32_t size;
  uint64_t ts;
};
void write_slice(const std::string& path, const std::vector<Rec>& recs);

// The fixture: a card folder, the clock, the doubles and a main stream (and microphone) in the
// ring buffer. start() brings the module up through its card monitor.
class SsTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kT0 = 1700000000000ull;  // 2023-11-14 22:13:20 UTC
  void SetUp() override;
  void TearDown() override;

  // vexo_ipc_ss_init with the media description, then waits until the monitor has completed
  // the start-up and sleeps.
  void start(uint32_t max_event_per_day = 64);
  // Waits (real time, bounded) until pred holds.
  static bool wait_for(const std::function<bool()>& pred, int ms = 10000);
  // Waits until the recorder has taken every frame of the ring buffer and sleeps.
  void wait_recorder_idle();
  // Moves the clock on in small steps while the recorder sleeps, until pred holds when it
  // sleeps; false after a bound.
  bool run_until(const std::function<bool()>& pred);
  // Ring buffer channels 0 (and 9 with audio).
  void make_channels(bool audio);
  // Appends video frame i of the clip (looped) and, with audio, one packet, at time ts.
  void feed(uint64_t ts_ms);
  // Feeds seconds of frames from the clock's time on, one second per step.
  void feed_seconds(uint32_t secs);
  // Asks for a stop and feeds one frame so that the recorder carries it out.
  void stop_recording();
  // Event directories below the card's DCIM root, full paths, sorted.
  std::vector<std::string> event_dirs();

  std::string tmp_;
  std::string card_;  // the mount path and base path
  IPC_AV_INFO_S av_{};
  int fps_ = 25;
  int gop_ = 25;
  bool audio_ = true;
  uint32_t frame_no_ = 0;
  uint64_t next_ts_ = kT0;
};

}  // namespace sstest
