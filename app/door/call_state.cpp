/*
 * Keeps the call state and the small door actions that go with it. The state is one word, with the
 * main state in the high byte and the door in the low byte, and SetSystemMainState starts or stops
 * the state timers to fit each new value. The unlock and monitor helpers pair a local action with
 * an order sent out. The motion predicates merge settings, card state and floor mode into a yes or
 * no.
 */
#include "app/door/call_state.h"

#include "app/board/door_io.h"
#include "app/device_state.h"
#include "app/intercom/talk_process.h"
#include "app/later_parts.h"
#include "app/settings/app_settings.h"
#include "media/audio/audio.h"
#include "media/record/mp4_recorder.h"
#include "platform/board/runner.h"

std::atomic<uint8_t> gCurrentDoor{0};
std::atomic<int32_t> gPushDelay{0};
std::atomic<int32_t> gAddressLearning{0};
std::atomic<uint8_t> gKeyMenuStep{0};
std::atomic<int32_t> gSavedLedMode{0};

namespace {
constexpr uint16_t kRingTicks = 3000;
constexpr uint16_t kActiveTicks = 9600;
constexpr uint16_t kFloorTicks = 12400;
}  // namespace

// The byte is not shifted down, so the result compares directly with the SYSTEM_STATE_ values: a
// stored 0x0302 gives 0x0300, and GetSystemMainDoor gives 2.
int GetSystemMainState(void) { return gDeviceState.SystemMainState.load() & 0xFF00; }
int GetSystemMainDoor(void) { return gDeviceState.SystemMainState.load() & 0x00FF; }

void SetSystemMainState(uint16_t value) {
  gDeviceState.SystemMainState.store(value);
  const int state = value & 0xFF00;
  if (state == SYSTEM_STATE_RINGING) {
    // The push delay is read once here: 15 gives 3015 ticks, and a later change does not move the
    // running timer.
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
  const bool floor_state = state == SYSTEM_STATE_TALKING || state == SYSTEM_STATE_RINGING || state == SYSTEM_STATE_BUSY;
  if (FloorModel.load() && floor_state) ArmAppTimer(FloorStateTimer, kFloorTicks);
  else StopAppTimer(FloorStateTimer);
}

void RingChime(void) {
  PulseChime();
  ArmAppTimer(ChimeHoldTimer, 100);
}

void ResetDoorRingState(void) {
  ResponedDoorbell(0, 1);
  ResponedDoorbell(1, 1);
  StopRingbell();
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

int MotionVeto(void) { return 0; }

int MotionAlarmAllowed(void) {
  return gAppSettings.AlarmOnOff.load() == 1 && !FloorModel.load() && MotionVeto() == 0;
}

int MotionRecordAllowed(void) {
  return CheckSDCardState() == 1 && gAppSettings.SdRecordOnOff.load() == 1 && !FloorModel.load() && MotionVeto() == 0;
}

int MotionDetectAllowed(void) { return !FloorModel.load() && MotionVeto() == 0; }

void SystemReboot(void) {
  // End a running recording first, so that the sync below also flushes its last writes.
  if (MP4RecordGetState()) MP4RecordStop();
  plat::run_program({"sync"});
  plat::run_program({"reboot"});
}
