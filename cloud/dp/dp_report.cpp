/*
 * Checks, stores and sends DP values, and follows each through its report state. An accepted value
 * is stored and marked as uploading; the acknowledgement moves it to the cloud state, and a
 * failure normally moves an object value back to the local state and starts the sync timer. The
 * timer's pass packs object values the cloud has not confirmed and sends them through the same
 * report function. Asynchronous callers get their outcome recorded by a completion callback, while
 * synchronous callers wait and record it themselves. The device lock covers table access and is
 * released before sending.
 */
#include "cloud/dp/dp_report.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/dp/dp_engine.h"
#include "cloud/dp/dp_internal.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/port/sdk_port.h"
#include "cloud/port/sync_wait.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"

namespace {

const uint32_t kObjAckTimeoutS = 6;
const uint32_t kSyncAckTimeoutS = 10;
// Compared with the packer's estimate, not with the exact length of the text.
const uint32_t kSyncPackLen = 300;

DEV_CNTL_S* lookup(const char* dev_id) {
  // A null id selects the gateway's own device.
  return dev_id ? get_dev_cntl(dev_id) : get_gw_dev_cntl();
}

// Type and value check of one member for a report of the given kind.
bool check_dp(const DP_CNTL_S* dp, uint8_t filter, cJSON* v) {
  const DP_DESC_IF_S& d = dp->dp_desc;
  // A write-only DP takes commands but is not reported, whatever the filter.
  if (d.mode == DP_MODE_WR) {
    PR_ERR("DP ID:%d Verify Fails %d %d %d %d", d.dp_id, d.mode, d.stat, filter, d.type);
    return false;
  }
  if (d.type == DP_TYPE_RAW) {
    // Raw content is passed on unchecked; its format is the application's affair.
    if (filter == DP_FILTER_RAW) return true;
    PR_ERR(filter == DP_FILTER_STAT ? "raw filter invalid %d" : "DP ID:%d Verify Fails", d.dp_id);
    return false;
  }
  if (d.type != DP_TYPE_OBJ) {
    PR_ERR("file not support");
    return false;
  }
  // An object DP cannot go out in a raw report; only the object and statistics filters get past
  // these two tests.
  if (filter == DP_FILTER_RAW) {
    PR_ERR("DP ID:%d Verify Fails %d %d %d %d", d.dp_id, d.mode, d.stat, filter, d.type);
    return false;
  }
  if (filter > DP_FILTER_STAT) {
    PR_ERR("obj filter type invalid %d", filter);
    return false;
  }
  const DP_PROP_VALUE_U& p = dp->prop;
  switch (d.prop_tp) {
    case PROP_BOOL:
      if (cJSON_IsBool(v)) return true;
      PR_ERR("bool check fail %d", v->type);
      return false;
    case PROP_VALUE:
      if (cJSON_IsNumber(v) && v->valuedouble >= p.prop_value.min &&
          v->valuedouble <= p.prop_value.max)
        return true;
      PR_ERR("value check fail %d %d %d %d", v->type, v->valueint, p.prop_value.min,
             p.prop_value.max);
      return false;
    case PROP_STR:
      // The length is in bytes, and the limit matches the buffer size store_value assumes, so an
      // accepted string is stored whole.
      if (cJSON_IsString(v) && (int32_t)strlen(v->valuestring) <= p.prop_str.max_len) return true;
      PR_ERR("str check fail %d %s %d", v->type, cJSON_IsString(v) ? v->valuestring : "",
             p.prop_str.max_len);
      return false;
    case PROP_ENUM:
      if (!cJSON_IsString(v)) {
        PR_ERR("enum check fail %d", v->type);
        return false;
      }
      for (int i = 0; i < p.prop_enum.cnt; i++)
        if (!strcmp(p.prop_enum.pp_enum[i], v->valuestring)) return true;
      PR_ERR("enum check fail %s", v->valuestring);
      return false;
    case PROP_BITMAP:
      if (cJSON_IsNumber(v)) return true;
      PR_ERR("bitmap check fail %d %d %d", v->type, v->valueint, p.prop_bitmap.max_len);
      return false;
    default:
      PR_ERR("dp_cntl->dp_desc.prop_tp %d", d.prop_tp);
      return false;
  }
}

bool flow_blocked(const DP_CNTL_S* dp, uint32_t now) {
  // Unsigned subtraction keeps the age right when the clock value wraps. With fw 60 and lmt 5, a
  // DP with five counted sends is blocked until 60 seconds after first_t. The sends are counted in
  // mark_dps when they are acknowledged, not here.
  bool blocked = (uint32_t)(now - dp->first_t) < dp->fw && dp->send >= dp->lmt;
  if (blocked)
    PR_DEBUG("Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ",
             dp->dp_desc.dp_id, 1, now, dp->first_t, dp->send, dp->lmt);
  return blocked;
}

// Stores the value when needed; true when it goes into the report.
bool store_value(DEV_CNTL_S* dev, DP_CNTL_S* dp, cJSON* v, uint8_t filter, uint8_t force) {
  bool passive = dev->dev_passive && dp->dp_desc.passive == 1;
  // No copy of a raw value is kept, so there is nothing to compare and it goes into the report
  // each time.
  if (dp->dp_desc.type == DP_TYPE_RAW) {
    dp->pv_stat = PV_STAT_ULING;
    return true;
  }
  // These cases go out even with an equal value: not yet confirmed by the cloud, a trigger DP, a
  // forced send or a statistics report. Otherwise only a change counts.
  bool need =
      dp->pv_stat <= PV_STAT_LOCAL || dp->dp_desc.trig_t || force || filter == DP_FILTER_STAT;
  DP_PROP_VALUE_U& p = dp->prop;
  bool changed = false;
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
      // Compared before the stored value is overwritten, or no change would ever be seen.
      changed = p.prop_bool.value != (cJSON_IsTrue(v) ? 1 : 0);
      if (need || changed) p.prop_bool.value = cJSON_IsTrue(v) ? 1 : 0;
      break;
    case PROP_VALUE:
      changed = p.prop_value.value != v->valueint;
      if (need || changed) p.prop_value.value = v->valueint;
      break;
    case PROP_STR:
      changed = strcmp(p.prop_str.value ? p.prop_str.value : "", v->valuestring) != 0;
      // Without a buffer the text is only compared, as if "" were stored, and not kept.
      if ((need || changed) && p.prop_str.value)
        snprintf(p.prop_str.value, (size_t)p.prop_str.max_len + 1, "%s", v->valuestring);
      break;
    case PROP_ENUM:
      for (int i = 0; i < p.prop_enum.cnt; i++)
        if (!strcmp(p.prop_enum.pp_enum[i], v->valuestring)) {
          changed = p.prop_enum.value != i;
          if (need || changed) p.prop_enum.value = i;
        }
      break;
    case PROP_BITMAP:
      changed = p.prop_bitmap.value != (uint32_t)v->valuedouble;
      if (need || changed) p.prop_bitmap.value = (uint32_t)v->valuedouble;
      break;
  }
  PR_TRACE("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d",
           dp->dp_desc.dp_id, need, dp->pv_stat, dp->dp_desc.trig_t, filter, force);
  // Equal and already known to the cloud: the state stays as it is and the member is left out.
  if (!need && !changed) return false;
  // Stays in this state until set_pv_stat records the outcome of the send.
  dp->pv_stat = PV_STAT_ULING;
  if (passive) PR_DEBUG("dp passive is true.");
  // A passive DP that no command has touched is stored but kept out of the report.
  return !passive;
}

// Marks every DP of a dps object with a report state; with count set, also the flow window.
int mark_dps(DEV_CNTL_S* dev, cJSON* dps, uint8_t state, bool count) {
  uint32_t now = sdk_time_s();
  for (cJSON* m = dps ? dps->child : nullptr; m; m = m->next) {
    DP_CNTL_S* dp = sf_find_dp(dev, (uint8_t)atoi(m->string));
    if (!dp) {
      PR_ERR("dp_cntl is null");
      // Stops at the first unknown id; DPs marked before it keep their new state.
      return -1;
    }
    if (dp->dp_desc.mode == DP_MODE_WR) continue;
    dp->pv_stat = state;
    // The answer to a command has arrived, so the DP is passive again until the next command.
    if (state == PV_STAT_CLOUD && dev->dev_passive && dp->dp_desc.passive == 2)
      dp->dp_desc.passive = 1;
    if (count && state == PV_STAT_CLOUD) {
      // With fw 60 and first_t 100, an acknowledgement at 130 adds one to send; one at 160 is
      // outside the window and starts a new one with first_t 160 and send 1.
      if ((uint32_t)(now - dp->first_t) < dp->fw) {
        dp->send++;
      } else {
        dp->first_t = now;
        dp->send = 1;
      }
    }
  }
  return 0;
}

// Marks by a report text {"dps":..,"cid":..} or a bare dps text for a device id.
int set_pv_stat(const char* text, bool is_report, const char* dev_id, uint8_t state, bool count) {
  cJSON* root = cJSON_Parse(text);
  if (!root) {
    PR_ERR("json parse fail %s", text);
    return -802;
  }
  cJSON* dps = is_report ? cJSON_GetObjectItem(root, "dps") : root;
  if (!dps) {
    PR_ERR("json fail %s", text);
    cJSON_Delete(root);
    return -1;
  }
  // The device comes from the report's cid, then from dev_id, then from the gateway. A report
  // without cid and with a null dev_id is therefore taken as the gateway's own.
  std::string id;
  cJSON* cid = is_report ? cJSON_GetObjectItem(root, "cid") : nullptr;
  if (cJSON_IsString(cid))
    id = cid->valuestring;
  else if (dev_id)
    id = dev_id;
  else
    id = gw_view_get().dev_id;
  gw_dev_lock();
  DEV_CNTL_S* dev = get_dev_cntl_unlock(id.c_str());
  int r = dev ? mark_dps(dev, dps, state, count) : -1;
  gw_dev_unlock();
  cJSON_Delete(root);
  return r;
}

void obj_report_async_cb(int rc, void* prv) {
  // The context is the record itself, with one reference held for this callback. Its text names
  // the device and the DPs to mark, so no table pointer has to outlive the send.
  auto* rfc = (RFC_DATA_S*)prv;
  auto* m = (SF_MSG_DATA_S*)rfc->data;
  PR_DEBUG("mqtt async dp cb %d", rc);
  if (rc == 0) {
    set_pv_stat(m->data, true, nullptr, PV_STAT_CLOUD, true);
    // After the marking: a sync pass that starts later no longer packs these values.
    PR_DEBUG("dp report N:%u acknowledged", m->serial);
  } else if (set_pv_stat(m->data, true, nullptr, PV_STAT_LOCAL, false) == 0) {
    // Reached only if the values could be marked local, as otherwise the pass would find nothing
    // new to send.
    sf_dp_sync_timer_start();
  }
  put_rfc_data(rfc);
}

}  // namespace

// The report algorithm shared by the asynchronous and synchronous forms.
int __sf_dp_report_aysnc(const char* dev_id, int lan, uint8_t filter, const char* dps,
                         const char* time_str, uint8_t force, uint32_t timeout, MQ_PUB_CB cb,
                         void* wait, int* sent) {
  if (!dps) {
    PR_ERR("Invalid Param");
    return -2;
  }
  // Lets the caller tell "nothing to send" from "sent", since both return 0.
  if (sent) *sent = 0;
  DEV_CNTL_S* dev = lookup(dev_id);
  if (!dev) {
    PR_ERR("devID:%s Not Find", dev_id ? dev_id : "gw");
    return -901;
  }
  if (!dev->dev_if.bind) {
    PR_ERR("devID:%s Not Bind", dev_id ? dev_id : "gw");
    return -910;
  }
  const bool raw = filter == DP_FILTER_RAW;  // raw values are logged by their length only
  PR_DEBUG("befor Verify: %d %d %s", filter, force, raw ? "(raw)" : dps);
  cJSON* in = cJSON_Parse(dps);
  cJSON* out = cJSON_CreateObject();
  // A null parse result also fails the object test, and both deletes accept null.
  if (!cJSON_IsObject(in) || !out) {
    cJSON_Delete(in);
    cJSON_Delete(out);
    PR_ERR("dp verify fails %d", -801);
    return -801;
  }
  uint32_t now = sdk_time_s();
  // Check, flow test and store share one hold of the lock, so they see the same table entry.
  gw_dev_lock();
  for (cJSON* m = in->child; m; m = m->next) {
    DP_CNTL_S* dp = m->string && *m->string ? sf_find_dp(dev, (uint8_t)atoi(m->string)) : nullptr;
    // Compares the name with the id printed back, which refuses forms that atoi and the cast would
    // let through: "257" is cut to 1 and "01" reads as 1, but neither equals "1".
    if (!dp || std::to_string(dp->dp_desc.dp_id) != m->string) {
      PR_ERR("DP ID:%s Not Find", m->string ? m->string : "");
      continue;
    }
    if (!check_dp(dp, filter, m) || flow_blocked(dp, now)) continue;
    // Copied, because the input tree is deleted before the report is printed.
    if (store_value(dev, dp, m, filter, force))
      cJSON_AddItemToObject(out, m->string, cJSON_Duplicate(m, 1));
  }
  cJSON_Delete(in);
  if (!out->child) {
    gw_dev_unlock();
    cJSON_Delete(out);
    PR_DEBUG("nothing to send");
    return 0;
  }
  char* text = cJSON_PrintUnformatted(out);
  cJSON_Delete(out);
  if (!text) {
    gw_dev_unlock();
    PR_ERR("cJson print fails");
    return -1;
  }
  if (raw)
    PR_DEBUG("Need Send raw, %zu bytes", strlen(text));
  else
    PR_DEBUG("Need Send %s", text);
  gw_dev_unlock();
  // Set before the network test, so a caller must check the result as well as this flag.
  if (sent) *sent = 1;

  int r = 0;
  char* rep = nullptr;
  RFC_DATA_S* rfc = nullptr;
  if (get_gw_nw_status() == 0) {
    PR_ERR("Net Invalid  %d", -906);
    r = -906;
  } else if ((r = __sf_add_devid_time_to_dpstr(dev, text, time_str, &rep)) != 0) {
    PR_ERR("add time && devid fails %d", r);
  } else if ((r = __sf_mk_rfc_msg_data(rep, (uint32_t)strlen(rep), &rfc)) != 0) {
    PR_ERR("md rfc fail %d", r);
  } else {
    // Without LAN the result is set to -1, so the reference meant for the LAN sender is given back
    // below.
    int lr = lan ? sf_lan_report(rfc, (int)rfc->len) : -1;
    if (lan && lr != 0 && lr != -940) PR_ERR("lan_dp_sata_report error:%d", lr);
    if (lr != 0) put_rfc_data(rfc);
    auto* msg = (SF_MSG_DATA_S*)rfc->data;
    // A caller's own context goes with its own callback, and that caller records the outcome.
    if (wait) {
      r = mqc_dp_report_async(msg, timeout, cb, wait);
    } else {
      // Counting it through: two references at creation, one after the LAN share is gone, two
      // here, and one after the release at the end. That last one belongs to the completion, which
      // drops it.
      get_rfc_data(rfc);  // held by the completion
      r = mqc_dp_report_async(msg, timeout, obj_report_async_cb, rfc);
      if (r != 0) put_rfc_data(rfc);
    }
    if (r != 0) PR_ERR("mqtt async send fail %d", r);
    put_rfc_data(rfc);
  }
  free(rep);
  if (r != 0) {
    PR_ERR("Update Local DP Status");
    // Object values wait for the sync pass; a raw or statistics report is an event that
    // was never published, so nothing of it is left to resend.
    if (filter == DP_FILTER_OBJ) {
      // text is a bare dps object without cid, so the device id is passed separately.
      set_pv_stat(text, false, dev->dev_if.id, PV_STAT_LOCAL, false);
      sf_dp_sync_timer_start();
    } else {
      set_pv_stat(text, false, dev->dev_if.id, PV_STAT_CLOUD, false);
    }
  }
  cJSON_free(text);
  return r;
}

// Sends with force set and over LAN too, then blocks until the completion runs or the wait ends.
// Do not call it on the thread that has to deliver the completion.
int __sf_dp_report_sync(const char* dev_id, uint8_t filter, const char* dps, const char* time_str,
                        uint32_t timeout, uint8_t retrans) {
  auto w = std::make_shared<SyncWait>();
  void* ref = SyncWait::ref(w);
  int sent = 0;
  int r = __sf_dp_report_aysnc(dev_id, 1, filter, dps, time_str, 1, timeout, SyncWait::complete,
                               ref, &sent);
  DEV_CNTL_S* dev = lookup(dev_id);
  // Copied as text, so that marking after the wait looks the device up again and does not use an
  // old pointer.
  std::string id = dev ? dev->dev_if.id : "";
  // A result of 0 with nothing sent also ends here, since waiting would only run into the timeout.
  if (r != 0 || !sent) {
    SyncWait::drop(ref);  // no completion was registered
    PR_ERR("sync to report dp fail. %d", r);
    return r;
  }
  // The connection layer completes every slot (ack, expiry, reconnect); bounded anyway.
  r = w->wait(timeout + 10, OPRT_MQ_QOS1_TIMEOUT);
  PR_DEBUG("report finish %d", r);
  if (r == 0) {
    set_pv_stat(dps, false, id.c_str(), PV_STAT_CLOUD, true);
  } else if (filter == DP_FILTER_OBJ) {
    set_pv_stat(dps, false, id.c_str(), PV_STAT_LOCAL, false);
    sf_dp_sync_timer_start();
  } else {
    // With retrans the DP counts as not yet sent; without it the value becomes invalid, and a
    // query then skips it.
    set_pv_stat(dps, false, id.c_str(), retrans ? PV_STAT_LOCAL : PV_STAT_INVALID, false);
  }
  return r;
}

// Returns once the message is handed over; obj_report_async_cb records the acknowledgement or
// failure later.
int sf_obj_dp_report_async(const char* dev_id, const char* dps, uint8_t force_send) {
  return __sf_dp_report_aysnc(dev_id, 1, DP_FILTER_OBJ, dps, nullptr, force_send, kObjAckTimeoutS,
                              nullptr, nullptr, nullptr);
}

int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                    uint32_t len, uint32_t timeout, uint8_t retrans,
                                    const char* time_str) {
  if (!data || !len) return -2;
  std::string b64 = sdk_base64_encode(data, len);
  // DP 101 with the bytes 01 02 03 gives {"101":"AQID"}. Base64 needs no JSON escaping, so the
  // text can be joined directly.
  std::string body = "{\"" + std::to_string(dpid) + "\":\"" + b64 + "\"}";
  // A raw value may carry a URL with its access token: its length only.
  PR_DEBUG("Send Raw: dp %u len %u retrans:%d", dpid, len, retrans);
  return __sf_dp_report_sync(dev_id, DP_FILTER_RAW, body.c_str(), time_str, timeout, retrans);
}

int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                          uint32_t timeout, uint8_t retrans) {
  return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout, retrans, nullptr);
}

int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_str,
                           uint32_t timeout, uint8_t retrans) {
  PR_DEBUG("Send Stat:%s Time:%s retrans:%d", dps ? dps : "", time_str ? time_str : "", retrans);
  return __sf_dp_report_sync(dev_id, DP_FILTER_STAT, dps, time_str, timeout, retrans);
}

void __tmm_dp_sync_cb(void) {
  if (get_gw_nw_status() < 2) {
    PR_DEBUG("NetWork Unavailable. schedule again, %d", get_gw_nw_status());
    sf_dp_sync_timer_start();
    return;
  }
  // Ids are collected under the lock and the devices looked up again afterwards, so the lock is
  // not held across the sends.
  std::vector<std::string> ids;
  gw_dev_lock();
  for (DEV_CNTL_S* d = get_gw_cntl()->dev_list; d; d = d->next)
    if (!d->deleted) ids.emplace_back(d->dev_if.id);
  gw_dev_unlock();
  if (ids.empty()) {
    if (DEV_CNTL_S* g = get_gw_dev_cntl()) ids.emplace_back(g->dev_if.id);
  }
  for (auto& id : ids) {
    PR_DEBUG("Start To Sync Dev:%s", id.c_str());
    DEV_CNTL_S* dev = get_dev_cntl(id.c_str());
    int all = 0;
    // Values still waiting for their acknowledgement are packed too: the report check
    // sends again only those of trigger DPs.
    char* text = __sf_pack_local_obj_data(dev, kSyncPackLen, 0, &all, 1);
    // A later pass takes the rest: values acknowledged by then are no longer packed, which makes
    // room for those behind them.
    if (!all) {
      PR_DEBUG("DP Msg Too Long, schedule again");
      sf_dp_sync_timer_start();
    }
    if (!text) {
      PR_DEBUG("OUT IS NULL");
      continue;
    }
    // Goes to MQTT only and without force, so store_value still decides which packed values are
    // sent.
    int r = __sf_dp_report_aysnc(id.c_str(), 0, DP_FILTER_OBJ, text, nullptr, 0, kSyncAckTimeoutS,
                                 nullptr, nullptr, nullptr);
    if (r != 0 && r != OPRT_MQ_OFFLINE) {
      PR_ERR("__sf_dp_report_aysnc fail %d, schedule again", r);
      sf_dp_sync_timer_start();
    } else {
      PR_DEBUG("sync result:%d", r);
    }
    free(text);
  }
  PR_DEBUG("Sync Finish");
}
