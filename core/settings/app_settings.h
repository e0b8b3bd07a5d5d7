// The settings store: one file per key under "/DeviceInfo/vexo.cfgs", mirrored in gAppSettings.
#pragma once
#include <atomic>
#include <cstdint>

// Read by the media threads while the data-point threads write: every field is atomic.
struct APP_SETTINGS_S {
  std::atomic<uint8_t> AlarmOnOff;        // "vexo_alarm_on_off"
  std::atomic<uint8_t> AlarmSensitivity;  // 0, 1 or 2
  std::atomic<uint8_t> SdRecordOnOff;     // "vexo_sd_record_on_off"
  std::atomic<int32_t> HumanFilter;       // "vexo_human_fliter"
  std::atomic<int32_t> ZoneOnOff;         // "alarm_zone_on_off"
  std::atomic<uint8_t> ZoneX;             // alarm zone in percent of the picture,
  std::atomic<uint8_t> ZoneY;             // always within 0..100 with x + xlen and
  std::atomic<uint8_t> ZoneXLen;          // y + ylen at most 100
  std::atomic<uint8_t> ZoneYLen;
  std::atomic<int32_t> SdRecordMode;    // 0 event recording, 1 continuous
  std::atomic<int32_t> WatermarkOnOff;  // "vexo_watermark_onoff"
};

extern APP_SETTINGS_S gAppSettings;

// The four store primitives. Keys outside the store's fixed list are refused (-1).
int cfg_write_int(const char* key, int value);
int cfg_read_int(const char* key);
int cfg_write_str(const char* key, const char* text);
int cfg_read_str(const char* key, char* buffer, int size);

void IPC_APP_set_sleep_mode(int on);
int IPC_APP_get_sleep_mode(void);
void IPC_APP_set_light_onoff(int on);
int IPC_APP_get_light_onoff(void);
void IPC_APP_set_flip_onoff(int on);
int IPC_APP_get_flip_onoff(void);
void IPC_APP_set_watermark_onoff(int on);
int IPC_APP_get_watermark_onoff(void);
void IPC_APP_set_wdr_onoff(int on);
int IPC_APP_get_wdr_onoff(void);
void IPC_APP_set_night_mode(const char* mode);
const char* IPC_APP_get_night_mode(void);
void IPC_APP_set_alarm_onoff(int on);
int IPC_APP_get_alarm_onoff(void);
void IPC_APP_set_alarm_sensitivity(const char* text);
const char* IPC_APP_get_alarm_sensitivity(void);
void IPC_APP_set_alarm_zone_onoff(int on);
int IPC_APP_get_alarm_zone_onoff(void);
int IPC_APP_set_human_filter(int on);
int IPC_APP_get_human_filter(void);
int IPC_APP_set_alarm_zone_draw(const char* json);
const char* IPC_APP_get_alarm_zone_draw(void);
void IPC_APP_set_sd_record_onoff(int on);
int IPC_APP_get_sd_record_onoff(void);
void IPC_APP_set_sd_record_mode(int mode);
int IPC_APP_get_sd_record_mode(void);
void IPC_APP_set_blub_onoff(int on);
int IPC_APP_get_blub_onoff(void);

// Alarm, SD-record and watermark switches into gAppSettings (start-up).
void LoadAppSettings(void);

// Camera functions this device does not have.
void IPC_APP_ptz_start_move(const char* direction);
void IPC_APP_ptz_stop_move(void);
void IPC_APP_ptz_check(void);
void IPC_APP_set_track_enable(int on);
void IPC_APP_set_filter_enable(int on);
void IPC_APP_set_patrol_mode(int mode);
void IPC_APP_set_patrol_switch(int on);
void IPC_APP_set_patrol_tmode(int mode);
const char* IPC_APP_set_patrol_time(const char* text);
void IPC_APP_set_preset(int a, int b);
const char* IPC_APP_get_patrol_state(const char* p);
void IPC_APP_set_bind_pos(int n);
void IPC_APP_set_bind_move(int n);
int IPC_APP_get_battery_percent(void);
const char* IPC_APP_get_power_mode(void);
