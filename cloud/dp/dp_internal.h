// Pieces the data-point engine shares between its command side and its report side.
#pragma once
#include <cstdint>
#include <string>

#include "base/workq/rfc_data.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/dp_types.h"

typedef struct cJSON cJSON;

// The current value of a DP as a JSON item (NULL for raw/file DPs).
cJSON* sf_dp_value_json(const DP_CNTL_S* dp);
DP_CNTL_S* sf_find_dp(DEV_CNTL_S* dev, uint8_t id);
// True when the device is the gateway itself.
bool sf_is_gw_dev(const DEV_CNTL_S* dev);

int __sf_add_devid_time_to_dpstr(DEV_CNTL_S* dev, const char* dps, const char* time, char** out);
int __sf_mk_rfc_msg_data(const char* text, uint32_t len, RFC_DATA_S** out);
// The reportable object values; the text is released with free().
char* __sf_pack_local_obj_data(DEV_CNTL_S* dev, uint32_t max_len, int add_devid, int* all_packed,
                               int reset_flow);
int __sf_response_query_obj_dp(DEV_CNTL_S* dev, const uint8_t* ids, uint32_t n);
// Runs one command on the calling thread (the "cmmod" thread runs it for send_gw_dev_cmd).
void sf_handle_dev_cmd(SF_GW_DEV_CMD_S* cmd);
// Unregisters the engine from "cmmod" and forgets its start (tests: a device restart).
void smart_frame_reset_for_restart(void);
// lan_dp_sata_report: -940 when no LAN client holds a connection.
int sf_lan_report(void* rfc, int len);
// One synchronisation pass (run on "cmmod" by the sync timer message).
void __tmm_dp_sync_cb(void);
