// A gateway device with a small data-point model, served to the engine through the device
// table's lookups, and the application callbacks that record what they receive.
#pragma once
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/mem/mem_pool.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "cloud/records/hash_map.h"
#include "cloud/tests/cmmod_test_util.h"

namespace dpfix {

inline const char* kSchema = R"([
 {"id":1,"mode":"rw","type":"obj","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100,"scale":0}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":5}},
 {"id":101,"mode":"rw","property":{"type":"enum","range":["a","b","auto"]}},
 {"id":5,"mode":"rw","type":"raw"},
 {"id":6,"mode":"ro","property":{"type":"bitmap","maxlen":8}},
 {"id":7,"mode":"wr","property":{"type":"bool"}},
 {"id":8,"mode":"ro","trigger":"direct","property":{"type":"bool"}},
 {"id":9,"mode":"ro","stat":"total","property":{"type":"value","min":0,"max":1000}}
])";

struct Seen {
  std::mutex mu;
  std::vector<std::string> obj;  // "cmd_tp dtt cid | id:type:value ..."
  std::vector<std::string> raw;
  std::vector<std::string> qry;
  std::vector<std::string> order;
};
inline Seen& seen() {
  static Seen s;
  return s;
}

inline void on_obj(const RECV_OBJ_DP_S* d) {
  std::string s = std::to_string(d->cmd_tp) + " " + std::to_string(d->dtt_tp) + " " +
                  (d->cid ? d->cid : "-") + " |";
  for (uint32_t i = 0; i < d->dps_cnt; i++) {
    const OBJ_DP_S& e = d->dps[i];
    s += " " + std::to_string(e.dpid) + ":" + std::to_string(e.type) + ":" +
         (e.type == PROP_STR ? std::string(e.value.dp_str) : std::to_string(e.value.dp_value));
  }
  std::lock_guard<std::mutex> lk(seen().mu);
  seen().obj.push_back(s);
  seen().order.push_back("obj");
}
inline void on_raw(const RECV_RAW_DP_S* d) {
  std::lock_guard<std::mutex> lk(seen().mu);
  seen().raw.push_back(std::to_string(d->dpid) + ":" + std::string((const char*)d->data, d->len));
}
inline void on_qry(const DP_QRY_S* q) {
  std::string s = std::string(q->cid ? q->cid : "-") + " " + std::to_string(q->cnt);
  std::lock_guard<std::mutex> lk(seen().mu);
  seen().qry.push_back(s);
}

// A device bound into the device table with the fixture's schema; the gateway's own id is set
// in the control record and the identity view.
inline void ensure_table(const char* gw_id) {
  GW_CNTL_S* g = get_gw_cntl();
  gw_dev_lock();
  if (!g->dev_map) g->dev_map = hash_map_create(5, nullptr, nullptr);
  gw_dev_unlock();
  // Written once: other threads read these fields without a lock, as the device does.
  gw_cntl_rec_lock();
  if (strcmp(g->gw_if.id, gw_id) != 0) snprintf(g->gw_if.id, sizeof g->gw_if.id, "%s", gw_id);
  if (g->gw_wsm.stat != 2) g->gw_wsm.stat = 2;
  if (g->gw_wsm.nc_tp != 2)
    g->gw_wsm.nc_tp = 2;  // station provisioned: status follows station and MQTT
  gw_cntl_rec_unlock();
  set_gw_ext_stat(2);
}

struct Device {
  DEV_CNTL_S* dev = nullptr;
  std::string id;
  explicit Device(const char* dev_id = "gw1", const char* schema = kSchema) : id(dev_id) {
    ensure_table("gw1");
    DEV_DESC_IF_S ddi{};
    snprintf(ddi.id, sizeof ddi.id, "%s", dev_id);
    ddi.bind = 1;
    __gw_lc_bind_device(&ddi, schema);
    dev = get_dev_cntl(dev_id);
  }
  ~Device() {
    // Steps of "cmmod" (sync pass, commands) may still look the device up.
    cmmod_drain();
    gw_lc_unbind_device(id.c_str());
    __tmm_dev_delete(nullptr);  // the deferred free, at once
  }
  // Report state read under the device lock (acknowledgements arrive on other threads).
  uint8_t pv(uint8_t dpid) {
    gw_dev_lock();
    DP_CNTL_S* p = dp(dpid);
    uint8_t v = p ? p->pv_stat : 0xFF;
    gw_dev_unlock();
    return v;
  }
  DP_CNTL_S* dp(uint8_t dpid) {
    for (uint8_t i = 0; dev && i < dev->dp_num; i++)
      if (dev->dp[i].dp_desc.dp_id == dpid) return &dev->dp[i];
    return nullptr;
  }
};

inline void install(Device&, const char* gw_id = "gw1") {
  // The JSON library takes its memory from Malloc, as in the gateway: a text released with the
  // wrong allocator then fails here, not only on the device.
  static cJSON_Hooks hooks{[](size_t n) { return Malloc(n); }, [](void* p) { Free(p); }};
  cJSON_InitHooks(&hooks);
  GW_VIEW_S v = gw_view_get();
  snprintf(v.dev_id, sizeof v.dev_id, "%s", gw_id);
  snprintf(v.local_key, sizeof v.local_key, "0123456789abcdef");
  snprintf(v.sec_key, sizeof v.sec_key, "seckey-of-gw1");
  v.wsm_stat = 2;
  gw_view_set(&v);
  get_gw_cntl()->cbs.dev_obj_dp_cb = on_obj;
  get_gw_cntl()->cbs.dev_raw_dp_cb = on_raw;
  get_gw_cntl()->cbs.dev_dp_query_cb = on_qry;
  std::lock_guard<std::mutex> lk(seen().mu);
  seen().obj.clear(), seen().raw.clear(), seen().qry.clear(), seen().order.clear();
}

}  // namespace dpfix
