/*
 * Turns the current mode into LED states, one pass at a time. LedThread sleeps for whatever
 * LedPass returns, so that value sets the blink rate. SetLedMode just stores the mode, which takes
 * effect at the next pass.
 */
#include "core/board/led.h"

#include <sys/prctl.h>

#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/door/call_state.h"
#include "core/net/net_manager.h"
#include "platform/thread_start.h"

std::atomic<uint8_t> gResetting{0};

namespace {
std::atomic<int> g_led_mode{0};

void all_leds(int v) {
  for (int i = 0; i < 3; ++i) SetLed(i, v);
}
}  // namespace

void SetLedMode(int mode) {
  g_led_mode.store(mode);
}
int GetLedMode(void) {
  return g_led_mode.load();
}

uint32_t LedPass(void) {
  if (gKeyMenuStep.load() != 0) return 500;  // the key menu shows its choice
  if (gResetting.load()) {
    all_leds(0);
    return 500;
  }
  switch (g_led_mode.load()) {
    case 0:
      // 255 toggles the LED at each pass, so a wait of 800 ms gives a full blink of about 1.6 s.
      SetLed(0, 255);
      SetLed(1, 0);
      SetLed(2, 0);
      return 800;
    case 2:
      if (IsWiredNetwork()) {
        SetLed(1, 1);
        SetLed(0, 0);
        SetLed(2, 0);
      } else {
        SetLed(2, 1);
        SetLed(0, 0);
        SetLed(1, 0);
      }
      return 500;
    case 3:
      // LEDs 1 and 2 are not touched here and keep what the previous mode left.
      SetLed(0, 255);
      return 80;
    case 4:
      all_leds(255);
      return 500;
    case 5:
      all_leds(1);
      return 500;
    case 6:
      all_leds(255);
      return 80;
    default:  // 1 and 7 and above leave the LEDs as they are
      return 500;
  }
}

void* LedThread(void*) {
  prctl(PR_SET_NAME, "LedThread");
  for (;;) AppSleepMs(LedPass());
  return nullptr;
}

int StartLedThread(void) {
  return plat::thread_start_detached("LedThread", LedThread, nullptr);
}
