/*
 * Moves the call between idle, ringing, monitoring, talking and busy, held as one atomic word of
 * state and door. Each change stores the word first and then sets the timers of the new state, so
 * code that stores the word directly would leave old timers running. CallStateRingIfFree decides
 * by compare-and-swap whether a ring may take over. Other functions switch door video, locks and
 * motion watch along with the call or tell whether motion work may go on.
 */
#include "core/door/call_state.h"

#include "core/board/door_io.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/intercom/talk_process.h"
#include "core/settings/app_settings.h"
#include "platform/board/runner.h"

std::atomic<uint8_t> gCurrentDoor{0};
std::atomic<int32_t> gPushDelay{0};
std::atomic<int32_t> gAddressLearning{0};
std::atomic<uint8_t> gKeyMenuStep{0};
std::atomic<int32_t> gSavedLedMode{0};

namespace {
// In ticks of 10 ms these are 30 s, 96 s and 124 s; a soft timer does not count values from 32768
// up.
constexpr uint16_t kRingTicks = 3000;
constexpr uint16_t kActiveTicks = 9600;
constexpr uint16_t kFloorTicks = 12400;
}  // namespace

int GetSystemMainState(void) {
  return gDeviceState.SystemMainState.load() & 0xFF00;
}
// Counts doors from 1, with 0 for none, while gCurrentDoor counts from 0; hence the + 1 in
// comparisons.
int GetSystemMainDoor(void) {
  return gDeviceState.SystemMainState.load() & 0x00FF;
}

namespace {

// The timers that belong to a state just stored.
void arm_state_timers(uint16_t value) {
  const int state = value & 0xFF00;
  if (state == SYSTEM_STATE_RINGING) {
    // A push delay of 100 gives 3100 ticks, 31 s; the sum must stay below 32768 to be counted.
    // gPushWaitTimer is left running here, unlike in the other states.
    ArmAppTimer(StateTimer, static_cast<uint16_t>(kRingTicks + gPushDelay.load()));
    SoftTimerStop(MdRestartTimer);
  } else if (state != SYSTEM_STATE_IDLE && state != SYSTEM_STATE_BUSY) {
    SoftTimerStop(MdRestartTimer);
    StopAppTimer(gPushWaitTimer);
    ArmAppTimer(StateTimer, kActiveTicks);
  } else {
    StopAppTimer(gPushWaitTimer);
    StopAppTimer(StateTimer);
  }
  const bool floor_state =
      state == SYSTEM_STATE_TALKING || state == SYSTEM_STATE_RINGING || state == SYSTEM_STATE_BUSY;
  if (FloorModel.load() && floor_state)
    ArmAppTimer(FloorStateTimer, kFloorTicks);
  else
    StopAppTimer(FloorStateTimer);
}

uint16_t ring_value(int door) {
  return static_cast<uint16_t>(SYSTEM_STATE_RINGING + door + 1);
}

}  // namespace

void SetSystemMainState(uint16_t value) {
  gDeviceState.SystemMainState.store(value);
  arm_state_timers(value);
}

void CallStateIdle(void) {
  SetSystemMainState(SYSTEM_STATE_IDLE);
}

void CallStateRing(int door) {
  SetSystemMainState(ring_value(door));
}

bool CallStateRingIfFree(int door, bool busy_while_ringing) {
  const uint16_t ring = ring_value(door);
  uint16_t now = gDeviceState.SystemMainState.load();
  for (;;) {
    const int state = now & 0xFF00;
    if (state == SYSTEM_STATE_TALKING || (busy_while_ringing && state == SYSTEM_STATE_RINGING))
      return false;
    // On failure, now is reloaded with the current word, so the loop judges the new state again
    // and cannot overwrite a talk that began in between.
    if (gDeviceState.SystemMainState.compare_exchange_weak(now, ring)) break;
  }
  arm_state_timers(ring);
  return true;
}

bool CallStateRingForButton(int door) {
  const uint8_t pressed = static_cast<uint8_t>(door);
  const uint8_t previous = gCurrentDoor.exchange(pressed);
  if (CallStateRingIfFree(door, true)) return true;
  // Refused: if the word names the pressed door, gCurrentDoor stays; otherwise the previous door
  // returns, unless another thread has stored a different one since.
  if (GetSystemMainDoor() != door + 1) {
    uint8_t expected = pressed;
    gCurrentDoor.compare_exchange_strong(expected, previous);
  }
  return false;
}

bool CallStateRingAgain(int door) {
  uint16_t ring = ring_value(door);
  // Swapping the value for itself changes nothing but tests in one atomic step that this door is
  // still ringing; then its timers start afresh.
  if (!gDeviceState.SystemMainState.compare_exchange_strong(ring, ring)) return false;
  arm_state_timers(ring);
  return true;
}

void CallStateMonitor(int door) {
  SetSystemMainState(static_cast<uint16_t>(SYSTEM_STATE_MONITORING + door + 1));
}

void CallStateBusy(void) {
  SetSystemMainState(SYSTEM_STATE_BUSY);
}

void CallStateWatchDoor1(void) {
  gCurrentDoor.store(0);
  CallStateMonitor(0);
  // CallStateMonitor has just armed StateTimer with 9600 ticks, so the stop has to come after it,
  // or the timer would run out after 96 s.
  StopAppTimer(StateTimer);
  DoorMonitorControl(0, 1);
}

void CallStateBackToMotionWatch(void) {
  gLocalCall.store(0);
  CallStateIdle();
  // Uses the door of the ended call, so it must run before CallStateWatchDoor1 sets gCurrentDoor
  // to 0.
  DoorMonitorControl(gCurrentDoor.load(), 0);
  if (!MotionWorkAllowed()) return;
  StopAppTimer(VideoStartTimer);
  gDeviceState.ViewerCount.store(0);
  CallStateWatchDoor1();
  core_hook::VexoMDMsgHandle(1);
}

void RingChime(void) {
  PulseChime();
  ArmAppTimer(ChimeHoldTimer, 100);
}

void ResetDoorRingState(void) {
  core_hook::ResponedDoorbell(0, 1);
  core_hook::ResponedDoorbell(1, 1);
  core_hook::StopRingbell();
}

void GateUnlock(void*) {
  PulseUnlockRelay(nullptr);
  SendGateOrder();
}

void DoorUnlock(void*) {
  LocalUnlock(nullptr);
  SendUnlockOrder(gCurrentDoor.load());
}

void DoorMonitorControl(int door, int on) {
  Per_SelectDoorVideo(door, on);
  ComMonitorControl(door, on);
}

int MotionVeto(void) {
  return 0;
}

int MotionAlarmAllowed(void) {
  return gAppSettings.AlarmOnOff.load() == 1 && !FloorModel.load() && MotionVeto() == 0;
}

int MotionRecordAllowed(void) {
  return core_hook::CheckSDCardState() == 1 && gAppSettings.SdRecordOnOff.load() == 1 &&
         !FloorModel.load() && MotionVeto() == 0;
}

int MotionDetectAllowed(void) {
  return !FloorModel.load() && MotionVeto() == 0;
}

int MotionWorkAllowed(void) {
  // MotionDetectAllowed asks for nothing that the other two do not, so the result comes down to
  // FloorModel being off and no veto.
  return MotionAlarmAllowed() || MotionRecordAllowed() || MotionDetectAllowed();
}

void SystemReboot(void) {
  // The order counts: the recording is stopped first, sync then flushes what was written, and
  // reboot comes last.
  if (core_hook::MP4RecordGetState()) core_hook::MP4RecordStop();
  plat::run_program({"sync"});
  plat::run_program({"reboot"});
}
