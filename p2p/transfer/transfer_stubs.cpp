// The transfer module is not built yet: it never starts, so every call finds it not started.
#include "base/log/not_built.h"
#include "camera/stream_storage/ss_transfer_calls.h"
#include "p2p/transfer/transfer.h"

namespace {
// Negative, so callers that test for below zero and callers that test for nonzero both see a
// failure.
constexpr int kNotStarted = -1;
}  // namespace

// The parameters have no names because nothing reads them: the result is the same for any
// argument, null included.
int vexo_ipc_tranfser_init(P2P_TRANSFER_INIT_S*) {
  PR_NOT_BUILT();
  return kNotStarted;
}
int vexo_ipc_playback_send_video_frame(int, TRANSFER_VIDEO_FRAME_S*) {
  PR_NOT_BUILT();
  return kNotStarted;
}
int vexo_ipc_playback_send_audio_frame(int, TRANSFER_AUDIO_FRAME_S*) {
  PR_NOT_BUILT();
  return kNotStarted;
}
int vexo_ipc_playback_send_finish(int) {
  PR_NOT_BUILT();
  return kNotStarted;
}
// C linkage leaves the symbol name unmangled, so the declaration the callers use needs it too.
extern "C" int vexo_ipc_playback_send_fragment_end(int, const PLAYBACK_FRAGMENT_S*) {
  PR_NOT_BUILT();
  return kNotStarted;
}
extern "C" int vexo_ipc_4_app_download_data(int, const MEDIA_FRAME_HEAD_S*, const uint8_t*) {
  PR_NOT_BUILT();
  return kNotStarted;
}
extern "C" int vexo_ipc_4_app_download_status(int, uint32_t) {
  PR_NOT_BUILT();
  return kNotStarted;
}
