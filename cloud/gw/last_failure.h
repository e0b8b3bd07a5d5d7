// The last provisioning or activation failure, kept so that a user can see what to fix.
#pragma once

typedef struct {
  char stage[16];   // "router" (station), "region" (cloud address with the token), "activation"
  int code;         // the SDK's code
  char reason[64];  // what it means for the user
} GW_LAST_FAILURE_S;

// Records a failure of stage with its code; the reason follows from the code.
void gw_last_failure_set(const char* stage, int code);
// Forgets it (the device came online).
void gw_last_failure_clear(void);
// 0 with *out filled when a failure is recorded, -1 when there is none.
int gw_last_failure_get(GW_LAST_FAILURE_S* out);
// The user's words for an SDK code of provisioning or activation.
const char* gw_failure_reason(int code);
