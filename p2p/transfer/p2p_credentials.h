// The peer-to-peer credential calls the cloud connection reaches through its hooks (reset and
// MQTT permit).
#pragma once

extern "C" {

// Empties the stored "p2p_auth_info", "p2p_pwd" and "p2p_type"; 0 when the last write succeeded.
int iot_gw_reset_cb(void);

// 0 once the device's peer-to-peer password is in place (kept, or made and registered with the
// cloud); -1 while registering a new one fails. Asked before each MQTT connection step.
int iot_permit_mqtt_connect_cb(void);

}  // extern "C"
