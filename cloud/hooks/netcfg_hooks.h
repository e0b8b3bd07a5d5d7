// What the cloud connection asks of provisioning and LAN control (the Wi-Fi adapter, sniffer and
// access-point provisioning, AirKiss, LAN control, multicast thing configuration), as hooks that
// side registers before the SDK starts, and the provisioning records both sides exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/wifi/wf_types.h"
#include "base/workq/rfc_data.h"

struct cJSON;

extern "C" {

typedef enum {
  WF_NW_CFG_EZ = 0,         // EZ multicast
  WF_NW_CFG_BROADCAST = 1,  // packet-length broadcast
  WF_NW_CFG_AIRKISS = 2,
} WF_NW_CFG_TYPE_E;

// The provisioning result; texts NUL-terminated; AirKiss leaves the token empty.
typedef struct WF_NW_CFG_INFO_S {
  char ssid[33];
  uint8_t s_len;
  char passwd[65];
  uint8_t p_len;
  char token[17];
  uint8_t t_len;
} WF_NW_CFG_INFO_S;
static_assert(sizeof(WF_NW_CFG_INFO_S) == 118);
static_assert(offsetof(WF_NW_CFG_INFO_S, passwd) == 34);
static_assert(offsetof(WF_NW_CFG_INFO_S, token) == 100);

// Called once, on the provisioning thread, by the decoder that completed.
typedef void (*WF_NW_CFG_FIN_CB)(int type, WF_NW_CFG_INFO_S* info);

// Access-point provisioning result: (SSID, password or NULL for an open network, token); 0 ends
// the listener.
typedef int (*LAN_AP_NW_CFG_FIN_CB)(const char* ssid, const char* passwd, const char* token);

// Peer-to-peer signaling from a LAN client (command 32): (client socket, device id, text,
// length), registered by the transfer module.
typedef int (*LAN_IPC_FRM_CB)(int fd, const char* dev_id, const char* data, int len);

// lan_dp_sata_report with no LAN client: the reference is not taken, the caller drops it.
enum { LAN_NO_CLIENT = -940 };

// One slot per call, named and typed as the provisioning side's function it stands for.
typedef struct {
  int (*wf_wk_mode_set)(WF_WK_MODE_E mode);
  int (*wf_wk_mode_get)(WF_WK_MODE_E* mode);
  int (*wf_station_connect)(const char* ssid, const char* passwd);
  int (*wf_station_stat_get)(WF_STATION_STAT_E* stat);
  int (*wf_station_get_conn_ap_rssi)(int8_t* rssi);
  int (*wf_get_ip)(WF_IF_E wf, WF_IP_INFO_S* ip);
  int (*wf_get_mac)(WF_IF_E wf, uint8_t mac[6]);
  int (*wf_ap_start)(WF_AP_CFG_S* cfg);
  int (*wf_ap_stop)(void);
  int (*wf_set_country_code)(const char* p_country_code);
  int (*wf_nw_cfg_start)(WF_NW_CFG_FIN_CB cb);
  void (*wf_nw_cfg_stop)(void);
  int (*ak_bc_get_random)(void);
  int (*lan_pro_cntl_init)(int mode);
  int (*lan_dp_sata_report)(RFC_DATA_S* report, int len);
  int (*lan_ap_nw_cfg_start)(LAN_AP_NW_CFG_FIN_CB finish_cb);
  void (*lan_ap_nw_cfg_stop)(void);
  int (*lan_set_disc_skip)(int flag);
  int (*thing_config_mqc_handle)(cJSON* root_json);  // the MQTT protocol 51 handler
  int (*lan_get_valid_socket_num)(void);
  int (*lan_ipc_frm_register_cb)(LAN_IPC_FRM_CB cb);
  int (*lan_ipc_frm_unregister_cb)(void);
  int (*lan_ipc_tcp_send)(const char* data, int len);  // signaling back to the phone, command 32
} IOT_NETCFG_HOOKS_S;

// Copies the table (NULL forgets it); 0. Until a slot is registered, its call logs once and
// answers -1 (the LAN client count 0; a void call does nothing).
int iot_reg_netcfg_hooks(const IOT_NETCFG_HOOKS_S* hooks);

}  // extern "C"

// The registered table, every slot callable.
const IOT_NETCFG_HOOKS_S& iot_netcfg(void);
