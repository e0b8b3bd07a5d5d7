// The facade's time, upgrade and low-power service operations are not built yet: each says so
// once and fails.
#include "base/log/not_built.h"
#include "camera/facade/ipc_service.h"

int vexo_ipc_book_wakeup_topic(void) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_get_wakeup_data(uint8_t*, uint32_t*) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_get_mqtt_socket_fd(void) {
  PR_NOT_BUILT();
  return -1;  // not connected
}
int vexo_ipc_get_service_time_force(int32_t*, int32_t*) {
  PR_NOT_BUILT();
  return -1;  // no cloud time: the clock stays as it is
}
int vexo_ipc_check_in_dls(uint32_t, int32_t* is_dls) {
  PR_NOT_BUILT();
  if (!is_dls) return -2;
  *is_dls = 0;
  return 0;
}
int vexo_ipc_upgrade_start(const FW_UG_S*, IPC_UPGRADE_DATA_CB, IPC_UPGRADE_FINISH_CB, void*) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_upgrade_progress_report(uint32_t percent) {
  PR_NOT_BUILT();
  return percent > 100 ? -1 : 0;
}
