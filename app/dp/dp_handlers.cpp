// The handlers of the settings data points and of the camera functions this device does not
// have. A command stores and reports back what was stored; a query (no data point) reports the
// stored value where there is one and changes nothing.
#include <cstdio>

#include "app/dp/data_points.h"
#include "app/dp/dp_handlers.h"
#include "core/settings/app_settings.h"
#include "media/motion/motion_detect.h"

namespace {

// The bool settings: the store's setter and getter of each data point.
struct BOOL_SETTING_S {
  // One row describes a whole setting, so bool_setting can serve all of them. The id must match
  // the data point whose handler passes the row, since the reports go out under it.
  uint8_t dp_id;
  void (*set)(int on);
  int (*get)(void);
};
constexpr BOOL_SETTING_S kSleepMode{105, IPC_APP_set_sleep_mode, IPC_APP_get_sleep_mode};
constexpr BOOL_SETTING_S kLight{101, IPC_APP_set_light_onoff, IPC_APP_get_light_onoff};
constexpr BOOL_SETTING_S kFlip{103, IPC_APP_set_flip_onoff, IPC_APP_get_flip_onoff};
constexpr BOOL_SETTING_S kWatermark{104, IPC_APP_set_watermark_onoff, IPC_APP_get_watermark_onoff};
constexpr BOOL_SETTING_S kWdr{107, IPC_APP_set_wdr_onoff, IPC_APP_get_wdr_onoff};
constexpr BOOL_SETTING_S kAlarm{134, IPC_APP_set_alarm_onoff, IPC_APP_get_alarm_onoff};
constexpr BOOL_SETTING_S kZone{168, IPC_APP_set_alarm_zone_onoff, IPC_APP_get_alarm_zone_onoff};
constexpr BOOL_SETTING_S kSdRecord{150, IPC_APP_set_sd_record_onoff, IPC_APP_get_sd_record_onoff};
constexpr BOOL_SETTING_S kBulb{138, IPC_APP_set_blub_onoff, IPC_APP_get_blub_onoff};

constexpr uint8_t kDpNightMode = 108;
constexpr uint8_t kDpSensitivity = 106;
constexpr uint8_t kDpZoneDraw = 169;
constexpr uint8_t kDpRecordMode = 151;
constexpr uint8_t kDpHumanFilter = 170;
constexpr uint8_t kDpPtzMove = 119;
constexpr uint8_t kDpPtzStop = 116;
constexpr uint8_t kDpPtzCheck = 132;
constexpr uint32_t kPtzDirections = 8;  // indices 0..7; 7 is reported as 0
constexpr uint8_t kDpDoorBell = 136;
constexpr uint8_t kDpPatrolState = 179;
constexpr uint8_t kDpBattery = 145;
constexpr uint8_t kDpPowerMode = 146;

// A query reads and reports; a command checks, stores, then reports.
void bool_setting(const BOOL_SETTING_S& s, const OBJ_DP_S* dp) {
  if (!dp) {
    respond_dp_bool(s.dp_id, s.get());
    return;
  }
  const int on = check_dp_bool(dp);
  // A wrong type or a value other than 0 and 1 ends here, with nothing stored and nothing
  // reported.
  if (on < 0) return;
  s.set(on);
  // Read back from the store instead of echoing the command, so the cloud sees the value that is
  // really in force.
  respond_dp_bool(s.dp_id, s.get());
}

// The enum index of a command, or -1 (logged) when it is missing or of another type.
int enum_index(const OBJ_DP_S* dp) {
  if (!dp || dp->type != PROP_ENUM) {
    // Prints -1 for a missing data point, as there is no type to show.
    std::printf("Error!! type invalid %d \r\n", dp ? dp->type : -1);
    return -1;
  }
  return static_cast<int>(dp->value.dp_enum);
}

void report_enum_number(uint8_t dp_id, int value) {
  // Twelve bytes fit the longest int, "-2147483648", with its terminator.
  char text[12];
  std::snprintf(text, sizeof text, "%d", value);
  respond_dp_enum(dp_id, text);
}

// An index stored as one digit, then the stored text reported (night mode, sensitivity).
void digit_setting(uint8_t dp_id, const OBJ_DP_S* dp, void (*set)(const char*),
                   const char* (*get)(void)) {
  if (dp) {
    const int index = enum_index(dp);
    // Only 0 to 9 fit in one character: index 2 is stored as "2", while 10 would come out as ':'.
    // A refused index returns without a report.
    if (index < 0 || index > 9) return;
    const char digit[2] = {static_cast<char>('0' + index), '\0'};
    set(digit);
  }
  // Queries and commands both end here, so the answer is the stored text in either case.
  respond_dp_enum(dp_id, get());
}

// A bool of a function this device does not have: logged and echoed.
void echoed_bool(const OBJ_DP_S* dp, void (*log)(int)) {
  // There is no stored state to report, so a query gets no answer.
  if (!dp) return;
  const int on = check_dp_bool(dp);
  if (on < 0) return;
  log(on);
  // The id comes from the command itself, which lets one helper serve several data points.
  respond_dp_bool(dp->dpid, on);
}

// An enum of a function this device does not have: logged and echoed as a number.
void echoed_enum(const OBJ_DP_S* dp, void (*log)(int), int max_index) {
  if (!dp) return;
  const int index = enum_index(dp);
  // The caller sets the highest index it takes; anything above is dropped without a log or an
  // echo.
  if (index < 0 || index > max_index) return;
  log(index);
  report_enum_number(dp->dpid, index);
}

}  // namespace

void handle_DP_SLEEP_MODE(const OBJ_DP_S* dp) {
  bool_setting(kSleepMode, dp);
}
void handle_DP_LIGHT_ONOFF(const OBJ_DP_S* dp) {
  bool_setting(kLight, dp);
}
void handle_DP_FLIP_ONOFF(const OBJ_DP_S* dp) {
  bool_setting(kFlip, dp);
}
void handle_DP_WATERMARK_ONOFF(const OBJ_DP_S* dp) {
  bool_setting(kWatermark, dp);
}
void handle_DP_WDR_ONOFF(const OBJ_DP_S* dp) {
  bool_setting(kWdr, dp);
}
void handle_DP_ALARM_ON_OFF(const OBJ_DP_S* dp) {
  bool_setting(kAlarm, dp);
}
void handle_DP_ALARM_ZONE_ON_OFF(const OBJ_DP_S* dp) {
  bool_setting(kZone, dp);
}
void handle_DP_SD_RECORD_ON_OFF(const OBJ_DP_S* dp) {
  bool_setting(kSdRecord, dp);
}
void handle_DP_BLUB_ON_OFF(const OBJ_DP_S* dp) {
  bool_setting(kBulb, dp);
}

void handle_DP_NIGHT_MODE(const OBJ_DP_S* dp) {
  digit_setting(kDpNightMode, dp, IPC_APP_set_night_mode, IPC_APP_get_night_mode);
}
void handle_DP_ALARM_SEN(const OBJ_DP_S* dp) {
  digit_setting(kDpSensitivity, dp, IPC_APP_set_alarm_sensitivity, IPC_APP_get_alarm_sensitivity);
}

void handle_DP_SD_RECORD_MODE(const OBJ_DP_S* dp) {
  if (dp) {
    const int index = enum_index(dp);
    if (index < 0) return;
    // Unlike the digit settings, this passes the index on without an upper limit; the report below
    // gives what the getter returns afterwards.
    IPC_APP_set_sd_record_mode(index);
  }
  report_enum_number(kDpRecordMode, IPC_APP_get_sd_record_mode());
}

void handle_DP_ALARM_ZONE_DRAW(const OBJ_DP_S* dp) {
  if (dp) {
    // The type is tested first, because dp_str is the valid member of the value only for a string
    // data point.
    if (dp->type != PROP_STR || !dp->value.dp_str) {
      std::printf("Error!! type invalid\r\n");
      return;
    }
    // A refused zone keeps the stored one, which is what the report then says.
    if (IPC_APP_set_alarm_zone_draw(dp->value.dp_str) == 0) MotionDetectSetZone();
  }
  // Reached by a query, an accepted zone and a refused one; only a wrong type leaves without a
  // report.
  respond_dp_str(kDpZoneDraw, IPC_APP_get_alarm_zone_draw());
}

void handle_DP_HUMAN_FILTER(const OBJ_DP_S* dp) {
  if (!dp) {
    respond_dp_bool(kDpHumanFilter, IPC_APP_get_human_filter());
    return;
  }
  // A command is answered with the bool it carried, while the query above reads the stored one.
  echoed_bool(dp, [](int on) { IPC_APP_set_filter_enable(on); });
}

void handle_DP_PTZ_MOVE(const OBJ_DP_S* dp) {
  if (!dp) return;
  const int index = enum_index(dp);
  // Indices 0 to 7 pass. The negative test comes first, since a cast of -1 would become a huge
  // unsigned number.
  if (index < 0 || static_cast<uint32_t>(index) >= kPtzDirections) return;
  char direction[12];
  std::snprintf(direction, sizeof direction, "%d", index);
  IPC_APP_ptz_start_move(direction);
  // The report runs one step ahead of the command: 0 is reported as 1 and 6 as 7, and 7 wraps to
  // 0, which keeps it within 0 to 7.
  report_enum_number(kDpPtzMove, index == 7 ? 0 : index + 1);
}

// Any command stops the movement, as neither its type nor its value is looked at; only a query is
// ignored.
void handle_DP_PTZ_STOP(const OBJ_DP_S* dp) {
  if (!dp) return;
  IPC_APP_ptz_stop_move();
  respond_dp_bool(kDpPtzStop, 1);
}

void handle_DP_PTZ_CHECK(const OBJ_DP_S* dp) {
  if (!dp) return;
  // As with the stop, the command's mere arrival is enough, and the answer is a fixed 1.
  IPC_APP_ptz_check();
  respond_dp_bool(kDpPtzCheck, 1);
}

void handle_DP_TRACK_ENABLE(const OBJ_DP_S* dp) {
  echoed_bool(dp, IPC_APP_set_track_enable);
}
void handle_DP_PATROL_SWITCH(const OBJ_DP_S* dp) {
  echoed_bool(dp, IPC_APP_set_patrol_switch);
}
void handle_DP_PATROL_MODE(const OBJ_DP_S* dp) {
  // The limit of 9 keeps the echoed number to one digit.
  echoed_enum(dp, IPC_APP_set_patrol_mode, 9);
}
void handle_DP_PATROL_TMODE(const OBJ_DP_S* dp) {
  echoed_enum(dp, IPC_APP_set_patrol_tmode, 9);
}
void handle_DP_BIND_MOVE(const OBJ_DP_S* dp) {
  echoed_enum(dp, IPC_APP_set_bind_move, 9);  // reported as one digit
}
void handle_DP_BIND_POS(const OBJ_DP_S* dp) {
  echoed_enum(dp, IPC_APP_set_bind_pos, 9);
}

void handle_DP_PATROL_TIME(const OBJ_DP_S* dp) {
  if (!dp || dp->type != PROP_STR || !dp->value.dp_str) return;
  // The setter's result is printed with %s, so it has to return a terminated string. No report
  // follows.
  std::printf("---%s---\n", IPC_APP_set_patrol_time(dp->value.dp_str));
}

void handle_DP_PATROL_STATE(const OBJ_DP_S*) {
  std::printf("---get_patrol_state:%d\n", 0);
  // The state is a constant, so a command and a query get the same answer.
  respond_dp_enum(kDpPatrolState, "0");
}

void handle_DP_PRESET_SET(const OBJ_DP_S*) {}

void handle_DP_DOOR_BELL(const OBJ_DP_S*) {
  std::printf("error! door bell can only trigged by IPC side.\r\n");
  // A press cannot be started from the cloud: whatever arrives is answered with "-1" and rings
  // nothing.
  respond_dp_str(kDpDoorBell, "-1");
}

void handle_DP_NOT_IMPLEMENTED(const OBJ_DP_S*) {
  std::printf("error! not implememt yet.\r\n");
}

// The argument is unused, so a command reads the level just as a query does and changes nothing.
void handle_DP_BATTERY(const OBJ_DP_S*) {
  const int percent = IPC_APP_get_battery_percent();
  std::printf("current battery percent:%d\r\n", percent);
  respond_dp_value(kDpBattery, percent);
}

void handle_DP_POWER_MODE(const OBJ_DP_S*) {
  // The text goes both to the log and to the report, so the getter must return a terminated
  // string.
  const char* mode = IPC_APP_get_power_mode();
  std::printf("current power mode:%s\r\n", mode);
  respond_dp_enum(kDpPowerMode, mode);
}

// Sends a value command straight back under its own id without storing it, which leaves nothing to
// report for a query.
void handle_DP_147(const OBJ_DP_S* dp) {
  if (!dp || dp->type != PROP_VALUE) return;
  respond_dp_value(dp->dpid, dp->value.dp_value);
}
