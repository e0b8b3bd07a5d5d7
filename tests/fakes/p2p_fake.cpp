// Weak, recording stand-ins for the transfer module's calls until their real definitions land.
#include "fake_calls.h"
#include "p2p/transfer/transfer.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt) {
  fake_calls().record(name, std::move(args));
  return fake_calls().result(name, dflt);
}
}  // namespace

WEAK int vexo_ipc_tranfser_init(P2P_TRANSFER_INIT_S* p) {
  if (!p || !p->on_recv_audio_cb || !p->on_event_cb)
    return rec("vexo_ipc_tranfser_init", {fake_ptr(p)}, -2);
  // Records what the application filled: talk-back format, clients and the main channel.
  return rec("vexo_ipc_tranfser_init",
             {fake_ptr(p), p->speaker_codec, p->speaker_sample, p->speaker_databits,
              p->speaker_channel, p->max_client_num, p->av_info.channel_enable[0],
              p->av_info.video_bitrate[0], p->defLiveMode},
             0);
}
WEAK int vexo_ipc_playback_send_video_frame(int client, TRANSFER_VIDEO_FRAME_S* f) {
  if (!f) return rec("vexo_ipc_playback_send_video_frame", {client, 0}, -2);
  return rec("vexo_ipc_playback_send_video_frame",
             {client, f->video_codec, f->video_frame_type, f->buf_len,
              static_cast<std::int64_t>(f->timestamp), static_cast<std::int64_t>(f->pts)},
             0);
}
WEAK int vexo_ipc_playback_send_audio_frame(int client, TRANSFER_AUDIO_FRAME_S* f) {
  if (!f) return rec("vexo_ipc_playback_send_audio_frame", {client, 0}, -2);
  return rec("vexo_ipc_playback_send_audio_frame",
             {client, f->audio_codec, f->audio_sample, f->buf_len,
              static_cast<std::int64_t>(f->timestamp), static_cast<std::int64_t>(f->pts)},
             0);
}
WEAK int vexo_ipc_playback_send_finish(int client) {
  return rec("vexo_ipc_playback_send_finish", {client}, 0);
}
// -1: the module is not started while it is a stand-in.
WEAK int vexo_ipc_get_online_client_count(void) {
  return rec("vexo_ipc_get_online_client_count", {}, -1);
}
