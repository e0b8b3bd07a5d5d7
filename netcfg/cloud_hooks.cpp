/*
 * Fills one table with the Wi-Fi, provisioning and LAN functions of this side and registers it
 * with the cloud layer, which then calls them through the table.
 */
#include "netcfg/cloud_hooks.h"

#include "cloud/hooks/netcfg_hooks.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/sniffer/nw_cfg.h"
#include "netcfg/thing_config/thing_config.h"
#include "netcfg/wifi/wf_adapter.h"

int netcfg_reg_cloud_hooks(void) {
  // Static, so the address handed over stays valid for the life of the process. C++ wants
  // designated initialisers in the struct's declaration order, and a pointer member left out is
  // null, so a hook added to the struct needs its line here too.
  static const IOT_NETCFG_HOOKS_S kHooks = {
      .wf_wk_mode_set = wf_wk_mode_set,
      .wf_wk_mode_get = wf_wk_mode_get,
      .wf_station_connect = wf_station_connect,
      .wf_station_stat_get = wf_station_stat_get,
      .wf_station_get_conn_ap_rssi = wf_station_get_conn_ap_rssi,
      .wf_get_ip = wf_get_ip,
      .wf_get_mac = wf_get_mac,
      .wf_ap_start = wf_ap_start,
      .wf_ap_stop = wf_ap_stop,
      .wf_set_country_code = wf_set_country_code,
      .wf_nw_cfg_start = wf_nw_cfg_start,
      .wf_nw_cfg_stop = wf_nw_cfg_stop,
      .ak_bc_get_random = ak_bc_get_random,
      .lan_pro_cntl_init = lan_pro_cntl_init,
      .lan_dp_sata_report = lan_dp_sata_report,
      .lan_ap_nw_cfg_start = lan_ap_nw_cfg_start,
      .lan_ap_nw_cfg_stop = lan_ap_nw_cfg_stop,
      .lan_set_disc_skip = lan_set_disc_skip,
      .thing_config_mqc_handle = thing_config_mqc_handle,
      .lan_get_valid_socket_num = lan_get_valid_socket_num,
      .lan_ipc_frm_register_cb = lan_ipc_frm_register_cb,
      .lan_ipc_frm_unregister_cb = lan_ipc_frm_unregister_cb,
      .lan_ipc_tcp_send = lan_ipc_tcp_send,
  };
  return iot_reg_netcfg_hooks(&kHooks);
}
