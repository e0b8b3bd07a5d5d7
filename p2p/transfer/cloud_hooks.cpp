#include "p2p/transfer/cloud_hooks.h"

#include "cloud/hooks/p2p_hooks.h"
#include "p2p/transfer/p2p_credentials.h"

int p2p_reg_cloud_hooks(void) {
  static const IOT_P2P_HOOKS_S kHooks = {
      .iot_gw_reset_cb = iot_gw_reset_cb,
      .iot_permit_mqtt_connect_cb = iot_permit_mqtt_connect_cb,
  };
  return iot_reg_p2p_hooks(&kHooks);
}
