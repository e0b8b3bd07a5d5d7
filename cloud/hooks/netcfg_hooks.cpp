#include "cloud/hooks/netcfg_hooks.h"

#include "cloud/hooks/hook_table.h"

namespace {

int unset(const char* name) {
  iot_hook_unset(name);
  return -1;
}

const IOT_NETCFG_HOOKS_S kUnset = {
    [](WF_WK_MODE_E) { return unset("wf_wk_mode_set"); },
    [](WF_WK_MODE_E*) { return unset("wf_wk_mode_get"); },
    [](const char*, const char*) { return unset("wf_station_connect"); },
    [](WF_STATION_STAT_E*) { return unset("wf_station_stat_get"); },
    [](int8_t*) { return unset("wf_station_get_conn_ap_rssi"); },
    [](WF_IF_E, WF_IP_INFO_S*) { return unset("wf_get_ip"); },
    [](WF_IF_E, uint8_t*) { return unset("wf_get_mac"); },
    [](WF_AP_CFG_S*) { return unset("wf_ap_start"); },
    [] { return unset("wf_ap_stop"); },
    [](const char*) { return unset("wf_set_country_code"); },
    [](WF_NW_CFG_FIN_CB) { return unset("wf_nw_cfg_start"); },
    [] { unset("wf_nw_cfg_stop"); },
    [] { return unset("ak_bc_get_random"); },
    [](int) { return unset("lan_pro_cntl_init"); },
    [](RFC_DATA_S*, int) { return unset("lan_dp_sata_report"); },
    [](LAN_AP_NW_CFG_FIN_CB) { return unset("lan_ap_nw_cfg_start"); },
    [] { unset("lan_ap_nw_cfg_stop"); },
    [](int) { return unset("lan_set_disc_skip"); },
    [](cJSON*) { return unset("thing_config_mqc_handle"); },
    [] {
      unset("lan_get_valid_socket_num");
      return 0;  // no LAN client
    },
    [](LAN_IPC_FRM_CB) { return unset("lan_ipc_frm_register_cb"); },
    [] { return unset("lan_ipc_frm_unregister_cb"); },
    [](const char*, int) { return unset("lan_ipc_tcp_send"); },
};

IotHookTable<IOT_NETCFG_HOOKS_S>& table() {
  return iot_hook_table_of(kUnset);
}

}  // namespace

int iot_reg_netcfg_hooks(const IOT_NETCFG_HOOKS_S* hooks) {
  using H = IOT_NETCFG_HOOKS_S;
  table().set(hooks, &H::wf_wk_mode_set, &H::wf_wk_mode_get, &H::wf_station_connect,
              &H::wf_station_stat_get, &H::wf_station_get_conn_ap_rssi, &H::wf_get_ip,
              &H::wf_get_mac, &H::wf_ap_start, &H::wf_ap_stop, &H::wf_set_country_code,
              &H::wf_nw_cfg_start, &H::wf_nw_cfg_stop, &H::ak_bc_get_random, &H::lan_pro_cntl_init,
              &H::lan_dp_sata_report, &H::lan_ap_nw_cfg_start, &H::lan_ap_nw_cfg_stop,
              &H::lan_set_disc_skip, &H::thing_config_mqc_handle, &H::lan_get_valid_socket_num,
              &H::lan_ipc_frm_register_cb, &H::lan_ipc_frm_unregister_cb, &H::lan_ipc_tcp_send);
  return 0;
}

IOT_NETCFG_HOOKS_S iot_netcfg(void) {
  return table().get();
}
