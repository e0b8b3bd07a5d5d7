// Weak, recording stand-ins for the camera services' calls until their real definitions land.
#include "camera/facade/ipc_sdk.h"
#include "camera/notify/notify.h"
#include "camera/video_msg/video_msg.h"
#include "fake_calls.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt,
        std::vector<std::string> texts = {}) {
  fake_calls().record(name, std::move(args), std::move(texts));
  return fake_calls().result(name, dflt);
}
}  // namespace

// Doorbell video messages.
WEAK int vexo_ipc_video_msg_init(IPC_AV_INFO_S* av, VIDEO_MSG_TYPE_E type, int secs) {
  return rec("vexo_ipc_video_msg_init", {fake_ptr(av), type, secs}, av ? 0 : -2);
}
WEAK int vexo_ipc_leave_video_msg(const char* pic, uint32_t len) {
  return rec("vexo_ipc_leave_video_msg", {fake_ptr(pic), len}, -1);
}
