// The handlers of the data-point table. Each takes the command's data point, or nullptr for a
// query, which only reports the state the data point has (when it has one).
#pragma once
#include "cloud/records/dp_types.h"

// Settings and the camera functions this device does not have (dp_handlers.cpp).
void handle_DP_SLEEP_MODE(const OBJ_DP_S* dp);
void handle_DP_LIGHT_ONOFF(const OBJ_DP_S* dp);
void handle_DP_FLIP_ONOFF(const OBJ_DP_S* dp);
void handle_DP_WATERMARK_ONOFF(const OBJ_DP_S* dp);
void handle_DP_WDR_ONOFF(const OBJ_DP_S* dp);
void handle_DP_NIGHT_MODE(const OBJ_DP_S* dp);
void handle_DP_ALARM_ON_OFF(const OBJ_DP_S* dp);
void handle_DP_ALARM_SEN(const OBJ_DP_S* dp);
void handle_DP_ALARM_ZONE_ON_OFF(const OBJ_DP_S* dp);
void handle_DP_ALARM_ZONE_DRAW(const OBJ_DP_S* dp);
void handle_DP_SD_RECORD_ON_OFF(const OBJ_DP_S* dp);
void handle_DP_SD_RECORD_MODE(const OBJ_DP_S* dp);
void handle_DP_PTZ_MOVE(const OBJ_DP_S* dp);
void handle_DP_PTZ_STOP(const OBJ_DP_S* dp);
void handle_DP_PTZ_CHECK(const OBJ_DP_S* dp);
void handle_DP_TRACK_ENABLE(const OBJ_DP_S* dp);
void handle_DP_HUMAN_FILTER(const OBJ_DP_S* dp);
void handle_DP_PATROL_MODE(const OBJ_DP_S* dp);
void handle_DP_PATROL_SWITCH(const OBJ_DP_S* dp);
void handle_DP_PATROL_TMODE(const OBJ_DP_S* dp);
void handle_DP_PATROL_TIME(const OBJ_DP_S* dp);
void handle_DP_PATROL_STATE(const OBJ_DP_S* dp);
void handle_DP_PRESET_SET(const OBJ_DP_S* dp);
void handle_DP_BIND_MOVE(const OBJ_DP_S* dp);
void handle_DP_BIND_POS(const OBJ_DP_S* dp);
void handle_DP_DOOR_BELL(const OBJ_DP_S* dp);
void handle_DP_BLUB_ON_OFF(const OBJ_DP_S* dp);
void handle_DP_NOT_IMPLEMENTED(const OBJ_DP_S* dp);
void handle_DP_BATTERY(const OBJ_DP_S* dp);
void handle_DP_POWER_MODE(const OBJ_DP_S* dp);
void handle_DP_147(const OBJ_DP_S* dp);

// The SD card, doors, gate and channels (dp_actions.cpp).
void handle_DP_SD_STATUS(const OBJ_DP_S* dp);
void handle_DP_SD_STORAGE(const OBJ_DP_S* dp);
void handle_DP_SD_UMOUNT(const OBJ_DP_S* dp);
void handle_DP_SD_FORMAT(const OBJ_DP_S* dp);
void handle_DP_SD_FORMAT_STATUS(const OBJ_DP_S* dp);
void handle_DP_LOCK(const OBJ_DP_S* dp);
void handle_DP_GATE_LOCK(const OBJ_DP_S* dp);
void handle_DP_SWITCH_CHANNEL(const OBJ_DP_S* dp);
void handle_DP_DOOR1_UNLOCK(const OBJ_DP_S* dp);
void handle_DP_DOOR2_UNLOCK(const OBJ_DP_S* dp);
