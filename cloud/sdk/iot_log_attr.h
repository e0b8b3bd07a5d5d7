// The cloud layer's log settings and small identity getters offered to the camera services.
#pragma once
#include <cstdint>
#include <cstdio>

// Global log threshold (0 errors only .. 5 trace). The GW_CLOUD_LOG setting, when given, wins.
int vexo_iot_set_log_attr(int level);
// Every line also goes to this file (NULL stops it).
int vexo_iot_set_log_file(FILE* file);
// Millisecond time stamps in line headers.
int vexo_iot_set_log_ms_time(int on);
// The device id text (empty before activation).
const char* vexo_iot_get_gw_id(void);
// 0 unregistered, 1 registered, 2 activated.
uint8_t vexo_iot_get_active_stat(void);
