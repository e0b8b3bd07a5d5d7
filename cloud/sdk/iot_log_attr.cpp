/*
 * Passes the camera services' log settings on to the cloud layer's log, and reads the device id
 * and activation state from the gateway's records by copy.
 */
#include "cloud/sdk/iot_log_attr.h"

#include <cstdlib>
#include <cstring>

#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"

int vexo_iot_set_log_attr(int level) {
  if (level < LOG_LEVEL_ERR || level > LOG_LEVEL_TRACE) return -2;
  // An operator who asked for a level at start (GW_CLOUD_LOG) keeps it over the application's.
  if (const char* e = std::getenv("GW_CLOUD_LOG"); e && *e) return 0;
  log_set_level(static_cast<LOG_LEVEL_E>(level));
  return 0;
}

int vexo_iot_set_log_file(FILE* file) {
  return log_set_usr_file(file);
}

int vexo_iot_set_log_ms_time(int on) {
  log_set_ms_time(on);
  return 0;
}

const char* vexo_iot_get_gw_id(void) {
  // Each thread has its own buffer, so the returned text holds until the same thread calls again.
  static thread_local char id[26];
  std::memset(id, 0, sizeof id);
  gw_get_dev_id_copy(id);
  return id;
}

uint8_t vexo_iot_get_active_stat(void) {
  gw_cntl_rec_lock();
  const uint8_t st = static_cast<uint8_t>(get_gw_cntl()->gw_wsm.stat);
  gw_cntl_rec_unlock();
  return st;
}
