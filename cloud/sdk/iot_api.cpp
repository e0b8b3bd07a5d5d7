/*
 * Exposes the device SDK's public calls as a thin layer over the data-point, MQTT, activation and
 * cloud API code. Data-point reports do the real work here: __dp_data_composition checks typed
 * values against the device's model and turns them into JSON text, which the report functions send
 * and then free. Most other calls pass their arguments and result straight through. The sub-device
 * calls all end in sub_device_stub, which logs and fails.
 */
#include "cloud/sdk/iot_api.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/api/cloud_api.h"
#include "cloud/dp/dp_report.h"
#include "cloud/gw/activation.h"
#include "cloud/mqtt/mqc_media.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/gw_cntl.h"

namespace {

const char* kSdkInfo =
    "<VEXO IPC SDK V:4.8.10 >\r\n< VEXO IOT SDK V:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 "
    ">\r\n"
    "IPC DEFS < ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >'\r\n"
    "< BUILD AT:2021_10_28_20_27_45 BY gateway FOR linux_wifi_wired AT "
    "arm-buildroot-linux-uclibcgnueabihf-ssc325 >"
    "\r\n";

int sub_device_stub() {
  PR_ERR("ENABLE_SUBDEVICE is not enabled when build");
  return -1;
}

}  // namespace

// Returns static text, which the caller must not free.
const char* vexo_iot_get_sdk_info(void) {
  return kSdkInfo;
}

// Builds one object of values and one of times, both keyed by the decimal dpid: a true bool on 1
// and the number 25 on 2 give {"1":true,"2":25}. The first bad entry ends the loop, and then
// neither output pointer is written, so a batch is composed whole or not at all. On success the
// caller owns the texts and frees them with cJSON_free.
int __dp_data_composition(const char* dev_id, const OBJ_DP_S* dp_data, uint32_t cnt, char** pp_dps,
                          char** pp_time) {
  if (!cnt || !dp_data || !pp_dps) {
    PR_ERR("input is invalid");
    return -2;
  }
  cJSON* dps = cJSON_CreateObject();
  cJSON* tms = cJSON_CreateObject();
  int rc = 0;
  for (uint32_t i = 0; i < cnt && rc == 0; i++) {
    const OBJ_DP_S& d = dp_data[i];
    // The lookup takes the device lock itself; the model is then read under it.
    DP_CNTL_S* dp = get_dev_dp_cntl(dev_id, d.dpid);
    gw_dev_lock();
    std::string id = std::to_string(d.dpid);
    cJSON* v = nullptr;
    if (!dp) {
      PR_ERR("devid:%s dparr[%u]:%d not find", dev_id ? dev_id : "", i, d.dpid);
      rc = -944;
    } else if (d.type > PROP_BITMAP) {
      PR_ERR("dparr[%u] type invalid %d", i, d.type);
      // A type outside the known range gives -1, while a known type that differs from the model's
      // gives -945. After both checks the switch needs no default case.
      rc = -1;
    } else if (d.type != dp->dp_desc.prop_tp) {
      PR_ERR("dparr[%u] type not match.%d %d", i, d.type, dp->dp_desc.prop_tp);
      rc = -945;
    } else {
      switch (d.type) {
        case PROP_BOOL:
          // Only the exact value 1 counts as true; 2 would be sent as false.
          v = cJSON_CreateBool(d.value.dp_bool == 1);
          break;
        case PROP_VALUE:
          v = cJSON_CreateNumber(d.value.dp_value);
          break;
        case PROP_BITMAP:
          // The bitmap goes out as a signed number, so with all 32 bits set it appears as -1.
          v = cJSON_CreateNumber((int32_t)d.value.dp_bitmap);
          break;
        case PROP_STR:
          // Escaped: a quote in the text cannot add members to the report.
          v = cJSON_CreateString(d.value.dp_str ? d.value.dp_str : "");
          break;
        case PROP_ENUM:
          // The value is an index into the model's list of names, and the name is what gets sent.
          // With cnt 3, indexes 0 to 2 are valid.
          if (d.value.dp_enum >= (uint32_t)dp->prop.prop_enum.cnt) {
            PR_ERR("dparr[%u] enum value not match.%u %d", i, d.value.dp_enum,
                   dp->prop.prop_enum.cnt);
            rc = -903;
          } else {
            v = cJSON_CreateString(dp->prop.prop_enum.pp_enum[d.value.dp_enum]);
          }
          break;
      }
    }
    gw_dev_unlock();
    // dps takes ownership of v and copies the id text, so the local string may go away. The
    // objects are private to this call and need no device lock.
    if (v) cJSON_AddItemToObject(dps, id.c_str(), v);
    // A zero time_stamp means no time was given, and the entry gets no member in tms.
    if (rc == 0 && d.time_stamp)
      cJSON_AddItemToObject(tms, id.c_str(), cJSON_CreateNumber(d.time_stamp));
  }
  if (rc == 0) {
    *pp_dps = cJSON_PrintUnformatted(dps);
    if (!*pp_dps) rc = -3;
    PR_DEBUG("dp compo:%s", *pp_dps ? *pp_dps : "");
    // Without any time stamp tms has no child and *pp_time is left untouched, so callers set it to
    // null beforehand. A failed print of the times does not change rc.
    if (rc == 0 && pp_time && tms->child) {
      *pp_time = cJSON_PrintUnformatted(tms);
      PR_DEBUG("dp time:%s", *pp_time ? *pp_time : "");
    }
  }
  // Also frees the values attached so far, which covers the error exits from the loop.
  cJSON_Delete(dps);
  cJSON_Delete(tms);
  return rc;
}

// A composition error is returned before anything is sent. Otherwise the text is freed once the
// report call returns, whatever its result.
int dev_report_dp_json_async(const char* dev_id, const OBJ_DP_S* dp_data, uint32_t cnt,
                             uint8_t force_send) {
  char* dps = nullptr;
  int r = __dp_data_composition(dev_id, dp_data, cnt, &dps, nullptr);
  if (r != 0) {
    PR_ERR("dp composition fail.ret:%d", r);
    return r;
  }
  r = sf_obj_dp_report_async(dev_id, dps, force_send);
  if (r != 0) PR_ERR("dp report async fail.ret:%d", r);
  cJSON_free(dps);
  return r;
}

int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                           uint32_t timeout, uint8_t retrans) {
  return sf_raw_dp_report_sync(dev_id, dpid, data, len, timeout, retrans);
}

int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                     uint32_t len, uint32_t timeout, uint8_t retrans,
                                     const char* time_str) {
  return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout, retrans, time_str);
}

// tm stays null when no entry carries a time stamp, and is passed on that way.
int dev_report_dp_stat_sync(const char* dev_id, const OBJ_DP_S* dp_data, uint32_t cnt,
                            uint32_t timeout, uint8_t retrans) {
  char* dps = nullptr;
  char* tm = nullptr;
  int r = __dp_data_composition(dev_id, dp_data, cnt, &dps, &tm);
  if (r != 0) return r;
  r = sf_stat_dp_report_sync(dev_id, dps, tm, timeout, retrans);
  cJSON_free(dps);
  cJSON_free(tm);
  return r;
}

int iot_mqc_app_register_cb(int32_t mq_pro, MQ_PRO_HANDLE_CB handle) {
  return mqc_app_register_cb(mq_pro, handle);
}
int vexo_iot_mqc_prot_data_rept(int32_t pro, const char* data) {
  return mqc_prot_data_rept_seq(pro, data);
}
int vexo_iot_send_mqtt_msg_with_topic(const char* topic, int32_t pro, const char* data) {
  return mqc_send_mqtt_msg_with_topic(topic, pro, data);
}
int vexo_iot_book_additional_topic(const char* topic) {
  return mqc_book_additional_topic(topic);
}
int vexo_iot_book_wakeup_topic(void) {
  return mqc_book_wakeup_topic();
}
int vexo_iot_get_wakeup_data(uint8_t* buf, uint32_t* len) {
  return mqc_get_wakeup_data(buf, len);
}
int vexo_iot_get_heartbeat_data(uint8_t* buf, uint32_t* len) {
  return mqc_get_heartbeat_data(buf, len);
}
int vexo_iot_get_mqtt_socket_fd(void) {
  return mqc_get_mqtt_socket_fd();
}

// Reports 0 in every case, as no result is taken from gw_set_fk_flag.
int vexo_iot_set_fk_option(uint32_t value) {
  gw_set_fk_flag(value);
  return 0;
}
int vexo_iot_gw_user_token_bind(const char* token) {
  return gw_user_token_bind(token);
}
int vexo_iot_put_cloud_config(const char* text) {
  return http_put_cloud_config(text);
}
DP_CNTL_S* vexo_iot_get_dp_cntl(const char* dev_id, uint8_t dpid) {
  return get_dev_dp_cntl(dev_id, dpid);
}
// Points into the device's live model and is not a copy, so it must not be freed, and reading it
// calls for the device lock as in __dp_data_composition. Null means the data point was not found.
DP_PROP_VALUE_U* vexo_iot_get_dp_prop(const char* dev_id, uint8_t dpid) {
  DP_CNTL_S* dp = get_dev_dp_cntl(dev_id, dpid);
  return dp ? &dp->prop : nullptr;
}

int vexo_iot_upgrade_dev_notify(void) {
  return sub_device_stub();
}
// The stub is called for its log line; its -1 is dropped because failure is reported here as null.
void* vexo_iot_get_dev_if(const char*) {
  sub_device_stub();
  return nullptr;
}
void* vexo_iot_dev_traversal(void**) {
  sub_device_stub();
  return nullptr;
}
int vexo_iot_gw_bind_dev_attr(void) {
  return sub_device_stub();
}
int vexo_iot_gw_subdevice_update_versions(void) {
  return sub_device_stub();
}
// The parameter is unnamed because it is never read: the result is -1 for any device id.
int vexo_iot_gw_unbind_dev(const char*) {
  return sub_device_stub();
}
int vexo_iot_dev_online_stat_update(const char*, int) {
  return sub_device_stub();
}
int vexo_iot_sys_mag_hb_init(void) {
  return sub_device_stub();
}
int vexo_iot_set_dev_hb_timeout_cfg(const char*, uint32_t) {
  return sub_device_stub();
}
int vexo_iot_fresh_dev_hb(const char*) {
  return sub_device_stub();
}

int vexo_iot_media_init(void) {
  return mqc_media_init();
}
int vexo_iot_media_pub_sync(const MEDIA_FLOW_DATA_S* dt, uint32_t to_s) {
  return mqc_media_pub_sync(dt, to_s);
}
