// The storage order (configuration refresh, MQTT 300), the cloud's event triggers (MQTT 307) and
// the list of cloud events the recorder follows in event recording and reports to the cloud.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/thread/thread.h"
#include "camera/cloud_storage/cs_internal.h"
#include "camera/notify/notify.h"
#include "cloud/api/camera_api.h"

namespace camera::cs {
namespace {

// Decides whether and how the recorder stores, and keeps the fixed table of cloud events. A
// refresh or an order message sets the store type; triggers from the cloud and calls from the
// application put pending entries into the table. The step functions then move an entry from
// pending to running and free it once its end has passed, sending its report on the way. Stopping
// or deleting an event only moves its end time, so the entry stays listed until such a step runs.
// The table is guarded by event_mu, the configuration and each picture upload by upload_mu.
constexpr uint32_t kMaxEventType = 22;
constexpr uint32_t kTypeNoReport = 16;
constexpr uint32_t kTypeLinkage = 2;
// What the event calls return when the current state forbids the request, as opposed to -2 for bad
// arguments.
constexpr int kRefused = -2000;
// 301 polls of 100 ms let event_stop wait about 30 seconds.
constexpr int kStopPolls = 301;
constexpr uint32_t kStopPollMs = 100;

std::atomic<CLOUD_STORAGE_SNAPSHOT_CB> g_snapshot{nullptr};

// cfg is guarded by upload_mu, which is also held during a picture upload, so this call can wait
// for one. Without a positive limit in the order, 300 seconds apply.
uint32_t longest_event() {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::lock_guard<std::mutex> lk(c.upload_mu);
  return c.cfg.video_longest_time > 0 ? (uint32_t)c.cfg.video_longest_time : 300;
}

bool inited() {
  if (ctx().inited.load()) return true;
  PR_ERR("cloud storage not inited");
  return false;
}

// Looks at the switch alone, unlike accepting(), because a trigger that only wants a picture must
// work without a storage order.
bool enabled() {
  if (ctx().enable.load()) return true;
  PR_ERR("cloud storage is disabled now");
  return false;
}

bool accepting() {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.enable.load()) {
    PR_ERR("cloud storage is disabled now");
    return false;
  }
  if (c.store_type.load() == E_CLOUD_STORE_NONE) {
    PR_ERR("cloud storage type error %u", c.store_type.load());
    return false;
  }
  return true;
}

// End and type are parameters, not taken from the entry, because event_notify reports the current
// time and another type while the event goes on.
std::string end_report(const CLOUD_EVENT_S& e, uint32_t end, uint32_t type) {
  char t[128];
  std::snprintf(t, sizeof t, "{\"v\":2,\"startTime\":%u,\"endTime\":%u,\"eventType\":%u}", e.start,
                end, type);
  return t;
}

// The caller holds event_mu. The id stays, so a lookup by id still finds the finished event until
// its slot is used again. Type 23 lies above the highest accepted type, 22, so a lookup by a valid
// type can't hit a free slot.
void free_entry(CLOUD_EVENT_S& e) {
  e.status = E_CLOUD_EVENT_FREE;
  e.type = kEventTypeFree;
  e.report_mode = 0;
  std::memset(e.json, 0, sizeof e.json);
}

// Reports go out after the list is unlocked: a slow cloud must not hold up the recorder and
// every caller of the event operations.
void send_reports(const std::vector<std::string>& texts) {
  for (const auto& t : texts) cloud_storage_event_report(t.c_str());
}

// check decides which events are over, while end is the time written into their reports. With
// check 1000, an event ending at 1000 is freed and one ending at 1001 stays. Without check_time
// every listed event goes, pending ones included.
void stop_events(bool check_time, uint32_t check, uint32_t end) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lk(c.event_mu);
    for (int i = 0; i < kEventNum; ++i) {
      CLOUD_EVENT_S& e = c.events[i];
      if (e.status == E_CLOUD_EVENT_FREE || (check_time && e.end > check)) continue;
      // Must come before free_entry, which resets the type. Only mode 2 reports here; a mode 1
      // text goes out when its event starts running.
      if (e.report_mode == 2) out.push_back(end_report(e, end, e.type));
      free_entry(e);
      if (check_time)
        PR_NOTICE("event index %d stop", i);
      else
        PR_NOTICE("force event %d stop done", i);
    }
  }
  send_reports(out);
}

// A snapshot of at most 102400 bytes from the application, or empty.
std::vector<char> take_snapshot() {
  std::vector<char> buf(kSnapshotMax);
  int32_t len = (int32_t)kSnapshotMax;
  // Loaded once, so the pointer that is tested is the one that is called even if another thread
  // changes it meanwhile. len goes in as the capacity and comes back as the size.
  CLOUD_STORAGE_SNAPSHOT_CB cb = g_snapshot.load();
  if (cb) cb(buf.data(), &len);
  if (!cb || len <= 0 || (uint32_t)len > kSnapshotMax) {
    PR_ERR("fail to get snap or oversize %d", cb ? (int)len : -1);
    return {};
  }
  buf.resize((size_t)len);
  return buf;
}

// The encrypted picture of an event under "<start>.jpg" in the media path.
int put_event_picture(const uint8_t* pic, uint32_t size, uint32_t start) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  uint8_t* enc = nullptr;
  uint32_t len = 0;
  // Encrypted before upload_mu is taken, so that other uploads wait only for the transfer. enc
  // belongs to this function and is released with free.
  int r = cloud_encrypt_pic_with_random_iv(pic, size, &enc, &len, nullptr);
  if (r != 0) {
    PR_ERR("encrypt event picture fail %d", r);
    return r;
  }
  char name[24];
  std::snprintf(name, sizeof name, "%u.jpg", start);
  {
    std::lock_guard<std::mutex> lk(c.upload_mu);
    r = cloud_put_data_to_file(&c.cfg, "https", 0, name, "media/jpeg", enc, len);
  }
  std::free(enc);
  if (r != 0) seq_error(30, r);
  return r;
}

// Owns copies of the texts, because the task may run after the callback that received them has
// returned.
struct IotEvent {
  std::string action;
  int duration;
  std::string ext;
  THRD_HANDLE task = nullptr;  // written by CreateAndStart before the task runs
};

// Runs as its own task and owns req, which it deletes on each path where it got one.
void handle_iot_event(void* arg) {
  IotEvent* req = static_cast<IotEvent*>(arg);
  bool pic = false, record = false;
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!req) {
    PR_ERR("null input");
    return;
  }
  if (!c.inited.load()) {
    PR_ERR("not inited, just return");
  } else if (check_iot_event(req->action.c_str(), req->duration, req->ext.c_str(), &pic, &record) ==
                 0 &&
             enabled()) {
    // Taken before the start time is read. An empty snapshot does not stop the recording: the
    // event is still listed, just without notification or picture.
    std::vector<char> snap = take_snapshot();
    uint32_t start = now_s();
    bool listed = false;
    // A trigger with a cloud event ("record", "pic_v") is one order: without a storage order, or
    // with no room for its event, none of it is carried out, its picture neither. A "pic" alone
    // needs neither.
    bool ended = false;
    if (record && c.store_type.load() == E_CLOUD_STORE_NONE) {
      PR_ERR("cloud storage type error %u", c.store_type.load());
      ended = true;
    } else if (record) {
      // ext becomes the report's sourceId. The end is the trigger's own duration after start, not
      // limited by longest_event().
      if (__add_event_to_list(kTypeLinkage, start, start + (uint32_t)req->duration,
                              req->ext.c_str()) < 0) {
        PR_ERR("fail to add event");
        ended = true;
      } else {
        listed = true;
      }
    }
    if (pic && !ended && !snap.empty()) {
      // ext goes in without quotes of its own, so it has to be a complete JSON value already.
      const std::string extra = "\"ext\":" + req->ext;
      // One zeroed block holds the notification and room for its single item, so one free releases
      // both.
      auto* n = (IPC_NOTIFY_GENERIC_S*)std::calloc(
          1, sizeof(IPC_NOTIFY_GENERIC_S) + sizeof(IPC_NOTIFY_CONTENT_S));
      if (!n) {
        PR_ERR("fail to malloc buf");
      } else {
        n->count = 1;
        n->event = (IPC_NOTIFY_EVENT_E)kTypeLinkage;
        n->extra = extra.c_str();
        // The same pair every other notification sends.
        std::snprintf(n->type, sizeof n->type, "image");
        std::snprintf(n->with, sizeof n->with, "resources");
        n->items[0].data = (const uint8_t*)snap.data();
        n->items[0].size = (uint32_t)snap.size();
        n->items[0].type = NOTIFICATION_CONTENT_JPEG;
        vexo_ipc_notify_generic(n);
        std::free(n);
      }
    }
    // Only a listed event gets a stored picture, named by the same start second as its report. For
    // a plain "pic" the notification is all there is.
    if (listed && !snap.empty())
      put_event_picture((const uint8_t*)snap.data(), (uint32_t)snap.size(), start);
  }
  PR_DEBUG("free cloud_storage_iot_event");
  // The task is done: ask for its own deletion, or its thread waits for one for ever.
  THRD_HANDLE task = req->task;
  // The handle was copied out first, since it lives inside req.
  delete req;
  DeleteThrdHandle(task);
}

}  // namespace

// Any other text gives -1, "max" included, which the code below writes into cfg.mode when storage
// ends.
int store_type_of_mode(const char* mode) {
  if (!mode) return -1;
  if (!std::strcmp(mode, "alltime")) return E_CLOUD_STORE_ALL;
  if (!std::strcmp(mode, "event")) return E_CLOUD_STORE_EVENT;
  return -1;
}

// "pic" asks for a picture, "record" for a recording and "pic_v" for both.
int check_iot_event(const char* action, int duration, const char* ext, bool* pic, bool* record) {
  if (!action || !ext) {
    PR_ERR("null input");
    return -2;
  }
  // A negative span and an ext that cannot fit the event's report are refused outright.
  if (duration < 0 || duration > (int)kGroupMaxSecs) {
    PR_ERR("duration too big %d", duration);
    return -2;
  }
  // At most 412 characters. The rest of the report takes 77 characters with ten-digit times, so
  // 489 still fit into the 512 bytes of the event's text.
  if (std::strlen(ext) > kEventJsonMax - 100) {
    PR_ERR("ext too long %zu", std::strlen(ext));
    return -2;
  }
  *pic = !std::strcmp(action, "pic") || !std::strcmp(action, "pic_v");
  *record = !std::strcmp(action, "record") || !std::strcmp(action, "pic_v");
  if (!*pic && !*record) {
    PR_ERR("unsupported action");
    return -2;
  }
  return 0;
}

}  // namespace camera::cs

using namespace camera::cs;

void vexo_ipc_cloud_storage_set_snapshot_cb(CLOUD_STORAGE_SNAPSHOT_CB cb) {
  g_snapshot.store(cb);
}

// Fetches into a local copy without holding upload_mu and takes the lock only to swap it in, so
// uploads don't wait for the request.
int __update_cloud_storage_config(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  CLOUD_STORAGE_CFG_S cfg{};
  int r = cloud_get_storage_config(&cfg, 1);
  const uint32_t now = now_s();
  // These two codes end storage. Any other error leaves the store type and the configuration as
  // they were.
  if (r == -2002 || r == -2006) {
    PR_ERR("order expire or remote server error");
    c.store_type = E_CLOUD_STORE_NONE;
    c.none_since = now;
    std::lock_guard<std::mutex> lk(c.upload_mu);
    // No order carries a mode this module knows as "max", so the next "alltime" or "event" message
    // differs from it and brings a refresh.
    std::snprintf(c.cfg.mode, sizeof c.cfg.mode, "max");
    return kStoreNone;
  }
  if (r != 0) {
    PR_ERR("fail to get cloud config ret %d", r);
    c.none_since = now;
    return r;
  }
  PR_NOTICE("store mode update to %s", cfg.mode);
  {
    std::lock_guard<std::mutex> lk(c.upload_mu);
    // The mtu is kept from the current configuration, because the assignment below would replace
    // it with the fetched one.
    cfg.mtu = c.cfg.mtu;
    c.cfg = cfg;
  }
  const int type = store_type_of_mode(cfg.mode);
  if (type < 0) {
    c.store_type = E_CLOUD_STORE_NONE;
    c.none_since = now;
    return kStoreNone;
  }
  c.store_type = (uint32_t)type;
  c.last_cfg_time = now;
  char host[256];
  // The host is put together by provider: for azure, ak directly followed by the endpoint;
  // otherwise bucket, a dot and the endpoint, so b and e give "b.e".
  if (!std::strcmp(cfg.provider, "azure"))
    std::snprintf(host, sizeof host, "%s%s", cfg.ak, cfg.endpoint);
  else
    std::snprintf(host, sizeof host, "%s.%s", cfg.bucket, cfg.endpoint);
  r = cloud_require_new_ca(host, 1);
  // kStoreNone counts as success here. Store type and configuration are already in force by now,
  // so an error returned from this point does not undo them.
  if (r != 0 && r != kStoreNone) {
    PR_ERR("update cloud storage config fail");
    return r;
  }
  return 0;
}

// Notice kind 2, next to 0 for the start of a group and 1 for its end. Blocks for the length of
// the request, so call it without event_mu.
int cloud_storage_event_report(const char* text) {
  cJSON* reply = nullptr;
  int r = http_ipc_cloud_storage_event_notify(2, text, &reply);
  cJSON_Delete(reply);
  if (r != 0) PR_ERR("event report fail %d", r);
  return r;
}

// Sets the ids to -1 as well, so old ids find nothing afterwards. The counter runs on, so ids are
// not handed out again by a reset.
void __reset_event_list(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::lock_guard<std::mutex> lk(c.event_mu);
  for (auto& e : c.events) {
    free_entry(e);
    e.id = -1;
  }
}

// Takes the first free of the six slots, or returns -1 when there is none. The type chooses the
// report: 2 gets a text prepared now, 16 gets none, and the others get one at their end.
int __add_event_to_list(uint32_t type, uint32_t start, uint32_t end, const char* source_id) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::lock_guard<std::mutex> lk(c.event_mu);
  for (int i = 0; i < kEventNum; ++i) {
    CLOUD_EVENT_S& e = c.events[i];
    if (e.status != E_CLOUD_EVENT_FREE) continue;
    if (type == kTypeLinkage) {
      // event_add passes no source id, so type 2 is accepted only from a cloud trigger.
      if (!source_id) {
        PR_ERR("no data for iot event");
        return -1;
      }
      const int n =
          std::snprintf(e.json, sizeof e.json,
                        "{\"v\":2,\"startTime\":%u,\"endTime\":%u,\"eventType\":2,\"sourceId\":%s}",
                        start, end, source_id);
      // Nothing but the text has been touched yet, so clearing it leaves the slot free for the
      // next event.
      if (n < 0 || (size_t)n >= sizeof e.json) {
        PR_ERR("event report too long %d", n);
        std::memset(e.json, 0, sizeof e.json);
        return -1;
      }
      e.report_mode = 1;
    } else {
      e.report_mode = type == kTypeNoReport ? 0 : 2;
    }
    e.status = E_CLOUD_EVENT_PENDING;
    e.type = type;
    e.start = start;
    e.end = end;
    e.id = (int32_t)c.event_counter++;
    PR_NOTICE("new event index %d, id: %u, added: type %u,notify type %u[%u-%u]", i, e.id, type,
              e.report_mode, start, end);
    return e.id;
  }
  return -1;
}

// Starts one event per call, the first pending one in slot order, which need not be the oldest.
// Several waiting events need several calls.
void __start_pending_event(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::string report;
  {
    std::lock_guard<std::mutex> lk(c.event_mu);
    for (auto& e : c.events) {
      if (e.status != E_CLOUD_EVENT_PENDING) continue;
      e.status = E_CLOUD_EVENT_RUNNING;
      // Copied under the lock and sent after it, because the entry may be freed or reused in
      // between.
      if (e.report_mode == 1) report = e.json;
      break;
    }
  }
  if (!report.empty()) cloud_storage_event_report(report.c_str());
}

// Ends the events whose end is not later than check and reports them with end.
void __stop_event_if_needed(uint32_t check, uint32_t end) {
  stop_events(true, check, end);
}

// Ends all events whatever their own end time, still sending the end reports that are due.
void __force_all_event_stop(uint32_t end) {
  stop_events(false, 0, end);
}

// Pending events count as well as running ones.
int __no_event_in_list(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::lock_guard<std::mutex> lk(c.event_mu);
  for (auto& e : c.events)
    if (e.status != E_CLOUD_EVENT_FREE) return 0;
  return 1;
}

// 1 only while an event waits and none runs. One running event gives 0, however many others are
// pending.
int __pre_record_needed(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::lock_guard<std::mutex> lk(c.event_mu);
  bool pending = false;
  for (auto& e : c.events) {
    if (e.status == E_CLOUD_EVENT_RUNNING) return 0;
    pending = pending || e.status == E_CLOUD_EVENT_PENDING;
  }
  return pending ? 1 : 0;
}

void __cloud_storage_order_change_callback(const char* action, const char* mode) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  PR_NOTICE("receive cloud storage message from server[action:%s store_mode:%s]",
            action ? action : "", mode ? mode : "");
  if (!c.inited.load()) {
    PR_ERR("not inited, just return");
    return;
  }
  // An action other than "store", or none at all, ends storage at once. This needs no request to
  // the cloud, so it is done on the calling thread.
  if (!action || std::strcmp(action, "store") != 0) {
    {
      std::lock_guard<std::mutex> lk(c.upload_mu);
      std::snprintf(c.cfg.mode, sizeof c.cfg.mode, "max");
    }
    c.store_type = E_CLOUD_STORE_NONE;
    seq_error(40, 0);
  } else {
    bool same;
    {
      std::lock_guard<std::mutex> lk(c.upload_mu);
      // A missing mode never counts as the same, so it leads to a refresh. After storage was ended
      // cfg.mode is "max", so an order with the former mode is taken up again.
      same = mode && !std::strcmp(mode, c.cfg.mode);
    }
    if (same) {
      PR_NOTICE("keep going");
      return;
    }
    // The refresh makes HTTPS calls: the recorder thread runs it, the MQTT thread goes on.
    c.refresh_wanted = 1;
    PR_NOTICE("new cloud type requested");
  }
  PR_NOTICE("order change done");
}

void __cloud_storage_iot_event_trigger_callback(const char* action, int duration, const char* ext) {
  PR_NOTICE("receive cloud storage event trigger via mqtt action %s durantion %d",
            action ? action : "", duration);
  // Null texts are replaced by empty ones because a std::string can't be built from null; the
  // check below still refuses them.
  auto* req = new (std::nothrow) IotEvent{action ? action : "", duration, ext ? ext : ""};
  if (!req || !action || !ext) {
    PR_ERR(req ? "null input" : "cloud_storage_iot_event null ");
    delete req;
    return;
  }
  const THRD_PARAM_S p{2048, 3, "cloud_storage_iot_event_task"};
  // After success the task owns req and may already have deleted it, so it must not be touched
  // here. Only a failed start leaves it to this function.
  if (CreateAndStart(&req->task, nullptr, nullptr, handle_iot_event, req, &p) != 0) {
    PR_ERR("cloud_storage_iot_event_task CreateAndStart error ");
    delete req;
  }
}

// Adds an event of known length and returns without waiting for it to run. The entry stays pending
// until __start_pending_event picks it up.
int vexo_ipc_cloud_storage_event_add(const char* snapshot, uint32_t size, uint32_t type,
                                     uint32_t duration) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.inited.load()) return -1;
  if (!snapshot || size == 0 || size > kSnapshotMax || type > kMaxEventType) {
    PR_ERR("invalid input snapshot_size %u type %u(%u)", size, type, kEventTypeFree);
    return -1;
  }
  const uint32_t longest = longest_event();
  // With a limit of 300, a wanted 900 seconds becomes 300 and the event is still accepted.
  if (duration > longest) {
    PR_NOTICE("change duration from %u to %u because of order config", duration, longest);
    duration = longest;
  }
  if (!accepting()) return -1;
  const uint32_t start = now_s();
  const int id = __add_event_to_list(type, start, start + duration, nullptr);
  if (id < 0) {
    PR_ERR("fail to add event");
    return -1;
  }
  // The result is not used: the event is already listed, so its id is returned even without a
  // picture.
  put_event_picture((const uint8_t*)snapshot, size, start);
  PR_NOTICE("add event start done, event_id %d time %u-%u", id, start, start + duration);
  return id;
}

int vexo_ipc_cloud_storage_event_start(const char* snapshot, uint32_t size, uint32_t type) {
  PR_NOTICE("start event type %u, size %u", type, size);
  if (!snapshot || size == 0 || size > kSnapshotMax) {
    PR_ERR("invalid input snapshot_size %u", size);
    return -2;
  }
  // event_stop ends only types 0 and 1, so an event of another type started here could not be
  // stopped by it.
  if (type > 1) {
    PR_ERR(
        "vexo_ipc_cloud_storage_event_start support only type md and doorbell, use "
        "vexo_ipc_cloud_storage_event_add instead");
    return -2;
  }
  if (!inited()) return -1;
  if (!accepting()) return kRefused;
  if (vexo_ipc_cloud_storage_get_event_status(type) == E_CLOUD_EVENT_RUNNING) {
    PR_ERR("event type %u on going now, stop it first", type);
    return kRefused;
  }
  const uint32_t start = now_s();
  const uint32_t longest = longest_event();
  // The end is not known yet, so the longest allowed time is entered; event_stop brings it
  // forward.
  if (__add_event_to_list(type, start, start + longest, nullptr) < 0) {
    PR_ERR("fail to add event");
    return kRefused;
  }
  PR_NOTICE("new event added to list, time %u", start);
  // An error here concerns the picture alone. The event stays listed and still has to be stopped.
  const int r = put_event_picture((const uint8_t*)snapshot, size, start);
  PR_NOTICE("new event start done, time %u-%u", start, start + longest);
  return r;
}

// Sets the end to now and waits until another thread frees the entries through
// __stop_event_if_needed. Called on the thread that does this, it would wait out the whole time.
int vexo_ipc_cloud_storage_event_stop(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  PR_NOTICE("stop event MD");
  if (!inited()) return -1;
  {
    std::lock_guard<std::mutex> lk(c.event_mu);
    const uint32_t now = now_s();
    // Both types are handled in one call; the break leaves only the inner loop, so one entry of
    // each type is ended.
    for (uint32_t type : {0u, 1u})
      for (auto& e : c.events)
        if (e.type == type && e.status != E_CLOUD_EVENT_FREE) {
          e.end = now;
          break;
        }
  }
  for (int i = 0; i < kStopPolls; ++i) {
    uni_sleep_ms(kStopPollMs);
    // 0 also means that no such event is listed, so with nothing to stop the call succeeds after
    // the first 100 ms.
    if (vexo_ipc_cloud_storage_get_event_status(0) == 0 &&
        vexo_ipc_cloud_storage_get_event_status(1) == 0) {
      PR_NOTICE("stop event done");
      return 0;
    }
  }
  PR_ERR("stop event timeout, force return");
  seq_error(41, -1);
  return -1;
}

// Removes nothing itself: the end moves to now, and the next time check frees the entry and sends
// its report. An unknown id returns 0 too.
int vexo_ipc_cloud_storage_event_delete(int id) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  PR_NOTICE("delete event %d", id);
  if (!inited()) return -1;
  // -1 is the id of slots never used or reset, so it must not be searched for.
  if (id != -1) {
    std::lock_guard<std::mutex> lk(c.event_mu);
    for (auto& e : c.events)
      if (e.id == id) e.end = now_s();
  }
  PR_NOTICE("delete event done");
  return 0;
}

// Sends an extra report for a listed event, with the given type and the current time as its end,
// and leaves the entry unchanged. With -1 or an unknown id nothing is sent and the result is 0.
int vexo_ipc_cloud_storage_event_notify(int id, uint32_t type) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!inited()) return -1;
  if (!accepting()) return kRefused;
  if (type > kMaxEventType) {
    PR_ERR("invalid event type");
    return -2;
  }
  PR_NOTICE("event notify for type %u id %d", type, id);
  std::string report;
  if (id != -1) {
    std::lock_guard<std::mutex> lk(c.event_mu);
    for (auto& e : c.events)
      if (e.id == id && e.status != E_CLOUD_EVENT_FREE) report = end_report(e, now_s(), type);
  }
  if (!report.empty() && cloud_storage_event_report(report.c_str()) != 0) {
    PR_ERR("fail to add event");
    return kRefused;
  }
  PR_NOTICE("event notify done");
  return 0;
}

int vexo_ipc_cloud_storage_set_event_type(int id, uint32_t type) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!inited()) return -1;
  if (!accepting()) return kRefused;
  // 16 is refused because it stands for an event without a report, while this call makes sure
  // there is one.
  if (type == kTypeNoReport || type > kMaxEventType) {
    PR_ERR("invalid event type");
    return -2;
  }
  PR_NOTICE("event[%d] type set to %u", id, type);
  // Stays -2 unless a listed event has this id.
  int r = -2;
  {
    std::lock_guard<std::mutex> lk(c.event_mu);
    for (auto& e : c.events)
      if (e.id == id && e.id != -1 && e.status != E_CLOUD_EVENT_FREE) {
        e.type = type;
        // An event added without a report now gets one at its end, carrying the new type. Mode 1
        // stays, since its text was prepared when the event was added.
        if (e.report_mode == 0) e.report_mode = 2;
        r = 0;
        break;
      }
  }
  PR_NOTICE("event type set done, ret:%d", r);
  return r;
}

// Answers for the first slot holding this type. 0 can mean that no such event is listed.
int vexo_ipc_cloud_storage_get_event_status(uint32_t type) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.inited.load()) return E_CLOUD_EVENT_NOT_INITED;
  std::lock_guard<std::mutex> lk(c.event_mu);
  for (auto& e : c.events)
    if (e.type == type) return (int)e.status;
  return 0;
}

// A finished event keeps its id, so it gives 0, and so does an id that was never handed out.
int vexo_ipc_cloud_storage_get_event_status_by_id(int id) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (id == -1) return E_CLOUD_EVENT_NOT_INITED;
  std::lock_guard<std::mutex> lk(c.event_mu);
  for (auto& e : c.events)
    if (e.id == id) return (int)e.status;
  return 0;
}
