// The device's media description by ring-buffer channel: filled once by the application and
// copied by cloud storage, doorbell video messages and the peer-to-peer side.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Channel numbers are the ring buffer's: 0..7 video, 9..15 audio, 8 unused.
enum { IPC_AV_CHANNEL_NUM = 16, IPC_AV_VIDEO_CHANNEL_NUM = 8 };

// Video codec ids of the application: 2 H.264, 4 H.265 (1..4 valid).
enum { IPC_VIDEO_CODEC_H264 = 2, IPC_VIDEO_CODEC_H265 = 4 };
// Audio codec ids of the application (100..109 valid).
enum {
  IPC_AUDIO_CODEC_PCM = 101,
  IPC_AUDIO_CODEC_AAC = 103,
  IPC_AUDIO_CODEC_G711U = 105,
  IPC_AUDIO_CODEC_G711A = 106,
};

// The device's media description, filled once by the application; every consumer keeps a copy
// and treats a channel whose enable word is 0 as absent. All words u32, in this order.
typedef struct IPC_AV_INFO_S {
  uint32_t channel_enable[IPC_AV_CHANNEL_NUM];
  uint32_t video_fps[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_gop[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_bitrate[IPC_AV_VIDEO_CHANNEL_NUM];  // kbit/s
  uint32_t video_width[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_height[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_freq[IPC_AV_VIDEO_CHANNEL_NUM];  // RTP clock, 90000
  uint32_t video_codec[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t audio_codec[IPC_AV_CHANNEL_NUM];
  uint32_t audio_fps[IPC_AV_CHANNEL_NUM];
  uint32_t audio_sample[IPC_AV_CHANNEL_NUM];    // Hz
  uint32_t audio_databits[IPC_AV_CHANNEL_NUM];  // 8 or 16
  uint32_t audio_channel[IPC_AV_CHANNEL_NUM];   // 0 mono, 1 stereo
} IPC_AV_INFO_S;

static_assert(sizeof(IPC_AV_INFO_S) == 152 * 4, "media description is 152 words");
static_assert(offsetof(IPC_AV_INFO_S, video_fps) == 64);
static_assert(offsetof(IPC_AV_INFO_S, video_codec) == 64 + 6 * 32);
static_assert(offsetof(IPC_AV_INFO_S, audio_codec) == 64 + 7 * 32);
static_assert(offsetof(IPC_AV_INFO_S, audio_channel) == 64 + 7 * 32 + 4 * 64);

}  // extern "C"
