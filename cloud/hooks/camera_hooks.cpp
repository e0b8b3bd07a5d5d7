#include "cloud/hooks/camera_hooks.h"

#include "cloud/hooks/hook_table.h"

namespace {

const IOT_CAMERA_HOOKS_S kUnset = {
    [] {
      iot_hook_unset("iot_register_extra_mqt_cb");
      return -1;
    },
    [](IPC_MOTO_MSG_CB) { iot_hook_unset("vexo_ipc_set_moto_msg_cb"); },
    // No camera services: no video channel either.
    [] {
      iot_hook_unset("vexo_ipc_ring_buffer_get_video_num");
      return 0;
    },
};

IotHookTable<IOT_CAMERA_HOOKS_S>& table() {
  return iot_hook_table_of(kUnset);
}

}  // namespace

int iot_reg_camera_hooks(const IOT_CAMERA_HOOKS_S* hooks) {
  using H = IOT_CAMERA_HOOKS_S;
  table().set(hooks, &H::iot_register_extra_mqt_cb, &H::vexo_ipc_set_moto_msg_cb,
              &H::vexo_ipc_ring_buffer_get_video_num);
  return 0;
}

IOT_CAMERA_HOOKS_S iot_camera(void) {
  return table().get();
}
