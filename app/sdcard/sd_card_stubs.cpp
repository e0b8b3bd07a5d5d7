// SD-card management is not built yet: each call says so once and answers with its error.
#include "app/core/log/app_log.h"
#include "app/sdcard/sd_card.h"
#include "camera/stream_storage/sd_card_hooks.h"

namespace {
constexpr int kMountTableUnreadable = 0;  // the state that means "no card" to every caller
constexpr int kNoCard = 5;                // the disk monitor's "no card"
}  // namespace

int CheckSDCardState(void) {
  ALOG_NOT_BUILT();
  return kMountTableUnreadable;
}
int InitSDCard(void) {
  ALOG_NOT_BUILT();
  return -1;
}
void StartCardDetThread(void) {
  ALOG_NOT_BUILT();
}
void IPC_APP_do_sd_format(void) {
  ALOG_NOT_BUILT();
}
int FreeSize(int) {
  ALOG_NOT_BUILT();
  return -1;
}

// The disk monitor's view of the card: a board without a card.
extern "C" int get_sd_card_status(void) {
  ALOG_NOT_BUILT();
  return kNoCard;
}

extern "C" void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  ALOG_NOT_BUILT();
  if (total) *total = 0;
  if (used) *used = 0;
  if (free_kb) *free_kb = 0;
}

extern "C" const char* get_sd_mount_path(void) {
  return "/mnt/sdcard";
}

extern "C" int get_sd_write_mode(void) {
  ALOG_NOT_BUILT();
  return 0;
}

extern "C" void remount_sd_card(void) {
  ALOG_NOT_BUILT();
}
