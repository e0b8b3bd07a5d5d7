// Wi-Fi device API of the cloud connection and the network-status monitor.
#pragma once
#include <cstdint>

#include <mbedtls/x509_crt.h>

#include <cstddef>

#include "cloud/gw/upgrade.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/records/gw_cntl.h"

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
int gw_get_ip(WF_IP_INFO_S* ip);
int iot_tls_set_verify_mode(int mode);
// A PEM or DER certificate into chain (the object-store uploads' CA cache); the TLS wrapper's
// result.
int iot_tls_parse_cert(mbedtls_x509_crt* chain, const uint8_t* data, size_t len);
int iot_reg_pre_gw_ug_cb(GW_PRE_UG_CB cb);
int iot_gw_set_versions_sync(void);
int gw_get_rssi(int8_t* rssi);
