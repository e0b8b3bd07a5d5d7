/*
 * Builds one constant table of camera function pointers and registers it with the cloud layer,
 * returning that call's result.
 */
#include "camera/facade/cloud_hooks.h"

#include "camera/mqtt/camera_protocols.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/hooks/camera_hooks.h"

int camera_reg_cloud_hooks(void) {
  // Static storage keeps the table's address valid after this function returns.
  static const IOT_CAMERA_HOOKS_S kHooks = {
      .iot_register_extra_mqt_cb = iot_register_extra_mqt_cb,
      .vexo_ipc_set_moto_msg_cb = vexo_ipc_set_moto_msg_cb,
      .vexo_ipc_ring_buffer_get_video_num = vexo_ipc_ring_buffer_get_video_num,
  };
  return iot_reg_camera_hooks(&kHooks);
}
