// SDK top-level API: start-up of the IoT core, data-point reports and stable wrappers.
#pragma once
#include <cstdint>
#include "cloud/mqtt/mqc_app.h"
#include "cloud/records/dp_types.h"

typedef struct {
  char platform[48];
  char log_path[64];
} IOT_INIT_PARAM_S;

int vexo_iot_init_params(const char* fs_storge_path, const IOT_INIT_PARAM_S* param);
const char* vexo_iot_get_sdk_info(void);

int __dp_data_composition(const char* dev_id, const OBJ_DP_S* dp_data, uint32_t cnt, char** pp_dps,
                          char** pp_time);
int dev_report_dp_json_async(const char* dev_id, const OBJ_DP_S* dp_data, uint32_t cnt,
                             uint8_t force_send);
int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                           uint32_t timeout, uint8_t retrans);
int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                     uint32_t len, uint32_t timeout, uint8_t retrans,
                                     const char* time_str);
int dev_report_dp_stat_sync(const char* dev_id, const OBJ_DP_S* dp_data, uint32_t cnt,
                            uint32_t timeout, uint8_t retrans);

// Options, binding and configuration, each forwarded to the cloud side's own call.
int vexo_iot_set_fk_option(uint32_t value);  // "isFK" of the activation request: value != 0
int vexo_iot_gw_user_token_bind(const char* token);
int vexo_iot_put_cloud_config(const char* text);
// The data point dpid of a device (NULL: the gateway itself), or NULL; its property and value.
DP_CNTL_S* vexo_iot_get_dp_cntl(const char* dev_id, uint8_t dpid);
DP_PROP_VALUE_U* vexo_iot_get_dp_prop(const char* dev_id, uint8_t dpid);

int iot_mqc_app_register_cb(int32_t mq_pro, MQ_PRO_HANDLE_CB handle);
int vexo_iot_mqc_prot_data_rept(int32_t pro, const char* data);
int vexo_iot_send_mqtt_msg_with_topic(const char* topic, int32_t pro, const char* data);
int vexo_iot_book_additional_topic(const char* topic);
int vexo_iot_book_wakeup_topic(void);
int vexo_iot_get_wakeup_data(uint8_t* buf, uint32_t* len);
int vexo_iot_get_heartbeat_data(uint8_t* buf, uint32_t* len);
int vexo_iot_get_mqtt_socket_fd(void);
struct MEDIA_FLOW_DATA_S;
int vexo_iot_media_init(void);
int vexo_iot_media_pub_sync(const struct MEDIA_FLOW_DATA_S* dt, uint32_t to_s);

// Sub-device functions: this gateway has no sub-devices; each logs so and returns its fixed value.
int vexo_iot_upgrade_dev_notify(void);
void* vexo_iot_get_dev_if(const char* dev_id);
void* vexo_iot_dev_traversal(void** iterator);
int vexo_iot_gw_bind_dev_attr(void);
int vexo_iot_gw_subdevice_update_versions(void);
int vexo_iot_gw_unbind_dev(const char* dev_id);
int vexo_iot_dev_online_stat_update(const char* dev_id, int online);
int vexo_iot_sys_mag_hb_init(void);
int vexo_iot_set_dev_hb_timeout_cfg(const char* dev_id, uint32_t hb_timeout);
int vexo_iot_fresh_dev_hb(const char* dev_id);
