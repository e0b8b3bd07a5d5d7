// The keys of provisioning and LAN control, in one place: the LAN default, discovery and
// access-point keys (MD5 digests of 16-byte seeds), and the EZ/thing-configuration key.
#pragma once

#include <cstdint>

extern "C" {

// Each seed is a setting holding 32 hexadecimal digits (GW_LAN_KEY_SEED, GW_LAN_DISC_KEY_SEED,
// GW_LAN_AP_KEY_SEED) whose default is the built-in value; the key is MD5(seed).
// Commands 12 and 15 travel under the default LAN key before activation, so anyone who holds
// the firmware (or this file) can read and forge them then: the key hides, it does not
// authenticate.
void lan_key_default(uint8_t key[16]);
void lan_key_discovery(uint8_t key[16]);
void lan_key_ap(uint8_t key[16]);

// The AES-128 key of the password in EZ multicast provisioning ("k8d2m5qx7wz3np6h", a protocol
// constant every EZ sender shares), built from byte constants; the thing-configuration sender
// uses the same key, as its receivers are EZ decoders.
void ez_password_key(uint8_t key[16]);

}  // extern "C"
