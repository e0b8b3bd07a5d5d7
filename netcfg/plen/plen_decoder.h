// The packet-length broadcast decoder: SSID, password and token carried in the lengths of
// broadcast frames, with a guide of lengths x, x+2, x+5, x+9.
#pragma once

#include <cstdint>

#include "netcfg/sniffer/nw_cfg.h"

extern "C" {

// -2 unless both callbacks are given; -3 no memory; 0 with a cleared context.
int plen_bc_init(NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB finish_cb, const WF_AP_INFO_S* ap_list,
                 uint32_t ap_count);
// One broadcast data frame of a direction (0 to the access point, 1 from it): 0, -931, -1;
// -2 for a channel outside 1 to 14 or no context.
int __plen_bc_hd_parse(const uint8_t* sa, const uint8_t* bssid, uint16_t len, int channel,
                       int direction);
// One MIMO record (the further byte plays no part).
int __mimo_plen_bc_hd_parse(int8_t rssi, int32_t type, uint8_t further, uint16_t len, int channel);
void plen_bc_exit(void);

}  // extern "C"
