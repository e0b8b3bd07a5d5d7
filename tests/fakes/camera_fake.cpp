// Weak, recording stand-ins for the camera services' calls until their real definitions land.
#include "camera/cloud_storage/cloud_storage.h"
#include "camera/facade/ipc_sdk.h"
#include "camera/notify/notify.h"
#include "fake_calls.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt,
        std::vector<std::string> texts = {}) {
  fake_calls().record(name, std::move(args), std::move(texts));
  return fake_calls().result(name, dflt);
}
}  // namespace

// Cloud storage.
WEAK int vexo_ipc_cloud_storage_init(IPC_AV_INFO_S* av, CLOUD_STORAGE_OPS_S* ops) {
  if (!av || !ops) return rec("vexo_ipc_cloud_storage_init", {fake_ptr(av), fake_ptr(ops)}, -2);
  int r = rec("vexo_ipc_cloud_storage_init", {fake_ptr(av), fake_ptr(ops), av->video_bitrate[0]},
              av->video_bitrate[0] > 2048 ? -2 : 0);
  if (r == 0 && ops->init) ops->init();  // the real module calls the init hook once
  return r;
}
