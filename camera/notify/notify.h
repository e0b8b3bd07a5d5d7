// Event notifications: doorbell, motion and generic events with an uploaded picture.
#pragma once

#include <cstdint>

extern "C" {

typedef enum {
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

typedef enum {
  NOTIFICATION_CONTENT_MP4 = 0,    // "media"
  NOTIFICATION_CONTENT_JPEG = 1,   // "jpeg"
  NOTIFICATION_CONTENT_PNG = 2,    // "png"
  NOTIFICATION_CONTENT_AUDIO = 3,  // "pcm"
} IPC_NOTIFY_CONTENT_TYPE_E;

// kind 0 "doorbell", 1 "ac_doorbell"; picture type 1 JPEG, 2 PNG. 0 or the failing step's
// error; -2 on bad arguments.
int vexo_ipc_notify_door_bell_press_generic(int kind, const char* pic, uint32_t size, int type);
// Refused (-1) within 59 s of the previous one; -2 bad arguments.
int vexo_ipc_notify_motion_detect(const char* pic, uint32_t size, int type);
// One-item notification of an event 0..22. 0 once attempted; -2 bad arguments; -3 no memory.
int vexo_ipc_notify_with_event(const char* data, uint32_t size, IPC_NOTIFY_CONTENT_TYPE_E type,
                               IPC_NOTIFY_EVENT_E event);

// Creates the "notify" log sequence of the notifications (once, at SDK start).
int notify_log_seq_init(void);

}  // extern "C"
