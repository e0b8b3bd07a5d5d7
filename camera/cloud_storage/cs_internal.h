// Cloud storage's shared context and the steps its files call of each other: the recorder
// thread, the slice appender and groups, the key and group notices, orders and the event list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/crypto/aes_hw.h"
#include "base/log/log.h"
#include "base/os/clock.h"
#include "camera/cloud_storage/cloud_storage.h"
#include "camera/frame_record/frame_record.h"
#include "cloud/log/log_seq.h"
#include "cloud/upload/cloud_storage.h"

namespace camera::cs {

inline constexpr int kEventNum = 6;
inline constexpr uint32_t kEventTypeFree = 23;
inline constexpr uint32_t kGroupMaxSecs = 1800;
inline constexpr uint32_t kSnapshotMax = 102400;
inline constexpr uint32_t kEventJsonMax = 512;
inline constexpr int kNewSlice = -2015;    // the frame opened a slice or group: offer it again
inline constexpr int kBufferFull = -112;   // the full buffer was uploaded
inline constexpr int kKeyUpdated = -2001;  // the start notice brought a new key
inline constexpr int kStoreNone = -2004;   // no storage order
inline constexpr int kNotifyFail = -803;

struct CLOUD_EVENT_S {
  int32_t id = -1;
  uint32_t status = E_CLOUD_EVENT_FREE;
  uint32_t type = kEventTypeFree;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t report_mode = 0;  // 0 never, 1 the prepared text when it runs, 2 {"v":2,...} at its end
  char json[kEventJsonMax] = {};
};

struct CLOUD_STORAGE_CTX_S {
  std::atomic<uint32_t> new_day{0};
  std::atomic<uint32_t> inited{0};
  std::mutex upload_mu;                   // every PUT, and cfg
  std::atomic<uint32_t> upload_state{0};  // 0 none yet, 2 open, 4 stopped
  std::atomic<uint32_t> enable{0};
  CLOUD_STORAGE_CFG_S cfg{};
  std::atomic<uint32_t> store_type{E_CLOUD_STORE_ALL};
  std::atomic<uint32_t> refresh_wanted{0};  // an order changed the mode: the thread refreshes
  IPC_AV_INFO_S av{};
  std::atomic<uint32_t> last_cfg_time{0};
  std::atomic<uint32_t> none_since{0};
  std::atomic<uint32_t> pre_record{2};
  // Owned by the recorder thread (and by the slice tests that drive the appender directly).
  char file_name[24] = {};
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
  uint32_t used = 0;
  uint32_t last_append = 0;
  uint32_t last_upload = 0;
  uint32_t slice_duration = 10;
  uint32_t slice_start = 0;
  uint32_t group_start = 0;
  uint64_t last_video_ms = 0;  // newest appended of each kind: time must not run backwards
  uint64_t last_audio_ms = 0;
  uint32_t iframe_wait = 1;
  // 1 from a slice change until the new slice's first I frame: the slice is named by that
  // frame's second, which need not be the one that ended the last slice (the reader may have
  // skipped past it, or lost it to the writer, before it was offered again).
  uint32_t name_wait = 0;
  // A slice whose PUT failed (the store away for a while): kept, with its name and group, and
  // sent again once the cloud answers, instead of being dropped.
  uint8_t* held = nullptr;
  uint32_t held_used = 0;
  char held_name[24] = {};
  uint32_t held_group = 0;
  uint32_t held_end = 0;
  uint8_t key[20] = {};
  uint8_t iv[16] = {};
  char md5[36] = {};
  CLOUD_STORAGE_OPS_S ops{};
  std::mutex event_mu;
  CLOUD_EVENT_S events[kEventNum];
  uint32_t event_counter = 1;
  AES_HW_CTX_S aes{};
  std::atomic<uint32_t> audio_on{1};
  LOG_SEQ_S* seq = nullptr;
  uint8_t* enc = nullptr;
  uint32_t enc_size = 0;
  // Wakes the thread's naps when it is asked to end.
  std::mutex nap_mu;
  std::condition_variable nap_cv;
};

CLOUD_STORAGE_CTX_S& ctx();

// Sleeps ms unless the module is being stopped.
void nap(uint32_t ms);
uint32_t now_s();

// Log sequence entries; an error entry closes and posts the sequence.
void seq_num(uint8_t id, int32_t v);
void seq_error(uint8_t id, int32_t v);

// Recorder set-up the thread and the tests share: slice duration, buffers. 0 or -3.
uint32_t slice_duration_of(const IPC_AV_INFO_S& av);
int prepare_buffers(const IPC_AV_INFO_S& av);
void release_buffers();
// Sends the held slice again, and the end of its group; 0 when nothing is held any more.
int retry_held_slice();

// Start-reply parsing (outside input): 0 keep the key, -2001 with key_out set, -803 bad reply.
int parse_start_reply(const struct cJSON* reply, uint8_t key_out[16]);
// The store mode text to the store type; -1 none.
int store_type_of_mode(const char* mode);
// The checks of an MQTT event trigger: 0 with *pic / *record set, else -2.
int check_iot_event(const char* action, int duration, const char* ext, bool* pic, bool* record);
// The start notice's body into out (256 bytes); its length or -1.
int start_body(uint32_t start, const IPC_AV_INFO_S& av, uint32_t mtu, const char* md5, char* out,
               size_t cap);

}  // namespace camera::cs

extern "C" {
// Slices and groups.
int __upload_media_frame(IPC_MEDIA_FRAME_S* frame);
int __update_slice(uint32_t t);
int __start_cloud_storage(uint32_t t);
int __update_group(uint32_t t);
int __stop_cloud_storage(uint32_t end);
// Key and group notices.
void __check_md5_encrypt_key(void);
int cloud_storage_start_notify(uint32_t start, const IPC_AV_INFO_S* av, uint32_t mtu,
                               const char* md5, uint8_t key_out[16]);
int cloud_storage_stop_notify(uint32_t start, uint32_t end);
int __update_md5_encrypt_key(const uint8_t key[16], char md5_out[36]);
int __base_md5_key_write(const char* kv_key, const char* md5, uint32_t md5_len, const char* key,
                         uint32_t key_len);
int __base_md5_key_read(const char* kv_key, char** md5, uint32_t* md5_len, char** key,
                        uint32_t* key_len);
// Orders, configuration and the event list.
int __update_cloud_storage_config(void);
void __stop_event_if_needed(uint32_t check, uint32_t end);
void __force_all_event_stop(uint32_t end);
void __start_pending_event(void);
int __no_event_in_list(void);
int __pre_record_needed(void);
int __add_event_to_list(uint32_t type, uint32_t start, uint32_t end, const char* source_id);
void __reset_event_list(void);
int cloud_storage_event_report(const char* text);
void __cloud_storage_order_change_callback(const char* action, const char* mode);
void __cloud_storage_iot_event_trigger_callback(const char* action, int duration, const char* ext);
}
