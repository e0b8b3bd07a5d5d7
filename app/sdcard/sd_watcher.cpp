// The card watcher: every 100 ms it looks at the card, mounts a card that came in, unmounts one
// that left, reports both once, and keeps motion monitoring in step with the card and settings.
#include <sys/prctl.h>

#include <algorithm>

#include "app/dp/data_points.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/log/app_log.h"
#include "media/motion/motion_detect.h"
#include "media/record/mp4_recorder.h"
#include "platform/board/runner.h"
#include "platform/thread_start.h"

namespace sdcard {
namespace {

constexpr uint32_t kPassMs = 100;
// An unusable card is mounted again after 1 s, then after twice the last pause, up to 30 s.
constexpr uint32_t kFirstBackoffMs = 1000;
constexpr uint32_t kMaxBackoffMs = 30000;

void follow_motion_settings() {
  const bool wanted = MotionAlarmAllowed() || MotionRecordAllowed();
  const int call = GetSystemMainState();
  const bool door2 = gCurrentDoor.load() == 1;
  if (wanted && !GetMDMsgState() && !door2 && call != SYSTEM_STATE_TALKING &&
      call != SYSTEM_STATE_RINGING)
    VexoMDMsgHandle(1);
  else if ((!wanted || door2) && GetMDMsgState())
    VexoMDMsgHandle(0);
}

void mount_again(CARD_WATCH_S* w) {
  const uint64_t now = AppNowMs();
  if (now < w->next_mount_ms) return;
  plat::run_program({"umount", kMountPoint});
  plat::run_program({"mount", "-t", "vfat", kPartition, kMountPoint});
  char device[16];
  if (card_state(device, sizeof device) == 1) {
    w->backoff_ms = 0;
    return;
  }
  w->backoff_ms = w->backoff_ms ? std::min(w->backoff_ms * 2, kMaxBackoffMs) : kFirstBackoffMs;
  w->next_mount_ms = now + w->backoff_ms;
  ALOG_ERR_AT("CardDetThread", "the card is not usable; next mount in %u ms", w->backoff_ms);
}

}  // namespace

void card_watch_pass(CARD_WATCH_S* w) {
  std::unique_lock lock(card_lock(), std::try_to_lock);
  if (!lock.owns_lock() || g_format_flag.load()) return;
  follow_motion_settings();
  char device[16];
  const int state = card_state(device, sizeof device);
  // The state goes to the log when it changes: ten lines a second would bury everything else.
  if (state != w->last_state) ALOG_INFO_AT("CardDetThread", "%d", state);
  w->last_state = state;
  if (state != 2) w->backoff_ms = 0, w->next_mount_ms = 0;
  switch (state) {
    case 1:
      if (!w->mounted && IsMqttOnline()) IPC_APP_report_sd_status_changed(1);
      // Recordings cut off by a pulled card, a crash or a power cut are finished as the card
      // comes (back), so that the phone lists them before the next recording starts.
      if (!w->mounted) ClearBadFile();
      w->mounted = true;
      break;
    case 2:
      if (!MotionAlarmAllowed() && GetMDMsgState()) VexoMDMsgHandle(0);
      mount_again(w);
      break;
    case 5:
      StopRecordIfActive();
      // A pulled card's mount is stale: it goes, whether or not the card was ever usable.
      if (card_listed()) plat::run_program({"umount", kMountPoint});
      if (w->mounted) {
        w->mounted = false;
        if (IsMqttOnline()) IPC_APP_report_sd_status_changed(5);
      }
      break;
    default:
      break;
  }
}

}  // namespace sdcard

int StartCardDetThread(void) {
  return plat::thread_start_detached("CardDetThread", [] {
    prctl(PR_SET_NAME, "CardDetThread");
    sdcard::CARD_WATCH_S watch;
    for (;;) {
      sdcard::card_watch_pass(&watch);
      AppSleepMs(sdcard::kPassMs);
    }
  });
}
