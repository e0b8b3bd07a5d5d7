/*
 * Holds the table through which the cloud connection reaches the peer-to-peer side. Without a
 * registration the credentials reset reports failure, while the MQTT permit is granted so the
 * connection can proceed.
 */
#include "cloud/hooks/p2p_hooks.h"

#include "base/hooks/hook_table.h"

namespace {

constexpr auto kSlots = HOOK_SLOTS(IOT_P2P_HOOKS_S, iot_gw_reset_cb, iot_permit_mqtt_connect_cb);

const IOT_P2P_HOOKS_S kUnset = {
    HOOK_UNSET(iot_gw_reset_cb, -1),
    HOOK_UNSET(iot_permit_mqtt_connect_cb, 0),  // no peer-to-peer side, no password to wait for
};

HookTable<IOT_P2P_HOOKS_S> g_table("peer-to-peer", kUnset, kSlots);

}  // namespace

int iot_reg_p2p_hooks(const IOT_P2P_HOOKS_S* hooks) {
  g_table.set(hooks);
  return 0;
}

const IOT_P2P_HOOKS_S& iot_p2p(void) {
  return g_table.get();
}
