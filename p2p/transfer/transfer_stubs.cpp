// The transfer module's playback and download sending is not built yet: each call answers as a
// module that has not been started.
#include <atomic>

#include "base/log/log.h"
#include "camera/stream_storage/ss_transfer_calls.h"

namespace {

void not_built(std::atomic<bool>& logged, const char* name) {
  if (!logged.exchange(true)) PR_NOTICE("not built: %s", name);
}

constexpr int kNotStarted = -1;

}  // namespace

extern "C" int vexo_ipc_playback_send_fragment_end(int, const PLAYBACK_FRAGMENT_S*) {
  static std::atomic<bool> logged{false};
  not_built(logged, "vexo_ipc_playback_send_fragment_end");
  return kNotStarted;
}

extern "C" int vexo_ipc_4_app_download_data(int, const MEDIA_FRAME_HEAD_S*, const uint8_t*) {
  static std::atomic<bool> logged{false};
  not_built(logged, "vexo_ipc_4_app_download_data");
  return kNotStarted;
}

extern "C" int vexo_ipc_4_app_download_status(int, uint32_t) {
  static std::atomic<bool> logged{false};
  not_built(logged, "vexo_ipc_4_app_download_status");
  return kNotStarted;
}
