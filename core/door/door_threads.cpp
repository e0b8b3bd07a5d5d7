#include "core/door/door_threads.h"

#include <sys/prctl.h>

#include <cstdio>
#include <mutex>

#include "core/board/door_io.h"
#include "core/board/gpio.h"
#include "core/board/led.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/config/device_files.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/door/doorbell_push.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "platform/board/board.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace {

constexpr uint32_t kRingPollMs = 20;
constexpr uint32_t kKeyPollMs = 100;
constexpr int kResetPolls = 29;  // held for more than this many polls: factory reset
constexpr uint16_t kMenuTicks = 500;
constexpr uint16_t kLearnTicks = 1000;
constexpr uint16_t kMenuConfirmTicks = 10;
constexpr int32_t kMenuDelays[4] = {100, 1500, 3000, 6000};

// The key's reset decision, the resets' starts and a provisioning take it in turn: a
// provisioning handled after a release the key thread has not polled yet must not be wiped by a
// reset it then starts.
std::mutex g_reset_mu;
int g_key_held = 0;          // polls the key has been seen held in a row; under g_reset_mu
bool g_reset_begun = false;  // a reset that does not come back; under g_reset_mu
int g_resets_starting = 0;   // resets started that may still fail; under g_reset_mu

int pending_locked() {
  if (g_reset_begun || g_resets_starting > 0) return RESET_BEGUN;
  // A hold being counted is a hold: the key let go and pressed again between two polls goes on
  // counting, and the reset it reaches would wipe what was stored in between.
  if (g_key_held > 0) return RESET_KEY_HELD;
  // Read as the key thread reads it (0: held); a key not set up yet is not held.
  return plat::gpio_read(GPIO_KEY) == 0 ? RESET_KEY_HELD : RESET_NONE;
}

void door_pressed(int d) {
  RingChime();
  const int state = GetSystemMainState();
  if (state != SYSTEM_STATE_TALKING && state != SYSTEM_STATE_RINGING) {
    // Half a second: the phone may start talking meanwhile, and then keeps the call.
    const bool line = ProbeDoorLine(d) != 0;
    if (d == 0)
      ALOG_INFO_AT("RingDetectThread", "%s",
                   line ? "Door1 xxxxxxx Monitor\r" : "Door1 ======= Monitor\r");
    else
      ALOG_INFO_AT("RingDetectThread", "%s",
                   line ? "Door2 xxxxxxx Monitor\r" : "Door2 ======= Monitor\r");
    if (CallStateRingForButton(d)) {
      gDeviceState.VideoReady.store(1);
      DoorMonitorControl(d, 1);
      gLocalCall.store(1);
      gRingMdResume.store(1);
      PostTalkOrder(0, static_cast<uint8_t>(d), 0, 0);
      core_hook::ResponedDoorbell(d, 0);
      if (d == 1) {
        StopAppTimer(StopRecordTimer);
        core_hook::MP4RecordStop();
      }
    }
  }
  if (GetSystemMainState() != SYSTEM_STATE_TALKING && gCurrentDoor.load() == d) {
    core_hook::PlayRingbell();
    // A talk that began as the tune started owns the speaker. The talk stops prompts only once
    // it holds the call, so either it stops this tune or this thread sees it here.
    if (GetSystemMainState() == SYSTEM_STATE_TALKING) core_hook::StopRingbell();
  }
  if (SoftTimerStopped(PushHoldTimer)) {
    if (gCurrentDoor.load() == d) PushMsgTriggerAsync(0);
    // Still ringing for this door: ringing again restarts the time-out.
    CallStateRingAgain(d);
  }
}

void short_press() {
  if (FloorModel.load() && IsMqttOnline() != 1) {
    gAddressLearning.store(1);
    for (int i = 0; i < 3; ++i) SetLed(i, 0);
    SetLedMode(6);
    ArmAppTimer(KeyMenuTimer, kLearnTicks);
    return;
  }
  const uint8_t step = gKeyMenuStep.load();
  if (step < 4) {
    if (step == 0) {
      gSavedLedMode.store(GetLedMode());
      SetLedMode(7);
    }
    for (int led = 0; led < 3; ++led) SetLed(led, led < step ? 1 : 0);
    gPushDelay.store(kMenuDelays[step]);
    gKeyMenuStep.store(static_cast<uint8_t>(step + 1));
    ArmAppTimer(KeyMenuTimer, kMenuTicks);
  } else {
    gKeyMenuStep.store(255);
    ArmAppTimer(KeyMenuTimer, kMenuConfirmTicks);
  }
  gPushEnable.store(1);
}

}  // namespace

void RingDetectPoll(void) {
  for (int d = 0; d < 2; ++d)
    if (Per_GetRingStatus(d)) door_pressed(d);
}

void* RingDetectThread(void*) {
  prctl(PR_SET_NAME, "RingDetectThread");
  int h = plat::dev_open("/dev/sar");
  if (h >= 0) {
    plat::dev_ioctl(h, 0x6100, nullptr);
    int32_t rec[2] = {2, 0};
    plat::dev_ioctl(h, 0x6101, rec);
    plat::dev_close(h);
  }
  AppSleepMs(2000);
  for (;;) {
    RingDetectPoll();
    AppSleepMs(kRingPollMs);
  }
  return nullptr;
}

int KeyDetectPoll(void) {
  int held = 0;
  {
    std::lock_guard lock(g_reset_mu);
    if (GetKeyState() == 0) {
      if (++g_key_held <= kResetPolls) return 0;
      g_key_held = 0;
      g_reset_begun = true;
      held = -1;
    } else {
      held = g_key_held;
      g_key_held = 0;
    }
  }
  if (held < 0) {
    core_hook::IPC_APP_Reset_System(0);
    return 1;
  }
  if (held >= 1 && held <= 4) short_press();
  return 0;
}

void KeyDetectReset(void) {
  std::lock_guard lock(g_reset_mu);
  g_key_held = 0;
  g_reset_begun = false;
  g_resets_starting = 0;
}

int RunUnlessResetPending(const std::function<int()>& store, int* result) {
  std::lock_guard lock(g_reset_mu);
  const int pending = pending_locked();
  if (pending != RESET_NONE) return pending;
  const int r = store();
  if (result) *result = r;
  return RESET_NONE;
}

void MarkResetBegun(void) {
  std::lock_guard lock(g_reset_mu);
  g_reset_begun = true;
}

void MarkResetStarting(void) {
  std::lock_guard lock(g_reset_mu);
  ++g_resets_starting;
}

void MarkResetAbandoned(void) {
  std::lock_guard lock(g_reset_mu);
  if (g_resets_starting > 0) --g_resets_starting;
}

int ResetPending(void) {
  std::lock_guard lock(g_reset_mu);
  return pending_locked();
}

void* KeyDetectThred(void*) {
  prctl(PR_SET_NAME, "KeyDetectThred");
  for (;;) {
    if (KeyDetectPoll()) break;
    AppSleepMs(kKeyPollMs);
  }
  return nullptr;
}

void LoadPushDelay(void) {
  // The delay chosen with the key menu survives a restart.
  if (FILE* f = std::fopen(plat::device_path(PUSH_INFO_PATH).c_str(), "r")) {
    std::fclose(f);
    int32_t d = 0;
    if (ReadPushInfo(&d) == 0 && d >= 0 && d <= 0x7FFF) gPushDelay.store(d);
  }
}

int StartDoorThreads(void) {
  LoadPushDelay();
  if (plat::thread_start_detached("RingDetectThread", RingDetectThread, nullptr) != 0 ||
      plat::thread_start_detached("KeyDetectThred", KeyDetectThred, nullptr) != 0)
    return -1;
  return 0;
}
