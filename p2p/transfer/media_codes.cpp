#include "p2p/transfer/media_codes.h"

#include <cstring>

#include "base/log/log.h"

namespace {

constexpr uint32_t kRates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
constexpr uint32_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);
constexpr int kAudioChannel = 9;

}  // namespace

uint32_t p2p_video_codec_to_wire(uint32_t codec) {
  if (codec >= 1 && codec <= 4) return codec + 16;
  if (codec >= 5 && codec <= 98)
    PR_WARN("un likely");
  else
    PR_ERR("video type error[%u]", codec);
  return P2P_WIRE_VIDEO_H264;
}

uint32_t p2p_audio_codec_to_wire(uint32_t codec) {
  return codec >= 101 && codec <= 109 ? codec + 28 : uint32_t{P2P_WIRE_AUDIO_PCM};
}

uint32_t p2p_sample_to_wire(uint32_t hz) {
  for (uint32_t i = 0; i < kRateCount; ++i)
    if (kRates[i] == hz) return i;
  PR_WARN("not support type[%u]", hz);
  return 0;
}

uint32_t p2p_databits_to_wire(uint32_t bits) {
  return bits == 8 ? 0 : 1;
}

uint32_t p2p_channel_to_wire(uint32_t channels) {
  return channels == 1 ? 1 : 0;
}

uint32_t p2p_audio_codec_from_wire(uint32_t code) {
  if (code >= 128 && code <= 137) return code - 28;
  PR_WARN("un likely[%u]", code);
  return IPC_AUDIO_CODEC_PCM;
}

uint32_t p2p_sample_from_wire(uint32_t code) {
  if (code < kRateCount) return kRates[code];
  PR_WARN("not support type[%u]", code);
  return 0;
}

uint32_t p2p_databits_from_wire(uint32_t code) {
  return code == 0 ? 8 : 16;
}

uint32_t p2p_channel_from_wire(uint32_t code) {
  return code == 1 ? 1 : 0;
}

void p2p_media_info_build(const IPC_AV_INFO_S* av, P2P_MEDIA_INFO_S* info) {
  memset(info, 0, sizeof(*info));
  for (int ch = 0; ch < IPC_AV_VIDEO_CHANNEL_NUM; ++ch) {
    if (!av->channel_enable[ch]) continue;
    info->video_codec[ch] = p2p_video_codec_to_wire(av->video_codec[ch]);
    info->video_fps[ch] = av->video_fps[ch];
    info->video_gop[ch] = av->video_gop[ch];
    info->video_bitrate[ch] = av->video_bitrate[ch];
    info->video_width[ch] = av->video_width[ch];
    info->video_height[ch] = av->video_height[ch];
    PR_DEBUG("video chn[%d] codec[%u] fps[%u] %ux%u", ch, info->video_codec[ch],
             info->video_fps[ch], info->video_width[ch], info->video_height[ch]);
  }
  if (av->channel_enable[kAudioChannel]) {
    info->audio_codec = p2p_audio_codec_to_wire(av->audio_codec[kAudioChannel]);
    info->audio_sample = p2p_sample_to_wire(av->audio_sample[kAudioChannel]);
    info->audio_databits = p2p_databits_to_wire(av->audio_databits[kAudioChannel]);
    info->audio_channel = p2p_channel_to_wire(av->audio_channel[kAudioChannel]);
    PR_DEBUG("audio codec[%u] sample[%u] bits[%u] chn[%u]", info->audio_codec, info->audio_sample,
             info->audio_databits, info->audio_channel);
  }
}
