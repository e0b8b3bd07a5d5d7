// The EZ multicast decoder: SSID, password and token carried in the destination addresses
// 01:00:5E:xx:yy:zz of multicast frames.
#pragma once

#include <cstdint>

#include "netcfg/sniffer/nw_cfg.h"

extern "C" {

// "QZST01": the header's characters.
extern const char ez_head[7];
// Entry i: bits 0 to i set.
extern const uint32_t code_check_state[32];

// -2 unless both are given; -3 no memory; 0 with a cleared context.
int ez_mc_init(NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB finish_cb);
// One multicast frame: 0 a step completed; -931 while searching the header; -1 a frame that
// does not fit; -2 NULL address, no context or a channel outside 1 to 14.
int ez_mc_frame_parse(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t len,
                      int channel);
void ez_mc_exit(void);

}  // extern "C"
