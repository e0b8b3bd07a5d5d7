/*
 * Builds the emulated device that the media tests run against and records what the media code
 * hands upward. The fixture's set-up creates a scratch device root, resets the board, installs
 * hook tables and a clock, and puts shared settings and timers back to known values; its tear-down
 * deletes the root. The hooks read their answers from one shared settable object at call time, so
 * a test can change them midway. Frames put by the code under test are copied into a locked list
 * that tests read and clear. Helpers run shell commands and count receiver register writes.
 */
#include "media_test_env.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/clock/app_clock.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/intercom/talk_process.h"
#include "core/settings/app_settings.h"
#include "media/common/media_hooks.h"
#include "platform/board/board.h"
#include "platform/device_root.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_trace.h"

namespace {

// Never destroyed: detached threads of the code under test may still record while the process
// exits.
std::mutex& g_frames_mu = *new std::mutex;
std::vector<mt::PutFrame>& g_frames = *new std::vector<mt::PutFrame>;

// Copies the payload before taking the lock, so a recorded frame does not depend on the caller's
// buffer and the lock is held briefly.
int put_frame(int channel, PUT_FRAME_S* frame) {
  if (!frame) return -2;
  mt::PutFrame f{channel, frame->type, std::vector<uint8_t>(frame->data, frame->data + frame->size),
                 frame->pts};
  std::lock_guard lock(g_frames_mu);
  // At 4096 entries the oldest 1024 go, leaving 3073 after the push, so in a long run index 0 is
  // no longer the first frame put.
  if (g_frames.size() >= 4096)
    g_frames.erase(g_frames.begin(), g_frames.begin() + 1024);  // long runs stay bounded
  g_frames.push_back(std::move(f));
  return 0;
}

const MEDIA_HOOKS_S kMediaHooks = {
    .VEXO_APP_Put_Frame = put_frame,
    .CheckHumanFilter = [] { return mt::top().human_filter.load(); },
    .FreeSize = [](int) { return mt::top().free_size.load(); },
    .SaveImageToSDCard =
        [](const uint8_t*, uint32_t length) {
          // Images under 1024 bytes are not counted as saved.
          if (length >= 1024) ++mt::top().saved_images;
        },
    .GetPlaybackStatus = [] { return 0; },
};

// Of the core's calls up, only the card state matters to the media side (motion recording).
APP_CORE_HOOKS_S core_hooks() {
  APP_CORE_HOOKS_S h{};
  h.CheckSDCardState = [] { return mt::top().card_state.load(); };
  return h;
}
const APP_CORE_HOOKS_S kCoreHooks = core_hooks();

// The real clock but for the wall time, which a test may fix; setting a fixed wall time moves it.
const APP_CLOCK_OPS_S kClock{[] { return AppClockReal().now_ms(); },
                             [](uint32_t ms) { AppClockReal().sleep_ms(ms); },
                             [] {
                               // Zero means "not fixed", so the epoch itself cannot be used as a
                               // fixed time.
                               time_t w = mt::top().wall;
                               return w ? w : AppClockReal().wall_time();
                             },
                             [](time_t t) {
                               if (mt::top().wall) return mt::top().wall = t, 0;
                               return AppClockReal().set_wall_time(t);
                             }};

int count_writes(int page, int reg, int value) {
  int n = 0;
  for (const auto& w : plat::board_receiver_writes())
    n += w.page == page && w.reg == reg && w.value == value;
  return n;
}

}  // namespace

mt::TopHooks& mt::top() {
  static TopHooks t;
  return t;
}

// Returns a copy, so a test can walk it while other threads go on recording.
std::vector<mt::PutFrame> mt::frames() {
  std::lock_guard lock(g_frames_mu);
  return g_frames;
}

void mt::frames_clear() {
  std::lock_guard lock(g_frames_mu);
  g_frames.clear();
}

// Bits 0-2 give the format, bit 3 the lock, bits 4-5 index the rate table and bits 6-7 are the
// last argument. For example 0x19 is locked, format 1, 30 Hz, last argument 0.
void mt::set_receiver_status(uint8_t status) {
  static const int kRates[4] = {25, 30, 50, 60};
  plat::board_receiver_set_lock((status & 0x08) != 0);
  plat::board_receiver_set_format(status & 7, kRates[(status >> 4) & 3], (status >> 6) & 3);
}

// Each programming writes page 1 register 0x54 with 0x0F once (the decoder's end of set-up).
int mt::receiver_mode_sets() {
  return count_writes(1, 0x54, 0x0F);
}
// A reset holds register 0xF8 at 0x7F.
int mt::receiver_resets() {
  return count_writes(0, 0xF8, 0x7F);
}

namespace mt {

void MediaTest::SetUp() {
  char tmpl[] = "/tmp/media_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  plat::set_device_root(root_);
  std::filesystem::create_directories(root_ + "/dev");
  std::filesystem::create_directories(root_ + "/mnt/sdcard");
  plat::soc::board_set_manual(true);
  MI_SYS_Init();  // the board's resource files under the new root
  // Cleared after the initialisation above, so a test's trace counts start from its own calls.
  plat::soc::trace_clear();
  plat::board_reset();
  plat::board_receiver_clear_writes();
  frames_clear();
  top().free_size = 0;
  top().human_filter = 2;
  top().card_state = 1;
  top().saved_images = 0;
  top().wall = 0;
  MediaSetHooks(&kMediaHooks);
  AppCoreSetHooks(&kCoreHooks);
  AppClockInstall(&kClock);
  for (auto& t : gDeviceState.Timers) t = TIMER_STOPPED;
  PostMotionTimer = TIMER_STOPPED;
  PromptStopTimer = TIMER_STOPPED;
  gDeviceState.VideoReady = 0;
  gDeviceState.SystemMainState = 0;
  gCurrentDoor = 0;
  FloorModel = 0;
  gAppSettings.AlarmOnOff = 1;
  gAppSettings.SdRecordOnOff = 1;
  gAppSettings.SdRecordMode = 0;
  gAppSettings.ZoneOnOff = 0;
  gAppSettings.WatermarkOnOff = 1;
}

void MediaTest::TearDown() {
  AppClockInstall(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Returns the exit status, or -1 if the command could not be started or did not exit normally.
// Only standard output is collected, unless the command redirects the rest into it.
int run(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) s.append(buf.data(), n);
  int st = pclose(p);
  if (out) *out = s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A failed probe gives an empty string, as the exit status and error output are dropped.
std::string probe(const std::string& file, const std::string& entry, const std::string& stream) {
  std::string out;
  run("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entry +
          " -of default=nw=1:nk=1 '" + file + "' 2>/dev/null",
      &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool have_program(const char* name) {
  return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

}  // namespace mt
