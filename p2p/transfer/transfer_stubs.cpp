// The transfer module is not built yet: it never starts, so every call finds it not started.
#include "base/log/not_built.h"
#include "p2p/transfer/transfer.h"

int vexo_ipc_tranfser_init(P2P_TRANSFER_INIT_S*) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_playback_send_video_frame(int, TRANSFER_VIDEO_FRAME_S*) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_playback_send_audio_frame(int, TRANSFER_AUDIO_FRAME_S*) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_playback_send_finish(int) {
  PR_NOT_BUILT();
  return -1;
}
