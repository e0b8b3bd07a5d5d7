// What the cloud connection asks of the peer-to-peer side: the reset of its stored credentials
// and the permit before each MQTT connection step. The application's start-up registers the
// peer-to-peer side's table before the camera SDK starts.
#pragma once

extern "C" {

typedef struct {
  // Empties the stored peer-to-peer credentials; 0 when the last write succeeded.
  int (*iot_gw_reset_cb)(void);
  // 0 once the peer-to-peer password is in place, -1 while it cannot be; the MQTT connection
  // waits for 0.
  int (*iot_permit_mqtt_connect_cb)(void);
} IOT_P2P_HOOKS_S;

// Copies the table (NULL forgets it); 0. Until a slot is registered, its call logs once; the
// reset answers -1 and the permit 0: without a peer-to-peer side there is no password to wait for.
int iot_reg_p2p_hooks(const IOT_P2P_HOOKS_S* hooks);

}  // extern "C"

// The registered table, every slot callable.
const IOT_P2P_HOOKS_S& iot_p2p(void);
