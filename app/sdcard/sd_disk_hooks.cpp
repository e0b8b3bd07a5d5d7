// What the SDK's disk monitor asks of the card: status, capacity, mount path, write mode and a
// remount.
#include <cstdio>

#include "app/core/clock/app_clock.h"
#include "app/core/log/app_log.h"
#include "app/core/settings/app_settings.h"
#include "app/sdcard/sd_internal.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "platform/board/runner.h"

namespace {
// Its own buffer, apart from the watcher's: the two ask at the same time.
char g_status_device[16];
std::mutex g_status_mu;
}  // namespace

// The lock covers the whole call because the check writes the device path into the shared
// g_status_device.
extern "C" int get_sd_card_status(void) {
  std::lock_guard lock(g_status_mu);
  return sdcard::card_state(g_status_device, sizeof g_status_device);
}

extern "C" void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  uint32_t t = 0, u = 0, f = 0;
  sdcard::CARD_SPACE_S sp{};
  if (sdcard::card_space(&sp) == 0) {
    t = static_cast<uint32_t>(sp.total_kib);
    // Used is counted from all free blocks but the free figure from those open to users, so the
    // two need not add up to the total.
    u = static_cast<uint32_t>(sp.total_kib - sp.free_kib);
    f = static_cast<uint32_t>(sp.avail_kib);
    std::printf("sd capacity: total: %d KB, used %d KB, free %d KB\n", t, u, f);
  } else {
    std::printf("statfs failed!/n");
  }
  if (total) *total = t;
  if (used) *used = u;
  if (free_kb) *free_kb = f;
}

extern "C" const char* get_sd_mount_path(void) {
  return sdcard::kMountPoint;
}

// 0 while SD recording is not on; otherwise 2 for record mode 1 and 1 for any other mode.
extern "C" int get_sd_write_mode(void) {
  if (IPC_APP_get_sd_record_onoff() != 1) return 0;
  return IPC_APP_get_sd_record_mode() == 1 ? 2 : 1;
}

extern "C" void remount_sd_card(void) {
  std::string device;
  {
    std::lock_guard lock(g_status_mu);
    if (sdcard::card_state(g_status_device, sizeof g_status_device) == 1) {
      std::printf("sd don't need to remount!\n");
      return;
    }
    // Copied under the lock, because a status query may overwrite the buffer once it is released;
    // the slow unmount and mount then run without g_status_mu.
    device = g_status_device;
  }
  std::printf("remount_sd_card ..... \n");
  // Held through the pause too, so that no format slips in between unmount and mount.
  std::lock_guard card(sdcard::card_lock());
  plat::run_program({"umount", device});
  AppSleepMs(1000);
  const int rc = plat::run_program({"mount", "-t", "auto", device, sdcard::kMountPoint});
  std::printf("remount_sd_card: mount %s\n", rc == 0 ? "done" : "failed");
}
