// Event notifications are not built yet: each call says so once and answers with its error.
#include "base/log/not_built.h"
#include "camera/notify/notify.h"

int vexo_ipc_notify_door_bell_press_generic(int, const char*, uint32_t, int) {
  PR_NOT_BUILT();
  return -1;
}
int notify_log_seq_init(void) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_notify_motion_detect(const char*, uint32_t, int) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_notify_with_event(const char*, uint32_t, IPC_NOTIFY_CONTENT_TYPE_E,
                               IPC_NOTIFY_EVENT_E) {
  PR_NOT_BUILT();
  return -1;
}
