// The peer-to-peer credentials are not built yet.
#include "base/log/not_built.h"
#include "p2p/transfer/p2p_credentials.h"

int iot_gw_reset_cb(void) {
  PR_NOT_BUILT();
  return -1;
}
// Without a peer-to-peer password to wait for, the MQTT connection is never held back, as the
// cloud connection needs on this host.
int iot_permit_mqtt_connect_cb(void) {
  PR_NOT_BUILT();
  return 0;
}
