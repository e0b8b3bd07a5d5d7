// Sniffer provisioning: hops channels, feeds captured frames to the decoders, reports the result.
#pragma once

#include "cloud/hooks/netcfg_hooks.h"  // WF_NW_CFG_INFO_S and WF_NW_CFG_FIN_CB

extern "C" {

// -2 for NULL; 0 without change when already running; -3 no memory; else the failing step.
int wf_nw_cfg_start(WF_NW_CFG_FIN_CB cb);
// Stops provisioning and frees its decoders and timers; safe when not running.
void wf_nw_cfg_stop(void);

}  // extern "C"
