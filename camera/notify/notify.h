// Event notifications: doorbell, motion and generic events with an uploaded picture.
#pragma once

#include <cstdint>

extern "C" {

typedef enum : uint32_t {
  NOTIFICATION_NAME_MOTION = 0,
  NOTIFICATION_NAME_DOORBELL = 1,
  NOTIFICATION_NAME_DEV_LINK = 2,
  NOTIFICATION_NAME_PASSBY = 3,
  NOTIFICATION_NAME_LINGER = 4,
  NOTIFICATION_NAME_MESSAGE = 5,
  NOTIFICATION_NAME_CALL_ACCEPT = 6,
  NOTIFICATION_NAME_CALL_NOT_ACCEPT = 7,
  NOTIFICATION_NAME_CALL_REFUSE = 8,
  NOTIFICATION_NAME_HUMAN = 9,
  NOTIFICATION_NAME_CAT = 10,
  NOTIFICATION_NAME_CAR = 11,
  NOTIFICATION_NAME_BABY_CRY = 12,
  NOTIFICATION_NAME_BANG = 13,
  NOTIFICATION_NAME_FACE = 14,
  NOTIFICATION_NAME_ANTIBREAK = 15,
  NOTIFICATION_NAME_RECORD_ONLY = 16,
  NOTIFICATION_NAME_IO_ALARM = 17,
  NOTIFICATION_NAME_LOW_BATTERY = 18,
  NOTIFICATION_NAME_DOORBELL_TO_154 = 19,
  NOTIFICATION_NAME_COVER = 20,
  NOTIFICATION_NAME_FULL_BATTERY = 21,
  NOTIFICATION_NAME_IO_ALARM_2 = 22,
  NOTIFICATION_NAME_NUM = 23,
} IPC_NOTIFY_EVENT_E;

typedef enum : uint32_t {
  NOTIFICATION_CONTENT_MP4 = 0,    // "media"
  NOTIFICATION_CONTENT_JPEG = 1,   // "jpeg"
  NOTIFICATION_CONTENT_PNG = 2,    // "png"
  NOTIFICATION_CONTENT_AUDIO = 3,  // "pcm"
  NOTIFICATION_CONTENT_NUM = 4,
} IPC_NOTIFY_CONTENT_TYPE_E;

// One content item. Media and audio come encrypted by the caller with aes_key; pictures get a
// fresh key at upload (aes_key empty).
typedef struct {
  const uint8_t* data;
  uint32_t size;
  char aes_key[20];
  IPC_NOTIFY_CONTENT_TYPE_E type;
} IPC_NOTIFY_CONTENT_S;

// A generic notification: its event's name goes out as "cmd", type and with as they are, extra
// (further JSON members, "k":v,...) before them.
typedef struct {
  uint32_t count;
  IPC_NOTIFY_EVENT_E event;
  const char* extra;
  char type[16];
  char with[16];
  IPC_NOTIFY_CONTENT_S items[];
} IPC_NOTIFY_GENERIC_S;

// Padding of vexo_ipc_notify_generic_with_padding: a count, then (key id, 16-byte text) pairs;
// key 0 "power", 1 "temperature".
typedef struct {
  uint32_t key;
  char value[16];
} IPC_NOTIFY_PADDING_ITEM_S;
typedef struct {
  uint32_t count;
  IPC_NOTIFY_PADDING_ITEM_S items[];
} IPC_NOTIFY_PADDING_S;

// The message collected while the items upload: 68 + 289 x n bytes.
typedef struct {
  char key[33];    // the item's 16-character key, empty for an unencrypted picture
  char path[256];  // the object's path in the bucket
} NOTIFICATION_ITEM_S;
typedef struct {
  uint32_t count;
  char bucket[64];
  NOTIFICATION_ITEM_S items[];
} NOTIFICATION_MESSAGE_S;
static_assert(sizeof(NOTIFICATION_ITEM_S) == 289, "message item");

// kind 0 "doorbell", 1 "ac_doorbell"; picture type 1 JPEG, 2 PNG. 0 or the failing step's
// error; -2 on bad arguments.
int vexo_ipc_notify_door_bell_press_generic(int kind, const char* pic, uint32_t size, int type);
int vexo_ipc_notify_door_bell_press(const char* pic, uint32_t size, int type);
// Refused (-1) within 59 s of the previous one; -2 bad arguments (over 153600 bytes).
int vexo_ipc_notify_motion_detect(const char* pic, uint32_t size, int type);
// 0; -1 refused (none, too soon, no memory); -2 bad item type; else the last item's upload error
// or the report's.
int vexo_ipc_notify_generic(const IPC_NOTIFY_GENERIC_S* n);
int vexo_ipc_notify_generic_with_padding(IPC_NOTIFY_GENERIC_S* n,
                                         const IPC_NOTIFY_PADDING_S* padding);
// One-item notification of an event 0..22 ("image", "resources"). -2 bad arguments, -3 no memory,
// else the notification's own result.
int vexo_ipc_notify_with_event(const char* data, uint32_t size, IPC_NOTIFY_CONTENT_TYPE_E type,
                               IPC_NOTIFY_EVENT_E event);
// Tell the phone the doorbell call was cancelled or stopped (MQTT 308).
int vexo_ipc_ac_doorbell_cancel(void);
int vexo_ipc_ac_doorbell_stop(void);

// Creates the "notify" log sequence of the notifications (once, at SDK start).
int notify_log_seq_init(void);

// The message of n items, zeroed; its size in bytes, 0 when it cannot be had.
uint32_t notification_message_malloc(uint32_t n, NOTIFICATION_MESSAGE_S** out);
int notification_message_free(NOTIFICATION_MESSAGE_S* msg);
// Reports the message as a raw data point: {"v","bucket","files":[[path,key],...]}.
int notification_message_upload_with_time(uint8_t dp, const NOTIFICATION_MESSAGE_S* msg,
                                          uint32_t timeout, const char* time_str);
int notification_message_upload(uint8_t dp, const NOTIFICATION_MESSAGE_S* msg, uint32_t timeout);
// The same with "extra" members, then "cmd", "type", "with" and "files".
int notification_message_upload_generic(uint8_t dp, const NOTIFICATION_MESSAGE_S* msg,
                                        uint32_t timeout, const char* cmd, const char* with,
                                        const char* type, const char* extra);

}  // extern "C"
