// Sniffer provisioning: hops channels, feeds captured frames to the decoders, reports the result.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum {
  WF_NW_CFG_EZ = 0,         // EZ multicast
  WF_NW_CFG_BROADCAST = 1,  // packet-length broadcast
  WF_NW_CFG_AIRKISS = 2,
} WF_NW_CFG_TYPE_E;

// The provisioning result; texts NUL-terminated; AirKiss leaves the token empty.
typedef struct WF_NW_CFG_INFO_S {
  char ssid[33];
  uint8_t s_len;
  char passwd[65];
  uint8_t p_len;
  char token[17];
  uint8_t t_len;
} WF_NW_CFG_INFO_S;
static_assert(sizeof(WF_NW_CFG_INFO_S) == 118);
static_assert(offsetof(WF_NW_CFG_INFO_S, passwd) == 34);
static_assert(offsetof(WF_NW_CFG_INFO_S, token) == 100);

// Called once, on the provisioning thread, by the decoder that completed.
typedef void (*WF_NW_CFG_FIN_CB)(int type, WF_NW_CFG_INFO_S* info);

// -2 for NULL; 0 without change when already running; -3 no memory; else the failing step.
int wf_nw_cfg_start(WF_NW_CFG_FIN_CB cb);
// Stops provisioning and frees its decoders and timers; safe when not running.
void wf_nw_cfg_stop(void);

}  // extern "C"
