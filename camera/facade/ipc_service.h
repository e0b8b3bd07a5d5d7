// Time, upgrade, low-power and provisioning helpers of the camera SDK's facade.
#pragma once

#include <cstdint>

#include "base/os/dns_cache.h"  // UNW_GETHOSTBYNAME_CB
#include "cloud/gw/upgrade.h"   // FW_UG_S, the firmware offer

extern "C" {

// Broken-down time: months 1..12, the full year.
typedef struct {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;  // 1..31
  int32_t tm_mon;   // 1..12
  int32_t tm_year;  // e.g. 2024
  int32_t tm_wday;  // 0 = Sunday
} IPC_TIME_S;

// Per chunk of the download: (offer, total length, offset, data, length, remaining out, user);
// a non-zero result aborts the download.
typedef int (*IPC_UPGRADE_DATA_CB)(const FW_UG_S* fw, uint32_t total_len, uint32_t offset,
                                   const uint8_t* data, uint32_t len, uint32_t* remain_len,
                                   void* pri_data);
// Once at the end: (offer, result 0 success, user).
typedef void (*IPC_UPGRADE_FINISH_CB)(const FW_UG_S* fw, int download_result, void* pri_data);

// Cloud time and zone offset. 0; -1 while not synced from the cloud or no zone is known; -2 for
// a missing out pointer.
int vexo_ipc_get_service_time(int32_t* time_utc, int32_t* time_zone);
// The same after one forced sync (a signed cloud call) when needed; that call's error if it fails.
int vexo_ipc_get_service_time_force(int32_t* time_utc, int32_t* time_zone);
// 0; -2 for no out pointer.
int vexo_ipc_get_utc_time(uint32_t* time_utc);
int vexo_ipc_get_utc_tm(IPC_TIME_S* tm);
// Local time of time_utc (0 = now): zone offset, one hour more inside summer time. 0; -2.
int vexo_ipc_get_local_time(uint32_t time_utc, IPC_TIME_S* tm);
int vexo_ipc_get_current_local_time(IPC_TIME_S* tm);
// 0 and *is_dls 1 inside daylight-saving time, else 0; -2 for no out pointer.
int vexo_ipc_check_in_dls(uint32_t time_utc, int32_t* is_dls);
int vexo_ipc_set_service_time(uint32_t new_time_utc);

int vexo_ipc_upgrade_start(const FW_UG_S* fw, IPC_UPGRADE_DATA_CB get_file_cb,
                           IPC_UPGRADE_FINISH_CB upgrd_nofity_cb, void* pri_data);
// 0, or -1 above 100; within the same or next second small steps are not sent.
int vexo_ipc_upgrade_progress_report(uint32_t percent);
// The upgrade status of a sub-device (dev_id) or of the gateway (NULL); the cloud call's result.
int vexo_ipc_upgrade_progress_status(const char* dev_id, uint8_t dev_type, int status);

int vexo_ipc_book_wakeup_topic(void);
// Fills the 9-byte wake-up packet; 0 on success.
int vexo_ipc_get_wakeup_data(uint8_t* wakeup_data_arr, uint32_t* p_len);
// The 2-byte low-power heartbeat F0 00. 0; -2 no buffer or *p_len below 2.
int vexo_ipc_get_heartbeat_data(uint8_t* data_arr, uint32_t* p_len);
// The MQTT socket, -1 when not connected.
int vexo_ipc_get_mqtt_socket_fd(void);

// Allows the next QR-code configuration; 0.
int vexo_ipc_qrcode_recon_init(void);
// Provisioning from a scanned QR-code text (JSON "s", "t", optional "p"); source must be 0; once
// until vexo_ipc_qrcode_recon_init. 0; -2 other source; -802 unparsable; -803 missing keys.
int vexo_ipc_direct_connect(const char* p_str, int source);

// Sends the router's credentials and a binding token to other devices by multicast; the SSID
// NULL takes the stored router. The sender's result, or the token error.
int vexo_ipc_thing_config_start(const char* ssid, const char* passwd, int fetch_token, int timeout);
void vexo_ipc_thing_config_stop(void);
// 0; -4 outside 100..2000 ms.
int vexo_ipc_set_channel_hop_time(uint32_t ms);

// MQTT 305 {"type":"echo_chrome_warn",...}; 0.
int vexo_ipc_report_living_msg(int error_code, int value);
// MQTT 303 {"cmd":"startup_notify"}; 0, -1 when it cannot be built.
int vexo_ipc_report_p2p_msg(void);

// 0 unregistered, 1 registered, 2 activated.
int vexo_ipc_get_active_stat(void);
// 1 when connected to the cloud, else 0.
int vexo_ipc_get_cloud_online(void);
int vexo_ipc_reg_gethostbyname(UNW_GETHOSTBYNAME_CB cb);

// Free plus cached memory in kilobytes; 0, -1 when "/proc/meminfo" cannot be read.
int __get_free_memory(uint32_t* free_kb);

// What the facade asks of provisioning (multicast thing configuration, the sniffer's hop time),
// registered by that side; until then each call logs once and answers -1 (a void call does
// nothing).
typedef struct {
  int (*thing_config_start)(const char* ssid, const char* passwd, const char* token, int timeout);
  void (*thing_config_stop)(void);
  void (*wf_nw_wifi_switch_signal_channel_time_set)(uint32_t ms);
} IPC_NETCFG_OPS_S;
// Copies the table (NULL forgets it).
void vexo_ipc_set_netcfg_ops(const IPC_NETCFG_OPS_S* ops);

}  // extern "C"
