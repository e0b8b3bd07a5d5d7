// The transfer module's calls that playback and download make for a viewer (client = slot);
// the transfer module defines them.
#pragma once

#include <cstdint>

#include "camera/frame_record/frame_record.h"

extern "C" {

// The span of a played fragment, POSIX seconds.
typedef struct PLAYBACK_FRAGMENT_S {
  uint32_t start_timestamp;
  uint32_t end_timestamp;
} PLAYBACK_FRAGMENT_S;

// Tells the viewer that the fragment ended. 0; -1 module not started; -2 bad client, no fragment
// or no playback running.
int vexo_ipc_playback_send_fragment_end(int client, const PLAYBACK_FRAGMENT_S* fragment);
// Sends one downloaded frame (head and payload). 0 sent; -1 not started, slot free, no download
// or a failed write; -2 NULL argument or bad client.
int vexo_ipc_4_app_download_data(int client, const MEDIA_FRAME_HEAD_S* head, const uint8_t* data);
// Download progress in percent; 100 sends the finished notice. 0; -1; -2 as above.
int vexo_ipc_4_app_download_status(int client, uint32_t progress);

}  // extern "C"
