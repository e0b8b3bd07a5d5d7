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

// The media buffer: a 56-byte header (little-endian u32s, then the IV) and frame records
// (MEDIA_FRAME_HEAD_S + payload; I frames and audio AES-128-CBC under the message's key and IV).
enum { VIDEO_MSG_HEAD_SIZE = 56, VIDEO_MSG_PIC_MAX = 102400 };

// The application's answer to a doorbell action from the phone ("accept", "stop", "heartbeat").
typedef int (*VIDEO_MSG_DOORBELL_ACTION_CB)(const char* action);

// Starts the "video_msg" recorder. Seconds outside 1..10 (1..15 audio only) become the maximum.
// 0; -2 bad argument or main bit rate above 2048; -1 already started or no thread; -302.
int vexo_ipc_video_msg_init(IPC_AV_INFO_S* av_info, VIDEO_MSG_TYPE_E type, int msg_duration);
// Starts recording a leave-a-message video with its picture (event "ipc_leave_msg").
// 0; -1 not started, bad picture or a message already being recorded; -3 no memory.
int vexo_ipc_leave_video_msg(const char* pic, uint32_t pic_len);
// The same with event "ipc_motion".
int vexo_ipc_leave_motion_video_msg(const char* pic, uint32_t pic_len);
// The same with any event 0..22 (-2 for another).
int __leave_video_msg(const char* pic, uint32_t pic_len, uint32_t event);
// Stops the recorder thread and frees the buffers; 0.
int vexo_ipc_video_msg_uninit(void);
// Where doorbell answers (MQTT 308) go after the accept echo; the application registers it
// before vexo_ipc_video_msg_init. NULL forgets it.
void vexo_ipc_video_msg_set_doorbell_action_cb(VIDEO_MSG_DOORBELL_ACTION_CB cb);
// The hook of protocol 308: echoes "accept…" data back to the phone, then the action goes to
// the application. Its result, 0 without one.
int __doorbell_status_change_callback(const char* action, const char* data);

}  // extern "C"

// Tests: 0 idle, 1 recording, 2 uploading; the media buffer's size for the current setting; the
// video frames of the message being recorded.
uint32_t video_msg_state(void);
uint32_t video_msg_buffer_size(void);
uint32_t video_msg_frame_count(void);
