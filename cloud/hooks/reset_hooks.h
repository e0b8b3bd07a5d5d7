// What the cloud connection tells the gateway of its own resets (the unactivation and the factory
// reset, asked for by the cloud or started locally): that one starts, from the moment it is
// asked for and before anything is called or wiped, and that one failed and the gateway goes on.
// In between, the gateway refuses a provisioning: the reset would wipe it. The application
// registers the table at start-up.
#pragma once

extern "C" {

typedef struct {
  void (*gw_reset_starting)(void);
  // Once for each start that ends without a reset (the message could not be posted, or the
  // reset step failed, or the cloud's command handed over to the reset it posted); a reset that
  // succeeds ends with the gateway's restart.
  void (*gw_reset_failed)(void);
} IOT_RESET_HOOKS_S;

// Copies the table (NULL forgets it); 0. Until a slot is registered, its call logs once and does
// nothing.
int iot_reg_reset_hooks(const IOT_RESET_HOOKS_S* hooks);

}  // extern "C"

// The registered table, every slot callable.
const IOT_RESET_HOOKS_S& iot_reset(void);
