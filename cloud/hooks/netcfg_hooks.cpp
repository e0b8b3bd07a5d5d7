/*
 * Holds the table through which the cloud connection reaches the Wi-Fi adapter, provisioning and
 * LAN control. The other side registers its functions before the SDK starts; callers then go
 * through iot_netcfg, and slots left empty use the defaults in kUnset.
 */
#include "cloud/hooks/netcfg_hooks.h"

#include "base/hooks/hook_table.h"

namespace {

constexpr auto kSlots =
    HOOK_SLOTS(IOT_NETCFG_HOOKS_S, wf_wk_mode_set, wf_wk_mode_get, wf_station_connect,
               wf_station_stat_get, wf_station_get_conn_ap_rssi, wf_get_ip, wf_get_mac, wf_ap_start,
               wf_ap_stop, wf_set_country_code, wf_nw_cfg_start, wf_nw_cfg_stop, ak_bc_get_random,
               lan_pro_cntl_init, lan_dp_sata_report, lan_ap_nw_cfg_start, lan_ap_nw_cfg_stop,
               lan_set_disc_skip, thing_config_mqc_handle, lan_get_valid_socket_num,
               lan_ipc_frm_register_cb, lan_ipc_frm_unregister_cb, lan_ipc_tcp_send);

// Entries follow the member order of the struct. The -1 reaches callers as an ordinary error:
// without an adapter the work mode query fails and get_gw_nw_status then answers no network. The
// client count is 0 instead, because its callers read a number and not a result code.
const IOT_NETCFG_HOOKS_S kUnset = {
    HOOK_UNSET(wf_wk_mode_set, -1),
    HOOK_UNSET(wf_wk_mode_get, -1),
    HOOK_UNSET(wf_station_connect, -1),
    HOOK_UNSET(wf_station_stat_get, -1),
    HOOK_UNSET(wf_station_get_conn_ap_rssi, -1),
    HOOK_UNSET(wf_get_ip, -1),
    HOOK_UNSET(wf_get_mac, -1),
    HOOK_UNSET(wf_ap_start, -1),
    HOOK_UNSET(wf_ap_stop, -1),
    HOOK_UNSET(wf_set_country_code, -1),
    HOOK_UNSET(wf_nw_cfg_start, -1),
    HOOK_UNSET(wf_nw_cfg_stop),
    HOOK_UNSET(ak_bc_get_random, -1),
    HOOK_UNSET(lan_pro_cntl_init, -1),
    HOOK_UNSET(lan_dp_sata_report, -1),
    HOOK_UNSET(lan_ap_nw_cfg_start, -1),
    HOOK_UNSET(lan_ap_nw_cfg_stop),
    HOOK_UNSET(lan_set_disc_skip, -1),
    HOOK_UNSET(thing_config_mqc_handle, -1),
    HOOK_UNSET(lan_get_valid_socket_num, 0),  // no LAN client
    HOOK_UNSET(lan_ipc_frm_register_cb, -1),
    HOOK_UNSET(lan_ipc_frm_unregister_cb, -1),
    HOOK_UNSET(lan_ipc_tcp_send, -1),
};

HookTable<IOT_NETCFG_HOOKS_S> g_table("provisioning", kUnset, kSlots);

}  // namespace

int iot_reg_netcfg_hooks(const IOT_NETCFG_HOOKS_S* hooks) {
  g_table.set(hooks);
  return 0;
}

const IOT_NETCFG_HOOKS_S& iot_netcfg(void) {
  return g_table.get();
}
