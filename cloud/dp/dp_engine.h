// Data-point engine: commands and queries from MQTT, LAN and schedules, handed to the application.
#pragma once
#include <cstdint>
#include "cloud/records/dp_types.h"

typedef struct cJSON cJSON;

int smart_frame_init(void);
// Posts a copy of the record to the engine; on success the engine owns cmd->cmd_js.
int send_gw_dev_cmd(SF_GW_DEV_CMD_S* cmd);
int sf_respone_obj_dp_query(cJSON* cid_item, cJSON* dpid_item);
void sf_dp_sync_timer_start(void);
