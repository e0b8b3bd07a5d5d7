// The handlers that act: the SD card, the door and gate locks, the bus unlocks and the channel
// commands. Each acts only on a command of the declared type; a query (no data point) reports
// what state there is and never unlocks, formats or switches.
#include <cjson/cJSON.h>

#include <cstdio>

#include "app/dp/data_points.h"
#include "app/dp/dp_handlers.h"
#include "app/sdcard/sd_operations.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/config/device_files.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "media/osd/osd_icon.h"
#include "media/video/video_pipeline.h"
#include "platform/thread_start.h"

namespace {

constexpr uint8_t kDpSdStatus = 110;
constexpr uint8_t kDpSdFormat = 111;
constexpr uint8_t kDpSdUmount = 112;
constexpr uint8_t kDpSdFormatStatus = 117;
constexpr uint8_t kDpLock = 148;
constexpr uint8_t kDpGate = 232;
constexpr uint8_t kDpDoorUnlock[2] = {241, 242};

constexpr uint32_t kGateReportMs = 1000;  // 232 goes back to 0 this long after the gate opened
constexpr uint16_t kVideoStartTicks = 200;
constexpr int kRingUsers = 16;
constexpr int kVideoChannels[] = {0, 1};
constexpr int kLockIconRow = 0;
constexpr int kGateIconRow = 1;
constexpr int kIconBlink = 50;
constexpr int kIconShow = 400;

// Channel commands of data point 231.
constexpr int kChannelChange = 1;
constexpr int kChannelRename = 2;

// True for a command whose bool is true: the only thing that starts an action.
bool asked(const OBJ_DP_S* dp) {
  return dp && check_dp_bool(dp) == 1;
}

void door_unlock(int door, const OBJ_DP_S* dp) {
  if (!dp) return;
  const int on = check_dp_bool(dp);
  if (on < 0) return;
  respond_dp_bool(kDpDoorUnlock[door], on);
  std::printf("DP handle_DP_DOOR%d_UNLOCK %d.\r\n", door + 1, on);
  if (on) SendUnlockOrder(door);
}

const char* name_of(const cJSON* chs, int index) {
  const cJSON* n = cJSON_GetObjectItem(cJSON_GetArrayItem(chs, index), "n");
  return cJSON_IsString(n) ? n->valuestring : nullptr;
}

void select_channel(int door) {
  std::printf("cc: %d\n", door);
  ArmAppTimer(VideoStartTimer, kVideoStartTicks);
  DoorMonitorControl(door, 1);
  SetSystemMainState(static_cast<uint16_t>(SYSTEM_STATE_MONITORING + door + 1));
  ReportChannelInfo(door);
  if (SoftTimerRunning(AppTimer(LockReleaseTimer))) {
    // The lock of the door being left is released now, not when its time runs out.
    const int current = gCurrentDoor.load();
    if (current == 0 || current == 1) SetDoorLockOutput(current, 0);
    StopAppTimer(LockReleaseTimer);
  }
  for (int channel : kVideoChannels)
    for (int user = 0; user < kRingUsers; ++user)
      vexo_ipc_ring_buffer_clean_user_state_and_buffer(channel, user);
  VencRequestIdr();
  gCurrentDoor.store(static_cast<uint8_t>(door));
}

void rename_channels(const cJSON* root) {
  const cJSON* chs = cJSON_GetObjectItem(root, "chs");
  const char* first = name_of(chs, 0);
  const char* second = name_of(chs, 1);
  // Both names or neither: a half rename would leave the doors' file half new.
  if (!first || !second) {
    std::printf("error:%s\n", "chs");
    return;
  }
  SetChannelName(0, first);
  SetChannelName(1, second);
  std::printf("chn1 %s chn2 %s\n", gChannelName[0], gChannelName[1]);
  ReportChannelInfo(gCurrentDoor.load());
}

}  // namespace

void handle_DP_SD_STATUS(const OBJ_DP_S*) {
  respond_dp_value(kDpSdStatus, IPC_APP_get_sd_status());
}

void handle_DP_SD_STORAGE(const OBJ_DP_S*) {
  report_sd_storage();
}

void handle_DP_SD_FORMAT_STATUS(const OBJ_DP_S*) {
  respond_dp_value(kDpSdFormatStatus, IPC_APP_get_sd_format_status());
}

void handle_DP_SD_UMOUNT(const OBJ_DP_S* dp) {
  if (!asked(dp)) return;
  IPC_APP_unmount_sd_card();
  respond_dp_bool(kDpSdUmount, 1);
}

void handle_DP_SD_FORMAT(const OBJ_DP_S* dp) {
  if (!asked(dp)) return;           // a format empties the card: only an explicit true starts one
  respond_dp_bool(kDpSdFormat, 1);  // before the format's own progress reports
  IPC_APP_format_sd_card();
}

void handle_DP_LOCK(const OBJ_DP_S* dp) {
  if (!asked(dp)) return;
  ReportDoorLockState(gCurrentDoor.load(), 1);
  DoorUnlock(nullptr);
  OSD_ShowIcon(kLockIconRow, kIconBlink, kIconShow);
  respond_dp_bool(kDpLock, 1);
  std::printf("DP LOCK %d.\r\n", 1);
}

void handle_DP_GATE_LOCK(const OBJ_DP_S* dp) {
  if (!asked(dp)) return;
  GateUnlock(nullptr);
  OSD_ShowIcon(kGateIconRow, kIconBlink, kIconShow);
  respond_dp_bool(kDpGate, 1);
  // The SDK's thread is not held for the second; the report back to 0 comes from a thread of
  // its own, or without one from this thread, so that the gate never stays reported open.
  auto report_closed = [] {
    AppSleepMs(kGateReportMs);
    respond_dp_bool(kDpGate, 0);
  };
  if (plat::thread_start_detached("gate report", report_closed) != 0) report_closed();
  std::printf("DP GATE_LOCK %d.\r\n", 1);
}

void handle_DP_DOOR1_UNLOCK(const OBJ_DP_S* dp) {
  door_unlock(0, dp);
}
void handle_DP_DOOR2_UNLOCK(const OBJ_DP_S* dp) {
  door_unlock(1, dp);
}

void handle_DP_SWITCH_CHANNEL(const OBJ_DP_S* dp) {
  if (!dp) {
    ReportChannelInfo(gCurrentDoor.load());
    return;
  }
  if (dp->type != PROP_STR || !dp->value.dp_str) {
    std::printf("Error!! type invalid %d \r\n", dp->type);
    return;
  }
  std::printf("DP SWITCH_CHANNEL %s.\r\n", dp->value.dp_str);
  HandleChannelControl(dp->value.dp_str);
}

void HandleChannelControl(const char* text) {
  cJSON* root = text ? cJSON_Parse(text) : nullptr;
  if (!root) {
    const char* at = cJSON_GetErrorPtr();
    std::printf("error:%s\n", at ? at : "");
    return;
  }
  const cJSON* cmd = cJSON_GetObjectItem(root, "cmd");
  if (!cJSON_IsNumber(cmd)) {
    std::printf("error:%s\n", "cmd");
  } else if (cmd->valueint == kChannelChange) {
    const cJSON* cc = cJSON_GetObjectItem(root, "cc");
    // Doors are 1 and 2 on the phone; anything else selects nothing.
    if (cJSON_IsNumber(cc) && (cc->valuedouble == 1 || cc->valuedouble == 2))
      select_channel(cc->valueint - 1);
    else
      ALOG_ERR("no such door in a channel change");
  } else if (cmd->valueint == kChannelRename) {
    rename_channels(root);
  }
  cJSON_Delete(root);
}
