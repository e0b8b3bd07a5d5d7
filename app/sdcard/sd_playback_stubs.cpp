// SD-card playback is not built yet: no playback ever runs.
#include "app/core/log/app_log.h"
#include "app/sdcard/sd_playback.h"

// The running flag has no error value; 0 is the truth while nothing can play.
int GetPlaybackStatus(void) {
  ALOG_NOT_BUILT();
  return 0;
}
