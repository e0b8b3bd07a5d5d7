// SD stream storage recorder: the write mode the application sets.
#pragma once

extern "C" {

typedef enum {
  E_STORAGE_NONE = 0,   // stop SD recording
  E_STORAGE_EVENT = 1,  // only stored; events start recording
  E_STORAGE_ALL = 2,    // continuous recording
} STREAM_STORAGE_WRITE_MODE_E;

// 0; -1 not initialised; -2 mode above 2.
int vexo_ipc_ss_set_write_mode(STREAM_STORAGE_WRITE_MODE_E write_mode);

}  // extern "C"
