/*
 * Holds the table that tells the gateway of a reset starting or failing. Neither call returns a
 * result, so the defaults need no value.
 */
#include "cloud/hooks/reset_hooks.h"

#include "base/hooks/hook_table.h"

namespace {

constexpr auto kSlots = HOOK_SLOTS(IOT_RESET_HOOKS_S, gw_reset_starting, gw_reset_failed);

const IOT_RESET_HOOKS_S kUnset = {
    HOOK_UNSET(gw_reset_starting),
    HOOK_UNSET(gw_reset_failed),
};

HookTable<IOT_RESET_HOOKS_S> g_table("gateway reset", kUnset, kSlots);

}  // namespace

int iot_reg_reset_hooks(const IOT_RESET_HOOKS_S* hooks) {
  g_table.set(hooks);
  return 0;
}

const IOT_RESET_HOOKS_S& iot_reset(void) {
  return g_table.get();
}
