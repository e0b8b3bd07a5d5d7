// Fuzzes a data-point command from the cloud all the way into the application's handlers: any
// JSON as a command and as a query, checked by the engine against the gateway's model, then
// dispatched through the handler table.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/cloud/cloud_main.h"
#include "app/dp/data_points.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/dp_internal.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "cloud/records/hash_map.h"
#include "core/board/peripherals.h"
#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "platform/board/board.h"
#include "platform/device_root.h"
#include "temp_folder.h"

namespace {

// The gateway's model: the type of each data point (enums with their number of names).
const uint8_t kBool[] = {101, 103, 104, 105, 107, 111, 112, 116, 132, 134, 138, 139, 140,
                         141, 142, 143, 148, 150, 161, 168, 170, 174, 232, 241, 242};
const uint8_t kValue[] = {110, 117, 145, 147};
const uint8_t kString[] = {109, 136, 169, 177, 178, 231};
const struct {
  uint8_t id, names;
} kEnum[] = {{106, 3}, {108, 3}, {119, 8},  {146, 2},  {151, 2}, {175, 2},
             {176, 2}, {179, 3}, {190, 10}, {199, 10}, {239, 2}, {240, 2}};

std::string schema() {
  cJSON* a = cJSON_CreateArray();
  auto add = [&](int id, cJSON* prop) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", id);
    cJSON_AddStringToObject(o, "mode", "rw");
    cJSON_AddStringToObject(o, "type", "obj");
    cJSON_AddItemToObject(o, "property", prop);
    cJSON_AddItemToArray(a, o);
  };
  auto typed = [](const char* t) {
    cJSON* p = cJSON_CreateObject();
    cJSON_AddStringToObject(p, "type", t);
    return p;
  };
  for (int id : kBool) add(id, typed("bool"));
  for (int id : kValue) {
    cJSON* p = typed("value");
    cJSON_AddNumberToObject(p, "min", 0);
    cJSON_AddNumberToObject(p, "max", 1000000);
    add(id, p);
  }
  for (int id : kString) {
    cJSON* p = typed("string");
    cJSON_AddNumberToObject(p, "maxlen", 255);
    add(id, p);
  }
  for (const auto& e : kEnum) {
    cJSON* p = typed("enum");
    cJSON* r = cJSON_AddArrayToObject(p, "range");
    for (int i = 0; i < e.names; ++i)
      cJSON_AddItemToArray(r, cJSON_CreateString(std::to_string(i).c_str()));
    add(e.id, p);
  }
  char* text = cJSON_PrintUnformatted(a);
  std::string s = text;
  cJSON_free(text);
  cJSON_Delete(a);
  return s;
}

// Reports end here: every string handed over is a whole C string.
int check_report(const char*, uint8_t, int type, void* value, uint32_t) {
  if (!value) abort();
  if (type == PROP_STR || type == PROP_ENUM) (void)strlen(static_cast<const char*>(value));
  return 0;
}

// Waits take no time, so the gate's and the format's threads end at once.
const APP_CLOCK_OPS_S kNoWait{[] { return uint64_t(1); }, [](uint32_t) {},
                              [] { return time_t(1781265600); }, [](time_t) { return 0; }};

void setup() {
  plat::set_device_root(fuzz_temp_folder("gw_fuzz_dp"));
  plat::board_reset();
  InitBoardGpio();
  AppClockInstall(&kNoWait);
  gDeviceState.OrderQueueId.store(-1);  // bus orders are refused, not queued
  gDeviceState.TalkQueueId.store(-1);
  VEXO_APP_Set_Media_Info();
  VEXO_APP_Init_Ring_Buffer();
  DpSetReporter(check_report);
  gMqttOnline = 1;

  GW_CNTL_S* g = get_gw_cntl();
  g->dev_map = hash_map_create(5, nullptr, nullptr);
  snprintf(g->gw_if.id, sizeof g->gw_if.id, "gw1");
  g->gw_wsm.stat = 2;
  g->cbs.dev_obj_dp_cb = dp_cmd_dispatch;
  g->cbs.dev_dp_query_cb = dp_query_dispatch;
  GW_VIEW_S v{};
  snprintf(v.dev_id, sizeof v.dev_id, "gw1");
  v.wsm_stat = 2;
  gw_view_set(&v);
  DEV_DESC_IF_S ddi{};
  snprintf(ddi.id, sizeof ddi.id, "gw1");
  ddi.bind = 1;
  __gw_lc_bind_device(&ddi, schema().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As the "dps" of a command, as a whole command, and as the ids of a query.
  for (const std::string& t : {"{\"dps\":" + text + "}", text}) {
    cJSON* root = cJSON_Parse(t.c_str());
    if (!root) continue;
    SF_GW_DEV_CMD_S cmd{DP_CMD_MQ, root};
    sf_handle_dev_cmd(&cmd);  // owns and deletes root
  }
  if (cJSON* ids = cJSON_Parse(text.c_str())) {
    sf_respone_obj_dp_query(nullptr, ids);
    cJSON_Delete(ids);
  }
  return 0;
}
