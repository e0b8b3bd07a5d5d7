// Device table: bind a device record to its schema's data-point model, look it up, unbind later.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/time/service_time.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/dp_schema.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "cloud/records/hash_map.h"

namespace {

// The count is stored in the 8-bit dp_num, so a larger model could not be represented.
constexpr int kMaxDp = 254;
// Unbound records are freed by a delayed pass, because lookups hand out plain pointers that
// callers use after dev_lock is released.
constexpr uint32_t kDeleteAfterLookupMs = 1500;
constexpr uint32_t kDeleteAfterUnbindMs = 2000;

DEV_CNTL_S* alloc_record(uint32_t dp_num) {
  // Record and data points share one block, with the points in the trailing array. The zero fill
  // matters: a new record starts as not deleted, without a model and unlinked.
  size_t n = sizeof(DEV_CNTL_S) + sizeof(DP_CNTL_S) * dp_num;
  auto* d = static_cast<DEV_CNTL_S*>(std::calloc(1, n));
  return d;
}

void free_record(DEV_CNTL_S* d) {
  if (!d) return;
  if (d->attach_dp) dp_schema_free(d->dp, d->dp_num);
  std::free(d);
}

void start_delete_timer(uint32_t ms) {
  TM_MSG_S* tm = get_gw_cntl()->tm_dev_delete;
  if (tm) cmmod_start_tm_msg(tm, ms, 0);
}

}  // namespace

// The caller must hold dev_lock. A null id, a table without a map, an unknown id and an unbound
// record all give nullptr.
DEV_CNTL_S* __get_dev_cntl_unlock(const char* id) {
  GW_CNTL_S* g = get_gw_cntl();
  if (!id || !g->dev_map) return nullptr;
  void* v = nullptr;
  if (hash_map_get(g->dev_map, id, &v) != 0) return nullptr;
  auto* d = static_cast<DEV_CNTL_S*>(v);
  if (d->deleted) {
    PR_ERR("ERR dev is deleted.should not in hashmap. %s", id);
    return nullptr;
  }
  return d;
}

DEV_CNTL_S* get_dev_cntl_unlock(const char* id) {
  return __get_dev_cntl_unlock(id);
}

DEV_CNTL_S* get_dev_cntl(const char* id) {
  // Arms the delayed freeing pass first; the lock taken below ends with this call, so the returned
  // pointer is used without it.
  start_delete_timer(kDeleteAfterLookupMs);
  std::lock_guard<std::mutex> g(get_gw_cntl()->dev_lock);
  return __get_dev_cntl_unlock(id);
}

DEV_CNTL_S* get_gw_dev_cntl(void) {
  GW_VIEW_S v = gw_view_get();
  if (v.wsm_stat == GW_UNREGISTERED) return nullptr;
  return get_dev_cntl(v.dev_id);
}

DP_CNTL_S* get_dev_dp_cntl(const char* id, uint8_t dpid) {
  GW_CNTL_S* g = get_gw_cntl();
  GW_VIEW_S v = gw_view_get();
  // A null id stands for the gateway's own record; v is a local copy and lasts through the search.
  if (!id) id = v.dev_id;
  std::lock_guard<std::mutex> lk(g->dev_lock);
  DEV_CNTL_S* d = __get_dev_cntl_unlock(id);
  if (!d || !d->attach_dp) return nullptr;
  for (int i = 0; i < d->dp_num; ++i)
    if (d->dp[i].dp_desc.dp_id == dpid) return &d->dp[i];
  return nullptr;
}

// The caller must hold dev_lock, which is not recursive. An unknown or already unbound id returns
// 0, so repeating an unbind does no harm. The record leaves the map at once but stays in dev_list,
// marked deleted, until __tmm_dev_delete frees it.
int __gw_lc_unbind_device_unlock(const char* id) {
  if (!id) {
    PR_ERR("Invalid Param");
    return -2;
  }
  GW_CNTL_S* g = get_gw_cntl();
  PR_DEBUG("unbind dev:%s", id);
  void* v = nullptr;
  if (!g->dev_map || hash_map_get(g->dev_map, id, &v) != 0) {
    PR_DEBUG("not find. curr dev num:%u", g->dev_num);
    return 0;
  }
  auto* d = static_cast<DEV_CNTL_S*>(v);
  if (d->deleted) {
    PR_DEBUG("device is already unbinded");
    return 0;
  }
  d->deleted = 1;
  start_delete_timer(kDeleteAfterUnbindMs);
  g->dev_num--;
  if (hash_map_remove(g->dev_map, d->dev_if.id, d) != 0)
    PR_ERR("hashmap remove fail dev_id:%s", id);
  PR_DEBUG("unbind ok.curr dev num:%u", g->dev_num);
  return 0;
}

int gw_lc_unbind_device(const char* id) {
  std::lock_guard<std::mutex> g(get_gw_cntl()->dev_lock);
  return __gw_lc_unbind_device_unlock(id);
}

// Builds the new record completely before touching the old one, so a schema that fails to parse
// leaves an existing binding in force. A record bound earlier without a model is replaced; one
// that already has a model is kept and the call returns 0.
int __gw_lc_bind_device(const DEV_DESC_IF_S* ddi, const char* schema) {
  if (!ddi || !schema) {
    PR_ERR("Invalid Param");
    return -2;
  }
  GW_CNTL_S* g = get_gw_cntl();
  // The schema array is walked as JSON, so braces inside names or enum texts count for nothing.
  cJSON* arr = cJSON_Parse(schema);
  // The array length sizes the record. A null arr also gives 0 here, and the check below tells
  // unparsable text (-802) from an empty, oversized or non-array schema (-929).
  int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
  if (!arr) {
    PR_ERR("cjson is NULL %.64s", schema);
    return -802;
  }
  if (n == 0 || n > kMaxDp) {
    PR_ERR("dp num parse invalid %d", n);
    cJSON_Delete(arr);
    return -929;
  }
  // Held to the end, so no other bind or unbind can come between the lookup and the insertion.
  std::lock_guard<std::mutex> lk(g->dev_lock);
  DEV_CNTL_S* old = __get_dev_cntl_unlock(ddi->id);
  if (old && old->attach_dp) {
    PR_DEBUG("dev %s already bind and attach.Skip", ddi->id);
    cJSON_Delete(arr);
    return 0;
  }
  PR_DEBUG("dev %s bind schema", ddi->id);
  DEV_CNTL_S* d = alloc_record(static_cast<uint32_t>(n));
  if (!d) {
    PR_ERR("malloc fail dpnum %d", n);
    cJSON_Delete(arr);
    return -3;
  }
  d->dev_if = *ddi;
  // What the old record knew is the starting point; dp_schema_parse then receives dev_passive by
  // address.
  if (old) {
    d->attach_dp = old->attach_dp;
    d->dev_passive = old->dev_passive;
    d->bind_time = old->bind_time;
  }
  cJSON_Delete(arr);
  uint8_t num = 0;
  int ret = dp_schema_parse(schema, d->dp, &num, &d->dev_passive);
  d->dp_num = num;
  d->attach_dp = ret == 0 ? 1 : 0;  // a failed parse leaves nothing to free
  // Both records have the same id, so the old one must leave the map before the new one goes in.
  // The count stays right: 3 drops to 2 here and returns to 3 below.
  if (ret == 0 && old) __gw_lc_unbind_device_unlock(old->dev_if.id);
  if (ret == 0 && hash_map_put(g->dev_map, d->dev_if.id, d) != 0) {
    PR_ERR("hashmap put fail dev_id:%s", ddi->id);
    ret = -3;
  }
  if (ret != 0) {
    // The record is not yet in dev_list, so it can be freed directly; attach_dp decides whether
    // the model is freed with it.
    free_record(d);
    return ret;
  }
  uint32_t secs = 0;
  uni_get_system_time(&secs, nullptr);
  d->bind_time = secs;
  d->next = g->dev_list;
  g->dev_list = d;
  g->dev_num++;
  PR_DEBUG("Bind Dev Attach Success %s %u", d->dev_if.id, g->dev_num);
  return 0;
}

int __gw_lc_bind_dev_not_attach_dp(const DEV_DESC_IF_S* ddi) {
  if (!ddi) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  std::lock_guard<std::mutex> lk(g->dev_lock);
  // Any live record with this id is enough, with or without a model.
  if (__get_dev_cntl_unlock(ddi->id)) {
    PR_DEBUG("dev %s Already In List. Return", ddi->id);
    return 0;
  }
  DEV_CNTL_S* d = alloc_record(0);
  if (!d) {
    PR_ERR("Malloc Fail");
    return -3;
  }
  d->dev_if = *ddi;
  if (hash_map_put(g->dev_map, d->dev_if.id, d) != 0) {
    PR_ERR("hashmap put fail dev_id:%s", ddi->id);
    // Plain free is enough, as no data-point model was attached.
    std::free(d);
    return -3;
  }
  d->next = g->dev_list;
  g->dev_list = d;
  g->dev_num++;
  PR_DEBUG("Bind Dev No Attach Success %s %u", d->dev_if.id, g->dev_num);
  return 0;
}

int gw_lc_bind_device_pk(const DEV_DESC_IF_S* ddi, int with_dp) {
  if (!ddi) {
    PR_ERR("Invalid Param");
    return -2;
  }
  if (!with_dp) return __gw_lc_bind_dev_not_attach_dp(ddi);
  char* schema = nullptr;
  int r = wd_dev_schema_read(ddi->s_id, &schema);
  if (r != 0) {
    PR_ERR("dev %s read schema fails", ddi->id);
    return r;
  }
  r = __gw_lc_bind_device(ddi, schema);
  // The schema text belongs to this function and is released whether or not the bind succeeded.
  std::free(schema);
  return r;
}

int __gw_single_dev_bind(void) {
  GW_CNTL_S* g = get_gw_cntl();
  DEV_DESC_IF_S d{};
  // The fields are copied under the record lock, which is released before the bind goes on to read
  // the schema and take dev_lock.
  gw_cntl_rec_lock();
  std::memcpy(d.id, g->gw_if.id, sizeof(d.id));
  std::memcpy(d.sw_ver, g->gw_if.sw_ver, sizeof(d.sw_ver));
  std::memcpy(d.s_id, g->gw_if.s_id, sizeof(d.s_id));
  std::memcpy(d.pk, g->gw_if.product_key, sizeof(d.pk));
  d.tp = g->gw_if.tp;
  uint8_t stat = g->gw_wsm.stat;
  gw_cntl_rec_unlock();
  d.bind = 1;
  // In state GW_REGISTERED the gateway is bound without a model; in other states its stored schema
  // is read and attached.
  return gw_lc_bind_device_pk(&d, stat == GW_REGISTERED ? 0 : 1);
}

void __tmm_dev_delete(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  PR_DEBUG("dev delete -->>");
  std::lock_guard<std::mutex> lk(g->dev_lock);
  // pp points at the link leading to the current record, so the head needs no special case. With
  // A, B, C and B deleted, A's link is set to C and pp stays put, so C is examined next.
  DEV_CNTL_S** pp = &g->dev_list;
  while (*pp) {
    DEV_CNTL_S* d = *pp;
    if (d->deleted) {
      *pp = d->next;
      free_record(d);
    } else {
      pp = &d->next;
    }
  }
  PR_DEBUG("dev delete <<--");
}

// Only the map is changed: dev_list and dev_num stay as they are, so the freeing pass never
// reaches dev through this call. A null dev leaves the map empty.
void gw_dev_table_use_only(DEV_CNTL_S* dev) {
  GW_CNTL_S* g = get_gw_cntl();
  std::lock_guard<std::mutex> lk(g->dev_lock);
  if (g->dev_map) {
    hash_map_clear(g->dev_map);
  } else {
    g->dev_map = hash_map_create(5, nullptr, nullptr);
  }
  if (dev && g->dev_map) hash_map_put(g->dev_map, dev->dev_if.id, dev);
}
