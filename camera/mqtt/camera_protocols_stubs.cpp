// The camera's MQTT protocol handlers are not built yet: none is registered.
#include "base/log/not_built.h"
#include "camera/mqtt/camera_protocols.h"

int iot_register_extra_mqt_cb(void) {
  PR_NOT_BUILT();
  return -1;
}
void vexo_ipc_set_moto_msg_cb(IPC_MOTO_MSG_CB) {
  PR_NOT_BUILT();
}
