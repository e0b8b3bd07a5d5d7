// The reports of the device's data points: the typed report operations, door ring and lock
// states, the channel information, the SD-card reports and the reports sent on coming online.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/dp/data_points.h"
#include "app/sdcard/sd_operations.h"
#include "camera/facade/ipc_sdk.h"
#include "core/config/device_files.h"
#include "core/device_state.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"

namespace {

// Turns device state into data-point reports for the cloud. The typed respond functions tag a
// value with its property type and pass it to report(), which sends it through the function held
// in g_report. The door, SD-card, power and channel functions format their value or text and go
// the same way. ReportInitialDpStatus strings many of them together, so the MQTT connection must
// already be up when it runs, or its reports are dropped.
constexpr uint8_t kDpSdStorage = 109;
constexpr uint8_t kDpSdStatus = 110;
constexpr uint8_t kDpSdFormatStatus = 117;
constexpr uint8_t kDpAlarmOnOff = 134;
constexpr uint8_t kDpSdRecordOnOff = 150;
constexpr uint8_t kDpAlarmSensitivity = 106;
constexpr uint8_t kDpHumanFilter = 170;
constexpr uint8_t kDpZoneOnOff = 168;
constexpr uint8_t kDpSdRecordMode = 151;
constexpr uint8_t kDpWatermark = 104;
constexpr uint8_t kDpBattery = 145;
constexpr uint8_t kDpPowerMode = 146;
constexpr uint8_t kDpChannel = 231;
// Indexed by door, 0 or 1: door 0 rings on 239 and reports its lock on 241, door 1 on 240 and 242.
// Callers check the range before indexing.
constexpr uint8_t kDpRingState[2] = {239, 240};
constexpr uint8_t kDpLockState[2] = {241, 242};

// Atomic, so the reporter can be swapped while another thread reports; a report under way keeps
// the function it loaded.
std::atomic<DP_REPORT_FN> g_report{vexo_ipc_dp_report};

// Nothing is attempted while the cloud connection is down: the reports sent on coming online
// bring the cloud up to date. The MQTT client waits for room when its slots for unacknowledged
// reports are all taken, so the burst on coming online arrives whole and in order.
int report(uint8_t dp_id, int type, void* value) {
  // A dropped report returns 0 and nothing queues it for later, so a caller cannot tell from a 0
  // that anything was sent.
  if (!IsMqttOnline()) return 0;
  return g_report.load()(nullptr, dp_id, type, value, 1);
}

// The reporter gets the address of this call's own parameter, which is gone after the return: a
// function set with DpSetReporter must not keep the pointer.
int report_int(uint8_t dp_id, int type, int32_t value) {
  return report(dp_id, type, &value);
}

// JSON text as the inside of a JSON string: every backslash and double quote escaped, so that
// the phone's unescape gives back exactly the JSON built here.
std::string escape_quotes(const char* json) {
  std::string out;
  for (const char* c = json; *c; ++c) {
    // The JSON {"res":1} becomes {\"res\":1}. A quote inside a name, already printed by cJSON as
    // \", becomes \\\" here.
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out;
}

}  // namespace

void DpSetReporter(DP_REPORT_FN fn) {
  // Null puts the default reporter back, so g_report never holds a null function.
  g_report.store(fn ? fn : vexo_ipc_dp_report);
}

int respond_dp_value(uint8_t dp_id, int32_t value) {
  return report_int(dp_id, PROP_VALUE, value);
}

int respond_dp_bool(uint8_t dp_id, int32_t value) {
  return report_int(dp_id, PROP_BOOL, value);
}

int respond_dp_enum(uint8_t dp_id, const char* value) {
  // A null text is dropped with 0, the same result as being offline.
  if (!value) return 0;
  return report(dp_id, PROP_ENUM, const_cast<char*>(value));
}

int respond_dp_str(uint8_t dp_id, const char* value) {
  if (!value) return 0;
  return report(dp_id, PROP_STR, const_cast<char*>(value));
}

// Gives the switch value 0 or 1, or a negative number: -1 for no data point, -2 for another type
// or a value out of range. Callers must test for a negative result before using it as a switch,
// since -1 and -2 both count as true.
int check_dp_bool(const OBJ_DP_S* dp) {
  if (!dp) {
    std::printf("error! input is null \r\n");
    return -1;
  }
  if (dp->type != PROP_BOOL) {
    std::printf("error! input is not bool %d \r\n", dp->type);
    return -2;
  }
  if (dp->value.dp_bool != 0 && dp->value.dp_bool != 1) {
    std::printf("Error!! type invalid %d \r\n", dp->value.dp_bool);
    return -2;
  }
  return dp->value.dp_bool;
}

void ResponedDoorbell(int door, int state) {
  // report() tests the connection too; testing it here as well keeps the log from announcing a
  // ring that is not sent.
  if (!IsMqttOnline() || door < 0 || door > 1 || state < 0 || state > 1) return;
  if (state == 0)
    ALOG_ERR_AT("ResponedDoorbell", "Door%d To Ring", door);
  else
    ALOG_ERR_AT("ResponedDoorbell", "Door%d To Normal", door);
  // State 0 is ringing and 1 is normal, sent as the enum texts "0" and "1".
  respond_dp_enum(kDpRingState[door], state == 0 ? "0" : "1");
}

void ReportDoorLockState(int door, int value) {
  if (!IsMqttOnline() || door < 0 || door > 1) return;
  respond_dp_bool(kDpLockState[door], value);
}

// Writes the escaped channel JSON to out and returns 0, or returns -1 with out left empty once out
// and size have passed the first check. For cc 0 the text before escaping is
// {"res":1,"err":0,"cc":0,"chs":[{"id":1,"n":...},{"id":2,"n":...}]}, the ids being the door index
// plus one.
int ChannelInfoText(int cc, char* out, int size) {
  if (!out || size <= 0) return -1;
  out[0] = '\0';
  cJSON* root = cJSON_CreateObject();
  if (!root) return -1;
  cJSON_AddNumberToObject(root, "res", 1);
  cJSON_AddNumberToObject(root, "err", 0);
  cJSON_AddNumberToObject(root, "cc", cc);
  cJSON* chs = cJSON_AddArrayToObject(root, "chs");
  for (int door = 0; door < 2 && chs; ++door) {
    cJSON* ch = cJSON_CreateObject();
    cJSON_AddNumberToObject(ch, "id", door + 1);
    cJSON_AddStringToObject(ch, "n", gChannelName[door]);
    cJSON_AddItemToArray(chs, ch);
  }
  char* json = cJSON_PrintUnformatted(root);
  // Deleting the root frees the array and the channel objects added to it. The printed text is a
  // separate allocation and needs its own cJSON_free.
  cJSON_Delete(root);
  if (!json) return -1;
  const std::string text = escape_quotes(json);
  cJSON_free(json);
  // The size includes the terminator: a buffer of 512 takes at most 511 characters, counted after
  // escaping. Longer text is refused whole, as cut JSON could not be parsed.
  if (text.size() >= static_cast<size_t>(size)) return -1;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

void ReportChannelInfo(int cc) {
  char text[512];
  if (ChannelInfoText(cc, text, sizeof text) != 0) {
    ALOG_ERR("channel information does not fit");
    return;
  }
  report(kDpChannel, PROP_STR, text);
  std::printf("%s\n", text);
}

void report_sd_format_status(int percent) {
  respond_dp_value(kDpSdFormatStatus, percent);
}

void IPC_APP_report_sd_status_changed(int state) {
  ALOG_ERR_AT("IPC_APP_report_sd_status_changed", "\n\n\nstatus is %d\n\n", state);
  respond_dp_value(kDpSdStatus, state);
}

void report_sd_storage(void) {
  uint32_t total = 0, used = 0, free_kib = 0;
  IPC_APP_get_sd_storage(&total, &used, &free_kib);
  // Three 32-bit numbers of up to 10 digits, two bars and the terminator need at most 33 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "%u|%u|%u", total, used, free_kib);
  respond_dp_str(kDpSdStorage, text);
}

void report_power_status(void) {
  respond_dp_enum(kDpPowerMode, IPC_APP_get_power_mode());
  respond_dp_value(kDpBattery, IPC_APP_get_battery_percent());
}

void ReportInitialDpStatus(void) {
  ReportChannelInfo(0);
  // Both doors start out as normal (1) and with lock state 0; these are fixed values, not read
  // from the hardware.
  ResponedDoorbell(0, 1);
  ResponedDoorbell(1, 1);
  ReportDoorLockState(0, 0);
  ReportDoorLockState(1, 0);
  respond_dp_bool(kDpAlarmOnOff, IPC_APP_get_alarm_onoff());
  respond_dp_bool(kDpSdRecordOnOff, IPC_APP_get_sd_record_onoff());
  respond_dp_enum(kDpAlarmSensitivity, IPC_APP_get_alarm_sensitivity());
  respond_dp_bool(kDpHumanFilter, IPC_APP_get_human_filter());
  respond_dp_bool(kDpZoneOnOff, IPC_APP_get_alarm_zone_onoff());
  IPC_APP_get_alarm_onoff();  // the switches the media threads read, again from the store
  IPC_APP_get_sd_record_onoff();
  IPC_APP_report_sd_status_changed(IPC_APP_get_sd_status());
  // Room for the longest int, "-2147483648", and its terminator.
  char mode[12];
  std::snprintf(mode, sizeof mode, "%d", IPC_APP_get_sd_record_mode());
  respond_dp_enum(kDpSdRecordMode, mode);
  report(kDpSdRecordMode, PROP_ENUM, mode);
  report_int(kDpWatermark, PROP_BOOL, gAppSettings.WatermarkOnOff.load());
}

// Echoes the received number back as enum text under the data point's own id, and stores nothing.
// A query, which comes as nullptr, gets no answer.
void handle_DP_SOUND_VOLUME(const OBJ_DP_S* dp) {
  if (!dp) return;
  char text[12];
  std::snprintf(text, sizeof text, "%u", dp->value.dp_enum);
  respond_dp_enum(dp->dpid, text);
  std::printf("DP handle_DP_SOUND_VOLUME %u.\r\n", dp->value.dp_enum);
}
