// Access-point provisioning on UDP port 6669 and the LAN discovery-skip flag.
#pragma once

#include <cstdint>

#include "cloud/hooks/netcfg_hooks.h"  // LAN_AP_NW_CFG_FIN_CB

extern "C" {

// 0 (also when already started); -3 NULL callback or no memory; -1 socket; thread error.
int lan_ap_nw_cfg_start(LAN_AP_NW_CFG_FIN_CB finish_cb);
// Ends the listener; may run on the listener's own thread (from its finish callback).
void lan_ap_nw_cfg_stop(void);
// Sets the discovery-skip flag under the LAN mutex; 0.
int lan_set_disc_skip(int flag);

}  // extern "C"

namespace netcfg {
// The UDP port the listener is bound to (the setting may ask for any free port); 0 when none.
uint16_t lan_ap_nw_cfg_port();
}  // namespace netcfg
