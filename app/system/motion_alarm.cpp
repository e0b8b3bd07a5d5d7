// The motion-alarm upload: a motion event of the detector becomes a notification with a fresh
// snapshot, at most once a minute.
#include <sys/prctl.h>

#include <cstdio>
#include <memory>
#include <new>

#include "app/system/system_control.h"
#include "app/system/system_services.h"
#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"
#include "media/video/video_pipeline.h"

namespace {
constexpr uint32_t kPassMs = 100;
constexpr int32_t kPictureBuffer = 1048576;
constexpr int kSnapshotTries = 6;      // one a second
constexpr uint16_t kHoldTicks = 6000;  // 60 s of 10 ms ticks
constexpr int kContentJpeg = 1;
constexpr int kEventHuman = 9;
}  // namespace

int MotionAlarmPass(void) {
  if (gMotionAlarm.load() == 0 || SoftTimerRunning(AppTimer(MotionAlarmHoldTimer))) {
    gMotionAlarm.store(0);
    return 0;
  }
  std::unique_ptr<char[]> picture(new (std::nothrow) char[kPictureBuffer]);
  if (!picture) return 0;  // tried again on the next pass
  CapturePicture(0);
  int32_t len = 0;
  for (int i = 0; i < kSnapshotTries && len == 0; ++i) {
    AppSleepMs(1000);
    len = kPictureBuffer;
    get_motion_snapshot(picture.get(), &len);
  }
  ALOG_INFO_AT("thread_md_proc", "%d", len);
  int sent = 0;
  if (len > 0 && gAppSettings.AlarmOnOff.load() == 1) {
    const SYSCTL_SERVICES_S& svc = SysCtlServices();
    if (gAppSettings.HumanFilter.load())
      svc.notify_with_event(picture.get(), static_cast<uint32_t>(len), kContentJpeg, kEventHuman);
    else
      svc.notify_motion_detect(picture.get(), static_cast<uint32_t>(len), kContentJpeg);
    ALOG_INFO_AT("thread_md_proc", "Send Msg to cloud %d", 0);
    sent = 1;
  }
  gMotionAlarm.store(0);
  ArmAppTimer(MotionAlarmHoldTimer, kHoldTicks);
  return sent;
}

void* thread_md_proc(void*) {
  prctl(PR_SET_NAME, "thread_md_proc");
  for (;;) {
    MotionAlarmPass();
    AppSleepMs(kPassMs);
  }
  return nullptr;
}
