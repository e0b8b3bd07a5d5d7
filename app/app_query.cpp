#include "app/app_query.h"

#include <cstdio>

#include "app/config/device_files.h"
#include "app/device_state.h"
#include "app/door/call_state.h"
#include "app/intercom/talk_process.h"

namespace {
const char* const kTimerNames[APP_TIMER_COUNT] = {
    "StateTimer",  "MdDelayTimer",     "CaptureTimer",    "AudioMuteTimer", "LockReleaseTimer",   "VideoStartTimer",
    "KeyMenuTimer", "PickUpTimer",     "ChimeHoldTimer",  "PushSendTimer",  "StopRecordTimer",    "UnlockHoldTimer",
    "BusCfgTimer", "FloorStateTimer", "MotionAlarmHoldTimer", "UnlockTimer", "gPushWaitTimer"};
}  // namespace

std::string AppQuery(const std::string& what) {
  if (what != "state") return "error: unknown query\n";
  char buf[256];
  const uint16_t s = gDeviceState.SystemMainState.load();
  std::snprintf(buf, sizeof buf,
                "{\"SystemMainState\":\"0x%03x\",\"state\":%d,\"door\":%d,\"CurrentDoor\":%d,\"VideoReady\":%d,"
                "\"PushDelay\":%d,\"PushEnable\":%d,\"CodingAddress\":%d,\"FloorModel\":%d,\"timers\":{",
                s, s >> 8, s & 0xFF, gCurrentDoor.load(), gDeviceState.VideoReady.load(), gPushDelay.load(),
                gPushEnable.load(), CodingAddress.load(), FloorModel.load());
  std::string out = buf;
  for (int i = 0; i < APP_TIMER_COUNT; ++i) {
    std::snprintf(buf, sizeof buf, "%s\"%s\":%d", i ? "," : "", kTimerNames[i], AppTimer(static_cast<APP_TIMER_E>(i)).load());
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ",\"PushHoldTimer\":%d},\"doors\":[\"%s\",\"%s\"]}\n", PushHoldTimer.load(),
                gChannelName[0], gChannelName[1]);
  return out + buf;
}
