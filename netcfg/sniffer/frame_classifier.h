// The sniffer's frame classifier: each captured 802.11 frame (radio header removed) goes to the
// callback of its kind: beacon, MIMO record, multicast or broadcast data.
#pragma once

#include <cstdint>

#include "base/wifi/wf_types.h"

extern "C" {

// The record after the 0xFF marker of a pseudo frame (little-endian on the wire): i8 rssi,
// 3 unused bytes, i32 type (the capture window, 0 or 1), u16 len, u8 channel, u8 further byte.
typedef struct {
  int8_t rssi;
  int32_t type;
  uint16_t len;
  uint8_t channel;
  uint8_t further;
} MIMO_REC_S;
enum { MIMO_REC_LEN = 12 };

// direction: 0 to the access point, 1 from it; seq the frame's 12-bit sequence number.
typedef void (*SNIFFER_BC_CB)(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid,
                              uint16_t len, int direction, uint16_t seq);
typedef void (*SNIFFER_MC_CB)(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid,
                              uint16_t len);
typedef void (*SNIFFER_MIMO_CB)(const MIMO_REC_S* rec, uint16_t len);
typedef void (*SNIFFER_BEACON_CB)(const char* ssid, uint8_t ssid_len, const uint8_t* bssid,
                                  uint8_t channel);

// -2 unless all four are given; sets work mode 1 (its error returned) and starts capturing.
int wf_sniffer_register_cb(SNIFFER_BC_CB bc, SNIFFER_MC_CB mc, SNIFFER_MIMO_CB mimo,
                           SNIFFER_BEACON_CB beacon);
// Stops capturing; the callbacks are forgotten only when that succeeded; its result.
int wf_sniffer_unregister_cb(void);
// The frame callback handed to the Wi-Fi adapter.
void __sniffer_cb(const uint8_t* frame, uint16_t len, uint16_t unused);

}  // extern "C"

namespace netcfg {

struct SnifferCbs {
  SNIFFER_BC_CB bc;
  SNIFFER_MC_CB mc;
  SNIFFER_MIMO_CB mimo;
  SNIFFER_BEACON_CB beacon;
};

// Classifies one frame and calls the matching callback; frames of another kind or too short
// for what they claim to be are dropped (logged at trace level).
void sniffer_classify(const uint8_t* frame, uint16_t len, const SnifferCbs& cbs);

// The per-direction sequence filter of broadcast frames: the first frame is taken; later ones
// only when seq lies 1 to 2048 ahead of the last one taken, modulo 4096 (repeats and older
// frames are dropped).
struct SeqFilter {
  bool seen = false;
  uint16_t last = 0;
  bool accept(uint16_t seq) {
    if (seen && !((static_cast<int>(last) - static_cast<int>(seq)) & 0x800)) return false;
    seen = true;
    last = seq;
    return true;
  }
};

// The Wi-Fi adapter calls provisioning makes; tests put their own radio in its place.
struct NwCfgWifiOps {
  int (*all_ap_scan)(WF_AP_INFO_S** ap_ary, uint32_t* num);
  int (*release_ap)(WF_AP_INFO_S* ap);
  int (*set_cur_channel)(uint8_t chan);
  int (*get_cur_channel)(uint8_t* chan);
  int (*sniffer_set)(int en, WF_SNIFFER_CB cb);
  int (*wk_mode_set)(WF_WK_MODE_E mode);
  int (*station_disconnect)(void);
};
// NULL puts the Wi-Fi adapter back.
void nw_cfg_set_wifi_ops(const NwCfgWifiOps* ops);
const NwCfgWifiOps& nw_cfg_wifi();

}  // namespace netcfg
