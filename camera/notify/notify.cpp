// Event notifications: the doorbell ring (MQTT 43, the picture unencrypted, its presigned URL as
// data point 154), motion (the picture encrypted, data point 115) and generic events (data point
// 185), one upload at a time under notify_mutex.
#include "camera/notify/notify.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/mem/mem_pool.h"
#include "camera/notify/notify_log.h"
#include "camera/notify/notify_message.h"
#include "camera/notify/notify_upload.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_view.h"

namespace {

// Indexed by IPC_NOTIFY_EVENT_E, so the order must follow the enum: event 19 gives
// "ipc_doorbell_to_154". A value added to the enum without a name at its index still compiles, as
// the missing row is zero-filled. A row holds 31 characters and the NUL.
constexpr char kEventNames[NOTIFICATION_NAME_NUM][32] = {
    "ipc_motion",
    "ipc_doorbell",
    "ipc_dev_link",
    "ipc_passby",
    "ipc_linger",
    "ipc_leave_msg",
    "ipc_connected",
    "ipc_unconnected",
    "ipc_refuse",
    "ipc_human",
    "ipc_cat",
    "ipc_car",
    "ipc_baby_cry",
    "ipc_bang",
    "ipc_face",
    "ipc_antibreak",
    "",
    "ipc_io_alarm",
    "ipc_low_battery",
    "ipc_doorbell_to_154",
    "cover",
    "ipc_full_battery",
    "ipc_io_alarm_2",
};
// Indexed by the padding item's key; padding_members skips keys above 1, so a third name needs
// that check raised as well.
constexpr char kPaddingNames[2][32] = {"power", "temperature"};
// Indexed by IPC_NOTIFY_CONTENT_TYPE_E for generic notifications. Doorbell and motion use
// picture_suffix instead, which takes only 1 and 2.
constexpr const char* kSuffix[NOTIFICATION_CONTENT_NUM] = {"media", "jpeg", "png", "pcm"};

// 150 x 1024 bytes; a picture of exactly 153600 bytes still passes and one of 153601 is refused.
constexpr uint32_t kMotionMaxBytes = 153600;
constexpr uint32_t kSpaceSecs = 59;     // between two motion (or event-0) notifications
constexpr uint32_t kRefusalsToLog = 5;  // refusals in a row before the sequence reports
// Total tries, the first included. A motion try covers upload and report together; the doorbell
// and generic tries repeat only the upload, and their report is sent once.
constexpr int kDoorbellTries = 3, kMotionTries = 2, kItemTries = 3;
constexpr uint8_t kDpMotion = 115, kDpDoorbell = 154, kDpGeneric = 185;
constexpr uint32_t kReportTimeoutS = 5;

// Entries of the "notify" sequence.
constexpr uint8_t kSeqMotion = 1, kSeqMotionSize = 2, kSeqMotionTime = 3;
constexpr uint8_t kSeqBell = 10, kSeqBellSize = 11, kSeqBellTime = 14;
constexpr uint8_t kSeqGeneric = 20, kSeqWithEvent = 21, kSeqGenericTime = 22;

// Serialises every notification from its message to its report: the store's configuration and
// the path of the last upload are shared.
std::mutex notify_mutex;

// The time of the last attempt that passed, and the refusals since, for one kind of event.
struct RateLimit {
  std::atomic<uint32_t> last{0};
  std::atomic<uint32_t> refused{0};
};
// Motion calls and generic event 0 have separate limits, so one passing does not hold back the
// other.
RateLimit g_motion_limit;
RateLimit g_event0_limit;

// True when now may go; the time is taken at once, so two threads cannot both pass.
bool pass_rate_limit(RateLimit& rl, uint32_t now, uint8_t seq_id) {
  uint32_t last = rl.last.load();
  while (true) {
    // The distance is taken in both directions, so the unsigned subtraction cannot wrap, and a
    // clock set back by more than 59 s lets the next event through instead of blocking it until
    // the old time is reached again. With last = 1000, 1059 is refused and 1060 passes.
    uint32_t diff = now >= last ? now - last : last - now;
    if (diff <= kSpaceSecs) break;
    // On failure the exchange reloads last, and the loop judges again. When two threads bring the
    // same second, the loser then sees a difference of 0 and is refused.
    if (rl.last.compare_exchange_weak(last, now)) {
      rl.refused = 0;
      return true;
    }
  }
  // fetch_add returns the old count, hence the + 1: the fifth refusal in a row writes "too_fast"
  // and starts the count again, which keeps a burst of events from flooding the sequence.
  if (rl.refused.fetch_add(1) + 1 >= kRefusalsToLog) {
    rl.refused = 0;
    notify_seq_error_text(seq_id, "too_fast");
  }
  return false;
}

// Declared after the lock in each function, so it is destroyed first and the message is freed
// while notify_mutex is still held. With msg still null it does nothing.
struct MessageGuard {
  NOTIFICATION_MESSAGE_S* msg = nullptr;
  ~MessageGuard() {
    if (msg) notification_message_free(msg);
  }
};

const char* picture_suffix(int type) {
  return type == 2 ? "png" : type == 1 ? "jpeg" : nullptr;
}

// Sends {"type":"ac_doorbell","data":{"event":..,"devId":..}}, the same shape
// vexo_ipc_doorbell_status_parse reads from a message's "data". cJSON's calls accept null, so
// running out of memory for the object shows up as a null text and returns -3.
int ac_doorbell_answer(const char* event) {
  GW_VIEW_S g = gw_view_get();
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "ac_doorbell");
  cJSON* d = cJSON_AddObjectToObject(o, "data");
  cJSON_AddStringToObject(d, "event", event);
  // The bound of 25 characters makes this work even when dev_id has no closing NUL.
  cJSON_AddStringToObject(d, "devId", std::string(g.dev_id, strnlen(g.dev_id, 25)).c_str());
  char* text = cJSON_PrintUnformatted(o);
  // Deleting the root frees the nested "data" object too; the printed text is a separate
  // allocation and outlives it.
  cJSON_Delete(o);
  if (!text) return -3;
  int r = mqc_door_bell_answer(text);
  cJSON_free(text);
  return r;
}

// The padding members as JSON member text: "padding":{"power":"..",...}.
std::string padding_members(const IPC_NOTIFY_PADDING_S* p) {
  cJSON* o = cJSON_CreateObject();
  cJSON* pad = cJSON_AddObjectToObject(o, "padding");
  for (uint32_t i = 0; i < p->count; ++i) {
    const IPC_NOTIFY_PADDING_ITEM_S& it = p->items[i];
    // The key indexes kPaddingNames, so an unknown one is left out while the remaining items still
    // go in.
    if (it.key > 1) continue;
    cJSON_AddStringToObject(pad, kPaddingNames[it.key],
                            std::string(it.value, strnlen(it.value, sizeof it.value)).c_str());
  }
  char* t = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  // The caller joins this to other members, so the outer braces go: {"padding":{"power":"80"}} has
  // 26 characters, and 24 are kept from the second one on.
  std::string s = t ? std::string(t + 1, strlen(t) - 2) : std::string();  // without the braces
  cJSON_free(t);
  return s;
}

}  // namespace

extern "C" {

int vexo_ipc_notify_door_bell_press_generic(int kind, const char* pic, uint32_t size, int type) {
  const uint32_t now = sdk_time_s();
  if (kind < 0 || kind > 1) {
    PR_ERR("invalid input");
    notify_seq_error_text(kSeqBell, "doorbell_err");
    return -2;
  }
  // Only kind 0 needs a picture; for kind 1 pic is never read and size is only logged.
  if (kind == 0 && (!pic || !size)) {
    PR_ERR("invalid input");
    notify_seq_error_text(kSeqBell, "snap_err");
    return -2;
  }
  const char* suffix = picture_suffix(type);
  if (!suffix) {
    if (kind == 0) {
      PR_ERR("unsupported notify data type %d", type);
      notify_seq_error_text(kSeqBell, "type_err");
      return -2;
    }
    suffix = "";
  }
  const char* name = kind == 1 ? "ac_doorbell" : "doorbell";
  PR_NOTICE("size:%u type %d", size, type);
  notify_seq_num(kSeqBellSize, (int32_t)size);
  notify_seq_num(kSeqBellTime, (int32_t)now);
  // The ring goes out before the lock is taken and before any upload, so another notification in
  // progress does not delay it. The picture is uploaded later with the same now and suffix.
  int r = mqc_door_bell_press_generic(name, now, suffix);
  if (r != 0) {
    PR_ERR("mqc_door_bell_press_generic err %d", r);
    notify_seq_error_text(kSeqBell, "mq43_err");
    return r;
  }
  PR_NOTICE("send mq done");
  if (kind == 1) return 0;

  std::lock_guard<std::mutex> lk(notify_mutex);
  MessageGuard m;
  if (!notification_message_malloc(1, &m.msg)) {
    PR_ERR("malloc notification message failed");
    notify_seq_error_text(kSeqBell, "malloc_msg_err");
    return -1;
  }
  // The doorbell picture goes unencrypted: the phone fetches it by its presigned URL.
  for (int i = 0; i < kDoorbellTries; ++i) {
    r = notification_content_upload_from_buffer(now, suffix, (const uint8_t*)pic, size, 0, m.msg);
    if (r == 0) break;
  }
  if (r != 0) {
    notify_seq_error_text(kSeqBell, "upload_err");
    return r;
  }
  PR_NOTICE("send snap done");
  r = notification_snapshot_message_upload(kDpDoorbell, m.msg, kReportTimeoutS);
  if (r != 0) {
    notify_seq_error_text(kSeqBell, "up_msg_err");
    return r;
  }
  PR_NOTICE("send dp done");
  return 0;
}

int vexo_ipc_notify_door_bell_press(const char* pic, uint32_t size, int type) {
  return vexo_ipc_notify_door_bell_press_generic(0, pic, size, type);
}

int vexo_ipc_notify_motion_detect(const char* pic, uint32_t size, int type) {
  const uint32_t now = sdk_time_s();
  if (!pic || !size) {
    PR_ERR("invalid input");
    notify_seq_error_text(kSeqMotion, "snap_null");
    return -2;
  }
  if (size > kMotionMaxBytes) {
    PR_ERR("notification content len is too big, 150KB max");
    notify_seq_error_text(kSeqMotion, "snap_large");
    return -2;
  }
  const char* suffix = picture_suffix(type);
  if (!suffix) {
    PR_ERR("unsupported notify data type %d", type);
    notify_seq_error_num(kSeqMotion, type);
    return -2;
  }
  PR_NOTICE("size:%u type: %d", size, type);
  notify_seq_num(kSeqMotionSize, (int32_t)size);
  notify_seq_num(kSeqMotionTime, (int32_t)now);
  // Checked after the arguments, so a bad call does not use up the interval. A call that passes
  // uses it even when its upload fails later: the next one within 59 s is still refused.
  if (!pass_rate_limit(g_motion_limit, now, kSeqMotion)) {
    PR_NOTICE("notify EVENT_ADD_SPACE_TIME hasn't reach,should return\n");
    return -1;
  }

  std::lock_guard<std::mutex> lk(notify_mutex);
  MessageGuard m;
  if (!notification_message_malloc(1, &m.msg)) {
    PR_ERR("malloc notification message failed");
    notify_seq_error_text(kSeqMotion, "malloc_err");
    return -1;
  }
  int r = -1;
  for (int i = 0; i < kMotionTries; ++i) {
    // A try can upload the picture and then fail to report it. Clearing makes the next try start
    // from an empty message instead of adding the picture a second time.
    notification_message_clear(m.msg);
    r = notification_content_upload_from_buffer(now, suffix, (const uint8_t*)pic, size, 1, m.msg);
    if (r == 0) r = notification_message_upload(kDpMotion, m.msg, kReportTimeoutS);
    if (r == 0) break;
  }
  if (r != 0) notify_seq_error_text(kSeqMotion, "upload_err");
  return r;
}

int vexo_ipc_notify_generic(const IPC_NOTIFY_GENERIC_S* n) {
  const uint32_t now = sdk_time_s();
  if (!n) {
    PR_ERR("param is null");
    notify_seq_error_text(kSeqGeneric, "notify_null");
    return -1;
  }
  // The event names the message; one outside the table has none.
  if (n->event >= NOTIFICATION_NAME_NUM) {
    PR_ERR("event is invalid.%u", (unsigned)n->event);
    notify_seq_error_text(kSeqGeneric, "notify_null");
    return -2;
  }
  // Only event 0 is limited; the others may follow each other without a pause.
  if (n->event == NOTIFICATION_NAME_MOTION && !pass_rate_limit(g_event0_limit, now, kSeqGeneric)) {
    PR_NOTICE("EVENT_ADD_SPACE_TIME hasn't reaching");
    return -1;
  }
  notify_seq_num(kSeqGenericTime, (int32_t)now);

  std::lock_guard<std::mutex> lk(notify_mutex);
  MessageGuard m;
  if (!notification_message_malloc(n->count, &m.msg)) {
    PR_ERR("notification_message_malloc failed");
    notify_seq_error_text(kSeqGeneric, "malloc_err");
    return -1;
  }
  int r = 0;
  for (uint32_t i = 0; i < n->count; ++i) {
    const IPC_NOTIFY_CONTENT_S& it = n->items[i];
    // Checked inside the loop, so a bad type in a later item returns -2 after earlier ones were
    // uploaded, and none of them is reported.
    if (it.type >= NOTIFICATION_CONTENT_NUM) {
      PR_ERR("type is invalid.%u", (unsigned)it.type);
      notify_seq_error_text(kSeqGeneric, "type_err");
      return -2;
    }
    char key[17] = {};
    // The precision stops reading at 16 characters, so aes_key needs no NUL within them, and the
    // 17th byte of key always holds one.
    std::snprintf(key, sizeof key, "%.16s", it.aes_key);
    for (int t = 0; t < kItemTries; ++t) {
      r = notification_content_upload_from_buffer_generic(now, kSuffix[it.type], it.data, it.size,
                                                          key, m.msg);
      if (r == 0) break;
    }
    // A failed item does not end the loop; the next one overwrites r. With a failing first item
    // and a good second, r is 0 and the report goes out.
    if (r != 0) notify_seq_error_text(kSeqGeneric, "upload_err");
  }
  // The last item decides: when it failed, nothing is reported, not even the items before it.
  if (r != 0) {
    if (m.msg->count > 0)
      PR_ERR("last item failed %d: %u uploaded items are not reported", r, m.msg->count);
    return r;
  }
  r = notification_message_upload_generic(kDpGeneric, m.msg, kReportTimeoutS, kEventNames[n->event],
                                          n->with, n->type, n->extra);
  if (r != 0) notify_seq_error_text(kSeqGeneric, "up_msg_err");
  return r;
}

int vexo_ipc_notify_generic_with_padding(IPC_NOTIFY_GENERIC_S* n,
                                         const IPC_NOTIFY_PADDING_S* padding) {
  if (!n) return -2;
  if (!padding) return vexo_ipc_notify_generic(n);
  const char* saved = n->extra;
  // A comma is needed only when the caller already has members: "a":1 becomes
  // "a":1,"padding":{..}, while an empty or null extra gives the padding alone.
  std::string extra = saved && *saved ? std::string(saved) + "," : std::string();
  extra += padding_members(padding);
  // The caller's struct borrows the local string for the length of the call and gets its own
  // pointer back before the string dies. This is why n is not const; no other thread may use it
  // meanwhile.
  n->extra = extra.c_str();
  int r = vexo_ipc_notify_generic(n);
  n->extra = saved;
  return r;
}

int vexo_ipc_notify_with_event(const char* data, uint32_t size, IPC_NOTIFY_CONTENT_TYPE_E type,
                               IPC_NOTIFY_EVENT_E event) {
  if (!data || !size) {
    PR_ERR("param error, buffer error\n");
    notify_seq_error_text(kSeqWithEvent, "snap_err");
    return -2;
  }
  if (type >= NOTIFICATION_CONTENT_NUM) {
    PR_ERR("param error, type error\n");
    notify_seq_error_text(kSeqWithEvent, "type_err");
    return -2;
  }
  if (event >= NOTIFICATION_NAME_NUM) {
    PR_ERR("param error, name error\n");
    notify_seq_error_text(kSeqWithEvent, "name_err");
    return -2;
  }
  // The items are a flexible array that sizeof does not count, so room for the single item is
  // added by hand.
  const size_t bytes = sizeof(IPC_NOTIFY_GENERIC_S) + sizeof(IPC_NOTIFY_CONTENT_S);
  auto* n = static_cast<IPC_NOTIFY_GENERIC_S*>(Malloc(bytes));
  if (!n) {
    PR_ERR("NOTIFYCATION MALLOC FAILED\n");
    notify_seq_error_text(kSeqWithEvent, "malloc_err");
    return -3;
  }
  // Zeroing leaves extra null and aes_key empty, so the fields not set below have defined values.
  std::memset(n, 0, bytes);
  n->count = 1;
  n->event = event;
  std::snprintf(n->type, sizeof n->type, "image");
  std::snprintf(n->with, sizeof n->with, "resources");
  n->items[0].data = (const uint8_t*)data;
  n->items[0].size = size;
  n->items[0].type = type;
  // data is only borrowed, not copied into the struct. Errors from here on are logged under the
  // generic sequence entry, and event 0 is also subject to its rate limit.
  int r = vexo_ipc_notify_generic(n);
  Free(n);
  return r;
}

int vexo_ipc_ac_doorbell_cancel(void) {
  return ac_doorbell_answer("cancel");
}

int vexo_ipc_ac_doorbell_stop(void) {
  return ac_doorbell_answer("stop");
}

}  // extern "C"
