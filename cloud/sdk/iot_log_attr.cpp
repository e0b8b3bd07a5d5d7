#include "cloud/sdk/iot_log_attr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloud/gw/gw_cntl.h"
#include "cloud/sdk/sdk_port.h"

namespace {

std::mutex& file_mu() {
  static std::mutex& m = *new std::mutex;  // lines may still be written while the process exits
  return m;
}
FILE* g_file = nullptr;

void file_sink(const char* line) {
  std::lock_guard lock(file_mu());
  if (g_file) {
    std::fputs(line, g_file);
    std::fflush(g_file);
  }
}

}  // namespace

int vexo_iot_set_log_attr(int level) {
  if (level < SDK_LOG_ERR || level > SDK_LOG_TRACE) return -2;
  // An operator who asked for a level at start keeps it over the application's choice.
  if (const char* e = std::getenv("GW_CLOUD_LOG"); e && *e) {
    sdk_base_log_set_level(sdk_log_get_level());
    return 0;
  }
  sdk_log_set_level(level);
  // The base services below the cloud layer (store, timers, threads) log through the same facility.
  sdk_base_log_set_level(level);
  return 0;
}

int vexo_iot_set_log_file(FILE* file) {
  {
    std::lock_guard lock(file_mu());
    g_file = file;
  }
  if (file) return sdk_log_add_sink("usrFile", file_sink);
  sdk_log_del_sink("usrFile");
  return 0;
}

int vexo_iot_set_log_ms_time(int on) {
  sdk_log_set_ms_time(on);
  return 0;
}

const char* vexo_iot_get_gw_id(void) {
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
