// The media description in the transfer protocol's codes, and the conversions both ways.
#pragma once

#include <cstdint>

#include "camera/av_info/av_info.h"

extern "C" {

enum {
  P2P_WIRE_VIDEO_H264 = 18,
  P2P_WIRE_VIDEO_H265 = 20,
  P2P_WIRE_AUDIO_PCM = 129,
  P2P_WIRE_AUDIO_AAC = 131,
  P2P_WIRE_AUDIO_G711U = 133,
  P2P_WIRE_AUDIO_G711A = 134,
};

// The module's converted copy of the media description (u32 words, wire codes).
typedef struct P2P_MEDIA_INFO_S {
  uint32_t video_codec[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_fps[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_gop[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_bitrate[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_width[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t video_height[IPC_AV_VIDEO_CHANNEL_NUM];
  uint32_t audio_codec;
  uint32_t audio_sample;
  uint32_t audio_databits;
  uint32_t audio_channel;
} P2P_MEDIA_INFO_S;

// Application to wire: video 1..4 -> 17..20 (else 18); audio 101..109 -> 129..137 (else 129);
// 8000..48000 Hz -> 0..8 (else 0); 8/16 bits -> 0/1 (else 1); channels 0/1 (else 0).
uint32_t p2p_video_codec_to_wire(uint32_t codec);
uint32_t p2p_audio_codec_to_wire(uint32_t codec);
uint32_t p2p_sample_to_wire(uint32_t hz);
uint32_t p2p_databits_to_wire(uint32_t bits);
uint32_t p2p_channel_to_wire(uint32_t channels);

// Wire to application (talk-back): 128..137 -> 100..109 (else 101); 0..8 -> Hz (else 0);
// 0/1 -> 8/16 bits (else 16); 0/1 channels (else 0).
uint32_t p2p_audio_codec_from_wire(uint32_t code);
uint32_t p2p_sample_from_wire(uint32_t code);
uint32_t p2p_databits_from_wire(uint32_t code);
uint32_t p2p_channel_from_wire(uint32_t code);

// Fills info from the enabled video channels 0..7 and audio channel 9 (others stay 0).
void p2p_media_info_build(const IPC_AV_INFO_S* av, P2P_MEDIA_INFO_S* info);

}  // extern "C"
