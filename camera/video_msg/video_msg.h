// Doorbell video messages: a snapshot with a few seconds of video and audio for the phone.
#pragma once

#include <cstdint>

#include "camera/av_info/av_info.h"

extern "C" {

typedef enum {
  MSG_BOTH = 0,  // video and audio
  MSG_VIDEO_ONLY = 1,
  MSG_AUDIO_ONLY = 2,
} VIDEO_MSG_TYPE_E;

// Starts the "video_msg" recorder. Seconds outside 1..10 (1..15 audio only) become the maximum.
// 0; -2 bad argument or main bit rate above 2048; -1 already started or no thread; -302.
int vexo_ipc_video_msg_init(IPC_AV_INFO_S* av_info, VIDEO_MSG_TYPE_E type, int msg_duration);
// Starts recording a leave-a-message video with its picture; non-zero on failure.
int vexo_ipc_leave_video_msg(const char* pic, uint32_t pic_len);

}  // extern "C"
