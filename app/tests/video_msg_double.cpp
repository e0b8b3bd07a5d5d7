// The video messages the application starts, recorded for its tests (the module itself is the
// camera's, with tests of its own against the cloud double).
#include "camera/video_msg/video_msg.h"
#include "tests/fakes/fake_calls.h"

int vexo_ipc_video_msg_init(IPC_AV_INFO_S* av, VIDEO_MSG_TYPE_E type, int secs) {
  fake_calls().record("vexo_ipc_video_msg_init", {fake_ptr(av), type, secs});
  return fake_calls().result("vexo_ipc_video_msg_init", av ? 0 : -2);
}
int vexo_ipc_leave_video_msg(const char* pic, uint32_t len) {
  fake_calls().record("vexo_ipc_leave_video_msg", {fake_ptr(pic), len});
  return fake_calls().result("vexo_ipc_leave_video_msg", -1);
}
void vexo_ipc_video_msg_set_doorbell_action_cb(VIDEO_MSG_DOORBELL_ACTION_CB) {}
