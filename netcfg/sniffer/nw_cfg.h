// Sniffer provisioning: hops channels, feeds captured frames to the decoders, reports the result.
#pragma once

#include <cstdint>

#include "base/wifi/wf_types.h"
#include "cloud/hooks/netcfg_hooks.h"  // WF_NW_CFG_INFO_S and WF_NW_CFG_FIN_CB

extern "C" {

// A decoder recognised a sender: (type, its source MAC or NULL, the BSSID or NULL, channel).
typedef void (*NW_CFG_LOCK_CB)(int type, const uint8_t* src_mac, const uint8_t* bssid, int channel);

// Decoder results: 0 a step completed, -931 the frame advanced the decoder, -1/-2 it did not
// fit.
enum { NW_CFG_ADVANCED = -931 };

// -2 for NULL; 0 without change when already running; -3 no memory; else the failing step.
int wf_nw_cfg_start(WF_NW_CFG_FIN_CB cb);
// Stops provisioning and frees its decoders and timers; safe when not running.
void wf_nw_cfg_stop(void);
// The hop period in ms (400 by default), taken at the next (re)initialisation.
void wf_nw_wifi_switch_signal_channel_time_set(int ms);

}  // extern "C"

namespace netcfg {
// Test view of the driver: the hop list (15 bytes) and its count, the locked channel (0 while
// hopping) and the locked decoder (0 both broadcast decoders, 1 packet-length, 2 AirKiss).
void nw_cfg_test_state(uint8_t* hop, uint8_t* hop_cnt, uint8_t* locked_chan, uint8_t* locked_dec);
}  // namespace netcfg
