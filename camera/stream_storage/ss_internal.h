// What the recorder, the card monitor, playback and download share inside the stream storage,
// and the few handles their tests use.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "camera/frame_record/frame_record.h"
#include "camera/stream_storage/ss_record.h"

namespace camera::ss {

inline constexpr uint32_t kPathLen = 128;
inline constexpr uint32_t kMaxEventDuration = 600;
inline constexpr uint32_t kMaxPreRecord = 9;

// The recorder's single manager record. Fields other threads touch are
// atomic words; the rest belong to the recorder thread once it runs (set before it starts).
struct STREAM_STORAGE_MGR_S {
  std::atomic<uint32_t> initState{0};  // 0 not inited, 1 inited, 2 ready
  std::atomic<uint32_t> status{0};     // SS_STATUS_E; 6 is treated like 0
  std::thread monitor_thread;
  std::thread recorder_thread;
  char base_path[kPathLen] = {};
  char root_path[kPathLen] = {};
  std::atomic<uint32_t> write_mode{0};
  uint32_t max_event_per_day = 0;
  char cur_slice_path[kPathLen] = {};
  char cur_event_path[kPathLen] = {};
  bool event_open = false;
  uint8_t* buffer = nullptr;
  uint32_t buffer_size = 0;
  uint32_t held = 0;
  uint32_t slice_start = 0;
  uint32_t event_start = 0;
  uint64_t event_start_ms = 0;
  std::atomic<uint32_t> slice_duration{0};
  std::atomic<uint32_t> event_duration{0};
  std::atomic<uint32_t> max_event_duration{kMaxEventDuration};
  std::atomic<uint32_t> pre_record_time{2};
  IPC_AV_INFO_S av{};
  std::atomic<uint32_t> event_type{0};
  std::atomic<uint32_t> running{0};
  std::atomic<uint32_t> data_mode{1};
};

STREAM_STORAGE_MGR_S& mgr();

// Raised by every unwritable-path check and every mkdir failing with EIO; the card monitor reads
// and clears it.
std::atomic<uint32_t>& wakeup_counter();

// Log-sequence entries of the module ("stream_stg"): a number or a short text; error entries
// close the sequence and send it to the log service.
void seq_num(uint8_t id, uint32_t value, bool error = false);
void seq_text(uint8_t id, const char* text, bool error = false);
void seq_reset();

// The card monitor's thread (started by vexo_ipc_ss_init) and what its tests drive.
void disk_monitor_thread();
uint64_t monitor_pass_count();
void reset_monitor_for_tests();
void reset_walk_for_tests();

// Whether a playback slot has this event (day path and directory name) open; the monitor never
// deletes such an event.
bool event_open_for_playback(const char* day_path, const char* event_name);

// Restores the module's whole-program state (day of the last I frame, write-test and walk state)
// between tests; only after vexo_ipc_ss_uninit.
void reset_for_tests();

}  // namespace camera::ss

// Completes the start-up on the first usable card: root directory, working buffer, recorder
// thread. 0; -2 base path missing; -1 directory, memory or thread failure.
int __vexo_ipc_ss_init_real(const char* base_path, const IPC_AV_INFO_S* media);
// Requests stop (0) or start (1); 0, -1 when a running stop did not finish in time, -2 for other
// requests.
int __ss_set_stream_storage_status(int request);
uint32_t __ss_get_status(void);
// One frame from the ring buffer into the event being recorded; 0 consumed, -1 refused.
int __ss_put_frame(IPC_MEDIA_FRAME_S* frame);
// Creates every missing directory along the path (mode 0755); 0 or -1.
int __ss_make_dirs(const char* path);
// True when stat reports the owner-write bit.
bool __ss_check_path_writeable(const char* path);
