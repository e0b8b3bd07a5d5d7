/*
 * Turns commands and queries into calls of the application's callbacks, and builds the report
 * texts and messages that carry values back. A command is posted to the engine's message id,
 * decoded against the device's DP table under the table lock, and handed over once the lock is
 * released. When a command changes nothing, the current values are sent back from here. The report
 * side uses the same helpers to find a DP, render its value, pack stored values and wrap the text
 * in a reference-counted record. smart_frame_init must succeed before commands can be posted or
 * the sync timer can run.
 */
#include "cloud/dp/dp_engine.h"
#include "cloud/port/cmmod.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/mem/mem_pool.h"
#include "base/timer/sys_timer.h"
#include "cloud/dp/dp_internal.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"

namespace {

// Marks the state in which no message id is held; posting and releasing both test for it.
const uint16_t kNoMsgId = 0xFFFF;

// Commands and the synchronisation pass run on the "cmmod" thread, one at a time with the
// activation, provisioning and reset steps.
struct SF_CNTL_S {
  std::mutex mu;  // start and release
  std::atomic<bool> inited{false};
  // Atomic because send_gw_dev_cmd and the timer start read these fields without taking mu.
  std::atomic<uint16_t> msgid{kNoMsgId};
  std::atomic<TM_MSG_S*> sync_tm{nullptr};
};
SF_CNTL_S& dp_state() {
  static SF_CNTL_S s;
  return s;
}

// Accepts one to three digits with a value up to 255, so the later cast to uint8_t loses nothing:
// "101" passes, while "256", "-1" and "" do not.
bool is_number_name(const char* s) {
  if (!s || !*s || strlen(s) > 3) return false;
  for (const char* p = s; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return atoi(s) <= 255;
}

// Value of a command member for an object DP; false when it cannot be taken (the entry is
// then dropped rather than handed over as a valid-looking zero).
bool take_cmd_value(const DP_CNTL_S* dp, cJSON* v, OBJ_DP_S* out, bool* unchanged) {
  const DP_PROP_VALUE_U& p = dp->prop;
  // Without a valid stored value there is nothing to compare with, so the command counts as a
  // change even if the numbers happen to match.
  bool known = dp->pv_stat != PV_STAT_INVALID;
  *unchanged = false;
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
      if (!cJSON_IsBool(v)) return false;
      out->value.dp_bool = cJSON_IsTrue(v) ? 1 : 0;
      *unchanged = known && out->value.dp_bool == p.prop_bool.value;
      return true;
    case PROP_VALUE:
      if (!cJSON_IsNumber(v)) return false;
      // The range is tested on the double, so a number too large for an int is refused before
      // valueint is used.
      if (v->valuedouble < p.prop_value.min || v->valuedouble > p.prop_value.max) {
        PR_ERR("dp<%d> value %d out of range %d..%d", dp->dp_desc.dp_id, v->valueint,
               p.prop_value.min, p.prop_value.max);
        return false;
      }
      out->value.dp_value = v->valueint;
      *unchanged = known && out->value.dp_value == p.prop_value.value;
      return true;
    case PROP_STR:
      if (!cJSON_IsString(v)) return false;
      // Points into the command's JSON, so it lives only until sf_handle_dev_cmd deletes the root
      // after the callbacks.
      out->value.dp_str = v->valuestring;
      *unchanged = known && p.prop_str.value && !strcmp(v->valuestring, p.prop_str.value);
      return true;
    case PROP_ENUM:
      if (!cJSON_IsString(v)) return false;
      for (int i = 0; i < p.prop_enum.cnt; i++)
        if (!strcmp(p.prop_enum.pp_enum[i], v->valuestring)) {
          // The application gets the position in the enum list, not its text: with the list "low",
          // "high", the command "high" gives 1.
          out->value.dp_enum = (uint32_t)i;
          *unchanged = known && i == p.prop_enum.value;
          return true;
        }
      PR_ERR("dp enum value[%s] invalid", v->valuestring);
      return false;
    case PROP_BITMAP:
      // A bitmap is 32 bits; a negative or larger number has no bitmap (and no defined cast).
      if (!cJSON_IsNumber(v) || !(v->valuedouble >= 0 && v->valuedouble <= 4294967295.0))
        return false;
      out->value.dp_bitmap = (uint32_t)v->valuedouble;
      *unchanged = known && out->value.dp_bitmap == p.prop_bitmap.value;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool sf_is_gw_dev(const DEV_CNTL_S* dev) {
  GW_VIEW_S g = gw_view_get();
  return dev && !strcasecmp(dev->dev_if.id, g.dev_id);
}

// Returns a pointer into the device's own table, so callers that read or change the entry hold the
// device lock where the table may be in use elsewhere.
DP_CNTL_S* sf_find_dp(DEV_CNTL_S* dev, uint8_t id) {
  if (!dev) return nullptr;
  for (uint8_t i = 0; i < dev->dp_num; i++)
    if (dev->dp[i].dp_desc.dp_id == id) return &dev->dp[i];
  return nullptr;
}

cJSON* sf_dp_value_json(const DP_CNTL_S* dp) {
  const DP_PROP_VALUE_U& p = dp->prop;
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
      return cJSON_CreateBool(p.prop_bool.value);
    case PROP_VALUE:
      return cJSON_CreateNumber(p.prop_value.value);
    case PROP_STR:
      return cJSON_CreateString(p.prop_str.value ? p.prop_str.value : "");
    case PROP_ENUM:
      // An index outside the list has no text; callers leave the DP out when they get null.
      if (p.prop_enum.value < 0 || p.prop_enum.value >= p.prop_enum.cnt) return nullptr;
      return cJSON_CreateString(p.prop_enum.pp_enum[p.prop_enum.value]);
    case PROP_BITMAP:
      return cJSON_CreateNumber(p.prop_bitmap.value);
    default:
      PR_ERR("unsupported dp type");
      return nullptr;
  }
}

// The engine's message handler: the posted copy of the command record is ours to free.
static void __sf_gw_dev_cmd_cb(MESSAGE_S* msg) {
  if (!msg || !msg->data) return;
  SF_GW_DEV_CMD_S cmd{};
  // A record of another size is not copied; cmd then stays zeroed, its cmd_js is null and no
  // command runs.
  if (msg->len == sizeof cmd) memcpy(&cmd, msg->data, sizeof cmd);
  Free(msg->data);
  if (cmd.cmd_js) sf_handle_dev_cmd(&cmd);
}

static void tmm_dp_sync_cb(TM_MSG_S*) {
  __tmm_dp_sync_cb();
}

static void release_locked(SF_CNTL_S& s) {
  // Called with mu held. Exchanging the values for "none" first means a second call finds nothing
  // left to release.
  uint16_t id = s.msgid.exchange(kNoMsgId);
  if (id != kNoMsgId) cmmod_unreg_own_msgcb(id, __sf_gw_dev_cmd_cb);
  if (TM_MSG_S* tm = s.sync_tm.exchange(nullptr)) cmmod_release_tm_msg(tm);
}

int smart_frame_init(void) {
  SF_CNTL_S& s = dp_state();
  std::lock_guard<std::mutex> lk(s.mu);
  // A repeated start returns 0 and keeps the id and timer already held.
  if (s.inited) {
    PR_DEBUG("smart frame has been inited");
    return 0;
  }
  int r = cmmod_init();
  if (r != 0) {
    PR_ERR("cmmod_init fails %d", r);
    return r;
  }
  uint16_t id = kNoMsgId;
  TM_MSG_S* tm = nullptr;
  if ((r = cmmod_get_free_msgid(&id)) != 0) {
    PR_ERR("cmmod_get_free_msgid fails %d %d", r, id);
  } else if ((r = cmmod_reg_msgcb(id, __sf_gw_dev_cmd_cb)) != 0) {
    PR_ERR("cmmod_reg_msgcb fails %d %d", r, id);
    cmmod_unreg_own_msgcb(id, __sf_gw_dev_cmd_cb);  // the id taken goes back
  } else {
    // Stored before the timer is created, so that release_locked can give the id back if that step
    // fails.
    s.msgid = id;
    if ((r = cmmod_cr_tm_msg_hand(tmm_dp_sync_cb, nullptr, &tm)) != 0)
      PR_ERR("cmmod_cr_tm_msg_hand fails %d %d", r, id);
    else
      s.sync_tm = tm;
  }
  if (r != 0) {
    release_locked(s);
    return r;
  }
  // Set last, so a failed start can be tried again from the beginning.
  s.inited = true;
  return 0;
}

void smart_frame_reset_for_restart(void) {
  SF_CNTL_S& s = dp_state();
  std::lock_guard<std::mutex> lk(s.mu);
  release_locked(s);
  s.inited = false;
}

int send_gw_dev_cmd(SF_GW_DEV_CMD_S* cmd) {
  if (!cmd || !cmd->cmd_js) return -2;
  uint16_t id = dp_state().msgid.load();
  if (id == kNoMsgId) {
    PR_ERR("smart frame not inited");
    return -1;
  }
  // The copy is shallow: the record is duplicated but cmd_js still names the same JSON tree, which
  // the handler deletes after a successful post.
  return cmmod_post_msg_copy(id, cmd, sizeof *cmd);
}

void sf_dp_sync_timer_start(void) {
  if (mqc_get_conn_stat() != 1) return;
  // One shot only; a pass that leaves work undone has to start the timer again.
  if (TM_MSG_S* tm = dp_state().sync_tm.load()) cmmod_start_tm_msg(tm, 2000, TIMER_ONCE);
}

// Works in two passes under the device lock: the first removes unusable members and counts the
// object DPs, the second converts the values. The callbacks run after the lock is released. The
// JSON tree is owned here and deleted on every return path.
void sf_handle_dev_cmd(SF_GW_DEV_CMD_S* cmd) {
  cJSON* root = cmd->cmd_js;
  PR_DEBUG("Rev Cmd %d", cmd->tp);
  GW_VIEW_S g = gw_view_get();
  cJSON* tgt = cJSON_GetObjectItem(root, "devId");
  if (!tgt) tgt = cJSON_GetObjectItem(root, "cid");
  std::string cid;
  // A target that is missing, not a string, or equal to the gateway's id in any letter case means
  // the gateway itself.
  bool sub = cJSON_IsString(tgt) && strcasecmp(tgt->valuestring, g.dev_id) != 0;
  if (sub) cid = tgt->valuestring;
  uint8_t dtt = 0;
  cJSON* ct = cJSON_GetObjectItem(root, "ctype");
  if (cJSON_IsNumber(ct)) {
    // Only the low byte counts, and values above 3 fall back to 0: 258 becomes 2, while 4 is
    // logged and becomes 0.
    dtt = (uint8_t)(ct->valueint & 0xFF);
    if (dtt > 3) {
      PR_ERR("dp transfer type error type is :%d", dtt);
      dtt = 0;
    }
  }
  cJSON* dps = cJSON_GetObjectItem(root, "dps");
  gw_dev_lock();
  DEV_CNTL_S* dev = sub ? get_dev_cntl_unlock(cid.c_str()) : get_dev_cntl_unlock(g.dev_id);
  if (!dev || !cJSON_IsObject(dps)) {
    gw_dev_unlock();
    PR_ERR("can't find device");
    PR_ERR("__smt_frm_cmd_prep error:%d", -1);
    cJSON_Delete(root);
    return;
  }
  // First pass: drop members that are no DP of the model (or no DP id at all).
  uint32_t obj_cnt = 0;
  for (cJSON* m = dps->child; m;) {
    // Read before the member may be deleted, since m->next is gone after that.
    cJSON* next = m->next;
    DP_CNTL_S* dp = is_number_name(m->string) ? sf_find_dp(dev, (uint8_t)atoi(m->string)) : nullptr;
    if (!dp) {
      PR_ERR("DP ID %s Invalid", m->string ? m->string : "");
      cJSON_Delete(cJSON_DetachItemViaPointer(dps, m));
    } else {
      // State 1 keeps a passive DP out of reports. A command moves it to 2 so that its answer can
      // be sent, and mark_dps returns it to 1 once the cloud has the value.
      if (dev->dev_passive && dp->dp_desc.passive == 1) dp->dp_desc.passive = 2;
      if (dp->dp_desc.type == DP_TYPE_OBJ) obj_cnt++;
    }
    m = next;
  }
  struct Raw {
    uint8_t id;
    std::string data;
  };
  std::vector<Raw> raws;
  RECV_OBJ_DP_S* obj = nullptr;
  std::vector<uint8_t> unchanged;
  if (obj_cnt) {
    // obj_cnt is an upper limit, as refused values leave their slots unused: with three object
    // members and one refused, dps_cnt ends at 2.
    obj = (RECV_OBJ_DP_S*)calloc(1, sizeof(RECV_OBJ_DP_S) + obj_cnt * sizeof(OBJ_DP_S));
    if (!obj) {
      gw_dev_unlock();
      PR_ERR("malloc error obj_dp_cnt:%u", obj_cnt);
      cJSON_Delete(root);
      return;
    }
    obj->cmd_tp = cmd->tp;
    obj->dtt_tp = dtt;
    // Borrows the local string, so the callback must not keep the pointer. Null stands for the
    // gateway.
    obj->cid = sub ? (char*)cid.c_str() : nullptr;
  }
  uint32_t now = sdk_time_s();
  for (cJSON* m = dps->child; m; m = m->next) {
    // Cannot be null: the first pass removed members without a DP, and the lock has been held
    // since.
    DP_CNTL_S* dp = sf_find_dp(dev, (uint8_t)atoi(m->string));
    if (dp->dp_desc.type == DP_TYPE_RAW) {
      if (!cJSON_IsString(m)) continue;
      std::string bin;
      if (sdk_base64_decode(m->valuestring, strlen(m->valuestring), bin) != 0) {
        PR_ERR("raw dp %d not base64", dp->dp_desc.dp_id);
        continue;
      }
      // Kept aside so that the application is called without the device lock.
      raws.push_back({dp->dp_desc.dp_id, bin});
      continue;
    }
    if (dp->dp_desc.type != DP_TYPE_OBJ) continue;
    OBJ_DP_S* e = &obj->dps[obj->dps_cnt];
    e->dpid = dp->dp_desc.dp_id;
    e->type = dp->dp_desc.prop_tp;
    e->time_stamp = now;
    bool same = false;
    if (!take_cmd_value(dp, m, e, &same)) {
      PR_ERR("dp<%d> command value refused", e->dpid);
      // dps_cnt does not advance, so the next member reuses this slot and must find it zeroed.
      memset(e, 0, sizeof *e);
      continue;
    }
    if (same) unchanged.push_back(e->dpid);
    obj->dps_cnt++;
  }
  gw_dev_unlock();
  const IOT_DEV_CBS_S cbs = get_gw_cntl()->cbs;
  for (auto& r : raws) {
    // The extra zeroed byte leaves a terminator behind the data; len does not count it.
    auto* rd = (RECV_RAW_DP_S*)calloc(1, sizeof(RECV_RAW_DP_S) + r.data.size() + 1);
    // Out of memory drops the remaining raw values, but the object values are still delivered.
    if (!rd) break;
    rd->cmd_tp = cmd->tp;
    rd->dtt_tp = dtt;
    rd->cid = sub ? (char*)cid.c_str() : nullptr;
    rd->dpid = r.id;
    rd->len = (uint32_t)r.data.size();
    memcpy(rd->data, r.data.data(), r.data.size());
    if (cbs.dev_raw_dp_cb) cbs.dev_raw_dp_cb(rd);
    free(rd);
  }
  if (obj && obj->dps_cnt) {
    // store_value may leave an unchanged value out of a report, so the sender might get no answer.
    // The current values are therefore sent from here, but only if every accepted member was
    // unchanged: two out of three sends nothing.
    bool all_same = unchanged.size() == obj->dps_cnt;
    if (all_same && dtt != 3) {
      int r = __sf_response_query_obj_dp(dev, unchanged.data(), (uint32_t)unchanged.size());
      if (r) PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %u", r, 0, (unsigned)unchanged.size());
    }
    if (cbs.dev_obj_dp_cb) cbs.dev_obj_dp_cb(obj);
    // For transfer type 3 the answer follows the callback instead of preceding it.
    if (all_same && dtt == 3) {
      int r = __sf_response_query_obj_dp(dev, unchanged.data(), (uint32_t)unchanged.size());
      if (r) PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %u", r, 0, (unsigned)unchanged.size());
    }
  }
  free(obj);
  // Deleted last, because string values in obj point into this tree.
  cJSON_Delete(root);
}

// Makes one query callback per string in the cid array, or a single one for the gateway when there
// is no cid item. An empty DP list is passed on with cnt 0.
int sf_respone_obj_dp_query(cJSON* cid_item, cJSON* dpid_item) {
  if (!cJSON_IsArray(dpid_item)) {
    PR_ERR("pDpIdArr is NULL");
    return -2;
  }
  int n = cJSON_GetArraySize(dpid_item);
  auto* q = (DP_QRY_S*)calloc(1, sizeof(DP_QRY_S) + (size_t)n + 1);
  if (!q) {
    PR_ERR("Malloc err");
    return -1;
  }
  q->cnt = (uint32_t)n;
  for (int i = 0; i < n; i++) {
    cJSON* it = cJSON_GetArrayItem(dpid_item, i);
    // An entry that is not a number is passed on as 0, so positions and count stay those of the
    // request.
    q->dpid[i] = (uint8_t)(cJSON_IsNumber(it) ? it->valueint : 0);
  }
  PR_DEBUG("dpid cnt< %d >:", n);
  const IOT_DEV_CBS_S cbs = get_gw_cntl()->cbs;
  if (cid_item) {
    if (cJSON_IsArray(cid_item)) {
      for (cJSON* c = cid_item->child; c; c = c->next) {
        if (!cJSON_IsString(c)) continue;
        // Borrowed from the request's JSON, so it is valid only during the callback.
        q->cid = c->valuestring;
        PR_DEBUG("query cid:%s", c->valuestring);
        if (cbs.dev_dp_query_cb) cbs.dev_dp_query_cb(q);
      }
    }
  } else {
    // The gateway's own device must be in the table (registered and bound).
    if (!get_gw_dev_cntl()) {
      PR_ERR("get_gw_dev_cntl err");
      free(q);
      return -1;
    }
    GW_VIEW_S g = gw_view_get();
    q->cid = g.dev_id;
    if (cbs.dev_dp_query_cb) cbs.dev_dp_query_cb(q);
  }
  free(q);
  return 0;
}

// Sends the current values of the given DPs over LAN and MQTT without changing their report state.
// Unknown and unreportable ids are left out; if none remains, an empty dps object is still sent.
int __sf_response_query_obj_dp(DEV_CNTL_S* dev, const uint8_t* ids, uint32_t n) {
  if (!dev || !n) {
    PR_ERR("Invalid Param");
    return -2;
  }
  cJSON* o = cJSON_CreateObject();
  if (!o) {
    PR_ERR("create json fails");
    return -801;
  }
  for (uint32_t i = 0; i < n; i++) {
    DP_CNTL_S* dp = sf_find_dp(dev, ids[i]);
    if (!dp) {
      PR_ERR("dp id Invalid %d", ids[i]);
      continue;
    }
    if (dp->dp_desc.mode == DP_MODE_WR || dp->dp_desc.type != DP_TYPE_OBJ ||
        dp->pv_stat == PV_STAT_INVALID || (dev->dev_passive && dp->dp_desc.passive == 1)) {
      PR_DEBUG("dp id %d Skip", ids[i]);
      continue;
    }
    cJSON* v = sf_dp_value_json(dp);
    if (v) cJSON_AddItemToObject(o, std::to_string(ids[i]).c_str(), v);
  }
  char* dps = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (!dps) {
    PR_ERR("json print fails");
    return -3;
  }
  char* rep = nullptr;
  int r = __sf_add_devid_time_to_dpstr(dev, dps, nullptr, &rep);
  cJSON_free(dps);
  if (r) {
    PR_ERR("__sf_add_devid_time_to_dpstr fails %d", r);
    return r;
  }
  RFC_DATA_S* rfc = nullptr;
  r = __sf_mk_rfc_msg_data(rep, (uint32_t)strlen(rep), &rfc);
  free(rep);
  if (r) {
    PR_ERR("__sf_mk_rfc_msg_data fails %d", r);
    return r;
  }
  // The record starts with two references. A successful LAN send takes over one of them; after a
  // failure it is given back here, and the other still keeps the record alive for MQTT.
  r = sf_lan_report(rfc, (int)rfc->len);
  if (r) {
    if (r != -940) PR_ERR("lan_dp_sata_report error:%d", r);
    put_rfc_data(rfc);
  }
  // An MQTT failure is logged but does not change the result, which is 0 once the message has been
  // built.
  r = mqc_dp_report((SF_MSG_DATA_S*)rfc->data);
  if (r) PR_ERR("mqc_obj_dp_query error:%d", r);
  put_rfc_data(rfc);
  return 0;
}

char* __sf_pack_local_obj_data(DEV_CNTL_S* dev, uint32_t max_len, int add_devid, int* all_packed,
                               int reset_flow) {
  if (all_packed) *all_packed = 0;
  if (!dev) return nullptr;
  cJSON* o = cJSON_CreateObject();
  if (!o) {
    PR_ERR("cr json err");
    return nullptr;
  }
  PR_DEBUG("Pack local dp values reset_flow_ctl:%d", reset_flow);
  size_t est = 0;
  uint8_t i = 0;
  // Held while the values are read, so the text shows one consistent state of the table.
  gw_dev_lock();
  for (; i < dev->dp_num; i++) {
    DP_CNTL_S* dp = &dev->dp[i];
    if ((dev->dev_passive && dp->dp_desc.passive == 1) || dp->dp_desc.mode == DP_MODE_WR ||
        dp->dp_desc.type != DP_TYPE_OBJ || dp->dp_desc.stat || dp->pv_stat == PV_STAT_INVALID ||
        dp->pv_stat == PV_STAT_CLOUD) {
      PR_TRACE("Skip DP ID %d", dp->dp_desc.dp_id);
      continue;
    }
    // Clears the flow count, so that earlier sends in the current window do not make flow_blocked
    // refuse the packed value.
    if (reset_flow) dp->send = 0;
    cJSON* v = sf_dp_value_json(dp);
    if (!v) continue;
    // A rough size: 10 per value plus the length of its text. With a limit of 300, thirty boolean
    // DPs reach it, and one string of 290 characters reaches it alone.
    est += 10;
    if (cJSON_IsString(v)) est += strlen(v->valuestring);
    cJSON_AddItemToObject(o, std::to_string(dp->dp_desc.dp_id).c_str(), v);
    if (est >= max_len) {
      PR_DEBUG("reach MaxLen %u %zu", max_len, est);
      // Counts the DP just added, so stopping exactly at the last one still reports everything as
      // packed.
      i++;
      break;
    }
  }
  gw_dev_unlock();
  if (all_packed) *all_packed = i >= dev->dp_num;
  // Every value added raises est by at least 10, so zero means the object is empty.
  if (!est) {
    PR_DEBUG("Nothing To Pack");
    cJSON_Delete(o);
    return nullptr;
  }
  char* dps = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (!dps) {
    PR_ERR("Json Print fail");
    return nullptr;
  }
  // Either form is the system heap's, as __sf_add_devid_time_to_dpstr's: the caller free()s it.
  char* out = nullptr;
  if (!add_devid)
    out = strdup(dps);
  else
    __sf_add_devid_time_to_dpstr(dev, dps, nullptr, &out);
  cJSON_free(dps);
  PR_DEBUG("final pack:%s", out ? out : "");
  return out;
}

// Joins text instead of building a tree. A sub-device gives
// {"dps":{"1":true},"cid":"abc","t":123}; the gateway's own report has no cid. dps and time are
// inserted as they are, so both must already be valid JSON.
int __sf_add_devid_time_to_dpstr(DEV_CNTL_S* dev, const char* dps, const char* time, char** out) {
  if (!dev || !dps || !out) {
    PR_ERR("Invalid Param");
    return -2;
  }
  std::string s = "{\"dps\":";
  s += dps;
  if (!sf_is_gw_dev(dev)) {
    // Printed through cJSON so that the id is quoted and escaped.
    cJSON* q = cJSON_CreateString(dev->dev_if.id);
    char* qt = cJSON_PrintUnformatted(q);
    cJSON_Delete(q);
    if (!qt) return -3;
    s += ",\"cid\":";
    s += qt;
    cJSON_free(qt);
  }
  if (time && *time) {
    s += ",\"t\":";
    s += time;
  }
  s += "}";
  *out = strdup(s.c_str());
  if (!*out) {
    PR_ERR("Malloc Fails %d", -3);
    return -3;
  }
  PR_TRACE("added buf: %zu bytes",
           strlen(*out));  // the values were logged before, raw ones by length
  return 0;
}

int __sf_mk_rfc_msg_data(const char* text, uint32_t len, RFC_DATA_S** out) {
  // Header, text and terminator; m->len counts the text alone, while the record's length covers
  // all of it.
  size_t total = sizeof(SF_MSG_DATA_S) + len + 1;
  auto* m = (SF_MSG_DATA_S*)malloc(total);
  if (!m) {
    PR_ERR("malloc fails :%d", -3);
    return -3;
  }
  m->serial = sf_get_serial_no();
  m->len = len;
  memcpy(m->data, text, len);
  m->data[len] = '\0';
  // One reference for the LAN sender and one for MQTT; the record keeps its own copy.
  RFC_DATA_S* r = cr_rfc_data(m, (uint32_t)total, 1, 2);
  free(m);
  if (!r) {
    PR_ERR("cr_rfc_data fails :%d", -3);
    return -3;
  }
  *out = r;
  return 0;
}
