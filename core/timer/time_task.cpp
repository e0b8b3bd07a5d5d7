/*
 * Counts down the device's soft timers and sets the wall clock from the RTC. A detached thread
 * resets the timers once, then repeats TickOnce and a 10 ms sleep; a pass visits the timers in a
 * fixed order and runs the action of one that has run out on that same thread. The timers are
 * atomic 16-bit counters which other threads may arm at the same moment, so they change only by
 * compare-and-swap in the countdown. Slow actions are handed to the timer worker and bus orders to
 * a queue, because a blocked action would hold up the timers after it.
 */
#include "core/timer/time_task.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/board/door_io.h"
#include "core/board/led.h"
#include "core/board/rtc_pcf8563.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/config/device_files.h"
#include "core/core_hooks.h"
#include "core/door/call_state.h"
#include "core/door/doorbell_push.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "core/timer/timer_worker.h"
#include "platform/thread_start.h"

namespace {

// 6000 ticks of 10 ms make 60 s; the work of each pass comes on top, so the real interval is
// slightly longer.
constexpr uint16_t kMinuteTicks = 6000;
constexpr uint32_t kSyncEveryMinutes = 60;
constexpr uint16_t kMdRestartLongDelay = 3000;  // push delays from here on resume motion sooner

// One tick of a timer: true when it runs out now (it is then stopped before the action
// runs, so an action may arm it again). Compare-and-swap never loses a concurrent arm.
bool tick(SOFT_TIMER& t, bool stay_at_zero = false) {
  uint16_t v = t.load();
  for (;;) {
    // A value with the high bit set is left untouched, so the longest count that runs is 32767
    // ticks, about 327 s.
    if (v & 0x8000) return false;
    if (v == 0) {
      if (stay_at_zero) return false;
      if (t.compare_exchange_weak(v, TIMER_STOPPED)) return true;
      continue;
    }
    // Armed with 3, a timer goes 2, 1, stopped, and the third pass returns true. With stay_at_zero
    // it goes 2, 1, 0, rests there and never reports running out.
    const uint16_t next = (v == 1 && !stay_at_zero) ? TIMER_STOPPED : static_cast<uint16_t>(v - 1);
    // A failed exchange reloads v, so the loop decides again from the value another thread has
    // just stored.
    if (t.compare_exchange_weak(v, next)) return v == 1 && !stay_at_zero;
  }
}

void reset_ring_state_later() {
  TimerWorkerPost([] { ResetDoorRingState(); });
}

void on_push_send() {
  gPushEnable.store(1);
  StartSendImageThread();
}

void on_minute() {
  // tick() has already stopped this timer, so it must be armed again here to keep the minutes
  // coming.
  SoftTimerArm(MinuteTimer, kMinuteTicks);
  // fetch_add returns the count before the increment; with the added 1 the test holds at 60, 120
  // and so on.
  if ((gMinuteCount.fetch_add(1) + 1) % kSyncEveryMinutes == 0)
    TimerWorkerPost([] { core_hook::IPC_APP_Sync_Utc_Time(); });
}

void on_lock_release() {
  const int door = gUnlockDoor.load();
  // Only doors 0 and 1 have their output switched, while the report below goes out for any door
  // number.
  if (door == 0 || door == 1) SetDoorLockOutput(door, 0);
  core_hook::ReportDoorLockState(door, 0);
}

void on_floor_state() {
  if (gDeviceState.CodedTalkActive.load()) {
    gDeviceState.CodedTalkActive.store(0);
    PostCodingOrder(ComOrder_CodingTakeOff, 1);
  }
  CallStateIdle();
  PostTalkOrder(ComOrder_TakeOff, 0, 0, 0);
  // Must come before gCurrentDoor is set to 0 below, or the order would go to door 0 instead of
  // the door in use.
  DoorMonitorControl(gCurrentDoor.load(), 0);
  StopAppTimer(VideoStartTimer);
  gDeviceState.ViewerCount.store(0);
  gCurrentDoor.store(0);
  gDeviceState.VideoReady.store(0);
  if (gDeviceState.TakeUpRoom.load() == COM_OWN_SOURCE) {
    reset_ring_state_later();
    gDeviceState.TakeUpRoom.store(255);
  }
  gPushEnable.store(1);
}

void on_state() {
  CallStateIdle();
  // While viewers remain, the monitor, the ring state and motion work are left as they are.
  if (gDeviceState.ViewerCount.load() == 0) {
    DoorMonitorControl(gCurrentDoor.load(), 0);
    reset_ring_state_later();
    if (MotionWorkAllowed()) {
      if (gRingMdResume.load() == 1) {
        gRingMdResume.store(0);
        core_hook::VexoMDMsgHandle(1);
      } else {
        // A push delay of 3000 or more resumes motion work after 500 ticks (5 s), a shorter one
        // after 3500 ticks (35 s).
        SoftTimerArm(MdRestartTimer, gPushDelay.load() >= kMdRestartLongDelay ? 500 : 3500);
      }
    }
    gDeviceState.VideoReady.store(0);
  }
  gPushEnable.store(1);
}

void on_md_restart() {
  // Asked again at expiry, since the answer may have changed while the timer ran.
  if (MotionWorkAllowed()) core_hook::VexoMDMsgHandle(1);
}

void on_video_start() {
  gDeviceState.VideoReady.store(1);
  core_hook::VencRequestIdr();
}

void on_key_menu() {
  if (gKeyMenuStep.load() != 0) {
    const int32_t delay = gPushDelay.load();
    // The delay is captured by value, so the worker writes the value of this moment even if
    // gPushDelay changes before the job runs.
    TimerWorkerPost([delay] { WritePushInfo(delay); });
    gKeyMenuStep.store(0);
    SetLedMode(gSavedLedMode.load());
  } else {
    SetLedMode(0);
    gAddressLearning.store(0);
  }
}

// The pick-up frames go through the order queue, so that only the intercom thread writes
// to the bus; target 1 selects DoorAddress, giving the same frames.
void on_pick_up() {
  PostCodingOrder(ComOrder_CodingTakeUp, 1);
  PostTalkOrder(ComOrder_TakeUp, 0, 1, 0);
}

void on_unlock() {
  core_hook::ReportDoorLockState(gCurrentDoor.load(), 0);
  if (gLocalCall.load() == 1) CallStateBackToMotionWatch();
}

bool rtc_time_valid(const RTC_TIME_S& t) {
  return t.year >= 1970 && t.year <= 2099 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
         t.second >= 0 && t.second < 60;
}

}  // namespace

void TimeTaskReset(void) {
  for (int i = 0; i < APP_TIMER_COUNT; ++i)
    if (i != MdDelayTimer) StopAppTimer(static_cast<APP_TIMER_E>(i));
  SoftTimerStop(MdRestartTimer);
  SoftTimerStop(PromptStopTimer);
  SoftTimerStop(PushHoldTimer);
  SoftTimerStop(PostMotionTimer);
  SoftTimerArm(MinuteTimer, kMinuteTicks);
}

void TickOnce(void) {
  // Every soft timer waits while an action does: a full order queue drops the order instead.
  OrderQueueNoWait no_wait;
  if (tick(AppTimer(PushSendTimer))) on_push_send();
  if (tick(MinuteTimer)) on_minute();
  if (tick(AppTimer(LockReleaseTimer))) on_lock_release();
  if (tick(AppTimer(FloorStateTimer))) on_floor_state();
  if (tick(AppTimer(StateTimer))) on_state();
  // An action can arm a timer that is counted later in the same pass: after on_state() arms 500,
  // this line already takes it to 499.
  if (tick(MdRestartTimer)) on_md_restart();
  if (tick(AppTimer(VideoStartTimer))) on_video_start();
  core_hook::OSD_IconTick();
  if (tick(AppTimer(KeyMenuTimer))) on_key_menu();
  if (tick(AppTimer(PickUpTimer))) on_pick_up();
  if (tick(AppTimer(UnlockTimer))) on_unlock();
  if (tick(AppTimer(StopRecordTimer))) TimerWorkerPost([] { core_hook::MP4RecordStop(); });
  // No action hangs on this timer or the others whose result is ignored; they are holds that other
  // code reads, as SendFrameToAo() does with AudioMuteTimer.
  tick(AppTimer(MdDelayTimer));
  tick(AppTimer(BusCfgTimer));
  tick(AppTimer(UnlockHoldTimer));
  tick(AppTimer(ChimeHoldTimer));
  tick(AppTimer(MotionAlarmHoldTimer));
  if (tick(AppTimer(CaptureTimer))) core_hook::CaptureTimerExpired();
  tick(AppTimer(AudioMuteTimer));
  tick(AppTimer(gPushWaitTimer));
  tick(PushHoldTimer);
  if (tick(PromptStopTimer)) TimerWorkerPost([] { core_hook::StopRingbell(); });
  tick(PostMotionTimer, true);
}

void TimeTaskDrainWorker(void) {
  TimerWorkerDrain();
}

void* TimeTaskThread(void*) {
  prctl(PR_SET_NAME, "TimeTaskThread");
  ALOG_START("PID = %u", static_cast<unsigned>(syscall(SYS_gettid)));
  TimeTaskReset();
  for (;;) {
    TickOnce();
    AppSleepMs(10);
  }
  return nullptr;
}

int SetClockFromTime(RTC_TIME_S t) {
  if (!rtc_time_valid(t)) {
    ALOG_ERR_AT("SyncTimeFromRtc", "clock time out of range, not set");
    return -1;
  }
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_wday = t.weekday;
  tm.tm_isdst = -1;
  time_t s = AppWallFromTm(&tm);
  if (s == static_cast<time_t>(-1)) return -1;
  return AppSetWallTime(s);
}

int SyncTimeFromRtc(void) {
  RTC_TIME_S t{};
  if (PCF8563_GetTime(&t) != 0) return -1;
  return SetClockFromTime(t);
}

int StartTimeTask(void) {
  // The result is ignored, so the timers start even when the RTC cannot be read.
  SyncTimeFromRtc();
  return plat::thread_start_detached("TimeTaskThread", TimeTaskThread, nullptr);
}

int32_t ReadFully(int fd, void* buffer, int32_t length) {
  int32_t got = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (got < length) {
    ssize_t n = ::read(fd, p + got, static_cast<size_t>(length - got));
    // End of file: the caller gets the bytes read so far, which may be fewer than length.
    if (n == 0) return got;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        AppSleepMs(1000);
        continue;
      }
      // Any other error returns -1, even when earlier reads have already put bytes into the
      // buffer.
      return static_cast<int32_t>(n);
    }
    got += static_cast<int32_t>(n);
  }
  return got;
}
