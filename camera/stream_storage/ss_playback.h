// SD stream storage playback and download slots (0..9) the application controls.
#pragma once

#include <cstdint>

extern "C" {

// One recorded event (12 bytes).
typedef struct SS_PB_EVENT_INFO_S {
  uint32_t type;
  uint32_t start_timestamp;  // POSIX seconds
  uint32_t end_timestamp;
} SS_PB_EVENT_INFO_S;
static_assert(sizeof(SS_PB_EVENT_INFO_S) == 12);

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

// 0; -2 bad slot or not started.
int vexo_ipc_ss_pb_set_status(uint32_t pb_idx, SS_PB_STATUS_E new_status);
int vexo_ipc_ss_pb_stop(uint32_t pb_idx);
int vexo_ipc_ss_pb_stop_all(void);  // 0
// Prepares a download of the event's span; 0 when found.
int vexo_ipc_ss_donwload_pre(uint32_t pb_idx, SS_PB_EVENT_INFO_S* pb_file_info);
int vexo_ipc_ss_download_set_status(uint32_t pb_idx, SS_DOWNLOAD_STATUS_E new_status);

}  // extern "C"
