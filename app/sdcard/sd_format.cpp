// Formatting the card: recording and playback stop, then unmount, a new FAT file system, mount.
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "app/sdcard/sd_playback.h"
#include "core/log/app_log.h"
#include "media/record/mp4_recorder.h"
#include "platform/board/runner.h"

int FormatSDCard(void) {
  const int before = CheckSDCardState();
  if (before == 5 || before == 0) return -1;
  std::lock_guard lock(sdcard::card_lock());
  sdcard::g_format_flag = 1;
  StopRecordIfActive();
  plat::run_program({"umount", sdcard::kMountPoint});  // "not mounted" is no failure here
  const int mkfs = plat::run_program({"mkfs.vfat", sdcard::kPartition});
  const int mount =
      plat::run_program({"mount", "-t", "vfat", sdcard::kPartition, sdcard::kMountPoint});
  sdcard::g_format_flag = 0;
  // Only a new file system that is mounted and writable is a format done.
  if (mkfs != 0 || mount != 0 || CheckSDCardState() != 1) {
    ALOG_ERR("format failed (mkfs %d, mount %d)", mkfs, mount);
    return -1;
  }
  return 0;
}

int IPC_APP_do_sd_format(void) {
  ALOG_INFO("sd format begin");
  StopPlayback();
  StopRecordIfActive();
  const int r = FormatSDCard();
  ALOG_INFO("sd format end");
  return r;
}
