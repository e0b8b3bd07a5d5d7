// The camera functions this device does not have: they print and change nothing.
#include <cstdio>

#include "core/settings/app_settings.h"

// Accepts movement, tracking, patrol and similar calls by printing or ignoring their arguments,
// and answers queries with a constant or the caller's own pointer; only the filter switch reaches
// the settings store.
void IPC_APP_ptz_start_move(const char* direction) {
  std::printf("ptz start move:%s \r\n", direction ? direction : "");
}
void IPC_APP_ptz_stop_move(void) {
  std::printf("ptz stop move \r\n");
}
void IPC_APP_ptz_check(void) {
  std::printf("ptz check \r\n");
}
void IPC_APP_set_track_enable(int on) {
  std::printf("track_enable %d\r\n", on);
}
void IPC_APP_set_filter_enable(int on) {
  std::printf("filter_enable %d\r\n", on);
  // Unlike its neighbours, this call changes a stored setting: it writes the human filter's key
  // and updates gAppSettings.HumanFilter.
  IPC_APP_set_human_filter(on);
}
void IPC_APP_set_patrol_mode(int mode) {
  std::printf("patrol_mode %d\r\n", mode);
}
void IPC_APP_set_patrol_switch(int on) {
  std::printf("patrol_switch %d\r\n", on);
}
void IPC_APP_set_patrol_tmode(int mode) {
  std::printf("patrol_tmode %d\r\n", mode);
}
const char* IPC_APP_set_patrol_time(const char* text) {
  // Hands back the caller's own pointer, null included, so the text lives only as long as the
  // caller keeps it.
  return text;
}
void IPC_APP_set_preset(int, int) {}
const char* IPC_APP_get_patrol_state(const char* p) {
  return p;
}
void IPC_APP_set_bind_pos(int n) {
  std::printf("IPC_APP_set_bind_pos:%d \r\n", n);
}
void IPC_APP_set_bind_move(int n) {
  std::printf("IPC_APP_set_bind_move:%d \r\n", n);
}
int IPC_APP_get_battery_percent(void) {
  return 80;
}
const char* IPC_APP_get_power_mode(void) {
  return "1";
}
