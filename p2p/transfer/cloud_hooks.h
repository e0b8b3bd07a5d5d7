// Hands the cloud connection the peer-to-peer side's credential hooks.
#pragma once

extern "C" {

// Registers the table of cloud/hooks/p2p_hooks.h; the application's start-up calls it before the
// camera SDK starts, so the first MQTT connection step already asks for the password. 0.
int p2p_reg_cloud_hooks(void);

}  // extern "C"
