// The gateway's registration fills every slot of every table through which a lower layer calls up:
// a slot left empty would answer its not-set default in the product.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/startup/layer_hooks.h"
#include "base/hooks/hook_table.h"
#include "cloud/gw/gw_links.h"
#include "cloud/hooks/netcfg_hooks.h"

namespace {

// What the gateway registers: the layers' tables at start-up, and the cloud's own calls up (the
// control channel's handlers, the log service's outlets), which the cloud fills itself as it
// starts (gw_log_install before the log service, gw_mqc_install before the control channel)
// rather than RegisterLayerHooks, so cloud fixtures get them without the application.
void register_like_the_gateway() {
  RegisterLayerHooks();
  gw_log_install();
  gw_mqc_install();
}

std::string hook_slot_list(const std::vector<const char*>& names) {
  std::string out;
  for (const char* n : names) out += std::string(out.empty() ? "" : " ") + n;
  return out;
}

TEST(GatewayHookTables, RegistrationFillsEverySlot) {
  register_like_the_gateway();
  std::set<std::string> owners;
  for (const HookTableBase* t : hook_tables()) {
    owners.insert(t->owner());
    EXPECT_EQ(hook_slot_list(t->empty_slots()), "")
        << "empty slots of the " << t->owner() << " table";
    EXPECT_EQ(hook_slot_list(t->slots_without_default()), "")
        << "slots of the " << t->owner() << " table without a not-set default";
  }
  // Every table the gateway's layers own is linked in and checked.
  for (const char* owner :
       {"application core", "media", "camera facade", "camera services", "peer-to-peer",
        "provisioning", "control channel", "log service", "gateway reset"})
    EXPECT_EQ(owners.count(owner), 1u) << owner;
}

// The check above names a slot the product leaves empty: here the provisioning side's signaling
// reply is left out of its registration.
TEST(GatewayHookTables, ASlotLeftEmptyIsNamed) {
  register_like_the_gateway();
  const IOT_NETCFG_HOOKS_S full = iot_netcfg();
  IOT_NETCFG_HOOKS_S partial = full;
  partial.lan_ipc_tcp_send = nullptr;
  iot_reg_netcfg_hooks(&partial);
  for (const HookTableBase* t : hook_tables()) {
    const std::string expected =
        std::string(t->owner()) == "provisioning" ? "lan_ipc_tcp_send" : "";
    EXPECT_EQ(hook_slot_list(t->empty_slots()), expected) << t->owner();
  }
  EXPECT_EQ(iot_netcfg().lan_ipc_tcp_send("x", 1), -1);  // the not-set default answers
  iot_reg_netcfg_hooks(&full);  // the tests after this one in the same process find it whole
}

}  // namespace
