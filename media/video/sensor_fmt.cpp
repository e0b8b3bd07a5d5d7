// The input-format watcher: polls the receiver, re-programmes it on a new format, rebuilds on a new
// size.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/log/app_log.h"
#include "core/receiver/pr2000.h"
#include "media/video/video_internal.h"
#include "media/video/video_pipeline.h"

namespace {

// Carries the last decoded mode and size from poll to poll, because a status with an unlisted
// resolution code keeps them. The word is the last one programmed, which tells a real change from
// a repeat.
struct FmtState {
  bool applied =
      false;  // no format word applied yet: the first locked poll programmes the receiver
  uint32_t word = 0;
  PR2000_MODE_S mode{0, 0, 0};
  uint16_t w = 0, h = 0;
};
FmtState g_fmt;  // only SensorFmtThread (or a test driving the polls) touches it

}  // namespace

// Decodes one status byte: bits 0-2 resolution, bit 3 lock, bits 4-5 frame rate, bits 6-7
// standard. For example 0x5B is 1920x1080, locked, rate index 1 (30 fps) and sub 1, which selects
// standard 2.
void SensorFmtPoll(void) {
  uint8_t s = 0;
  ReadPr2000Reg(0, 0x00, &s);
  static const uint8_t kRates[4] = {25, 30, 50, 60};
  {
    std::lock_guard lock(gVideoSizeMu);
    gVideoSize.fps = kRates[(s >> 4) & 3];
  }
  uint8_t res = s & 7, sub = (s >> 6) & 3;
  switch (res) {
    case 0:
      g_fmt.mode = {0, 0, 0};
      g_fmt.w = 720;
      g_fmt.h = 240;
      break;
    case 1:
      g_fmt.mode = {0, 1, 1};
      g_fmt.w = 720;
      g_fmt.h = 288;
      break;
    case 2: {
      int32_t std_ = 1;
      if (sub == 1)
        std_ = 2;
      else if (sub == 3)
        std_ = 5;
      else if (sub == 2) {
        uint8_t r1 = 0;
        ReadPr2000Reg(0, 0x01, &r1);
        // On 0xF8 the previous standard decides: 3 gives 2, anything else gives 3, so repeated
        // polls alternate between the two.
        std_ = r1 == 0xF8 ? (g_fmt.mode.standard == 3 ? 2 : 3) : 3;
      }
      g_fmt.mode = {std_, 5, 7};
      g_fmt.w = 1280;
      g_fmt.h = 720;
      break;
    }
    case 3: {
      int32_t std_ = 1;
      if (sub == 1)
        std_ = 2;
      else if (sub == 3)
        std_ = 5;
      else if (sub == 2) {
        uint8_t r2 = 0;
        ReadPr2000Reg(0, 0x02, &r2);
        std_ = (r2 & 0x04) ? 3 : 2;
      }
      g_fmt.mode = {std_, 7, 9};
      g_fmt.w = 1920;
      g_fmt.h = 1080;
      break;
    }
    default:
      break;  // unchanged from the previous poll
  }
  uint32_t word = uint32_t(g_fmt.mode.standard) << 16 | uint32_t(g_fmt.mode.unused) << 8 |
                  uint32_t(g_fmt.mode.resolution);
  if (s & 0x08) {
    gVideoLossCount = 0;
    // The width is still 0 until a known resolution has been decoded, so nothing is programmed
    // from an empty state.
    if ((!g_fmt.applied || word != g_fmt.word) && g_fmt.w != 0) {
      gVideoFmtChanging = 1;
      ALOG_INFO("Change fmt start");
      SetPr2000Mode(&g_fmt.mode);
      bool rebuild;
      {
        // Compare and store happen under one lock, which is released before the rebuild so that
        // other users of the size need not wait for it.
        std::lock_guard lock(gVideoSizeMu);
        rebuild = g_fmt.w != gVideoSize.in_width || g_fmt.h != gVideoSize.in_height;
        gVideoSize.rec_type = 0;
        gVideoSize.in_width = g_fmt.w;
        gVideoSize.in_height = g_fmt.h;
      }
      if (rebuild) VideoReInit();
      g_fmt.word = word;
      g_fmt.applied = true;
      ALOG_INFO("Change fmt end");
      gVideoFmtChanging = 0;
    }
  } else {
    gVideoLossCount = uint8_t(gVideoLossCount + 1);
  }
  // The eleventh unlocked poll in a row resets the receiver, after roughly five seconds at the
  // thread's pace; one locked poll clears the count.
  if (gVideoLossCount > 10) {
    ResetPr2000();
    gVideoLossCount = 0;
  }
}

void* SensorFmtThread(void*) {
  InitPr2000();
  prctl(PR_SET_NAME, "SensorFmtThread");
  ALOG_START("PID = %u", unsigned(syscall(SYS_gettid)));
  // A restarted thread forgets the old word, so its first locked poll programmes the receiver
  // again.
  g_fmt = FmtState{};
  while (gSensorFmtRun) {
    SensorFmtPoll();
    // Half a second between polls, slept in 50 ms slices so that clearing the run flag ends the
    // thread quickly.
    for (int i = 0; i < 10 && gSensorFmtRun; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}
