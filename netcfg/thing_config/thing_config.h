// Multicast thing configuration: MQTT protocol 51 starts and stops the sender.
#pragma once

#include <cjson/cJSON.h>

extern "C" {

// "data"."stat" "start" (with "token", "timeout") or "stop"; returns 0.
int thing_config_mqc_handle(cJSON* root_json);

}  // extern "C"
