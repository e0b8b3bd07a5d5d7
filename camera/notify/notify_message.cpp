// The notification message: its allocation and its reports as raw data points 115 and 185,
// built with cJSON in the member order the phone reads.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/mem/mem_pool.h"
#include "camera/notify/notify.h"
#include "camera/notify/notify_log.h"
#include "camera/notify/notify_message.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_api.h"

namespace {

// An allocation logs 200 with the item count, then either 202 or 201 with the size in bytes.
constexpr uint8_t kSeqAlloc = 200, kSeqAllocSize = 202, kSeqAllocFail = 201;
constexpr uint8_t kSeqPlain = 220, kSeqGeneric = 221;
constexpr uint32_t kMaxItems = 1024;  // far above any caller; keeps the size in 32 bits

// The block holds the item count it was made for just before the message.
struct Block {
  uint32_t capacity;
  // Fills the header to 8 bytes ahead of msg.
  uint32_t pad;
  NOTIFICATION_MESSAGE_S msg;
};
constexpr size_t kMsgOffset = offsetof(Block, msg);

// Steps back from the message to its header, so msg must come from notification_message_malloc;
// for a message made any other way this would read foreign memory.
Block* block_of(const NOTIFICATION_MESSAGE_S* msg) {
  return reinterpret_cast<Block*>(
      reinterpret_cast<char*>(const_cast<NOTIFICATION_MESSAGE_S*>(msg)) - kMsgOffset);
}

void add_files(cJSON* root, const NOTIFICATION_MESSAGE_S* msg) {
  cJSON* files = cJSON_AddArrayToObject(root, "files");
  // The count is cut to the capacity so that a wrong count can't read past the block: count 5 with
  // capacity 3 lists 3 files.
  uint32_t n = msg->count < notification_message_capacity(msg) ? msg->count
                                                               : notification_message_capacity(msg);
  for (uint32_t i = 0; i < n; ++i) {
    const NOTIFICATION_ITEM_S& it = msg->items[i];
    cJSON* pair = cJSON_CreateArray();
    // Each file is a [path, key] pair. strnlen bounds the read by the field's size, so a field
    // filled to its last byte needs no NUL; an item without a key gives "".
    cJSON_AddItemToArray(
        pair, cJSON_CreateString(std::string(it.path, strnlen(it.path, sizeof it.path)).c_str()));
    cJSON_AddItemToArray(
        pair, cJSON_CreateString(std::string(it.key, strnlen(it.key, sizeof it.key)).c_str()));
    cJSON_AddItemToArray(files, pair);
  }
}

cJSON* head(const NOTIFICATION_MESSAGE_S* msg) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "v", "3.0");
  cJSON_AddStringToObject(
      root, "bucket", std::string(msg->bucket, strnlen(msg->bucket, sizeof msg->bucket)).c_str());
  return root;
}

// The caller's further members ("k":v,...) in their order; false when they are not JSON members.
bool add_extra(cJSON* root, const char* extra) {
  if (!extra || !*extra) return true;
  // The braces turn a bare member list such as "a":1,"b":2 into an object the parser accepts.
  std::string wrapped = std::string("{") + extra + "}";
  cJSON* more = cJSON_Parse(wrapped.c_str());
  if (!cJSON_IsObject(more)) {
    cJSON_Delete(more);
    return false;
  }
  // Takes the first child each time until none is left, which keeps the caller's order. A member
  // is detached before it is added because its list links can serve one parent at a time.
  while (cJSON* m = more->child) {
    cJSON_DetachItemViaPointer(more, m);
    cJSON_AddItemToObject(root, m->string, m);  // keeps the member's own name
  }
  cJSON_Delete(more);
  return true;
}

// Takes over root and deletes it on each path, so callers must not touch it afterwards. A null
// root ends as -3, like a failed print; a failed send returns the SDK's own code.
int report(uint8_t dp, cJSON* root, const NOTIFICATION_MESSAGE_S* msg, uint32_t timeout,
           const char* time_str, uint8_t seq_id) {
  char* text = root ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  if (!text) {
    notify_seq_text(seq_id, "malloc_err");
    return -3;
  }
  uint32_t len = (uint32_t)strlen(text);
  PR_DEBUG("notify DP:%d timeout:%u", dp, timeout);
  PR_DEBUG("count:%u and len:%u", msg->count, len);
  int r = time_str ? dev_report_dp_raw_sync_with_time(nullptr, dp, (const uint8_t*)text, len,
                                                      timeout, 0, time_str)
                   : dev_report_dp_raw_sync(nullptr, dp, (const uint8_t*)text, len, timeout, 0);
  cJSON_free(text);
  if (r != 0) {
    PR_ERR("notification_message_upload failed:%d\n", r);
    notify_seq_num(seq_id, r);
    return r;
  }
  PR_DEBUG("notification_message_upload success");
  return 0;
}

}  // namespace

uint32_t notification_message_capacity(const NOTIFICATION_MESSAGE_S* msg) {
  return msg ? block_of(msg)->capacity : 0;
}

void notification_message_clear(NOTIFICATION_MESSAGE_S* msg) {
  if (!msg) return;
  uint32_t n = notification_message_capacity(msg);
  // Wipes the message and its items up to the capacity. The capacity itself lies ahead of msg and
  // survives, so the message can be packed again.
  std::memset(msg, 0, sizeof(NOTIFICATION_MESSAGE_S) + size_t(n) * sizeof(NOTIFICATION_ITEM_S));
}

// Returns the size of the message with its n items, without the hidden header, or 0 on failure.
// With n over 1024 or no out pointer nothing is touched; when the allocation fails *out is null.
uint32_t notification_message_malloc(uint32_t n, NOTIFICATION_MESSAGE_S** out) {
  if (!out || n > kMaxItems) return 0;
  *out = nullptr;
  uint32_t size =
      (uint32_t)(sizeof(NOTIFICATION_MESSAGE_S) + size_t(n) * sizeof(NOTIFICATION_ITEM_S));
  notify_seq_num(kSeqAlloc, (int32_t)n);
  auto* b = static_cast<Block*>(Malloc(kMsgOffset + size));
  if (!b) {
    PR_ERR("notification_message_malloc error. size:%u", size);
    notify_seq_num(kSeqAllocFail, (int32_t)size);
    return 0;
  }
  // Zeroing makes the message start with count 0 and empty strings, which packing relies on.
  std::memset(b, 0, kMsgOffset + size);
  b->capacity = n;
  notify_seq_num(kSeqAllocSize, (int32_t)size);
  *out = &b->msg;
  return size;
}

int notification_message_free(NOTIFICATION_MESSAGE_S* msg) {
  if (!msg) {
    PR_ERR("input is null");
    return -1;
  }
  // The allocation starts at the header, so that address, not msg, goes back to the pool.
  Free(block_of(msg));
  return 0;
}

int notification_message_upload_with_time(uint8_t dp, const NOTIFICATION_MESSAGE_S* msg,
                                          uint32_t timeout, const char* time_str) {
  if (!msg) {
    PR_ERR("notification_message_upload hava nothing to report\n");
    notify_seq_text(kSeqPlain, "msg_null");
    return -1;
  }
  cJSON* root = head(msg);
  add_files(root, msg);
  return report(dp, root, msg, timeout, time_str, kSeqPlain);
}

int notification_message_upload(uint8_t dp, const NOTIFICATION_MESSAGE_S* msg, uint32_t timeout) {
  return notification_message_upload_with_time(dp, msg, timeout, nullptr);
}

int notification_message_upload_generic(uint8_t dp, const NOTIFICATION_MESSAGE_S* msg,
                                        uint32_t timeout, const char* cmd, const char* with,
                                        const char* type, const char* extra) {
  if (!msg) {
    PR_ERR("notification_message_upload hava nothing to report\n");
    notify_seq_text(kSeqGeneric, "msg_null");
    return -1;
  }
  cJSON* root = head(msg);
  // The extra members go in here so that they print after "bucket" and before "cmd". On failure
  // root is deleted on the spot, since report, which would do it, is not reached.
  if (!add_extra(root, extra)) {
    PR_ERR("extra members are not JSON members");
    cJSON_Delete(root);
    return -2;
  }
  cJSON_AddStringToObject(root, "cmd", cmd ? cmd : "");
  cJSON_AddStringToObject(root, "type", type ? type : "");
  cJSON_AddStringToObject(root, "with", with ? with : "");
  add_files(root, msg);
  return report(dp, root, msg, timeout, nullptr, kSeqGeneric);
}
