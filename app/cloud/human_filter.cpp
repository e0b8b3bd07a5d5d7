// The human-filter gate the motion thread asks before it counts a detection as an alarm.
#include "app/cloud/media_glue.h"
#include "core/settings/app_settings.h"
#include "media/human/human_detect.h"

int CheckHumanFilter(void) {
  if (gAppSettings.HumanFilter.load() == 0) return 2;
  return GetHumanFliterResult() ? 1 : 0;
}
