// Hands the cloud connection this side's functions for the calls it makes up into provisioning
// and LAN control.
#pragma once

extern "C" {

// Registers the table of cloud/hooks/netcfg_hooks.h; the application's start-up calls it before
// the camera SDK starts. 0.
int netcfg_reg_cloud_hooks(void);

}  // extern "C"
