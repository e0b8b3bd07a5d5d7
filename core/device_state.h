// The application's shared state record, its soft timers, the call-state word and the flags
// that its threads, the media side and the cloud glue share.
#pragma once
#include <atomic>
#include <cstdint>

// Soft timers count 10 ms ticks of TimeTaskThread. 0xFFFF is stopped, a value with the
// top bit set is never counted, 1..32767 run down; at 0 the timer's action runs.
// Another thread arms a timer by storing a count (SoftTimerArm) and never waits for it.
using SOFT_TIMER = std::atomic<uint16_t>;
static_assert(sizeof(SOFT_TIMER) == sizeof(uint16_t), "a soft timer stays one 16-bit word");
static_assert(std::atomic<uint16_t>::is_always_lock_free, "arming must be a plain store");

constexpr uint16_t TIMER_STOPPED = 0xFFFF;

enum APP_TIMER_E {
  StateTimer,
  MdDelayTimer,
  CaptureTimer,
  AudioMuteTimer,
  LockReleaseTimer,
  VideoStartTimer,
  KeyMenuTimer,
  PickUpTimer,
  ChimeHoldTimer,
  PushSendTimer,
  StopRecordTimer,
  UnlockHoldTimer,
  BusCfgTimer,
  FloorStateTimer,
  MotionAlarmHoldTimer,
  UnlockTimer,
  gPushWaitTimer,
  APP_TIMER_COUNT
};

// SystemMainState: high byte the state, low byte the door (gCurrentDoor + 1, or 0).
enum SYSTEM_MAIN_STATE_E : uint16_t {
  SYSTEM_STATE_IDLE = 0x000,
  SYSTEM_STATE_RINGING = 0x100,
  SYSTEM_STATE_MONITORING = 0x200,
  SYSTEM_STATE_TALKING = 0x300,
  SYSTEM_STATE_BUSY = 0x500,
};

struct DEVICE_STATE_S {
  std::atomic<int32_t> TalkQueueId;
  std::atomic<int32_t> OrderQueueId;
  std::atomic<uint16_t> SystemMainState;
  std::atomic<int32_t> ViewerCount;
  std::atomic<int32_t> DoorAddress;
  std::atomic<uint8_t> TakeUpRoom;
  std::atomic<uint8_t> CodedTalkActive;
  std::atomic<uint8_t> VideoReady;
  uint8_t LastSentFrame[12];  // guarded by the intercom link's lock (intercom/serial_link.h)
  SOFT_TIMER Timers[APP_TIMER_COUNT];
};

extern DEVICE_STATE_S gDeviceState;

// Soft timers outside the record.
extern SOFT_TIMER MinuteTimer;
extern SOFT_TIMER PushHoldTimer;
extern SOFT_TIMER MdRestartTimer;
extern SOFT_TIMER PromptStopTimer;
extern SOFT_TIMER PostMotionTimer;  // counted down to 0 and left there

// Flags shared by the door threads, the intercom thread and the tick thread.
extern std::atomic<uint32_t> gMinuteCount;
extern std::atomic<uint8_t> gPushEnable;  // 1 at start
extern std::atomic<int32_t> gLocalCall;
extern std::atomic<int32_t> gRingMdResume;

// Set to 1 by the cloud glue's status callback when the cloud connection comes up; never cleared.
extern std::atomic<int32_t> gMqttOnline;
// 1 while gMqttOnline is 1.
int IsMqttOnline(void);
// Motion-alarm request: set by the motion thread, consumed by the alarm upload thread.
extern std::atomic<int32_t> gMotionAlarm;

// Arming is one store; the tick decrements by compare-and-swap, so an arm is never lost.
inline void SoftTimerArm(SOFT_TIMER& t, uint16_t ticks) {
  t.store(ticks);
}
inline void SoftTimerStop(SOFT_TIMER& t) {
  t.store(TIMER_STOPPED);
}
inline bool SoftTimerStopped(const SOFT_TIMER& t) {
  return t.load() == TIMER_STOPPED;
}
// Running: armed and not yet run out (neither stopped nor 0).
inline bool SoftTimerRunning(const SOFT_TIMER& t) {
  uint16_t v = t.load();
  return v != TIMER_STOPPED && v != 0;
}
inline SOFT_TIMER& AppTimer(APP_TIMER_E id) {
  return gDeviceState.Timers[id];
}
inline void ArmAppTimer(APP_TIMER_E id, uint16_t ticks) {
  SoftTimerArm(AppTimer(id), ticks);
}
inline void StopAppTimer(APP_TIMER_E id) {
  SoftTimerStop(AppTimer(id));
}

// The real-time clock's broken-down time.
struct RTC_TIME_S {
  int32_t year;   // four digits
  int32_t month;  // 1..12
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;  // 0..6
};
static_assert(sizeof(RTC_TIME_S) == 7 * 4);
