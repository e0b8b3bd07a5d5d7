// Handlers of the "cmmod" messages and timer messages of gw_cntl (registered at start).
#pragma once
#include "base/workq/msg_queue.h"

// Network-configuration modes, resets and log uploads.
void __gw_nw_lowpower_cb(MESSAGE_S* msg);
void __gw_nw_smt_cfg_cb(MESSAGE_S* msg);
void __gw_nw_smt_cfg_stop_cb(MESSAGE_S* msg);
void __gw_nw_ap_cfg_cb(MESSAGE_S* msg);
void __gw_nw_ap_cfg_stop_cb(MESSAGE_S* msg);
void __wf_reset_cb(MESSAGE_S* msg);
void __gw_unregister_cb(MESSAGE_S* msg);
void __gw_unactive_cb(MESSAGE_S* msg);
void __gw_upload_log_cb(MESSAGE_S* msg);
void __tmm_short_cb(TM_MSG_S* tm);
void __tmm_long_cb(TM_MSG_S* tm);
void __gw_connect_monitor__cb(TM_MSG_S* tm);
void __gw_rst_log__cb(TM_MSG_S* tm);
// Activation.
void __gw_net_conn_cb(MESSAGE_S* msg);
void __gw_actived_cb(MESSAGE_S* msg);
void __tmm_get_url_cfg_cb(TM_MSG_S* tm);
void __tmm_gw_register_cb(TM_MSG_S* tm);
void __tmm_gw_actv_cb(TM_MSG_S* tm);
void __gw_ug_cfg_cb(TM_MSG_S* tm);
// Upgrade.
void __get_upgrd_if_cb(MESSAGE_S* msg);
void __tmm_gw_if_sync_cb(TM_MSG_S* tm);
void __gw_fw_ug__cb(TM_MSG_S* tm);
// Soft-AP set-up shared by the station-connect step.
int __wf_ap_config(void);
// Callbacks that gw_cntl_init installs before the first step can run (the factory reset of the
// records during init still happens before, so its status 2 reaches no callback).
void gw_cntl_set_pending_cbs(const void* cbs);
