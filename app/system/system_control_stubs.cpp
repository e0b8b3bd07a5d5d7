// System control is not built yet: each call says so once and answers with its error.
#include "app/core/log/app_log.h"
#include "app/system/system_control.h"

void IPC_APP_Reset_System(int) {
  ALOG_NOT_BUILT();
}
void IPC_APP_Restart_Request(void) {
  ALOG_NOT_BUILT();
}
void IPC_APP_Upgrade_Info(const FW_UG_S*) {
  ALOG_NOT_BUILT();
}
void SetLedByEvent(int) {
  ALOG_NOT_BUILT();
}
int IPC_APP_Sync_Utc_Time(void) {
  ALOG_NOT_BUILT();
  return -1;
}
// Until the clock is synchronised the offset is unknown; 0 takes local time for UTC.
int32_t GetLocalTimeOffset(void) {
  ALOG_NOT_BUILT();
  return 0;
}
void PlayTalkAudio(const uint8_t*, uint32_t) {
  ALOG_NOT_BUILT();
}
void* thread_md_proc(void*) {
  ALOG_NOT_BUILT();
  return nullptr;
}
