/*
 * Holds the table through which the cloud connection calls the camera services. Registration
 * replaces the table, callers fetch it through iot_camera, and a slot without a function falls
 * back to its entry in kUnset, so callers need no null test.
 */
#include "cloud/hooks/camera_hooks.h"

#include "base/hooks/hook_table.h"

namespace {

constexpr auto kSlots = HOOK_SLOTS(IOT_CAMERA_HOOKS_S, iot_register_extra_mqt_cb,
                                   vexo_ipc_set_moto_msg_cb, vexo_ipc_ring_buffer_get_video_num);

const IOT_CAMERA_HOOKS_S kUnset = {
    HOOK_UNSET(iot_register_extra_mqt_cb, -1),
    HOOK_UNSET(vexo_ipc_set_moto_msg_cb),
    // No camera services: no video channel either.
    HOOK_UNSET(vexo_ipc_ring_buffer_get_video_num, 0),
};

HookTable<IOT_CAMERA_HOOKS_S> g_table("camera services", kUnset, kSlots);

}  // namespace

int iot_reg_camera_hooks(const IOT_CAMERA_HOOKS_S* hooks) {
  g_table.set(hooks);
  return 0;
}

const IOT_CAMERA_HOOKS_S& iot_camera(void) {
  return g_table.get();
}
