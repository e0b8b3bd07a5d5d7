// The playback slots shared by playback, download and the queries: what one viewer plays and
// downloads, and the helpers that find events on the card.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "camera/stream_storage/ss_internal.h"
#include "camera/stream_storage/ss_playback.h"

namespace camera::ss {

inline constexpr uint32_t kDefaultMaxFrame = 307200;
inline constexpr uint32_t kEventNameLen = 15;  // "%010u_%04u"

// One playback slot. The mutex guards the slice file, the flags and the current event; the threads
// are kept apart from the fields the task clears when it ends, so that they are always joined.
struct SS_PB_MGR_S {
  // Playback.
  std::atomic<uint32_t> in_use{0};
  SS_PB_EVENT_CB end_cb = nullptr;
  SS_PB_VIDEO_CB video_cb = nullptr;
  SS_PB_AUDIO_CB audio_cb = nullptr;
  uint32_t codec = 0;
  std::thread task;
  std::atomic<uint32_t> task_state{0};  // 1 run, 2 stop requested
  SS_PB_EVENT_INFO_S cur_event{};
  uint32_t mute = 0;
  uint32_t pause = 0;
  FILE* fp = nullptr;
  char curFilePath[kPathLen] = {};  // day directory of the current event
  char curDir[16] = {};             // the event directory's name
  uint32_t cur_slice = 0;
  uint32_t curFileTimeSize = 0;
  uint8_t* send_buf = nullptr;
  uint32_t send_buf_size = 0;
  std::mutex mu;
  uint32_t play_end = 0;
  uint32_t curPbFileSeek = 0;
  // Download.
  std::mutex dl_mu;  // the download part's paths and buffer between the API and the task
  std::atomic<uint32_t> dl_status{SS_DL_IDLE};
  std::thread dl_task;
  std::atomic<uint32_t> dl_running{0};
  uint8_t* dl_buf = nullptr;
  uint32_t dl_buf_size = 0;
  char dl_day[kPathLen] = {};
  char dl_event[kPathLen] = {};
  uint32_t dlEventSize = 0;
};

SS_PB_MGR_S& pb_slot(uint32_t idx);
// A slot number 0..9; other numbers are logged.
bool valid_slot(uint32_t idx);
// The day end of the slot's last day query.
std::atomic<uint32_t>& pb_day_end(uint32_t idx);

// The largest frame of ring-buffer channel 0, 307200 when it does not exist.
uint32_t max_frame_size();

// "<root>/YYYY/MM/DD" of the local date of POSIX second t. false when it does not fit.
bool day_path_of(uint32_t t, char out[kPathLen]);
// Start and length from an event directory's name (15 characters). false for other names.
bool parse_event_name(const char* name, uint32_t* start, int32_t* length);
// The first event directory of the day whose name begins with the start time; 0, -1 none.
int search_event_dir(const char* day_path, uint32_t start, char out[16]);
// The highest slice number in the event directory (0 when none); 0, -1 when it cannot be listed.
int max_slice_of(const char* day_path, const char* event_name, uint32_t* out);

// Download helpers for the playback task: stops and joins a running download and clears the
// download part.
void dl_stop(uint32_t idx);

}  // namespace camera::ss

// Opens the next slice at or after number n (or the next contiguous event); 0 or -1. Called
// with the slot's mutex held.
int __ss_pb_move_to_next_file(uint32_t pb_idx, uint32_t n);
