// Fuzzes the data-point command intake: any JSON object against a small model.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/dp/dp_internal.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "cloud/records/hash_map.h"

namespace {
const char* kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":8}},
 {"id":4,"mode":"rw","property":{"type":"enum","range":["a","b"]}},
 {"id":5,"mode":"rw","type":"raw"},{"id":6,"mode":"rw","property":{"type":"bitmap","maxlen":4}}])";
bool g_ready = false;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready) {
    GW_CNTL_S* g = get_gw_cntl();
    g->dev_map = hash_map_create(5, nullptr, nullptr);
    snprintf(g->gw_if.id, sizeof g->gw_if.id, "gw1");
    g->gw_wsm.stat = 2;
    GW_VIEW_S v{};
    snprintf(v.dev_id, sizeof v.dev_id, "gw1");
    v.wsm_stat = 2;
    gw_view_set(&v);
    DEV_DESC_IF_S ddi{};
    snprintf(ddi.id, sizeof ddi.id, "gw1");
    ddi.bind = 1;
    __gw_lc_bind_device(&ddi, kSchema);
    g_ready = true;
  }
  std::string text((const char*)data, size);
  // The input as a whole command, and as the "dps" object of one (reaches the value checks
  // without having to find the wrapper first).
  for (const std::string& t : {text, "{\"dps\":" + text + "}"}) {
    cJSON* root = cJSON_Parse(t.c_str());
    if (!root) continue;
    SF_GW_DEV_CMD_S cmd{(uint8_t)(size & 3), root};
    sf_handle_dev_cmd(&cmd);  // owns and deletes root
  }
  return 0;
}
