// SD-card playback is not built yet: no playback ever runs.
#include "app/core/log/app_log.h"
#include "app/sdcard/sd_playback.h"

// The running flag has no error value; 0 is the truth while nothing can play.
int GetPlaybackStatus(void) {
  ALOG_NOT_BUILT();
  return 0;
}
void SeekFileByMonth(TRANS_EVENT_PB_MONTH_QUERY_S*) {
  ALOG_NOT_BUILT();
}
// No recording can be listed, so none can be played.
int SeekFileInfoByDate(TRANS_EVENT_PB_DAY_QUERY_S*) {
  ALOG_NOT_BUILT();
  return -1;
}
int StartPlayback(uint32_t, uint32_t, uint32_t, uint8_t) {
  ALOG_NOT_BUILT();
  return -1;
}
void StopPlayback(void) {
  ALOG_NOT_BUILT();
}
void PausePlayback(void) {
  ALOG_NOT_BUILT();
}
void ResumePlayback(void) {
  ALOG_NOT_BUILT();
}
