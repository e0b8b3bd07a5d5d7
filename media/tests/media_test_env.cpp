#include "media_test_env.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "app/board/door_io.h"
#include "app/clock/app_clock.h"
#include "app/device_state.h"
#include "app/door/call_state.h"
#include "app/door/doorbell_push.h"
#include "app/receiver/pr2000.h"
#include "app/settings/app_settings.h"
#include "platform/device_root.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_trace.h"
#include "tests/fakes/app_glue_fake.h"

// ---- The application's state and calls, as the media code sees them ----
DEVICE_STATE_S gDeviceState;
SOFT_TIMER MinuteTimer{TIMER_STOPPED};
SOFT_TIMER PushHoldTimer{TIMER_STOPPED};
SOFT_TIMER MdRestartTimer{TIMER_STOPPED};
SOFT_TIMER PromptStopTimer{TIMER_STOPPED};
SOFT_TIMER PostMotionTimer{TIMER_STOPPED};
APP_SETTINGS_S gAppSettings;
std::atomic<uint8_t> gCurrentDoor{0};

mt::AppStandIns& mt::app() {
  static AppStandIns a;
  return a;
}

int ReadPr2000Reg(int page, uint8_t reg, uint8_t* out) {
  if (!out) return -1;
  *out = page != 0 ? 0 : reg == 0 ? mt::app().receiver_status.load() : reg == 1 ? mt::app().receiver_reg1.load()
                                                                    : reg == 2 ? mt::app().receiver_reg2.load() : 0;
  return 0;
}
int SetPr2000Mode(const PR2000_MODE_S*) { return ++mt::app().set_modes, 0; }
int ResetPr2000(void) { return ++mt::app().resets, 0; }
int InitPr2000(void) { return 0; }
void Per_CtrSpeaker(int) {}
void SaveImageToSDCard(const uint8_t*, uint32_t length) {
  if (length >= 1024) ++mt::app().saved_images;
}
void SetSystemMainState(uint16_t v) {
  gDeviceState.SystemMainState = v;
  ++mt::app().main_state_sets;
}
void DoorMonitorControl(int, int) {}
int MotionAlarmAllowed(void) { return mt::app().motion_alarm_allowed; }
int MotionRecordAllowed(void) { return mt::app().motion_record_allowed; }
time_t AppWallTime(void) {
  time_t w = mt::app().wall;
  return w ? w : time(nullptr);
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
  plat::soc::trace_clear();
  app_glue_fake_clear();
  app_glue_fake_set_free_size(0);
  app_glue_fake_set_human_filter(2);
  for (auto& t : gDeviceState.Timers) t = TIMER_STOPPED;
  PostMotionTimer = TIMER_STOPPED;
  PromptStopTimer = TIMER_STOPPED;
  gDeviceState.VideoReady = 0;
  gDeviceState.SystemMainState = 0;
  gCurrentDoor = 0;
  gAppSettings.SdRecordMode = 0;
  gAppSettings.ZoneOnOff = 0;
  gAppSettings.WatermarkOnOff = 1;
  app().motion_alarm_allowed = 1;
  app().motion_record_allowed = 1;
  app().receiver_status = 0x0B;
  app().set_modes = 0;
  app().resets = 0;
  app().saved_images = 0;
  app().wall = 0;
}

void MediaTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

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

std::string probe(const std::string& file, const std::string& entry, const std::string& stream) {
  std::string out;
  run("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entry +
          " -of default=nw=1:nk=1 '" + file + "' 2>/dev/null",
      &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool have_program(const char* name) { return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

}  // namespace mt
