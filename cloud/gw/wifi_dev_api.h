// Wi-Fi device API of the cloud connection and the network-status monitor.
#pragma once
#include <cstdint>

#include <mbedtls/x509_crt.h>

#include <cstddef>

#include "cloud/gw/gw_cntl.h"
#include "cloud/gw/upgrade.h"

typedef enum {
  STAT_LOW_POWER = 0,
  STAT_UNPROVISION = 1,
  STAT_AP_STA_UNCFG = 2,
  STAT_AP_STA_DISC = 3,
  STAT_AP_STA_CONN = 4,
  STAT_STA_DISC = 5,
  STAT_STA_CONN = 6,
  STAT_CLOUD_CONN = 7,
  STAT_AP_CLOUD_CONN = 8,
  STAT_REG_FAIL = 9,
  STAT_P2P_PASSWD_FAIL = 10,
  STAT_MQTT_ONLINE = 11,
  STAT_MQTT_OFFLINE = 12,
  STAT_ACTV_REFUSED = 13,
} GW_WIFI_NW_STAT_E;

typedef enum { GW_NW_NONE = 0, GW_NW_LOCAL = 1, GW_NW_CLOUD = 2 } GW_NW_STAT_E;

typedef struct {
  const char* uuid;
  const char* auth_key;
  const char* ap_ssid;
  const char* ap_passwd;
} GW_BASE_INPUT_S;

#include "base/wifi/wf_types.h"

int vexo_iot_set_gw_base_if(const GW_BASE_INPUT_S* input);
int vexo_iot_wf_soc_dev_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
                             const char* product_key, const char* sw_ver);
int vexo_iot_wf_mcu_dev_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
                             const char* product_key, const char* sw_ver, const char* mcu_ver);
// Gateway (abi 2) and device-with-modules (abi 1) starts: the attributes' types and versions
// are stored with the descriptor, and the gateway callbacks are kept beside the device's.
// -2 for a NULL callback table, product key or version; else gw_cntl_init's result.
int vexo_iot_wf_gw_dev_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
                            const IOT_GW_CBS_S* gw_cbs, const char* product_key, const char* sw_ver,
                            const GW_ATTACH_ATTR_T* attr, uint32_t attr_num);
int vexo_iot_wf_soc_dev_attr_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode,
                                  const IOT_DEV_CBS_S* cbs, const IOT_GW_CBS_S* gw_cbs,
                                  const char* product_key, const char* sw_ver,
                                  const GW_ATTACH_ATTR_T* attr, uint32_t attr_num);
int vexo_iot_reg_get_wf_nw_stat_cb_params(GW_NW_STAT_CB cb, uint32_t interval_s);
int vexo_iot_gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
int vexo_iot_set_softap_cfg(const char* ssid, const char* passwd);
int vexo_iot_wf_nop(void);
int get_wf_gw_nw_status(uint8_t* stat);
int get_gw_nw_status(void);
// One pass of the status poll now: the callback hears of a change at once, not at the next tick.
void gw_nw_status_poll_now(void);
int gw_get_ip(WF_IP_INFO_S* ip);
int iot_tls_set_verify_mode(int mode);
// A PEM or DER certificate into chain (the object-store uploads' CA cache); the TLS wrapper's
// result.
int iot_tls_parse_cert(mbedtls_x509_crt* chain, const uint8_t* data, size_t len);
int iot_reg_pre_gw_ug_cb(GW_PRE_UG_CB cb);
int iot_gw_set_versions_sync(void);
int gw_get_rssi(int8_t* rssi);
// Pure mapping from the extended state, work mode, provisioning type, station state and MQTT
// link to the network status.
uint8_t gw_nw_status_compute(uint8_t ext_stat, int wk_mode, uint8_t nc_tp, int sta_stat,
                             int mqtt_conn);
// 0 no network, 1 local network (also after a failed or refused activation), 2 cloud link up.
int gw_nw_status_reduce(uint8_t stat);
// Host/test hook: get_gw_nw_status answers this reduced status (0..2); -1 computes it again.
void gw_nw_status_override(int reduced);
