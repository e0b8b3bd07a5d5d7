// SD stream storage playback and download: month and day queries over the card, playback slots
// (0..9, the transfer module's client numbers) and downloads of whole events.
#pragma once

#include <cstdint>

#include "camera/frame_record/frame_record.h"

extern "C" {

enum { SS_PB_SLOT_NUM = 10 };

// One recorded event (12 bytes).
typedef struct SS_PB_EVENT_INFO_S {
  uint32_t type;
  uint32_t start_timestamp;  // POSIX seconds
  uint32_t end_timestamp;
} SS_PB_EVENT_INFO_S;
static_assert(sizeof(SS_PB_EVENT_INFO_S) == 12);

// The day query's answer: count, then count events, in one block of 4 + 12 x n bytes from the
// system heap; released with vexo_ipc_pb_query_free_ts_arr.
typedef struct SS_QUERY_DAY_TS_ARR_S {
  uint32_t file_count;
  SS_PB_EVENT_INFO_S file_arr[1];  // file_count entries follow
} SS_QUERY_DAY_TS_ARR_S;

typedef enum {
  SS_PB_MUTE = 0,
  SS_PB_UNMUTE = 1,
  SS_PB_PAUSE = 2,
  SS_PB_RESUME = 3,
} SS_PB_STATUS_E;

typedef enum {
  SS_DL_IDLE = 0,
  SS_DL_START = 1,
  SS_DL_STOP = 2,
  SS_DL_PAUSE = 3,
  SS_DL_RESUME = 4,  // only from pause
  SS_DL_CANCLE = 5,
} SS_DOWNLOAD_STATUS_E;

// Playback callbacks, called without a lock held. The end callback gets (slot, 0, NULL) when the
// requested range has been played.
typedef void (*SS_PB_EVENT_CB)(uint32_t pb_idx, int event, void* args);
typedef void (*SS_PB_VIDEO_CB)(uint32_t pb_idx, IPC_MEDIA_FRAME_S* frame, uint64_t timestamp);
typedef void (*SS_PB_AUDIO_CB)(uint32_t pb_idx, IPC_MEDIA_FRAME_S* frame);

// Bit d of *day_mask set when day d of the month has recordings; 0.
int vexo_ipc_pb_query_by_month(uint16_t year, uint8_t month, uint32_t* day_mask);
// The events of a day. 0; -1 too many events; -2 bad slot or NULL out; -3 no memory.
int vexo_ipc_pb_query_by_day(uint32_t pb_idx, uint16_t year, uint8_t month, uint8_t day,
                             SS_QUERY_DAY_TS_ARR_S** result);
// 0; -2 NULL.
int vexo_ipc_pb_query_free_ts_arr(SS_QUERY_DAY_TS_ARR_S* result);

// 0; -1 no memory or no task; -2 bad slot.
int vexo_ipc_ss_pb_start(uint32_t pb_idx, SS_PB_EVENT_CB event_cb, SS_PB_VIDEO_CB video_cb,
                         SS_PB_AUDIO_CB audio_cb);
// Plays the event from second t on. 0; -1 t outside the event, event or slice not found;
// -2 bad slot, NULL event or slot not started.
int vexo_ipc_ss_pb_seek(uint32_t pb_idx, const SS_PB_EVENT_INFO_S* event, uint32_t t);
// 0; -2 bad slot or not started.
int vexo_ipc_ss_pb_set_status(uint32_t pb_idx, SS_PB_STATUS_E new_status);
int vexo_ipc_ss_pb_stop(uint32_t pb_idx);
int vexo_ipc_ss_pb_stop_all(void);  // 0
// Pacing adjustment in ms, -10..50 (positive plays faster); 0 or -1.
int vexo_ipc_ss_pb_accelerate_send_frame(int time_ms);

// Prepares a download of the event. 0; -1 NULL event or event not found; -2 bad slot or a
// download not idle.
int vexo_ipc_ss_donwload_pre(uint32_t pb_idx, SS_PB_EVENT_INFO_S* pb_file_info);
// 0; -1 refused; -2 bad slot or playback not started.
int vexo_ipc_ss_download_set_status(uint32_t pb_idx, SS_DOWNLOAD_STATUS_E new_status);

}  // extern "C"
