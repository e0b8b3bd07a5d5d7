// SD-card management is not built yet: each call says so once and answers with its error.
#include "app/core/log/app_log.h"
#include "app/sdcard/sd_card.h"

namespace {
constexpr int kMountTableUnreadable = 0;  // the state that means "no card" to every caller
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
