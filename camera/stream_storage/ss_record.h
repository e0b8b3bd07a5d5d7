// SD stream storage: the recorder that writes the main stream and the microphone onto the card,
// and the card monitor's delete operations. The application sets the write mode.
#pragma once

#include <cstdint>

#include "camera/av_info/media_desc.h"

extern "C" {

typedef enum {
  SS_WRITE_MODE_NONE = 0,   // stop SD recording
  SS_WRITE_MODE_EVENT = 1,  // only stored; events start recording
  SS_WRITE_MODE_ALL = 2,    // continuous recording
} SS_WRITE_MODE_E;

// Recorder status requests and states.
typedef enum {
  SS_STATUS_IDLE = 0,
  SS_STATUS_START = 1,
  SS_STATUS_RECORDING = 2,
  SS_STATUS_STOP = 3,
  SS_STATUS_RESTART = 4,  // close the running event and open a new one at once
  SS_STATUS_PATH_ERR = 5,
} SS_STATUS_E;

// Starts the card monitor; recording starts once it has seen a usable card. 0; -2 base path
// null or empty, or video codec of channel 0 above 98; -1 already inited or no monitor thread.
int vexo_ipc_ss_init(const char* base_path, const IPC_AV_INFO_S* media, uint32_t max_event_per_day);
// Stops both threads and frees the working buffer; 0.
int vexo_ipc_ss_uninit(void);

// 0; -1 not initialised; -2 mode above 2.
int vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_E write_mode);
SS_WRITE_MODE_E vexo_ipc_ss_get_write_mode(void);
// 1 records audio as it is, 0 as zero bytes of the same sizes; 0.
int vexo_ipc_ss_set_data_mode(int enable);

// Event recording (write mode event); each 0 or -1.
int vexo_ipc_ss_start_event(void);
int vexo_ipc_ss_stop_event(void);
int vexo_ipc_ss_start_event_by_type(uint32_t event_type);
int vexo_ipc_ss_stop_event_by_type(uint32_t event_type);
// Starts an event of d seconds or extends the running one by d; 0; -1; -2 d above the maximum.
int vexo_ipc_ss_trigger_event(uint32_t duration);
// 0..9 s; 0 or -1.
int vexo_ipc_ss_set_pre_record_time(uint32_t seconds);
// 0..600 s; 0 or -1.
int vexo_ipc_ss_set_max_event_duration(uint32_t seconds);

// Deletes the oldest event (or an empty year, month or day directory): 0 nothing to delete;
// 1 year, 2 month, 3 day directory removed; 4 an event removed; 5 refused or impossible;
// 6 a removal failed.
int vexo_ipc_ss_delete_oldest_event(void);
// Recording paused while every event but the ones still recording is deleted; the result of
// restoring the write mode, -1 when the recorder is not ready.
int vexo_ipc_ss_delete_all_files(void);

}  // extern "C"
