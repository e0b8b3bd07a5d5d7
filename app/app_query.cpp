#include "app/app_query.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/cloud/cloud_main.h"
#include "app/sdcard/sd_query.h"
#include "cloud/gw/last_failure.h"
#include "cloud/mqtt/mqc_app.h"
#include "core/config/device_files.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/door/door_threads.h"
#include "core/intercom/talk_process.h"
#include "p2p/transfer/transfer.h"
#include "platform/board/board.h"

namespace {
const char* const kTimerNames[APP_TIMER_COUNT] = {
    "StateTimer",      "MdDelayTimer",    "CaptureTimer", "AudioMuteTimer",  "LockReleaseTimer",
    "VideoStartTimer", "KeyMenuTimer",    "PickUpTimer",  "ChimeHoldTimer",  "PushSendTimer",
    "StopRecordTimer", "UnlockHoldTimer", "BusCfgTimer",  "FloorStateTimer", "MotionAlarmHoldTimer",
    "UnlockTimer",     "gPushWaitTimer"};
}  // namespace

namespace {

// provision <ssid> <password|-> <token>: the password and token are secrets and are never echoed.
// An SSID with blanks comes quoted.
std::string Provision(const std::string& line) {
  std::vector<std::string> w;
  if (!plat::board_control_words(line, w) || w.size() != 4 || w[1].empty() || w[2].empty() ||
      w[3].empty())
    return "error: provision <ssid> <password|-> <token>\n";
  const std::string &ssid = w[1], &password = w[2], &token = w[3];
  int r = 0;
  // What a reset under way, or one the held key may start, would wipe is refused, not taken.
  const int pending = RunUnlessResetPending(
      [&] {
        return CloudUserConfig(ssid.c_str(), password == "-" ? nullptr : password.c_str(),
                               token.c_str());
      },
      &r);
  if (pending == RESET_BEGUN)
    return "error: the gateway is resetting: provision it once it is back\n";
  if (pending == RESET_KEY_HELD)
    return "error: the key is held, a reset may follow: provision once it is released\n";
  if (r == -3) return "error: the cloud side is still starting\n";
  return r == 0 ? std::string("ok\n") : "error: provisioning refused (" + std::to_string(r) + ")\n";
}

// The application's flag stays set once MQTT has come up; the link's own state and the last
// provisioning or activation failure tell a user what is wrong now. The link is "online" once the
// door can be watched: the peer-to-peer side starts some time after MQTT is up (the status poll,
// then its configuration), and an offer sent before it listens is never answered.
const char* CloudLink() {
  if (!mqc_get_conn_stat()) return "offline";
  return gw::p2p::transfer_listening() ? "online" : "starting";
}

std::string CloudState() {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "active_stat", CloudActiveStat());
  cJSON_AddNumberToObject(o, "mqtt_online", IsMqttOnline());
  cJSON_AddStringToObject(o, "cloud_link", CloudLink());
  GW_LAST_FAILURE_S f;
  if (gw_last_failure_get(&f) == 0) {
    cJSON* lf = cJSON_AddObjectToObject(o, "last_failure");
    cJSON_AddStringToObject(lf, "stage", f.stage);
    cJSON_AddNumberToObject(lf, "code", f.code);
    cJSON_AddStringToObject(lf, "reason", f.reason);
  }
  char* text = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  std::string out = text ? std::string(text) + "\n" : "error: out of memory\n";
  cJSON_free(text);
  return out;
}

}  // namespace

std::string AppQuery(const std::string& what) {
  if (what.rfind("provision", 0) == 0) return Provision(what);
  if (what == "cloud") return CloudState();
  // The board asks while a press of the key waits for its end: a reset ends it early.
  if (what == "reset") return ResetPending() == RESET_BEGUN ? "begun\n" : "none\n";
  if (what == "sd" || what.rfind("sd ", 0) == 0) return SdQuery(what);
  if (what != "state") return "error: unknown query\n";
  char buf[256];
  const uint16_t s = gDeviceState.SystemMainState.load();
  std::snprintf(
      buf, sizeof buf,
      "{\"SystemMainState\":\"0x%03x\",\"state\":%d,\"door\":%d,\"CurrentDoor\":%d,\"VideoReady\":%"
      "d,"
      "\"PushDelay\":%d,\"PushEnable\":%d,\"CodingAddress\":%d,\"FloorModel\":%d,\"timers\":{",
      s, s >> 8, s & 0xFF, gCurrentDoor.load(), gDeviceState.VideoReady.load(), gPushDelay.load(),
      gPushEnable.load(), CodingAddress.load(), FloorModel.load());
  std::string out = buf;
  for (int i = 0; i < APP_TIMER_COUNT; ++i) {
    std::snprintf(buf, sizeof buf, "%s\"%s\":%d", i ? "," : "", kTimerNames[i],
                  AppTimer(static_cast<APP_TIMER_E>(i)).load());
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ",\"PushHoldTimer\":%d},\"doors\":[\"%s\",\"%s\"]}\n",
                PushHoldTimer.load(), gChannelName[0], gChannelName[1]);
  return out + buf;
}
