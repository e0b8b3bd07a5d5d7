// The facade's low-power service operations are not built yet: each fails once said so.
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
