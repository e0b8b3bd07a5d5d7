// The AirKiss broadcast decoder (lengths of broadcast frames carry SSID, password and a random
// byte) and the AirKiss LAN messages (UDP 12476 and 10000) that follow provisioning.
#pragma once

#include <atomic>
#include <cstdint>

#include "netcfg/sniffer/nw_cfg.h"

extern "C" {

// -2 unless both callbacks are given; -3 no memory; 0 with a cleared context.
int ak_bc_init(NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB finish_cb, const WF_AP_INFO_S* ap_list,
               uint32_t ap_count);
// One broadcast data frame of a direction (0 to the access point, 1 from it): 0, -931, -1, -2.
int ak_bc_frame_parse(const uint8_t* sa, const uint8_t* bssid, uint16_t len, int channel,
                      int direction);
// One MIMO record (the further byte plays no part).
int __mimo_ak_bc_hd_parse(int8_t rssi, int32_t type, uint8_t further, uint16_t len, int channel);
// The random byte received with the credentials, or -1 before decoding has finished.
int ak_bc_get_random(void);
void ak_bc_exit(void);

// 1 once the phone's activation request has arrived on UDP 12476, else 0.
int ak_lan_is_airlink_start(void);
// Builds the discovery packet once per process: 0; -801 JSON; -3 no memory.
int ak_lan_disc_pack_init(const char* device_type, const char* device_id);
// -2 no packet made yet; -1 socket; -701 broadcast refused; else 0 whatever the send gave.
int ak_lan_disc_pack_send(void);
// The random byte 10 times to UDP 10000: 0; -1 socket; -701 broadcast; -909 a send failed.
int ak_lan_nwc_fin_inform(int random);

}  // extern "C"

namespace netcfg {
// The receiver of "wechat_task": waits for the activation request until one comes, a receive
// fails, or *stop is set (wake_fd readable wakes it).
void ak_lan_rev_active_task(const std::atomic<bool>* stop, int wake_fd);
}  // namespace netcfg
