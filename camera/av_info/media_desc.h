// The frame and event records the application, the SD stream storage and the peer-to-peer side
// exchange, beside the media description the camera services keep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/av_info/av_info.h"

extern "C" {

// A video frame handed to the transfer module (playback and live sending). Natural layout.
typedef struct TRANSFER_VIDEO_FRAME_S {
  uint32_t video_codec;       // 4 is sent as H.265, any other value as H.264
  uint32_t video_frame_type;  // 1 I frame, otherwise P frame
  uint8_t* p_video_buf;
  uint32_t buf_len;
  uint64_t timestamp;  // ms; 0 means pts x 1000 is used instead
  uint64_t pts;
} TRANSFER_VIDEO_FRAME_S;

// An audio frame handed to the module, and received talk-back audio given to the application.
typedef struct TRANSFER_AUDIO_FRAME_S {
  uint32_t audio_codec;
  uint32_t audio_sample;
  uint32_t audio_databits;
  uint32_t audio_channel;
  uint8_t* p_audio_buf;
  uint32_t buf_len;
  uint64_t timestamp;  // ms; 0 means pts x 1000 is used instead
  uint64_t pts;
} TRANSFER_AUDIO_FRAME_S;

// Session events given to the application's event callback.
typedef enum {
  TRANS_LIVE_VIDEO_START = 0,
  TRANS_LIVE_VIDEO_STOP = 1,
  TRANS_LIVE_AUDIO_START = 2,
  TRANS_LIVE_AUDIO_STOP = 3,
  TRANS_CLARITY_SET = 4,
  TRANS_CLARITY_QUERY = 5,
  TRANS_LIVE_QUALITY = 6,
  TRANS_PLAYBACK_QUALITY = 7,
  TRANS_PLAYBACK_MONTH_QUERY = 8,
  TRANS_PLAYBACK_DAY_QUERY = 9,
  TRANS_PLAYBACK_START = 10,
  TRANS_PLAYBACK_PAUSE = 11,
  TRANS_PLAYBACK_RESUME = 12,
  TRANS_PLAYBACK_MUTE = 13,
  TRANS_PLAYBACK_UNMUTE = 14,
  TRANS_PLAYBACK_STOP = 15,
  TRANS_SPEAKER_START = 16,
  TRANS_SPEAKER_STOP = 17,
  TRANS_ABILITY_QUERY = 18,
  TRANS_DOWNLOAD_START = 19,
  TRANS_DOWNLOAD_STOP = 20,
  TRANS_DOWNLOAD_PAUSE = 21,
  TRANS_DOWNLOAD_RESUME = 22,
  TRANS_DOWNLOAD_CANCEL = 23,
  TRANS_STREAMING_START = 100,
  TRANS_STREAMING_STOP = 101,
} P2P_TRANS_EVENT_E;

// Argument records of the events (u32 words; a client is a session slot number).
// Events 0 and 1: client and kind (1 peer-to-peer session; a WebRTC session is client 10, kind 2).
typedef struct TRANS_EVENT_CLIENT_KIND_S {
  uint32_t client;
  uint32_t kind;
} TRANS_EVENT_CLIENT_KIND_S;

// Events 2, 3, 11..15, 20..23: the client alone.
typedef struct TRANS_EVENT_CLIENT_S {
  uint32_t client;
} TRANS_EVENT_CLIENT_S;

// Events 4 and 5: clarity, 1 main stream, 0 sub stream (out for 5).
typedef struct TRANS_EVENT_CLARITY_S {
  uint32_t clarity;
} TRANS_EVENT_CLARITY_S;

// Event 8: bit d of day_mask (out) set when day d has recordings.
typedef struct TRANS_EVENT_PB_MONTH_QUERY_S {
  uint32_t client;
  uint32_t year;
  uint32_t month;
  uint32_t day_mask;
} TRANS_EVENT_PB_MONTH_QUERY_S;

// One recording of a day-query answer: a word set to 0, start and end time (POSIX seconds).
typedef struct P2P_PB_DAY_ENTRY_S {
  uint32_t reserved;
  uint32_t start_time;
  uint32_t end_time;
} P2P_PB_DAY_ENTRY_S;

// Answer of a day query: allocated by the application with malloc (4 + 12 x count bytes),
// released by the transfer module with free.
typedef struct P2P_PB_DAY_LIST_S {
  uint32_t count;
  P2P_PB_DAY_ENTRY_S entries[1];  // count entries follow
} P2P_PB_DAY_LIST_S;
static_assert(sizeof(P2P_PB_DAY_ENTRY_S) == 12);
static_assert(offsetof(P2P_PB_DAY_LIST_S, entries) == 4);

// Event 9: the application sets list (out) to a P2P_PB_DAY_LIST_S.
typedef struct TRANS_EVENT_PB_DAY_QUERY_S {
  uint32_t client;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  P2P_PB_DAY_LIST_S* list;
} TRANS_EVENT_PB_DAY_QUERY_S;

// Event 10: range start and end and the time to play from (POSIX seconds).
typedef struct TRANS_EVENT_PB_START_S {
  uint32_t client;
  uint32_t start_time;
  uint32_t end_time;
  uint32_t play_time;
} TRANS_EVENT_PB_START_S;

// Event 16 and 17: kind, 1 peer-to-peer session, 2 WebRTC session (16: return 0 to accept).
typedef struct TRANS_EVENT_SPEAKER_S {
  uint32_t kind;
} TRANS_EVENT_SPEAKER_S;

// Event 19: range to download.
typedef struct TRANS_EVENT_DOWNLOAD_START_S {
  uint32_t client;
  uint32_t start_time;
  uint32_t end_time;
} TRANS_EVENT_DOWNLOAD_START_S;

// Events 100 and 101: the stream type.
typedef struct TRANS_EVENT_STREAMING_S {
  uint32_t stream_type;
} TRANS_EVENT_STREAMING_S;

}  // extern "C"
