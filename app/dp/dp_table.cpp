// The data-point table and its dispatchers.
#include <cstdio>

#include "app/dp/data_points.h"
#include "app/dp/dp_handlers.h"

// Maps data-point ids to handlers and runs them for the cloud's commands and queries. Both
// dispatchers walk their list in order on the calling thread, look each id up with find_row and
// skip ids without a row. A command hands its handler the data point, a query hands it nullptr.
// Rows need no numeric order, but DP_HANDLER_COUNT must match their number: a spare row would hold
// id 0 and a null handler.
const DP_HANDLER_S gDpHandlerTable[DP_HANDLER_COUNT] = {
    {105, handle_DP_SLEEP_MODE},
    {101, handle_DP_LIGHT_ONOFF},
    {103, handle_DP_FLIP_ONOFF},
    {104, handle_DP_WATERMARK_ONOFF},
    {107, handle_DP_WDR_ONOFF},
    {108, handle_DP_NIGHT_MODE},
    {134, handle_DP_ALARM_ON_OFF},
    {106, handle_DP_ALARM_SEN},
    {168, handle_DP_ALARM_ZONE_ON_OFF},
    {169, handle_DP_ALARM_ZONE_DRAW},
    {110, handle_DP_SD_STATUS},
    {109, handle_DP_SD_STORAGE},
    {150, handle_DP_SD_RECORD_ON_OFF},
    {151, handle_DP_SD_RECORD_MODE},
    {112, handle_DP_SD_UMOUNT},
    {111, handle_DP_SD_FORMAT},
    {117, handle_DP_SD_FORMAT_STATUS},
    {119, handle_DP_PTZ_MOVE},
    {116, handle_DP_PTZ_STOP},
    {132, handle_DP_PTZ_CHECK},
    {161, handle_DP_TRACK_ENABLE},
    {170, handle_DP_HUMAN_FILTER},
    {175, handle_DP_PATROL_MODE},
    {174, handle_DP_PATROL_SWITCH},
    {176, handle_DP_PATROL_TMODE},
    {177, handle_DP_PATROL_TIME},
    {179, handle_DP_PATROL_STATE},
    {178, handle_DP_PRESET_SET},
    {190, handle_DP_BIND_MOVE},
    {199, handle_DP_BIND_POS},
    {136, handle_DP_DOOR_BELL},
    {138, handle_DP_BLUB_ON_OFF},
    {139, handle_DP_NOT_IMPLEMENTED},
    {140, handle_DP_NOT_IMPLEMENTED},
    {141, handle_DP_NOT_IMPLEMENTED},
    {142, handle_DP_NOT_IMPLEMENTED},
    {143, handle_DP_NOT_IMPLEMENTED},
    {145, handle_DP_BATTERY},
    {146, handle_DP_POWER_MODE},
    {147, handle_DP_147},
    {148, handle_DP_LOCK},
    {232, handle_DP_GATE_LOCK},
    {231, handle_DP_SWITCH_CHANNEL},
    {241, handle_DP_DOOR1_UNLOCK},
    {242, handle_DP_DOOR2_UNLOCK},
};

namespace {
// Linear search where the first match wins, so a second row with the same id would never run.
const DP_HANDLER_S* find_row(uint8_t dp_id) {
  for (const auto& row : gDpHandlerTable)
    if (row.dp_id == dp_id) return &row;
  return nullptr;
}
}  // namespace

void dp_cmd_dispatch(const RECV_OBJ_DP_S* dp) {
  if (!dp) return;
  for (uint32_t i = 0; i < dp->dps_cnt; ++i) {
    const DP_HANDLER_S* row = find_row(dp->dps[i].dpid);
    // With ids 104, 200 and 134, the watermark handler runs, 200 is passed over, then the alarm
    // handler runs. The pointer leads into the caller's own list.
    if (row) row->handler(&dp->dps[i]);
  }
}

void dp_query_dispatch(const DP_QRY_S* query) {
  if (!query) return;
  for (uint32_t i = 0; i < query->cnt; ++i) {
    const DP_HANDLER_S* row = find_row(query->dpid[i]);
    // The same handler serves both directions: a query for 109 calls
    // handle_DP_SD_STORAGE(nullptr), so handlers in the table must accept a null pointer.
    if (row) row->handler(nullptr);
  }
}
