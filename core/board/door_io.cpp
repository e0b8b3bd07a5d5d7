/*
 * Drives the door outputs and reads the door buttons, using GPIO lines, the shift register and an
 * ADC device. App timers double as busy flags: an unlock that finds its timer running returns
 * without acting. The pulses and the line probe sleep inside the call, so they block the calling
 * thread.
 */
#include "core/board/door_io.h"

#include <cstdio>

#include "core/board/gpio.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/log/app_log.h"
#include "core/receiver/pr2000.h"
#include "platform/board/board.h"

std::atomic<int32_t> gUnlockDoor{0};

namespace {
constexpr unsigned long IOCTL_SAR_SET_CHANNEL_READ_VALUE = 0x6101;
constexpr int kSarChannel = 2;
constexpr uint32_t kPulseMs = 200;
constexpr uint16_t kUnlockHoldTicks = 200;
constexpr uint16_t kLockReleaseTicks = 500;
// Held in UnlockHoldTimer while a pulse is under way: top bit set, so never counted.
constexpr uint16_t kPulseClaim = 0x8000;
}  // namespace

void PulseUnlockRelay(void*) {
  // Claiming the hold timer in one step keeps two threads from pulsing at once.
  uint16_t expected = TIMER_STOPPED;
  if (!AppTimer(UnlockHoldTimer).compare_exchange_strong(expected, kPulseClaim)) return;
  GpioSetValue(GPIO_UNLOCK_RELAY, 1);
  AppSleepMs(kPulseMs);
  GpioSetValue(GPIO_UNLOCK_RELAY, 0);
  // This replaces the claim with a value that counts down, so further calls are ignored during the
  // hold time too.
  ArmAppTimer(UnlockHoldTimer, kUnlockHoldTicks);
}

void PulseChime(void) {
  GpioSetValue(GPIO_CHIME, 1);
  AppSleepMs(kPulseMs);
  GpioSetValue(GPIO_CHIME, 0);
}

void LocalUnlock(void*) {
  // Both TIMER_STOPPED and 0 count as idle; any other value means an earlier unlock is still
  // running.
  uint16_t t = AppTimer(LockReleaseTimer).load();
  if (t != TIMER_STOPPED && t != 0) return;
  core_hook::PlayUnlockSound();
  int door = gCurrentDoor.load();
  if (door == 0 || door == 1) {
    SetDoorLockOutput(door, 1);
    // The door is stored before the timer is armed, so whoever handles the expiry finds the right
    // one.
    gUnlockDoor.store(door);
    ArmAppTimer(LockReleaseTimer, kLockReleaseTicks);
  }
}

void Per_SelectDoorVideo(int door, int on) {
  if (on) {
    // The other door's video power goes off before the camera is switched and this door's power
    // comes on.
    SelectPr2000Input(door);
    SetDoorVideoPower(door == 0 ? 1 : 0, 0);
  }
  SelectDoorCamera(door);
  SetDoorVideoPower(door, on);
}

void Per_CtrComData(int value) {
  ALOG_ERR("value(%d)", value);
  GpioSetValue(GPIO_DOOR_SELECT, value);
}

void Per_CtrSpeaker(int on) {
  // The line is active low: 0 turns the speaker on.
  GpioSetValue(GPIO_SPEAKER, on ? 0 : 1);
}

uint8_t GetKeyState(void) {
  return GpioGetValue(GPIO_KEY);
}

// Both doors share one ADC channel and differ by level: 500 means door 0 is pressed, 950 door 1.
// The limits 400, 600 and 900 themselves count as not pressed.
int RingStatusFromAdc(int door, int value) {
  if (door == 0) return value > 400 && value < 600;
  if (door == 1) return value > 900;
  return 0;
}

int Per_GetRingStatus(int door) {
  int h = plat::dev_open("/dev/sar");
  if (h < 0) {
    ALOG_ERR("Open /dev/sar Fail %d", h);
    return 0;
  }
  // The channel goes in through the first element and the reading comes back in the second. A
  // failure returns 0, which callers cannot tell from "not pressed".
  int32_t rec[2] = {kSarChannel, 0};
  int rc = plat::dev_ioctl(h, IOCTL_SAR_SET_CHANNEL_READ_VALUE, rec);
  plat::dev_close(h);
  if (rc < 0) {
    ALOG_ERR("IOCTL_SAR_SET_CHANNEL_READ_VALUE /dev/sar Fail %d", rc);
    return 0;
  }
  return RingStatusFromAdc(door, rec[1]);
}

void SetSarPower(int level) {
  GpioSetValue(GPIO_SAR_POWER, level);
}

// Both lock outputs stay off afterwards: a probe ends any local unlock.
int ProbeDoorLine(int door) {
  SetSarPower(0);
  ClearDoorLockOutputs();
  AppSleepMs(500);
  int pressed = Per_GetRingStatus(door);
  SetSarPower(1);
  uint8_t shadow = Get74HC595Shadow();
  Write74HC595(&shadow);
  return pressed;
}
