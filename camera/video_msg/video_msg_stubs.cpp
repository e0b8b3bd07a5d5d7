// Doorbell video messages are not built yet: their start fails once said so.
#include "base/log/not_built.h"
#include "camera/video_msg/video_msg.h"

int vexo_ipc_video_msg_init(IPC_AV_INFO_S*, VIDEO_MSG_TYPE_E, int) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_leave_video_msg(const char*, uint32_t) {
  PR_NOT_BUILT();
  return -1;
}
