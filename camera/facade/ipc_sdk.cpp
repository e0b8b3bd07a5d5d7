// The camera SDK's facade: keeps the application's start-up record, brings up the cloud layer
// with the identity and callbacks it holds, and carries data-point reports and log settings.
#include "camera/facade/ipc_sdk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "camera/notify/notify.h"
#include "cloud/api/cloud_api.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/sdk/iot_log_attr.h"

namespace {

constexpr const char* kPlatform = "arm-buildroot-linux-uclibcgnueabihf-ssc325";

std::mutex g_mu;
IPC_SDK_INIT_PARAM_S g_param;  // the application's record, copied whole

IPC_SDK_INIT_PARAM_S param_copy() {
  std::lock_guard lock(g_mu);
  return g_param;
}

const char* setting_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The cloud layer hands status words as int; the application takes a status byte.
void status_bridge(int status) {
  IPC_STATUS_CB cb = param_copy().status_cb;
  if (cb) cb(static_cast<uint8_t>(status));
}
void upgrade_bridge(const FW_UG_S* fw) {
  IPC_GW_UG_CB cb = param_copy().gw_ug_cb;
  if (cb) cb(fw);
}
int reset_bridge(int type) {
  IPC_GW_RESET_CB cb = param_copy().gw_reset_cb;
  return cb ? cb(type) : 0;
}

// One data point from the caller's value pointer; false for a type the facade does not take.
bool make_dp(uint8_t dp_id, int type, void* value, OBJ_DP_S* dp) {
  std::memset(dp, 0, sizeof *dp);
  dp->dpid = dp_id;
  dp->type = static_cast<uint8_t>(type);
  switch (type) {
    case 0:
      dp->value.dp_bool = *static_cast<const int32_t*>(value);
      return true;
    case 1:
      dp->value.dp_value = *static_cast<const int32_t*>(value);
      return true;
    case 4:
      dp->value.dp_bitmap = static_cast<uint32_t>(*static_cast<const int32_t*>(value));
      return true;
    case 2:
      dp->value.dp_str = static_cast<char*>(value);
      return true;
    case 3:
      dp->value.dp_enum =
          static_cast<uint32_t>(std::strtoul(static_cast<const char*>(value), nullptr, 10));
      return true;
    default:
      return false;
  }
}

// One data point from the caller's arguments. The count is handed on with it, so a count above
// one would let the data-point engine read past the single record built here.
bool make_report(uint8_t dp_id, int type, void* value, uint32_t cnt, OBJ_DP_S* dp) {
  if (!value || cnt > 1) {
    PR_ERR("input error");
    return false;
  }
  if (!make_dp(dp_id, type, value, dp)) {
    PR_ERR("type[%d] not support", type);
    return false;
  }
  return true;
}

int report(const char* dev_id, uint8_t dp_id, int type, void* value, uint32_t cnt, uint8_t force) {
  OBJ_DP_S dp;
  if (!make_report(dp_id, type, value, cnt, &dp)) return -1;
  return dev_report_dp_json_async(dev_id, &dp, cnt, force);
}

}  // namespace

extern "C" {

const char* vexo_ipc_get_sdk_version_string(void) {
  return vexo_iot_get_sdk_info();
}

int vexo_ipc_init_sdk(const IPC_SDK_INIT_PARAM_S* param) {
  if (!param) {
    PR_ERR("input is null");
    return -2;
  }
  IPC_SDK_INIT_PARAM_S copy;
  std::memset(&copy, 0, sizeof copy);
  std::memcpy(&copy, param, sizeof copy);
  // The record's texts are NUL-terminated within their widths; never trust that blindly.
  copy.storage_path[sizeof copy.storage_path - 1] = '\0';
  copy.product_key[sizeof copy.product_key - 1] = '\0';
  copy.uuid[sizeof copy.uuid - 1] = '\0';
  copy.auth_key[sizeof copy.auth_key - 1] = '\0';
  copy.firmware_version[sizeof copy.firmware_version - 1] = '\0';
  copy.app_name[sizeof copy.app_name - 1] = '\0';
  {
    std::lock_guard lock(g_mu);
    g_param = copy;
  }
  IOT_INIT_PARAM_S info;
  std::memset(&info, 0, sizeof info);
  std::snprintf(info.platform, sizeof info.platform, "%s", kPlatform);
  std::snprintf(info.log_path, sizeof info.log_path, "%.63s",
                copy.storage_path);  // at most 63 characters
  int r = vexo_iot_init_params(copy.storage_path, &info);
  if (r != 0) {
    PR_ERR("vexo_iot_init err %d", r);
    return r;
  }
  httpc_ipc_log_up_init();
  notify_log_seq_init();
  return 0;
}

int vexo_ipc_start_sdk(WIFI_INIT_MODE_E mode, const char* token) {
  const IPC_SDK_INIT_PARAM_S p = param_copy();
  GW_BASE_INPUT_S id{p.uuid, p.auth_key, nullptr, nullptr};
  vexo_iot_set_gw_base_if(&id);
  IOT_DEV_CBS_S cbs;
  std::memset(&cbs, 0, sizeof cbs);
  cbs.gw_status_cb = p.status_cb ? status_bridge : nullptr;
  cbs.gw_ug_cb = p.gw_ug_cb ? upgrade_bridge : nullptr;
  cbs.gw_reset_cb = p.gw_reset_cb ? reset_bridge : nullptr;
  cbs.dev_obj_dp_cb = p.dev_obj_dp_cb;
  cbs.dev_raw_dp_cb = p.dev_raw_dp_cb;
  cbs.dev_dp_query_cb = p.dev_dp_query_cb;
  cbs.dev_ug_cb = nullptr;
  if (mode < WIFI_INIT_AUTO || mode > WIFI_INIT_DEBUG) {
    PR_ERR("vexo sdk wifi mode is err %d", static_cast<int>(mode));
    return -2;
  }
  const uint8_t smart_first = mode == WIFI_INIT_AUTO ? 1 : 0;
  int r = vexo_iot_wf_soc_dev_init(0, smart_first, &cbs, p.product_key, p.firmware_version);
  if (r != 0) {
    PR_ERR("vexo_iot_wf_soc_dev_init err %d", r);
    return r;
  }
  if (p.status_cb) vexo_iot_reg_get_wf_nw_stat_cb_params(status_bridge, 5);
  r = iot_netcfg().lan_pro_cntl_init(0);
  if (r != 0) {
    PR_ERR("lan_pro_cntl_init error:%d", r);
    return r;
  }
  // The debug start joins a fixed bench router; its name and password are settings whose
  // defaults are the ones the device was built with.
  if (mode == WIFI_INIT_DEBUG)
    vexo_iot_gw_wifi_user_cfg(setting_or("GW_DEBUG_WIFI_SSID", "vexo"),
                              setting_or("GW_DEBUG_WIFI_PASSWD", "kelv"), token);
  return 0;
}

int vexo_ipc_dp_report(const char* dev_id, uint8_t dp_id, int type, void* value, uint32_t cnt) {
  return report(dev_id, dp_id, type, value, cnt, 1);
}

int vexo_ipc_dp_report_async(const char* dev_id, uint8_t dp_id, int type, void* value,
                             uint32_t cnt) {
  return report(dev_id, dp_id, type, value, cnt, 0);
}

int vexo_ipc_dp_report_sync(const char* dev_id, uint8_t dp_id, int type, void* value, uint32_t cnt,
                            uint32_t timeout) {
  OBJ_DP_S dp;
  if (!make_report(dp_id, type, value, cnt, &dp)) return -1;
  return dev_report_dp_stat_sync(dev_id, &dp, cnt, timeout, 0);
}

int vexo_ipc_dp_report_raw_sync(const char* dev_id, uint8_t dp_id, const uint8_t* data,
                                uint32_t len, uint32_t timeout) {
  return dev_report_dp_raw_sync(dev_id, dp_id, data, len, timeout, 0);
}

int vexo_ipc_get_device_id(char* buf, int* len) {
  if (!buf || !len) {
    PR_ERR("buf or len is null");
    return -2;
  }
  char id[26] = {0};
  gw_get_dev_id_copy(id);
  const int n = static_cast<int>(std::strlen(id));
  if (*len < n) {
    PR_ERR("buf not enough");
    return -2;
  }
  std::memcpy(buf, id, static_cast<size_t>(n));
  *len = n;
  return 0;
}

int vexo_ipc_set_log_level(int level, const char* path) {
  (void)path;
  return vexo_iot_set_log_attr(level);
}

int vexo_ipc_log_setting(int level, FILE* file, int ms) {
  PR_NOTICE("---vexo_ipc_log_setting begin---\n");
  int r = vexo_iot_set_log_attr(level);
  if (r != 0) {
    PR_ERR("---vexo_iot_set_log_attr error---\n");
    return r;
  }
  r = vexo_iot_set_log_file(file);
  if (r != 0) {
    PR_ERR("---vexo_iot_set_log_file error---\n");
    return r;
  }
  r = vexo_iot_set_log_ms_time(ms);
  PR_NOTICE("---vexo_ipc_log_setting end---\n");
  return r;
}

}  // extern "C"
