#include "cloud/hooks/p2p_hooks.h"

#include "cloud/hooks/hook_table.h"

namespace {

const IOT_P2P_HOOKS_S kUnset = {
    [] {
      iot_hook_unset("iot_gw_reset_cb");
      return -1;
    },
    [] {
      iot_hook_unset("iot_permit_mqtt_connect_cb");
      return 0;
    },
};

IotHookTable<IOT_P2P_HOOKS_S>& table() {
  return iot_hook_table_of(kUnset);
}

}  // namespace

int iot_reg_p2p_hooks(const IOT_P2P_HOOKS_S* hooks) {
  using H = IOT_P2P_HOOKS_S;
  table().set(hooks, &H::iot_gw_reset_cb, &H::iot_permit_mqtt_connect_cb);
  return 0;
}

IOT_P2P_HOOKS_S iot_p2p(void) {
  return table().get();
}
